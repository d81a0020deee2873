#pragma once
// SHA-256 and SHA-384 digests (OpenSSL), raw or as lower-case hexadecimal.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sha {

using Digest256 = std::array<std::uint8_t, 32>;
using Digest384 = std::array<std::uint8_t, 48>;

Digest256 sha256(std::span<const std::uint8_t> data);
Digest256 sha256(std::string_view data);
Digest384 sha384(std::span<const std::uint8_t> data);
Digest384 sha384(std::string_view data);

std::string sha256_hex(std::string_view data);
std::string sha384_hex(std::string_view data);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string to_hex(std::span<const std::uint8_t> data);
std::string to_hex(std::string_view data);

}  // namespace sha
