#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/utf8.hpp"

namespace text {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

bool white_at(const std::uint8_t* p, std::int32_t& i, std::int32_t n, bool forward) {
  UChar32 c;
  if (forward) U8_NEXT(p, i, n, c);
  else U8_PREV(p, 0, i, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

// Offset of the first character that is not white space (size when there is none).
std::size_t content_begin(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  for (std::int32_t next = 0; i < n && white_at(p, next, n, true);) i = next;
  return std::size_t(i);
}

// Offset just past the last character that is not white space (0 when there is none).
std::size_t content_end(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t i = static_cast<std::int32_t>(s.size());
  for (std::int32_t prev = i; i > 0 && white_at(p, prev, 0, false);) i = prev;
  return std::size_t(i);
}

std::string valid(std::string_view s) { return utf8::is_valid(s) ? std::string(s) : utf8::decode_lossy(s); }

}  // namespace

std::string to_lower(std::string_view s) {
  std::string in = valid(s);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: lower-casing must not depend on the user's language (no Turkish dotless i).
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  std::string out(in.size() + in.size() / 2 + 4, '\0');
  for (int attempt = 0; U_SUCCESS(status) && attempt < 2; ++attempt) {
    int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), in.data(),
                                       static_cast<int32_t>(in.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      out.resize(std::size_t(len));
      continue;
    }
    if (U_SUCCESS(status)) {
      out.resize(std::size_t(len));
      return out;
    }
  }
  // Only an allocation failure inside ICU gets here; an unmapped text would be a silent wrong result.
  std::fprintf(stderr, "[text] lower-case mapping failed: %s\n", u_errorName(status));
  std::abort();
}

std::string trim(std::string_view s) {
  std::string in = valid(s);
  std::size_t b = content_begin(in);
  if (b == in.size()) return {};
  return in.substr(b, content_end(in) - b);
}

std::string trim_start(std::string_view s) {
  std::string in = valid(s);
  return in.substr(content_begin(in));
}

std::string trim_end(std::string_view s) {
  std::string in = valid(s);
  in.resize(content_end(in));
  return in;
}

bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls are U+0080..U+009F: C2 80 .. C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace text
