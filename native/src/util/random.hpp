#pragma once
// Secure random bytes from the kernel. (Not named `random`: that clashes with ::random() of libc.)
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace secure_random {

// Fills `out` from getrandom(2). The kernel source does not fail once the system is up; if it
// ever does, the process stops with a "[random]" line rather than hand out weak bytes.
void fill(std::span<std::uint8_t> out);

// `n` random bytes.
std::string bytes(std::size_t n);

// `n_bytes` random bytes as 2 * n_bytes lower-case hexadecimal digits.
std::string hex_token(std::size_t n_bytes);

}  // namespace secure_random
