#pragma once
// The one standard-input line of a Claude turn that carries an image: a stream-json user
// message with the prompt as a text block and the image as a Base64 block. The file is checked
// for size and, by its first bytes, for type before any of it is sent.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/base64.hpp"
#include "util/result.hpp"

namespace claude_image {

inline constexpr std::size_t MAX_IMAGE_BYTES = 20 * 1024 * 1024;

inline constexpr const char* NOT_REGULAR_OR_TOO_LARGE = "Image attachment must be a regular file of at most 20MB.";
inline constexpr const char* NOT_REGULAR = "Image attachment must be a regular file.";
inline constexpr const char* GREW = "Image attachment exceeds 20MB.";
inline constexpr const char* UNSUPPORTED_TYPE = "This image attachment must be PNG, JPEG, GIF, or WebP.";

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the content's signature.
Result<std::string> image_media_type(std::string_view bytes);

// Standard Base64 with padding: the same encoder as every other Base64 of the program.
inline std::string base64_encode(std::string_view bytes) { return base64::encode(bytes); }

// The user message line (ending in "\n") with the prompt's text block and, when an image is
// given, its image block. Reading the image never blocks on a path that is not a regular file.
Result<std::string> build_user_image_message(std::string_view prompt, const std::string& image_path);

// The same message with the text block alone: how a prompt too long for one argument is sent.
std::string build_user_text_message(std::string_view prompt);

}  // namespace claude_image
