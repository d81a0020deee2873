/*
 * Turns URL text into a normalized Url and applies the rules for provider base URLs. parse cleans
 * the input, then moves one position through scheme, authority, path, query and fragment, and
 * percent-encodes the parts as it copies them. The host takes its own route through parse_host,
 * which yields a bracketed IPv6 address, a dotted IPv4 address or an ASCII domain. Url::href joins
 * the stored parts again without further encoding, so whatever fills a Url must store them already
 * encoded. The helpers report failure as an empty optional, which parse turns into one general
 * error text.
 */
#include "util/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include <unicode/uidna.h>

#include "util/utf8.hpp"

namespace url {
namespace {

constexpr std::string_view invalid = "invalid URL";

bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

// The percent-encode sets, each a superset of the one before.
enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be percent-encoded in the given part. Bytes above 0x7E count in each
// set, so the output is ASCII. "%" is in none of them, so an escape already present, such as
// "%20", is copied unchanged and not encoded twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::Userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|') return true;
      [[fallthrough]];
    case Set::Path:
      if (c == '?' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case Set::SpecialQuery:
      // Userinfo and Path fall through to here too, but they leave the apostrophe as it is; only a
      // query of a special scheme encodes it.
      if (set != Set::Path && set != Set::Userinfo && c == '\'') return true;
      [[fallthrough]];
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  }
  return false;
}

void encode_into(std::string& out, unsigned char c, Set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += char(c);
    return;
  }
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 folds "A" to "F" onto "a" to "f", so one range check serves both cases.
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters inside the text. A "%" without two hex digits after it
    // is not an error but is copied as it stands: "%4" stays "%4", while "%41" becomes "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- IPv4 ----

// A number in decimal, octal ("0" prefix) or hexadecimal ("0x"); none on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left after its prefix and counts as zero.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    int d = hex_value(c);
    // The radix check also refuses digits that hex_value accepts: "08" is read as octal, and 8 is
    // not below 8.
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything past 2^32 fails later; keep the value from overflowing meanwhile.
    if (n <= (std::uint64_t(1) << 40)) n = n * radix + d;
  }
  return n;
}

// Returns at least one part, possibly empty, so callers may use back() without a check. "a." gives
// "a" and "". The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the others leave. With two numbers it must be below 2^24,
  // with four below 2^8.
  if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t v = numbers.back();
  // For "127.1" the sum is 1 + (127 << 24), which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::uint32_t(v);
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so the lookahead below needs no bounds checks of its own.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? (unsigned char)in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // `compress` is the index of the first piece after "::", or -1 if there was none. The piece it
    // passes over stays zero, so "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // again as decimal. The tail fills two pieces, hence the limit of 6 below.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(at(p))) return std::nullopt;
        while (at(p) != -1 && is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
        a[piece] = std::uint16_t(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ":" must be followed by something, so "1:" fails; in "1::" the second colon is
      // left for the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece++] = std::uint16_t(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For "::1" the value sits at
    // index 1 with `compress` 1 and `piece` 2, so one swap puts it at index 7 and leaves zeros
    // before it.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon is already written, so a single one completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[i];
    do {
      h.insert(h.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- domains ----

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII without punycode labels maps to its lower case; everything else goes through UTS #46.
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string low;
    for (char c : domain) low += lower(c);
    bool xn = false;
    for (auto label : split_dots(low)) xn = xn || label.starts_with("xn--");
    // Labels starting with "xn--" do not take this short way, because their punycode has to be
    // checked by ICU.
    if (!xn) {
      if (low.empty()) return std::nullopt;
      return low;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  // Nontransitional, with the bidi and joiner checks; no STD3 rules and no DNS length checks.
  static UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                       &status);
  // The handle is opened once and kept for the life of the process. If opening fails, each domain
  // that needs it is refused.
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                                     &info, &status);
  // On overflow ICU returns the length it needs, so a second call with that size is enough. The
  // status must be reset first, since ICU functions do nothing when they are given a failure
  // status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(n);
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()), &info,
                               &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Errors about label length, empty labels and hyphens are tolerated; one of any other kind
  // refuses the domain.
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(n);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  std::string domain = utf8::decode_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked after decoding and mapping, so a delimiter written as an escape is caught as well:
  // "a%2Fb" has become "a/b" by now and is refused.
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    auto l = [](char c) { return lower(c); };
    std::string t;
    for (char c : s) t += l(c);
    return t == ".%2e" || t == "%2e.";
  }
  if (s.size() == 6) {
    std::string t;
    for (char c : s) t += lower(c);
    return t == "%2e%2e";
  }
  return false;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  std::size_t b = 0, e = raw.size();
  while (b < e && (unsigned char)raw[b] <= 0x20) ++b;
  while (e > b && (unsigned char)raw[e - 1] <= 0x20) --e;
  std::string cleaned;
  cleaned.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
  const std::string in = utf8::decode_lossy(cleaned);
  const std::size_t n = in.size();

  Url u;
  std::size_t p = 0;
  if (n == 0 || !is_alpha(in[0])) return fail(std::string(invalid));
  while (p < n && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
    u.scheme += lower(in[p++]);
  if (p >= n || in[p] != ':') return fail(std::string(invalid));
  ++p;

  // "file" is special but takes this exit too, so `host` stays empty and callers must not assume
  // that it is set.
  if (!is_special(u.scheme) || u.scheme == "file") {
    // Far enough to refuse: the scheme is known, the rest is kept as it was given.
    u.has_authority = false;
    u.raw_ = u.scheme + ":" + in.substr(p);
    return u;
  }

  // Any run of slashes and backslashes leads to the authority.
  while (p < n && (in[p] == '/' || in[p] == '\\')) ++p;

  // Authority: the last "@" before the end of the authority separates the credentials.
  std::size_t end = p;
  while (end < n && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
  std::string_view authority(in.data() + p, end - p);
  // Earlier "@" characters belong to the credentials and are encoded as "%40". Only the first ":"
  // separates the password, so "a:b:c@host" gives user "a" and password "b%3Ac".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view creds = authority.substr(0, at);
    bool password = false;
    for (unsigned char c : creds) {
      if (c == ':' && !password) {
        password = true;
        continue;
      }
      encode_into(password ? u.password : u.username, c, Set::Userinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail(std::string(invalid));
  }

  // Host and port: the port starts at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool bracket = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    else if (authority[i] == ']') bracket = false;
    else if (authority[i] == ':' && !bracket) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return fail(std::string(invalid));
  auto host = parse_host(host_text);
  if (!host) return fail(std::string(invalid));
  u.host = std::move(*host);
  if (colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (unsigned char c : port_text) {
      if (!is_digit(c)) return fail(std::string(invalid));
      port = port * 10 + (c - '0');
      // Checking after each digit keeps the value small enough that a long run of digits cannot
      // overflow it.
      if (port > 65535) return fail(std::string(invalid));
    }
    // "host:" with nothing after the colon is accepted as having no port, and ":443" on https is
    // dropped, so both forms give the same href.
    if (!port_text.empty() && default_port(u.scheme) != port) u.port = std::uint16_t(port);
  }
  p = end;

  // Path: segments split at "/" and "\", with "." and ".." resolved.
  std::vector<std::string> segments;
  if (p < n && (in[p] == '/' || in[p] == '\\')) ++p;
  std::string buffer;
  for (;; ++p) {
    bool at_end = p >= n || in[p] == '?' || in[p] == '#';
    if (at_end || in[p] == '/' || in[p] == '\\') {
      bool slash = !at_end;
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the final slash: "/a/b/.."
        // becomes "/a/" and "/a/." becomes "/a/".
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
      if (at_end) break;
      continue;
    }
    encode_into(buffer, in[p], Set::Path);
  }
  for (auto& s : segments) u.path += "/" + s;
  if (u.path.empty()) u.path = "/";

  if (p < n && in[p] == '?') {
    ++p;
    // Created even if nothing follows the "?", so that href can write the bare "?" again.
    u.query.emplace();
    while (p < n && in[p] != '#') encode_into(*u.query, in[p++], Set::SpecialQuery);
  }
  if (p < n && in[p] == '#') {
    ++p;
    u.fragment.emplace();
    while (p < n) encode_into(*u.fragment, in[p++], Set::Fragment);
  }
  return u;
}

std::string Url::href() const {
  if (!has_authority) return raw_;
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host_port();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::host_port() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  // inet_pton needs a terminated string, which a view does not promise.
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buf, one, 16) == 0;
  }
  return false;
}

Status check_provider_url(const Url& u) {
  bool scheme_ok = u.scheme == "https" || (u.scheme == "http" && u.host && is_loopback_host(*u.host));
  // Query and fragment are tested for presence, not content, so a URL ending in a bare "?" is
  // refused too.
  if (!scheme_ok || !u.username.empty() || !u.password.empty() || u.query || u.fragment)
    return fail(std::string(provider_url_refusal));
  return {};
}

Result<Url> parse_provider_base(std::string_view text) {
  auto u = parse(text);
  if (!u) return fail("Configure a valid provider URL");
  if (auto ok = check_provider_url(*u); !ok) return std::unexpected(ok.error());
  return u;
}

}  // namespace url
