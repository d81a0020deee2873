#pragma once
// Base64: standard alphabet with padding, and base64url without padding. Decoding is strict:
// one canonical spelling per byte string, so anything else (wrong alphabet, missing or extra
// padding, non-zero unused bits, white space) is refused.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace base64 {

std::string encode(std::span<const std::uint8_t> data);
std::string encode(std::string_view data);
Result<std::string> decode(std::string_view text);

std::string encode_url(std::span<const std::uint8_t> data);
std::string encode_url(std::string_view data);
Result<std::string> decode_url(std::string_view text);

}  // namespace base64
