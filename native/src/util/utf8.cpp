#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts (0 when it cannot start one) and the range its first
// continuation byte must fall in; this excludes overlong forms, surrogates and values > U+10FFFF.
struct Lead {
  int length;
  std::uint8_t lo, hi;
};

Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

enum class Step { Valid, Invalid, Incomplete };

// Examines the sequence at s[i]. Valid: `len` bytes form a character. Invalid: `len` bytes are
// one maximal subpart to replace. Incomplete: the rest of `s` is a proper prefix of a character.
Step step(std::string_view s, std::size_t i, std::size_t& len) {
  Lead lead = lead_of(static_cast<std::uint8_t>(s[i]));
  if (lead.length == 0) {
    len = 1;
    return Step::Invalid;
  }
  for (int k = 1; k < lead.length; ++k) {
    if (i + k >= s.size()) {
      len = s.size() - i;
      return Step::Incomplete;
    }
    auto c = static_cast<std::uint8_t>(s[i + k]);
    bool ok = k == 1 ? (c >= lead.lo && c <= lead.hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      len = std::size_t(k);
      return Step::Invalid;
    }
  }
  len = std::size_t(lead.length);
  return Step::Valid;
}

// Decodes `s` into `out`; returns how many trailing bytes were left undecoded because they are
// an incomplete character (only when `hold_tail`).
std::size_t decode_into(std::string_view s, std::string& out, bool hold_tail) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    switch (step(s, i, len)) {
      case Step::Valid:
        out.append(s.substr(i, len));
        break;
      case Step::Invalid:
        out.append(kReplacement);
        break;
      case Step::Incomplete:
        if (hold_tail) return len;
        out.append(kReplacement);
        break;
    }
    i += len;
  }
  return 0;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    // Most text is ASCII: skip it eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == n) break;
    std::size_t len = 0;
    if (step(bytes, i, len) != Step::Valid) return false;
    i += len;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(bytes, out, false);
  return out;
}

std::string Decoder::feed(std::string_view chunk) {
  std::string out;
  if (chunk.empty()) return out;
  std::string joined;
  std::string_view input = chunk;
  if (!pending_.empty()) {
    joined = pending_ + std::string(chunk);
    input = joined;
  }
  out.reserve(input.size());
  std::size_t held = decode_into(input, out, true);
  pending_.assign(input.substr(input.size() - held));
  return out;
}

std::string Decoder::finish() {
  std::string out = decode_lossy(pending_);
  pending_.clear();
  return out;
}

}  // namespace utf8
