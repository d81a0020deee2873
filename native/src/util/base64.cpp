/*
 * Converts between bytes and Base64 text in two variants that share one encoder and one decoder.
 * The public functions only choose the alphabet, or its reverse table, and whether padding is
 * used. Encoding cannot be refused, while decoding returns an error for text that the encoder
 * would not produce. Empty input gives empty output both ways.
 */
#include "util/base64.hpp"

#include <array>

namespace base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Room for the padded length, so 4 bytes reserve 8 characters; without padding 6 are used.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // One byte fills two characters, with four zero bits at the end: "M" becomes "TQ==", or "TQ"
  // unpadded.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet at compile time. Characters outside it, including '=', stay at -1, which the
// decoder refuses.
constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

// Collects 6 bits per character and emits a byte whenever 8 are ready. "TQ==" gives 12 bits: the
// byte 77 and four zero bits. "TR==" gives the same byte but leaves 0001, so it is refused.
Result<std::string> decode_with(std::string_view text, const Table& table, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return fail("invalid Base64: length is not a multiple of 4");
    // At most two '=' and only at the end; one left over elsewhere is refused as a character.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    return fail("invalid Base64: impossible length");
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("invalid Base64: unexpected character at offset " + std::to_string(i));
    // Old bits shift out at the top of the unsigned value; only the lowest `bits` ones still
    // count.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A final group of 2 or 3 characters leaves 4 or 2 unused bits; they must be zero, else two
  // spellings would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid Base64: non-zero trailing bits");
  return out;
}

// A view without a copy, valid only as long as the text behind s.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> data) { return encode_with(data, kStandard, true); }
std::string encode(std::string_view data) { return encode(as_bytes(data)); }
Result<std::string> decode(std::string_view text) { return decode_with(text, kStandardTable, true); }

std::string encode_url(std::span<const std::uint8_t> data) { return encode_with(data, kUrl, false); }
std::string encode_url(std::string_view data) { return encode_url(as_bytes(data)); }
Result<std::string> decode_url(std::string_view text) { return decode_with(text, kUrlTable, false); }

}  // namespace base64
