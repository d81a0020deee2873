/*
 * Applies a small batch of key/value writes to `app_state` as a unit. A command's JSON becomes
 * StateWrite entries in decode_writes, commit_at opens a connection on the blocking pool, and
 * commit runs validate before it touches the database. Validation relies on Checker, a one-pass
 * scanner holding little more than a view and a position, so large values are checked without a
 * parsed copy. The writes then run through two prepared statements between BEGIN and COMMIT, and
 * the first failure rolls everything back.
 */
#include "canvas/canvix_state.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <limits>
#include <set>

#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "util/tasks.hpp"

namespace canvix_state {

using nlohmann::json;

namespace {

constexpr const char* COMMAND = "canvix_state_commit";

std::string invalid_args(const std::string& reason) {
  return std::string("invalid args `writes` for command `") + COMMAND + "`: " + reason;
}

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "number";
  }
}

// Null becomes an empty optional, which later means deletion. An empty string stays a value, and
// validate then refuses it as JSON.
Result<std::optional<std::string>> decode_value(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return fail(std::string("invalid type: ") + type_name(v) + ", expected a string or null");
}

// Accepts the 32 symbols of Crockford's base32, ten digits and 22 letters. Lower case is folded
// first, so 'a' passes and 'u' fails just as 'U' does.
bool is_crockford(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

// ---- strict JSON check without building a document -------------------------------------------

class Checker {
 public:
  explicit Checker(std::string_view t) : t_(t) {}

  // Bytes left after the one value make the text invalid: "{} x" stops at 'x'.
  JsonCheck run() {
    JsonCheck out;
    skip_ws();
    if (!value()) return out;
    skip_ws();
    if (p_ != t_.size()) return out;
    out.valid = true;
    out.registry_array = top_object_ && registry_array_;
    return out;
  }

 private:
  // Containers are walked with an explicit stack, so depth costs no recursion.
  bool value() {
    // Holds one bracket per open container, so its size is the depth. The two flags describe the
    // value about to be read: whether its key sits in the outermost object, and whether that key
    // is "registry".
    std::vector<char> stack;  // '[' or '{'
    bool at_top_member = false;
    bool top_member_is_registry = false;
    for (;;) {
      // One value starts here.
      if (p_ >= t_.size()) return false;
      char c = t_[p_];
      bool opened = false;
      if (c == '[' || c == '{') {
        if (stack.empty() && c == '{') top_object_ = true;
        // Each top-level "registry" overwrites the flag, so {"registry":[],"registry":{}} ends
        // false.
        if (at_top_member && top_member_is_registry) registry_array_ = c == '[';
        // Counts the container about to open, empty ones too: the 127th level passes and the 128th
        // fails.
        if (int(stack.size()) + 1 > DEPTH_LIMIT) return false;
        stack.push_back(c);
        ++p_;
        skip_ws();
        // Empty containers close here, since an opened one must begin with a key or element. That
        // is why "[]" passes but "[1,]" fails: after the comma, scalar meets the bracket.
        if (p_ < t_.size() && t_[p_] == (c == '[' ? ']' : '}')) {
          ++p_;
          stack.pop_back();
        } else {
          opened = true;
        }
      } else {
        if (at_top_member && top_member_is_registry) registry_array_ = false;
        if (!scalar()) return false;
      }
      if (opened) {
        if (stack.back() == '{') {
          if (!member_key(stack.size() == 1, at_top_member, top_member_is_registry)) return false;
        } else {
          at_top_member = false;
        }
        continue;
      }
      // After a complete value: close containers or move to the next element.
      for (;;) {
        // One value's end may complete several levels, as in "]]}", so this loop pops until a
        // comma starts the next value or nothing is open.
        if (stack.empty()) return true;
        skip_ws();
        if (p_ >= t_.size()) return false;
        char d = t_[p_++];
        if (d == ',') {
          skip_ws();
          if (stack.back() == '{') {
            if (!member_key(stack.size() == 1, at_top_member, top_member_is_registry)) return false;
          } else {
            at_top_member = false;
          }
          break;
        }
        if (d != (stack.back() == '[' ? ']' : '}')) return false;
        stack.pop_back();
      }
    }
  }

  // A member's key and colon; leaves the position at its value.
  bool member_key(bool top, bool& at_top_member, bool& is_registry) {
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    size_t start = p_;
    bool escaped = false;
    if (!string(escaped)) return false;
    at_top_member = top;
    if (top) {
      std::string_view raw = t_.substr(start + 1, p_ - start - 2);
      is_registry = escaped ? json::parse(t_.substr(start, p_ - start)).get<std::string>() == "registry"
                            : raw == "registry";
    }
    skip_ws();
    if (p_ >= t_.size() || t_[p_] != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  bool scalar() {
    char c = t_[p_];
    if (c == '"') {
      bool escaped = false;
      return string(escaped);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(p_, word.size()) == word) {
        p_ += word.size();
        return true;
      }
    }
    return false;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Expects p_ just after the 'u' and moves it past four hex digits, folded in from the left:
  // "00e9" gives 0, 0, 14, then 233.
  bool u_escape(unsigned& cp) {
    if (p_ + 4 > t_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(t_[p_ + i]);
      if (h < 0) return false;
      cp = cp * 16 + unsigned(h);
    }
    p_ += 4;
    return true;
  }

  // Bytes that end a run of plain string content: the quote, the backslash, control characters
  // and the lead bytes of multi-byte characters (checked one by one; outside strings any such
  // byte is an error anyway).
  static const std::array<bool, 256>& stops() {
    static const std::array<bool, 256> table = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
      return t;
    }();
    return table;
  }

  // One well-formed UTF-8 sequence of two to four bytes at p_.
  bool utf8_sequence() {
    // Past the end `at` gives 0, which lies in no continuation range, so a sequence cut off by the
    // end of the text fails.
    auto at = [&](size_t i) { return p_ + i < t_.size() ? static_cast<unsigned char>(t_[p_ + i]) : 0u; };
    unsigned c = at(0);
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
    size_t n;
    // The narrowed second bytes leave one encoding per character: C0 and C1 never lead, E0 needs
    // A0 or more and F0 needs 90 or more, which rules out overlong forms. ED stops at 9F to keep
    // out surrogates, F4 at 8F to end at U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) n = cont(1) ? 2 : 0;
    else if (c == 0xE0) n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = cont(1) && cont(2) ? 3 : 0;
    else if (c == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (c == 0xF0) n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (c == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    else n = 0;
    p_ += n;
    return n > 0;
  }

  // Ends just past the closing quote. `escaped` is set but never cleared, so callers pass in
  // false; it tells member_key whether the raw bytes already are the key.
  bool string(bool& escaped) {
    ++p_;  // the opening quote
    const auto& stop = stops();
    for (;;) {
      // Plain bytes in bulk: the common case for long embedded data.
      while (p_ < t_.size() && !stop[static_cast<unsigned char>(t_[p_])]) ++p_;
      if (p_ >= t_.size()) return false;
      if (static_cast<unsigned char>(t_[p_]) >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      char c = t_[p_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      escaped = true;
      if (p_ >= t_.size()) return false;
      char e = t_[p_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          unsigned cp;
          if (!u_escape(cp)) return false;
          // Surrogates only in pairs: a lone half is no character.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") return false;
            p_ += 2;
            unsigned low;
            if (!u_escape(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default: return false;
      }
    }
  }

  bool digits() {
    size_t start = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    return p_ > start;
  }

  bool number() {
    size_t start = p_;
    if (t_[p_] == '-') ++p_;
    if (p_ >= t_.size()) return false;
    // A leading zero ends the whole part, so "01" reads as 0 and the leftover '1' fails in the
    // caller.
    if (t_[p_] == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool real = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (!digits()) return false;
      real = true;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digits()) return false;
      real = true;
    }
    std::string_view token = t_.substr(start, p_ - start);
    // An integer of up to 20 characters is far below a double's maximum of about 1.8e308, so it
    // needs no conversion.
    if (!real && token.size() <= 20) return true;
    // A number too large for a double is refused, as the interface's own parser would.
    double d;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    // from_chars gives the same code for both directions: 1e400 and 1e-400 land here, and only the
    // first is refused.
    if (ec == std::errc::result_out_of_range) return !overflows(token);
    return ec == std::errc() && end == token.data() + token.size();
  }

  // Whether an out-of-range number is too large (rather than too small, which reads as zero).
  static bool overflows(std::string_view token) {
    // Estimates the value's power of ten as the place of its first significant digit plus the
    // exponent. The number is already known not to fit, so the sign decides: 1e400 gives 0 + 400,
    // 0.001e-400 gives -3 - 400.
    if (!token.empty() && token[0] == '-') token.remove_prefix(1);
    size_t e = token.find_first_of("eE");
    std::string_view mantissa = token.substr(0, e);
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = token.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      for (char c : ex) {
        // The cap keeps an exponent of any length from overflowing the integer, yet at 2^40 it
        // still outweighs any mantissa that fits in BATCH_LIMIT.
        exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t(1) << 40);
      }
      if (neg) exponent = -exponent;
    }
    // The decimal magnitude of the first significant digit.
    size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    size_t lead = whole.find_first_not_of('0');
    int64_t magnitude;
    if (lead != std::string_view::npos) {
      magnitude = int64_t(whole.size() - lead) - 1;
    } else {
      std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
      size_t first = frac.find_first_not_of('0');
      if (first == std::string_view::npos) return false;  // zero
      magnitude = -int64_t(first) - 1;
    }
    return magnitude + exponent > 0;
  }

  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  std::string_view t_;
  size_t p_ = 0;
  bool top_object_ = false;
  bool registry_array_ = false;
};

// Checks everything that can be checked without the database.
Status validate(const std::vector<StateWrite>& writes) {
  // An accepted batch has one to four distinct keys, and the registry is among them with a value,
  // so no document changes without the registry being written too.
  if (writes.empty() || writes.size() > 4) return fail("Invalid project transaction size");
  std::set<std::string_view> seen;
  uint64_t total = 0;
  bool has_registry = false;
  for (const auto& w : writes) {
    if (!is_state_key(w.key) || !seen.insert(w.key).second) return fail("Invalid project state key");
    bool registry = w.key == REGISTRY_KEY;
    has_registry = has_registry || registry;
    if (w.value) {
      uint64_t n = w.value->size();
      // The sum covers values, not keys, and sticks at the maximum instead of wrapping. It is
      // tested before check_json, so text beyond the limit is not scanned; exactly BATCH_LIMIT
      // passes.
      total = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
      if (total > BATCH_LIMIT) return fail("Project transaction exceeds 64MB");
      auto checked = check_json(*w.value);
      if (!checked.valid) return fail("Invalid project JSON");
      if (registry && !checked.registry_array) return fail("Invalid project registry");
    } else if (registry) {
      return fail("Project registry cannot be deleted");
    }
  }
  if (!has_registry) return fail("Project transaction requires its registry");
  return {};
}

Result<db::Statement> prepare(db::Connection& conn, const char* sql) { return db::prepare(conn, sql); }

// Executes one write on a statement reused across the batch. The DELETE has no second parameter,
// so ?2 is bound only when there is a value; commit picks the statement to match.
Status run(db::Statement& stmt, const StateWrite& w) {
  auto* s = stmt.raw();
  if (sqlite3_reset(s) != SQLITE_OK) sqlite3_clear_bindings(s);
  // The values can be large: bound in place, never copied.
  int rc = sqlite3_bind_text64(s, 1, w.key.data(), w.key.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc == SQLITE_OK && w.value)
    rc = sqlite3_bind_text64(s, 2, w.value->data(), w.value->size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(s)));
  auto stepped = stmt.step();
  // Drops the borrowed pointers and readies the statement for the next write; the outcome is
  // already kept in `stepped`.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (!stepped) return fail(stepped.error());
  return {};
}

}  // namespace

// Keeps the given order and stops at the first bad entry. Only shapes are judged here, so an empty
// array decodes to an empty batch that validate then refuses.
Result<std::vector<StateWrite>> decode_writes(const json& writes) {
  if (!writes.is_array()) return fail(invalid_args(std::string("invalid type: ") + type_name(writes) + ", expected a sequence"));
  std::vector<StateWrite> out;
  out.reserve(writes.size());
  for (const auto& entry : writes) {
    StateWrite w;
    if (entry.is_object()) {
      auto key = entry.find("key");
      if (key == entry.end()) return fail(invalid_args("missing field `key`"));
      if (!key->is_string()) return fail(invalid_args(std::string("invalid type: ") + type_name(*key) + ", expected a string"));
      w.key = key->get<std::string>();
      // An absent `value` leaves the optional empty, so it asks for deletion just as null does.
      // Array entries need both elements.
      if (auto value = entry.find("value"); value != entry.end()) {
        auto v = decode_value(*value);
        if (!v) return fail(invalid_args(v.error()));
        w.value = std::move(*v);
      }
    } else if (entry.is_array()) {
      if (entry.size() != 2) return fail(invalid_args("invalid length " + std::to_string(entry.size()) + ", expected 2 elements"));
      if (!entry[0].is_string())
        return fail(invalid_args(std::string("invalid type: ") + type_name(entry[0]) + ", expected a string"));
      w.key = entry[0].get<std::string>();
      auto v = decode_value(entry[1]);
      if (!v) return fail(invalid_args(v.error()));
      w.value = std::move(*v);
    } else {
      return fail(invalid_args(std::string("invalid type: ") + type_name(entry) + ", expected struct StateWrite"));
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Confines the command to the registry and three key families, each a prefix plus exactly 26
// Crockford characters; other keys in `app_state` are refused.
bool is_state_key(std::string_view key) {
  if (key == REGISTRY_KEY) return true;
  for (std::string_view prefix : {"canvix.project.", "canvix.fx.", "canvix.model."}) {
    if (key.substr(0, prefix.size()) != prefix) continue;
    auto suffix = key.substr(prefix.size());
    if (suffix.size() != 26) return false;
    for (char c : suffix)
      if (!is_crockford(c)) return false;
    return true;
  }
  return false;
}

JsonCheck check_json(std::string_view text) { return Checker(text).run(); }

Status commit(db::Connection& conn, const std::vector<StateWrite>& writes) {
  // Every check ends before BEGIN: a refused batch takes no lock.
  if (auto ok = validate(writes); !ok) return ok;
  auto remove = prepare(conn, "DELETE FROM app_state WHERE key=?1");
  if (!remove) return fail(remove.error());
  auto upsert =
      prepare(conn, "INSERT INTO app_state (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!upsert) return fail(upsert.error());
  // DEFERRED takes no lock yet. The first write asks for it, so a busy database shows up in run
  // rather than here.
  if (auto b = db::exec_script(conn, "BEGIN DEFERRED"); !b) return b;
  auto rollback = [&](std::string error) -> Status {
    // SQLite ends the transaction by itself after some errors, such as a full disk, and ROLLBACK
    // would then fail. Autocommit being off shows that one is still open. The caller gets the
    // first error, not the rollback's.
    if (!sqlite3_get_autocommit(conn.raw())) (void)db::exec_script(conn, "ROLLBACK");
    return fail(std::move(error));
  };
  for (const auto& w : writes) {
    auto done = w.value ? run(*upsert, w) : run(*remove, w);
    if (!done) return rollback(done.error());
  }
  // A COMMIT refused because the database is busy leaves the transaction open, so it needs the
  // same rollback as a failed write.
  if (auto c = db::exec_script(conn, "COMMIT"); !c) return rollback(c.error());
  return {};
}

Status commit_at(const std::string& db_path, const std::vector<StateWrite>& writes) {
  auto conn = db::open(db_path, db::OpenMode::MustExist, db::Options{.busy_timeout_ms = 5000});
  if (!conn) return fail(conn.error());
  // Statements live inside commit, so they are finalised before the close.
  auto result = commit(*conn, writes);
  (void)conn->close();
  return result;
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  // Shapes are checked before any blocking work is queued. The database work runs on the blocking
  // pool because it can wait seconds for a lock.
  dispatcher::register_async(COMMAND, [](Args a, Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    auto decoded = decode_writes(a.value("writes"));
    if (!decoded) co_return fail(decoded.error());
    std::vector<StateWrite> writes = std::move(*decoded);
    std::string path = (app_paths::config_dir() / "vorne.db").string();
    // The batch stays in this frame; the blocking task only borrows it while the frame waits.
    Status done = co_await tasks::blocking([&]() -> Status { return commit_at(path, writes); });
    co_return dispatcher::null_or_error(done);
  });
}

}  // namespace canvix_state
