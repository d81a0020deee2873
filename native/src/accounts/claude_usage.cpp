#include "accounts/claude_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "accounts/cli_auth.hpp"
#include "core/dispatcher.hpp"
#include "util/tasks.hpp"

namespace claude_usage {
namespace {

// Dollars per million tokens: input, output, cache creation, cache read.
struct Price {
  double input, output, cache_creation, cache_read;
};
constexpr Price OPUS{15, 75, 18.75, 1.5};
constexpr Price HAIKU{1, 5, 1.25, 0.1};
constexpr Price OTHER{3, 15, 3.75, 0.3};

bool contains_lower(std::string_view model, std::string_view word) {
  if (model.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= model.size(); ++i) {
    size_t k = 0;
    while (k < word.size()) {
      char c = model[i + k];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != word[k]) break;
      ++k;
    }
    if (k == word.size()) return true;
  }
  return false;
}

const Price& price_for(std::string_view model) {
  if (contains_lower(model, "opus")) return OPUS;
  if (contains_lower(model, "haiku")) return HAIKU;
  return OTHER;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

void add_priced(UsageWindow& w, const Usage& u, const Price& p) {
  w.input = saturating_add(w.input, u.input);
  w.output = saturating_add(w.output, u.output);
  w.cache_creation = saturating_add(w.cache_creation, u.cache_creation);
  w.cache_read = saturating_add(w.cache_read, u.cache_read);
  w.messages = saturating_add(w.messages, 1);
  w.cost_usd += (double(u.cache_read) * p.cache_read +
                 (double(u.cache_creation) * p.cache_creation +
                  (double(u.output) * p.output + double(u.input) * p.input))) /
                1'000'000.0;
}

struct Record {
  int64_t time;
  Usage usage;
  const Price* price;
};

// Whole-file UTF-8 check. ASCII, nearly all of a transcript, goes sixteen or eight bytes at a
// time, and a block with a non-ASCII byte jumps straight to it.
bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
      if (high == 0) {
        i += 16;
        continue;
      }
      i += size_t(__builtin_ctz(unsigned(high)));
    }
#endif
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      uint64_t high = w & 0x8080808080808080ULL;
      if (high == 0) {
        i += 8;
        continue;
      }
      i += size_t(__builtin_ctzll(high)) / 8;
    }
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](size_t k) { return (s[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n || !cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 >= n) return false;
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (s[i + 1] < lo || s[i + 1] > hi || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 3 >= n) return false;
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (s[i + 1] < lo || s[i + 1] > hi || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A strict JSON reader for one transcript line that keeps only what the report needs: the
// top-level "timestamp", and "model" and the four counts of "usage" inside "message". Every
// other value is checked and skipped without being built. Duplicate keys: the last one counts.
class LineReader {
 public:
  struct Fields {
    bool has_timestamp = false;
    std::string timestamp;
    bool has_message = false;
    std::string model;
    Usage usage;
  };

  LineReader(const char* begin, const char* end) : p_(begin), end_(end) {}

  // False when the line is not one JSON document, or not an object.
  bool read(Fields& f) {
    ws();
    if (p_ >= end_ || *p_ != '{') return false;
    bool ok = object([&](const std::string& key) -> bool {
      if (key == "timestamp") {
        f.has_timestamp = *p_ == '"';
        f.timestamp.clear();
        return f.has_timestamp ? string(&f.timestamp) : skip_value();
      }
      if (key == "message") {
        f.has_message = *p_ == '{';
        f.model.clear();
        f.usage = {};
        return f.has_message ? message(f) : skip_value();
      }
      return skip_value();
    });
    if (!ok) return false;
    ws();
    return p_ == end_;
  }

 private:
  bool message(Fields& f) {
    return object([&](const std::string& key) -> bool {
      if (key == "model") {
        f.model.clear();
        return *p_ == '"' ? string(&f.model) : skip_value();
      }
      if (key == "usage") {
        f.usage = {};
        if (*p_ != '{') return skip_value();
        return object([&](const std::string& name) -> bool {
          uint64_t* slot = name == "input_tokens"                  ? &f.usage.input
                           : name == "output_tokens"               ? &f.usage.output
                           : name == "cache_creation_input_tokens" ? &f.usage.cache_creation
                           : name == "cache_read_input_tokens"     ? &f.usage.cache_read
                                                                   : nullptr;
          if (!slot) return skip_value();
          *slot = 0;
          if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(slot);
          return skip_value();
        });
      }
      return skip_value();
    });
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // At '{'; calls `member` with each key, positioned at its value, which it must consume.
  template <class F>
  bool object(F&& member) {
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      ws();
      if (p_ >= end_ || *p_ != '"') return false;
      key.clear();
      if (!string(&key)) return false;
      ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (p_ >= end_ || !member(key)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  static bool hex4(const char* s, unsigned& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s[i];
      unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                          : 16;
      if (d == 16) return false;
      v = v * 16 + d;
    }
    return true;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // At '"'; moves past the closing quote, decoding into `out` when given.
  bool string(std::string* out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      // Several bytes at a time while none is a quote, a backslash or a control character.
#if defined(__SSE2__)
      while (end_ - p_ >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
        int hit = _mm_movemask_epi8(special);
        if (hit) {
          p_ += __builtin_ctz(unsigned(hit));
          break;
        }
        p_ += 16;
      }
#endif
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
        if (hit & highs) break;
        p_ += 8;
      }
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (out) out->append(run, p_);
      if (++p_ >= end_) return false;
      char e = *p_++;
      char plain = e == '"' ? '"' : e == '\\' ? '\\' : e == '/' ? '/' : e == 'b' ? '\b' : e == 'f' ? '\f'
                 : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : 0;
      if (plain) {
        if (out) *out += plain;
      } else if (e == 'u') {
        unsigned cp;
        if (end_ - p_ < 4 || !hex4(p_, cp)) return false;
        p_ += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          p_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) put_utf8(*out, cp);
      } else {
        return false;
      }
      run = p_;
    }
  }

  // A JSON number; `count` (when given) gets its value when it is a non-negative integer that
  // fits 64 bits, else 0.
  bool number(uint64_t* count) {
    bool negative = false, integral = true, fits = true;
    uint64_t v = 0;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        uint64_t d = uint64_t(*p_ - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
          fits = false;
        else if (fits)
          v = v * 10 + d;
        ++p_;
      }
    } else {
      return false;
    }
    auto digits = [&] {
      const char* start = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > start;
    };
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (count) *count = !negative && integral && fits ? v : 0;
    return true;
  }

  bool word(std::string_view w) {
    if (size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool scalar() {
    char c = *p_;
    if (c == '"') return string(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return number(nullptr);
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return false;
  }

  // Any value, checked without recursion so that deep nesting cannot exhaust the stack.
  bool skip_value() {
    stack_.clear();
    bool need_key = false;
    for (;;) {
      ws();
      if (p_ >= end_) return false;
      if (need_key) {
        if (*p_ != '"' || !string(nullptr)) return false;
        ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        need_key = false;
        continue;
      }
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          stack_.push_back(c);
          need_key = c == '{';
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, or go on to the next element.
      for (;;) {
        if (stack_.empty()) return true;
        ws();
        if (p_ >= end_) return false;
        char open = stack_.back();
        if (*p_ == ',') {
          ++p_;
          need_key = open == '{';
          break;
        }
        if (*p_ != (open == '{' ? '}' : ']')) return false;
        ++p_;
        stack_.pop_back();
      }
    }
  }

  const char* p_;
  const char* end_;
  std::vector<char> stack_;
};

// A signed decimal field at bytes [from, from + len): an optional sign, then digits only.
std::optional<int64_t> field(std::string_view ts, size_t from, size_t len) {
  // A slice that starts or ends inside a multi-byte character does not count.
  auto boundary = [&](size_t i) { return i >= ts.size() || (static_cast<unsigned char>(ts[i]) & 0xC0) != 0x80; };
  if (!boundary(from) || !boundary(from + len)) return std::nullopt;
  std::string_view s = ts.substr(from, len);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The zone after the seconds: an optional fraction, then "+HH:MM", "-HH:MM" (or without the
// colon); anything else, "Z" included, is UTC. Answers the offset in milliseconds east.
int64_t zone_offset_ms(std::string_view ts) {
  size_t i = 19;
  if (i < ts.size() && ts[i] == '.') {
    ++i;
    while (i < ts.size() && ts[i] >= '0' && ts[i] <= '9') ++i;
  }
  if (i >= ts.size() || (ts[i] != '+' && ts[i] != '-')) return 0;
  int64_t sign = ts[i] == '-' ? -1 : 1;
  auto two = [&](size_t at) -> int {
    if (at + 2 > ts.size() || ts[at] < '0' || ts[at] > '9' || ts[at + 1] < '0' || ts[at + 1] > '9') return -1;
    return (ts[at] - '0') * 10 + (ts[at + 1] - '0');
  };
  int hours = two(i + 1);
  size_t at = i + 3;
  if (at < ts.size() && ts[at] == ':') ++at;
  int minutes = two(at);
  if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return 0;
  return sign * (hours * 3'600'000LL + minutes * 60'000LL);
}

// The transcripts to read, depth first, entries in the order the directory lists them; links
// to directories are not entered (only the start itself may be one). A file whose own
// modification time (a link's included) lies before the cut-off is left out; an unknown or
// pre-epoch time is not.
std::vector<std::string> transcripts(const std::string& start, int64_t cutoff) {
  struct Frame {
    std::string dir;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a real directory
    size_t next = 0;
  };
  std::vector<std::string> out;
  std::vector<Frame> stack;
  auto open = [&](std::string dir) {
    Frame f{std::move(dir), {}, 0};
    DIR* d = ::opendir(f.dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      f.entries.emplace_back(std::string(name), is_dir);
    }
    ::closedir(d);
    stack.push_back(std::move(f));
  };
  open(start);
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto& [name, is_dir] = top.entries[top.next++];
    std::string path = top.dir + "/" + name;
    if (is_dir) {
      open(std::move(path));  // may grow `stack`: `top` is not used after this
      continue;
    }
    auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "jsonl") continue;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      if (mtime < cutoff) continue;
    }
    out.push_back(std::move(path));
  }
  return out;
}

// The next `"usage"` in [from, end), or null. With SSE2, sixteen places are tested at once for
// the first and the last character of the word before a whole comparison.
const char* find_usage(const char* from, const char* end) {
  static constexpr std::string_view needle = "\"usage\"";
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8('"'), last = _mm_set1_epi8('"');
  const __m128i u = _mm_set1_epi8('u');
  while (end - from >= 16 + 6) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 1));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 6));
    unsigned m = unsigned(_mm_movemask_epi8(
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, u)), _mm_cmpeq_epi8(c, last))));
    while (m) {
      const char* at = from + __builtin_ctz(m);
      if (std::memcmp(at + 2, "sage", 4) == 0) return at;
      m &= m - 1;
    }
    from += 16;
  }
#endif
  return static_cast<const char*>(::memmem(from, size_t(end - from), needle.data(), needle.size()));
}

// Reads transcripts one after the other into one reused buffer; the records of each file come
// out in line order.
class FileReader {
 public:
  explicit FileReader(int64_t cutoff) : cutoff_(cutoff) {}

  void read(const std::string& path, std::vector<Record>& records) {
    // Only regular files, through a link: a FIFO or device named like a transcript would block
    // or never end. Checked before opening and again on what was opened.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    size_t n = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_all(fd, size_t(st.st_size), n)) return;
    // A file that is not UTF-8 throughout counts for nothing.
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(buf_.get()), n)) return;
    lines(buf_.get(), buf_.get() + n, records);
  }

 private:
  bool read_all(int fd, size_t hint, size_t& n) {
    n = 0;
    reserve(hint + 1);
    for (;;) {
      if (n == cap_) reserve(cap_ * 2);
      ssize_t got = ::read(fd, buf_.get() + n, cap_ - n);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) return true;
      n += size_t(got);
    }
  }

  void reserve(size_t want) {
    if (want <= cap_) return;
    auto fresh = std::make_unique_for_overwrite<char[]>(want);
    if (buf_) std::memcpy(fresh.get(), buf_.get(), cap_);
    buf_ = std::move(fresh);
    cap_ = want;
  }

  // Only lines that mention "usage" are parsed; they are found by searching the whole text.
  void lines(const char* begin, const char* end, std::vector<Record>& records) {
    const char* cursor = begin;
    while (cursor < end) {
      const char* hit = find_usage(cursor, end);
      if (!hit) return;
      auto* before = static_cast<const char*>(::memrchr(cursor, '\n', size_t(hit - cursor)));
      const char* start = before ? before + 1 : cursor;
      auto* nl = static_cast<const char*>(std::memchr(hit, '\n', size_t(end - hit)));
      const char* stop = nl ? nl : end;
      line(start, stop, records);
      cursor = nl ? nl + 1 : end;
    }
  }

  void line(const char* begin, const char* end, std::vector<Record>& records) {
    LineReader::Fields f;
    LineReader reader(begin, end);
    if (!reader.read(f) || !f.has_timestamp) return;
    auto time = timestamp_ms(f.timestamp);
    if (!time || *time < cutoff_) return;
    if (!f.has_message) return;
    const Usage& u = f.usage;
    if (u.input == 0 && u.output == 0 && u.cache_creation == 0 && u.cache_read == 0) return;
    records.push_back({*time, u, &price_for(f.model)});
  }

  int64_t cutoff_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

// The records of every transcript, in walk order and line order. Files are read on a few
// threads at once; the order of the result does not depend on which thread read what.
std::vector<Record> read_records(const std::vector<std::string>& files, int64_t cutoff) {
  std::vector<std::vector<Record>> per_file(files.size());
  size_t workers = std::min<size_t>({files.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
  std::atomic<size_t> next{0};
  auto work = [&] {
    FileReader reader(cutoff);
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      // A transcript too large for memory is skipped like any other unreadable file.
      try {
        reader.read(files[i], per_file[i]);
      } catch (const std::bad_alloc&) {
        per_file[i].clear();
        reader = FileReader(cutoff);
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads, or none: the calling thread reads what is left.
  }
  work();
  for (auto& t : threads) t.join();
  std::vector<Record> all;
  size_t total = 0;
  for (auto& v : per_file) total += v.size();
  all.reserve(total);
  for (auto& v : per_file) all.insert(all.end(), v.begin(), v.end());
  return all;
}

int64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : int64_t(ms);
}

}  // namespace

void UsageWindow::add(const Usage& u, std::string_view model) { add_priced(*this, u, price_for(model)); }

nlohmann::ordered_json to_json(const UsageWindow& w) {
  return {{"input", w.input},
          {"output", w.output},
          {"cache_creation", w.cache_creation},
          {"cache_read", w.cache_read},
          {"cost_usd", w.cost_usd},
          {"messages", w.messages}};
}

nlohmann::ordered_json to_json(const ClaudeUsage& u) {
  return {{"block", to_json(u.block)}, {"block_start_ms", u.block_start_ms}, {"last_24h", to_json(u.last_24h)}};
}

std::optional<int64_t> timestamp_ms(std::string_view ts) {
  if (ts.size() < 19) return std::nullopt;
  auto year = field(ts, 0, 4), month = field(ts, 5, 2), day = field(ts, 8, 2);
  auto hour = field(ts, 11, 2), minute = field(ts, 14, 2), second = field(ts, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Days from the civil date, for any integers read (no range check).
  int64_t m = *month;
  int64_t y = m <= 2 ? *year - 1 : *year;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + *day - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  int64_t time = days * DAY_MS + *hour * 3'600'000 + *minute * 60'000 + *second * 1000;
  return time - zone_offset_ms(ts);
}

ClaudeUsage report(const std::filesystem::path& projects, int64_t now_ms) {
  const int64_t cutoff = now_ms - DAY_MS;
  auto records = read_records(transcripts(projects.string(), cutoff), cutoff);
  ClaudeUsage out;
  for (auto& r : records) add_priced(out.last_24h, r.usage, *r.price);
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.time < b.time; });
  int64_t start = 0;
  for (auto& r : records)
    if (start == 0 || r.time - start >= BLOCK_MS) start = r.time;
  if (start != 0 && now_ms < start + BLOCK_MS) {
    out.block_start_ms = start;
    for (auto& r : records)
      if (r.time >= start) add_priced(out.block, r.usage, *r.price);
  }
  return out;
}

ClaudeUsage claude_usage() {
  auto scope = cli_auth::cli_auth_scope("claude");
  // Without a home directory the scope only describes the default profile: nothing to walk.
  if (!scope || scope->directory == "default .claude profile") return {};
  return report(std::filesystem::path(scope->directory) / "projects", wall_clock_ms());
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  dispatcher::register_async("claude_usage", [](Args, Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    auto usage = co_await tasks::blocking([] { return claude_usage(); });
    co_return to_json(usage);
  });
}

}  // namespace claude_usage
