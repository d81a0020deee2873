// The wiki vault browser: the vault folder, the page walk, titles and link keys, the graph of
// pages and links, the newest pages and artifacts, images as data URLs and the system opener.
// Every call reads the disk anew and writes nothing but the vault folder itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agents/pi_engine.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "platform/opener.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pi_engine {

namespace fs = std::filesystem;

// ordered_json keeps members in the order they are assigned, and to_json_text spells out that same
// order by hand. A member added or moved here has to change there too, or the two outputs differ.
ojson to_json(const CcGraph& g) {
  ojson nodes = ojson::array(), edges = ojson::array();
  for (auto& n : g.nodes) {
    ojson o = ojson::object();
    o["id"] = n.id;
    o["title"] = n.title;
    o["kind"] = n.kind;
    o["path"] = n.path;
    nodes.push_back(std::move(o));
  }
  for (auto& e : g.edges) {
    ojson o = ojson::object();
    o["from"] = e.from;
    o["to"] = e.to;
    edges.push_back(std::move(o));
  }
  ojson o = ojson::object();
  o["nodes"] = std::move(nodes);
  o["edges"] = std::move(edges);
  return o;
}

namespace {

// A JSON string as nlohmann's dump writes it (the texts here are valid UTF-8).
void append_json_string(std::string& out, std::string_view s, bool ascii) {
  auto hex4 = [&](unsigned v) {
    static const char* digits = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 15];
  };
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = int32_t(s.size());
  for (int32_t i = 0; i < len;) {
    unsigned char c = bytes[i];
    if (c >= 0x80) {
      int32_t start = i;
      UChar32 cp;
      // U8_NEXT moves i past the whole sequence and makes cp negative when the bytes are
      // malformed; those are then copied unchanged.
      U8_NEXT(bytes, i, len, cp);
      if (!ascii || cp < 0) {
        out.append(s.substr(std::size_t(start), std::size_t(i - start)));
      } else if (cp <= 0xFFFF) {
        hex4(unsigned(cp));
      } else {
        // Code points above 0xFFFF need a surrogate pair. 0xD7C0 is 0xD800 less 0x40, which takes
        // off the 0x10000 offset in the same addition: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then
        // 0xDC00 + 0x200 = 0xDE00.
        hex4(0xD7C0u + (unsigned(cp) >> 10));
        hex4(0xDC00u + (unsigned(cp) & 0x3FF));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // DEL is escaped in ASCII mode alone, as nlohmann does it; other control characters
        // without a short form are escaped in both modes.
        if (c <= 0x1F || (ascii && c == 0x7F))
          hex4(c);
        else
          out += char(c);
    }
  }
  out += '"';
}

}  // namespace

std::string to_json_text(const CcGraph& g, bool ascii) {
  std::string out;
  // An estimate that saves regrowing, not a limit: 100 nodes and 300 edges reserve 64 + 16000 +
  // 12000 = 28064 bytes.
  out.reserve(64 + g.nodes.size() * 160 + g.edges.size() * 40);
  out += "{\"nodes\":[";
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    auto& n = g.nodes[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    append_json_string(out, n.id, ascii);
    out += ",\"title\":";
    append_json_string(out, n.title, ascii);
    out += ",\"kind\":";
    append_json_string(out, n.kind, ascii);
    out += ",\"path\":";
    append_json_string(out, n.path, ascii);
    out += '}';
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    out += i ? ",{\"from\":" : "{\"from\":";
    append_json_string(out, g.edges[i].from, ascii);
    out += ",\"to\":";
    append_json_string(out, g.edges[i].to, ascii);
    out += '}';
  }
  out += "]}";
  return out;
}

ojson to_json(const CcPage& p) {
  ojson o = ojson::object();
  o["title"] = p.title;
  o["path"] = p.path;
  o["kind"] = p.kind;
  o["mtime"] = p.mtime;
  return o;
}

Result<std::string> resolve_vault(const std::string& wiki_root) {
  fs::path data = app_paths::data_dir();
  if (data.empty()) return fail("app_data_dir: no application data folder");
  // Trimming serves just the test for a blank name; a name with text in it is used with its
  // spaces.
  std::string name = text::trim(wiki_root).empty() ? std::string("command-center") : wiki_root;
  fs::path vault = data / name;  // an absolute name replaces the data folder
  std::error_code ec;
  // A folder that already exists is no error, so repeated calls succeed.
  fs::create_directories(vault, ec);
  if (ec) return fail("create vault dir: " + ec.message());
  return utf8::decode_lossy(vault.native());
}

namespace {

// The range from tab to carriage return covers bytes 9 to 13, so line feed, vertical tab and form
// feed count as well.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// text::trim, skipped when both ends are plain ASCII that is not white space.
std::string_view trim_view(std::string_view s, std::string& storage) {
  if (s.empty()) return s;
  unsigned char first = s.front(), last = s.back();
  if (first < 0x80 && last < 0x80 && !ascii_space(first) && !ascii_space(last)) return s;
  // From here the result points into `storage`, otherwise into `s`. The caller must keep both
  // alive, and unchanged, while it uses the view.
  storage = text::trim(s);
  return storage;
}

// Tests eight bytes at a time: the mask picks the top bit of each byte, which is set in no ASCII
// character. memcpy allows the read at an unaligned address. For 19 bytes the first loop takes two
// words and the second the last 3 bytes.
bool all_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if ((unsigned char)s[i] >= 0x80) return false;
  return true;
}

// Most pages are plain ASCII, which is valid UTF-8 without a closer look.
bool valid_utf8(std::string_view s) { return all_ascii(s) || utf8::is_valid(s); }

}  // namespace

// Looks for the first "# " heading within the first 40 lines, so a long page without one costs
// little. Lines are trimmed first, so an indented heading counts; "## Part" does not match, and a
// bare "# " shrinks to "#" and does not match either.
std::string page_title(std::string_view text, const std::string& fallback) {
  std::size_t pos = 0;
  for (int n = 0; n < 40 && pos <= text.size(); ++n) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Two buffers, because `trimmed` may point into the first while the second trim writes its
    // result.
    std::string storage, rest_storage;
    auto trimmed = trim_view(line, storage);
    if (trimmed.starts_with("# ")) {
      auto rest = trim_view(trimmed.substr(2), rest_storage);
      if (!rest.empty()) return std::string(rest);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return fallback;
}

// Makes titles, file names and link targets comparable: letters and digits are kept in lower case,
// a run of white space, "-" and "_" becomes one space, and other characters vanish. "Foo_Bar -
// Baz!" becomes "foo bar baz". Both branches must follow the same rules, or a key would depend on
// whether its text holds a non-ASCII character.
std::string norm_key(std::string_view in) {
  std::string key;
  key.reserve(in.size());
  bool separated = false;  // the key ends with a separator this loop appended
  auto separator = [&] {
    // An empty key takes no separator, so leading ones leave no trace.
    if (!key.empty() && !separated) {
      key += ' ';
      separated = true;
    }
  };
  if (all_ascii(in)) {
    for (unsigned char c : in) {
      if (std::isalnum(c)) {
        key += char(std::tolower(c));
        separated = false;
      } else if (ascii_space(c) || c == '-' || c == '_') {
        separator();
      }
    }
  } else {
    std::string lower = text::to_lower(in);
    const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
    int32_t len = int32_t(lower.size());
    for (int32_t i = 0; i < len;) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, len, c);
      // Malformed bytes are passed over and do not break up a run of separators.
      if (c < 0) continue;
      int8_t type = u_charType(c);
      bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
      // The three number categories go beyond decimal digits, so a superscript two or a Roman
      // numeral sign stays in the key.
      if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric) {
        key.append(lower, std::size_t(start), std::size_t(i - start));
        separated = false;
      } else if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || c == '-' || c == '_') {
        separator();
      }
    }
  }
  while (!key.empty() && key.back() == ' ') key.pop_back();
  // Text without a letter or digit, such as "---", ends as the empty key.
  return key;
}

std::uint64_t mtime_ms(const struct stat& st) {
  // A time before 1970 becomes 0; converted to unsigned it would turn into a huge value and sort
  // as the newest.
  if (st.st_mtim.tv_sec < 0) return 0;
  return std::uint64_t(st.st_mtim.tv_sec) * 1000 + std::uint64_t(st.st_mtim.tv_nsec) / 1'000'000;
}

namespace {

constexpr off_t MAX_PAGE_BYTES = 4 * 1024 * 1024;
constexpr off_t MAX_IMAGE_BYTES = 6'000'000;

std::string sys_text(int err) { return std::strerror(err); }

// Reads a file at most `max` bytes long, opened without blocking, so a named pipe or a device
// under a harmless name cannot stall the main thread. Nothing for anything but a regular file.
struct Read {
  // May hold part of the file when a read failed halfway, so `error` has to be looked at first.
  std::string bytes;
  std::string error;  // empty on success
};
// A relative `path` is resolved against `dir_fd`; AT_FDCWD stands for the working directory.
// `too_large` is the caller's wording for the size error.
Read read_regular(int dir_fd, const char* path, off_t max, const char* too_large) {
  int fd = ::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {{}, sys_text(errno)};
  struct stat st{};
  Read r;
  // Type and size are asked of the open descriptor, not of the path, so they belong to the very
  // file that is read below even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    r.error = sys_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    r.error = "not a regular file";
  } else if (st.st_size > max) {
    r.error = too_large;
  } else {
    // The size seen now fixes how much is read. Bytes appended later are ignored, which keeps the
    // result within `max` for a growing file.
    r.bytes.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < r.bytes.size()) {
      ssize_t n = ::read(fd, r.bytes.data() + got, r.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.error = sys_text(errno);
        break;
      }
      if (n == 0) break;  // the file shrank meanwhile
      got += std::size_t(n);
    }
    // Drops the zero bytes of the part that was not filled after a short read.
    r.bytes.resize(got);
  }
  ::close(fd);
  return r;
}

struct Entry {
  std::string name;  // raw bytes
  struct stat st;
};

// The entries of a folder in listing order, with their own metadata (links not followed);
// nothing when it cannot be listed. `dir_fd` stays open for reading pages through it.
struct Listing {
  // Owned by the listing and closed by its destructor; -1 means the folder could not be opened.
  int fd = -1;
  std::vector<Entry> entries;
  ~Listing() {
    if (fd >= 0) ::close(fd);
  }
};
void list_dir(const std::string& dir, Listing& out) {
  out.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.fd < 0) return;
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
  // out.fd survives for the fstatat calls here and the page reads later.
  int dup = ::fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    // After a failed fdopendir the duplicate still belongs to this function.
    if (dup >= 0) ::close(dup);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry entry{e->d_name, {}};
    // An entry that vanished since readdir is left out. Because links are not followed, a link to
    // a folder does not test as a folder, and that is what keeps the walks from descending it or
    // running in circles.
    if (::fstatat(out.fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
}

// Adds a slash only where one is needed: "/a" and "/a/" joined with "b" both give "/a/b", and an
// empty folder gives the bare name.
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Page {
  std::optional<std::string> id;  // the name without its last extension, when it is text
  // `kind` is the name of the folder that holds the page. `content` stays empty when the file
  // cannot be read, is too large or is not valid UTF-8; the page is reported all the same.
  std::string kind, path, content;
  std::uint64_t mtime = 0;
};

// Pages below the wiki folder, at most three folder levels down: a folder's own pages in
// listing order, then its subfolders, the one listed last first. Links are never descended.
template <class F>
void walk_pages(const std::string& vault, F&& on_page) {
  std::vector<std::pair<std::string, int>> stack = {{join(join(vault, ".llm-wiki"), "wiki"), 0}};
  while (!stack.empty()) {
    // Moved out before pop_back, which destroys the element; the pushes below may also reallocate
    // the stack.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    // The wiki folder has depth 0, so depths 0 to 3 are listed. A folder at depth 4 is pushed but
    // dropped here.
    if (depth > 3) continue;
    Listing listing;
    list_dir(dir, listing);
    std::string base = base_name(dir);
    std::string kind = utf8::is_valid(base) ? base : std::string();
    for (auto& e : listing.entries) {
      if (S_ISDIR(e.st.st_mode)) {
        stack.emplace_back(join(dir, e.name), depth + 1);
        continue;
      }
      auto dot = e.name.rfind('.');
      // The extension is compared exactly: "a.md" is a page, "a.MD" is not. With "a.b.md" the id
      // becomes "a.b".
      if (dot == std::string::npos || std::string_view(e.name).substr(dot + 1) != "md") continue;
      Page page;
      std::string stem = e.name.substr(0, dot);
      if (utf8::is_valid(stem)) page.id = std::move(stem);
      page.kind = kind;
      page.path = utf8::decode_lossy(join(dir, e.name));
      page.mtime = mtime_ms(e.st);
      // Opened by its raw name relative to the listed folder; page.path may hold replacement
      // characters and so need not name the file on disk.
      auto read = read_regular(listing.fd, e.name.c_str(), MAX_PAGE_BYTES, "too large");
      if (read.error.empty() && valid_utf8(read.bytes)) page.content = std::move(read.bytes);
      on_page(std::move(page));
    }
  }
}

// The targets of "[[target|shown]]" and "[[target#section]]" links, in order.
template <class F>
void each_link(std::string_view text, F&& on_target) {
  std::size_t pos = 0;
  while (pos + 1 < text.size()) {
    auto open = text.find('[', pos);
    if (open == std::string_view::npos || open + 1 >= text.size()) break;
    pos = open;
    // A single bracket is plain text; moving on by one still finds a "[[" that starts at the next
    // character.
    if (text[pos + 1] != '[') {
      ++pos;
      continue;
    }
    auto close = text.find("]]", pos + 2);
    if (close == std::string_view::npos) {
      ++pos;
      continue;
    }
    auto inner = text.substr(pos + 2, close - pos - 2);
    // A find without a hit returns npos, and substr then keeps the whole text. "[[Foo
    // Bar#Usage|see]]" is cut to "Foo Bar#Usage" and then to "Foo Bar", while "[[#top]]" ends
    // empty and is not reported.
    inner = inner.substr(0, inner.find('|'));
    inner = inner.substr(0, inner.find('#'));
    std::string storage;
    auto target = trim_view(inner, storage);
    if (!target.empty()) on_target(target);
    pos = close + 2;
  }
}

// Together with std::equal_to<> this lets the map be searched with a string_view, without building
// a string for each lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Works in passes: collect the pages, claim the keys, then resolve the links. Links have to wait
// because a page can point to one that is walked later. A vault that cannot be resolved gives an
// empty graph.
CcGraph vault_graph(const std::string& wiki_root) {
  CcGraph g;
  auto vault = resolve_vault(wiki_root);
  if (!vault) return g;
  std::vector<std::string> contents;
  walk_pages(*vault, [&](Page p) {
    std::string id = p.id.value_or("");
    // The title is taken from the content before the next statement moves that content away.
    g.nodes.push_back({id, page_title(p.content, id), std::move(p.kind), std::move(p.path)});
    contents.push_back(std::move(p.content));
  });

  std::unordered_map<std::string, std::size_t> alias;  // key to node index; the first claim wins
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    // Title and file name both lead to a page, and earlier pages claim first. If page 0 is titled
    // "Setup" and page 1 is setup.md, the link [[setup]] goes to page 0.
    alias.try_emplace(norm_key(g.nodes[i].title), i);
    alias.try_emplace(norm_key(g.nodes[i].id), i);
  }
  // Link targets repeat across pages: each distinct text is normalized and looked up once.
  constexpr std::size_t NONE = std::size_t(-1);
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> resolved;
  // Edges are pairs of ids: pages that share an id share one number here.
  std::unordered_map<std::string_view, std::uint64_t> id_number;
  std::vector<std::uint64_t> number(g.nodes.size());
  // The number is the index of the first page with that id. The map's keys are views into the node
  // ids, so g.nodes must not change while the map is in use.
  for (std::size_t i = 0; i < g.nodes.size(); ++i) number[i] = id_number.try_emplace(g.nodes[i].id, i).first->second;
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(g.nodes.size() * 8);
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    each_link(contents[i], [&](std::string_view target) {
      auto hit = resolved.find(target);
      if (hit == resolved.end()) {
        auto a = alias.find(norm_key(target));
        // Misses are stored too, as NONE, so a dead link repeated on many pages is normalized
        // once.
        hit = resolved.emplace(std::string(target), a == alias.end() ? NONE : a->second).first;
      }
      if (hit->second == NONE) return;
      const std::string& from = g.nodes[i].id;
      const std::string& to = g.nodes[hit->second].id;
      // Compares ids rather than indices, so a link between two pages that share an id counts as a
      // link to itself and is dropped.
      if (to == from) return;
      // Source and target numbers are packed into one 64-bit key, the source in the upper half: 3
      // to 5 becomes 3 * 2^32 + 5 = 12884901893. The opposite direction has another key, so it
      // remains an edge of its own. Repeats of a pair add nothing.
      if (seen.insert(number[i] << 32 | number[hit->second]).second) g.edges.push_back({from, to});
    });
  }
  return g;
}

std::vector<CcPage> vault_pages(const std::string& wiki_root, std::size_t limit) {
  std::vector<CcPage> pages;
  auto vault = resolve_vault(wiki_root);
  if (!vault) return pages;
  walk_pages(*vault, [&](Page p) {
    // Stands in as the title when the page has no heading and its file name is not valid text.
    std::string id = p.id.value_or("page");
    pages.push_back({page_title(p.content, id), std::move(p.path), std::move(p.kind), double(p.mtime)});
  });
  // The newest pages are known only after the full walk, so the limit cannot shorten it. Pages
  // with equal times keep their walk order.
  std::stable_sort(pages.begin(), pages.end(), [](const CcPage& a, const CcPage& b) { return a.mtime > b.mtime; });
  // The smallest of the three wins, so this can shrink the list but not grow it, and a limit above
  // 50 has no effect.
  pages.resize(std::min({pages.size(), limit, std::size_t(50)}));
  return pages;
}

namespace {

// Changes A to Z and nothing else, independent of the locale; the bytes of multi-byte characters
// stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The endings must be given in lower case, as `lower` is.
bool ends_with_any(const std::string& lower, std::initializer_list<const char*> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](const char* e) { return lower.ends_with(e); });
}

}  // namespace

std::vector<std::string> recent_artifacts(const std::string& wiki_root, double since_ms, std::size_t limit) {
  auto vault = resolve_vault(wiki_root);
  if (!vault) return {};
  std::uint64_t since = 0;
  // The largest 64-bit value rounds up to 2^64 as a double. Converting a number that large to an
  // integer is undefined, so it is clamped here; negative values and NaN leave `since` at 0.
  if (since_ms >= double(std::numeric_limits<std::uint64_t>::max()))
    since = std::numeric_limits<std::uint64_t>::max();
  else if (since_ms > 0)  // false for NaN too
    since = std::uint64_t(since_ms);
  // Gives two seconds of slack for files stamped slightly before the given time: 10000 becomes
  // 8000. Anything up to 2000 becomes 0, where a plain subtraction would wrap.
  std::uint64_t threshold = since > 2000 ? since - 2000 : 0;

  struct Found {
    std::uint64_t mtime;
    bool image;
    std::string path;
  };
  std::vector<Found> found;
  std::vector<std::pair<std::string, int>> stack = {{*vault, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    // The vault itself has depth 0, so folders down to depth 6 are listed.
    if (depth > 6) continue;
    Listing listing;
    list_dir(dir, listing);
    for (auto& e : listing.entries) {
      std::string name = utf8::decode_lossy(e.name);
      if (S_ISDIR(e.st.st_mode)) {
        static const std::set<std::string> skipped = {".git", "dist", ".vite", ".cache", "node_modules"};
        // Hidden folders are passed over except .previews, which also keeps the wiki's own
        // .llm-wiki folder out. The test applies to folders, so a hidden file with a fitting
        // ending still counts.
        if (skipped.contains(name) || (name.starts_with(".") && name != ".previews")) continue;
        stack.emplace_back(join(dir, e.name), depth + 1);
        continue;
      }
      auto lower = ascii_lower(name);
      bool image = ends_with_any(lower, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"});
      if (!image && !ends_with_any(lower, {".html", ".htm", ".pdf", ".mp4"})) continue;
      // The time is that of the entry itself; for a link it is the link's own, not its target's.
      auto mtime = mtime_ms(e.st);
      if (mtime < threshold) continue;
      found.push_back({mtime, image, utf8::decode_lossy(join(dir, e.name))});
    }
  }
  // Images come before other files whatever their age, and each group runs from newest to oldest.
  // An older chart.png therefore precedes a newer report.html, which matters once the list is cut
  // below.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.image != b.image) return a.image;
    return a.mtime > b.mtime;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < found.size() && i < std::min(limit, std::size_t(20)); ++i) out.push_back(found[i].path);
  return out;
}

Result<std::string> read_image(const std::string& path) {
  // Opened first and checked as opened: a named pipe called x.png must not block the thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(sys_text(errno));
  struct stat st{};
  int rc = ::fstat(fd, &st);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(sys_text(err));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > MAX_IMAGE_BYTES) return fail("image too large");
  // The type comes from the ending alone, in either case, and the content is not examined. A
  // missing or oversized file has been reported by now, so those errors take precedence over an
  // unsupported type.
  auto lower = ascii_lower(path);
  const char* type = nullptr;
  if (lower.ends_with(".png"))
    type = "image/png";
  else if (lower.ends_with(".jpg") || lower.ends_with(".jpeg"))
    type = "image/jpeg";
  else if (lower.ends_with(".gif"))
    type = "image/gif";
  else if (lower.ends_with(".webp"))
    type = "image/webp";
  else if (lower.ends_with(".svg"))
    type = "image/svg+xml";
  else
    return fail("unsupported image type");
  // Opens the path a second time, and read_regular repeats the type and size checks on its own
  // descriptor, so a file swapped in between still has to pass them.
  auto read = read_regular(AT_FDCWD, path.c_str(), MAX_IMAGE_BYTES, "image too large");
  if (!read.error.empty()) return fail(read.error);
  // Base64 makes four characters of three bytes, so an image of the full 6,000,000 bytes yields
  // 8,000,000 characters after the prefix.
  return std::string("data:") + type + ";base64," + base64::encode(std::string_view(read.bytes));
}

Status open_path(const std::string& path, bool reveal) {
  // A relative path could begin with "-" and be read as an option of the opener.
  if (!path.starts_with("/")) return fail("open failed: path is not absolute");
  if (reveal) {
    auto shown = platform::opener::reveal(path);
    if (!shown) return fail("open failed: " + shown.error());
    return {};
  }
  child_process::Command cmd("xdg-open");
  cmd.arg(path);
  // Not waited for: the handle reaps the opener in the background when dropped.
  auto started = cmd.spawn();
  // Reports a failure to start the opener; what xdg-open does afterwards does not reach the
  // caller.
  if (!started) return fail("open failed: " + started.error());
  return {};
}

void register_vault_commands() {
  using Answer = Result<dispatcher::ojson>;
  // This command passes a vault error on, whereas the graph, page and artifact commands answer
  // with an empty result in that case.
  dispatcher::register_sync("cc_workspace_path", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    auto vault = resolve_vault(args.str("wikiRoot"));
    if (!vault) return fail(vault.error());
    return dispatcher::ojson(*vault);
  });
  // A large graph costs more as a json value than as text, so its answer is written directly.
  dispatcher::register_sync_text(
      "cc_vault_graph", [](const dispatcher::Args& args, const dispatcher::Caller&, bool ascii) -> Result<std::string> {
        return to_json_text(vault_graph(args.str("wikiRoot")), ascii);
      });
  dispatcher::register_sync("cc_vault_pages", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    ojson out = ojson::array();
    // The limit goes through unchecked because vault_pages caps it itself, as recent_artifacts
    // does for its own.
    for (auto& p : vault_pages(args.str("wikiRoot"), std::size_t(args.uint("limit")))) out.push_back(to_json(p));
    return out;
  });
  dispatcher::register_sync("cc_recent_artifacts", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    ojson out = ojson::array();
    for (auto& p : recent_artifacts(args.str("wikiRoot"), args.number("sinceMs"), std::size_t(args.uint("limit"))))
      out.push_back(p);
    return out;
  });
  dispatcher::register_sync("cc_read_image", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    auto url = read_image(args.str("path"));
    if (!url) return fail(url.error());
    return dispatcher::ojson(*url);
  });
  dispatcher::register_sync("cc_open_path", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    return dispatcher::null_or_error(open_path(args.str("path"), args.flag("reveal")));
  });
}

}  // namespace pi_engine
