#pragma once
// ULIDs: 48 bits of Unix time in milliseconds and 80 random bits, written as 26 characters of
// Crockford base 32 in upper case. Text read back from a file name or key is trusted only when
// `is_canonical`: the ULID must parse and render to exactly the same text.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ulid {

struct Ulid {
  std::array<std::uint8_t, 16> bytes{};  // big-endian: time first, then randomness
  auto operator<=>(const Ulid&) const = default;
};

// A new ULID for the current time. Within one millisecond of this process, later ULIDs sort
// after earlier ones (the random part is incremented).
Ulid generate_value();
// Its canonical text (26 upper-case characters).
std::string generate();

std::string render(const Ulid& id);

// Reads Crockford base 32 leniently (any case; I and L read as 1, O as 0); refuses a wrong
// length, other characters and values over 128 bits (first character above '7').
Result<Ulid> parse(std::string_view text);

// True only for the exact canonical text of a ULID.
bool is_canonical(std::string_view text);

std::uint64_t timestamp_ms(const Ulid& id);

}  // namespace ulid
