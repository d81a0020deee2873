/*
 * Makes, renders and reads 128-bit ULID values. generate_value joins the clock with random bytes
 * kept in process-wide state under a mutex, render writes the bytes as 26 characters, and parse
 * turns such text back into bytes. is_canonical chains parse and render, so the two must stay
 * exact inverses for canonical text.
 */
#include "util/ulid.hpp"

#include <chrono>
#include <mutex>
#include <span>

#include "util/random.hpp"

namespace ulid {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'O': return 0;
    case 'I':
    case 'L': return 1;
    case 'U': return -1;
    default: break;
  }
  if (c < 'A' || c > 'Z') return -1;
  for (int i = 10; i < 32; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The mask keeps the 48 bits that the six time bytes can hold; a clock set before 1970 counts as
  // 0.
  return ms < 0 ? 0 : std::uint64_t(ms) & 0xFFFF'FFFF'FFFFull;
}

std::mutex g_mutex;
// No masked 48-bit time equals this start value, so the first call draws fresh random bytes.
std::uint64_t g_last_ms = ~0ull;
std::array<std::uint8_t, 10> g_last_random{};

// Adds one to the 80-bit random part; false when it wraps around.
bool increment(std::array<std::uint8_t, 10>& r) {
  // Byte 9 is the least significant. A byte that becomes 0 carries into the one before it: 00 FF
  // turns into 01 00.
  for (int i = 9; i >= 0; --i)
    if (++r[i] != 0) return true;
  return false;
}

}  // namespace

Ulid generate_value() {
  std::uint64_t ms = now_ms();
  std::array<std::uint8_t, 10> random{};
  {
    std::lock_guard lock(g_mutex);
    if (ms != g_last_ms || !increment(g_last_random)) {
      secure_random::fill(g_last_random);
      g_last_ms = ms;
    }
    // Copied under the lock, because another thread may change the shared bytes right after.
    random = g_last_random;
  }
  Ulid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = std::uint8_t(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) id.bytes[6 + i] = random[i];
  return id;
}

std::string generate() { return render(generate_value()); }

std::string render(const Ulid& id) {
  // 26 digits of 5 bits hold 130 bits; the value is the low 128, so the first digit is 0..7.
  std::string out(26, '0');
  int bit = 130;
  for (int d = 0; d < 26; ++d) {
    bit -= 5;
    int v = 0;
    for (int b = 4; b >= 0; --b) {
      int pos = bit + b;  // bit index from the least significant end
      // Digit 0 covers bits 129 to 125; the top two do not exist and read as 0.
      if (pos < 128) v |= ((id.bytes[15 - pos / 8] >> (pos % 8)) & 1) << b;
    }
    out[d] = kAlphabet[v];
  }
  return out;
}

Result<Ulid> parse(std::string_view text) {
  if (text.size() != 26) return fail("invalid ULID: expected 26 characters, got " + std::to_string(text.size()));
  Ulid id;
  for (std::size_t d = 0; d < 26; ++d) {
    int v = digit_value(text[d]);
    if (v < 0) return fail("invalid ULID: unexpected character at offset " + std::to_string(d));
    if (d == 0 && v > 7) return fail("invalid ULID: value out of range");
    // Shift the 128-bit value left by 5 and add the digit.
    int carry = v;
    for (int i = 15; i >= 0; --i) {
      // At most 255 * 32 + 31 = 8191, so the carry again fits in 5 bits.
      int x = (id.bytes[i] << 5) | carry;
      id.bytes[i] = std::uint8_t(x & 0xFF);
      carry = x >> 8;
    }
  }
  return id;
}

bool is_canonical(std::string_view text) {
  auto id = parse(text);
  return id && render(*id) == text;
}

std::uint64_t timestamp_ms(const Ulid& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  return ms;
}

}  // namespace ulid
