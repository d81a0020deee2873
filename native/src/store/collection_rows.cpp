/*
 * Serves one window of a collection's rows, filtered, sorted and grouped as a view asks, in the
 * form of ordered JSON. The registered command passes its query to run, which holds a lock around
 * a shared connection and hands the work to Reader::page. That method rebuilds the row order in
 * Reader::State only when its key shows a change in the database or the view, then cuts the wanted
 * group, day range and window out of that order on every call. Property values travel as text, and
 * the helpers ahead of it turn them into numbers, days, option ids, display text and sort keys.
 */
#include "store/collection_rows.hpp"

#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"

namespace collection_rows {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Takes the place of a property id in the view's sort, so page must test for it as well as for a
// known property.
constexpr const char* TITLE_SORT = "__title__";
// Rank of a select value that matches no option: it is above any real option index, so such rows
// come last ascending and first descending.
constexpr double MAX_SAFE_INTEGER = 9007199254740991.0;
// Rank of a missing or unreadable number or date, which puts such rows first ascending and last
// descending.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

struct Option {
  std::string id;
  std::string name;
};

struct Property {
  std::string id;
  std::string type;
  // The order matters: an option's index is both its sort rank and its slot in the group counts.
  std::vector<Option> options;

  // Gives -1 for an unknown id, so callers must test the result before using it as an index.
  int option_index(const std::string& id_) const {
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i].id == id_) return int(i);
    return -1;
  }
};

struct Filter {
  std::string property_id;
  std::string op;
  std::string value;
};

// A value that is neither text, integer nor double, such as a null, becomes the empty string.
std::string text_of(const db::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return std::to_string(*d);
  return {};
}

int64_t int_of(const db::Value& v) {
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return int64_t(*d);
  // Text without leading digits gives 0 here.
  if (auto s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// A missing key, a non-string value and a non-object all give the empty string, so callers can't
// tell them from a field that was stored empty.
std::string str_field(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- values, read as the page reads them ------------------------------------------------------

bool is_checked(const std::string& v) { return v == "1" || v == "true"; }

// The option ids of a multi-select value; anything unreadable is no option.
std::vector<std::string> multi_ids(const std::string& v) {
  std::vector<std::string> out;
  if (v.empty()) return out;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the array test that
  // follows.
  json parsed = json::parse(v, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& x : parsed)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// A multi-select is judged by its ids and not its text, so a stored "[]" counts as empty.
bool is_empty_value(const Property& p, const std::string& v) {
  if (p.type == "multi_select") return multi_ids(v).empty();
  return text::trim(v).empty();
}

// A number as the page reads one: the whole trimmed text, finite.
std::optional<double> number_of(const std::string& v) {
  std::string t = text::trim(v);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The end check refuses trailing text such as "12kg"; the finite check refuses "inf", "nan" and
  // overflow such as "1e999". No NaN can therefore reach the sort comparison.
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Counts days from 1970-01-01 with years that start in March, so a leap day falls at the end of
// its year. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
// 146097 + 135080 - 719468 gives 0. The month must be 1 to 12, which day_of checks.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. January of
  // year 0 becomes year -1, which lands in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // The month term gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

struct Day {
  int y, m, d;
  // Stays 0 for a bare date, so it sorts at the start of its day.
  double ms_in_day;
};

// Reads exactly n decimal digits starting at a position, and fails if the text is too short. After
// a failure the output may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD", optionally followed by "THH:MM" or "THH:MM:SS" (read on the same clock as the
// bare days, so the two kinds sort among each other by their wall time).
std::optional<Day> day_of(const std::string& v) {
  std::string t = text::trim(v);
  Day day{};
  // The length test has to come before t[4] and t[7] are read; the first digits call only proves
  // that four characters exist.
  if (!digits(t, 0, 4, day.y) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, day.m) || t[7] != '-' ||
      !digits(t, 8, 2, day.d))
    return std::nullopt;
  // The month range also protects display_text, which indexes its month names with m - 1.
  if (day.m < 1 || day.m > 12 || day.d < 1 || day.d > 31) return std::nullopt;
  if (t.size() == 10) return day;
  int h = 0, mi = 0, s = 0;
  // The text is longer than ten characters at this point, so t[10] exists; the test for 16
  // characters comes before t[13] is read.
  if ((t[10] != 'T' && t[10] != ' ') || !digits(t, 11, 2, h) || t.size() < 16 || t[13] != ':' || !digits(t, 14, 2, mi))
    return std::nullopt;
  // Seconds are optional, and whatever follows them is not looked at.
  if (t.size() >= 19 && t[16] == ':') digits(t, 17, 2, s);
  day.ms_in_day = ((h * 60.0 + mi) * 60.0 + s) * 1000.0;
  return day;
}

// Milliseconds since 1970-01-01 on the wall clock: "1970-01-02T01:30" gives 86400000 + 5400000 =
// 91800000.
std::optional<double> date_time(const std::string& v) {
  auto d = day_of(v);
  if (!d) return std::nullopt;
  return double(days_from_civil(d->y, unsigned(d->m), unsigned(d->d))) * 86400000.0 + d->ms_in_day;
}

// Without a precision argument to_chars writes the fewest digits that read back as the same
// double, so 2.50 shows as 2.5.
std::string shortest(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Builds the text that the "contains" filter searches and that sort_key collates for types without
// a numeric rank. Unreadable numbers and dates and unknown options give an empty text.
std::string display_text(const Property& p, const std::string& v) {
  if (p.type == "checkbox") return is_checked(v) ? "\u2713" : "";
  if (p.type == "select" || p.type == "status") {
    int i = p.option_index(v);
    return i < 0 ? "" : p.options[size_t(i)].name;
  }
  if (p.type == "multi_select") {
    auto ids = multi_ids(v);
    std::string out;
    // Walking the options instead of the ids puts the names in option order and drops unknown and
    // repeated ids: ["b","a"] over options a=Alpha, b=Beta gives "Alpha, Beta".
    for (const auto& o : p.options) {
      if (std::find(ids.begin(), ids.end(), o.id) == ids.end()) continue;
      if (!out.empty()) out += ", ";
      out += o.name;
    }
    return out;
  }
  if (p.type == "number") {
    auto n = number_of(v);
    return n ? shortest(*n) : "";
  }
  if (p.type == "date") {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto d = day_of(v);
    if (!d) return "";
    return std::string(months[d->m - 1]) + " " + std::to_string(d->d) + ", " + std::to_string(d->y);
  }
  return v;
}

// Decides whether one value meets one filter. An operator not listed here lets the row through.
bool passes(const Filter& f, const Property& p, const std::string& v) {
  const bool multi = p.type == "multi_select";
  // For a multi-select, "is" means that the id is among the chosen ones; other types need an exact
  // match of the stored text.
  auto holds = [&] {
    if (!multi) return v == f.value;
    auto ids = multi_ids(v);
    return std::find(ids.begin(), ids.end(), f.value) != ids.end();
  };
  if (f.op == "is_empty") return is_empty_value(p, v);
  if (f.op == "is_not_empty") return !is_empty_value(p, v);
  if (f.op == "checked") return is_checked(v);
  if (f.op == "unchecked") return !is_checked(v);
  if (f.op == "is") return holds();
  if (f.op == "is_not") return !holds();
  // The search runs on the shown text, so a select is matched by its option name and not its id.
  // An empty filter value matches every row.
  if (f.op == "contains") return text::to_lower(display_text(p, v)).find(text::to_lower(f.value)) != std::string::npos;
  return true;
}

// ---- sort keys ----------------------------------------------------------------------------------

// Texts compare as the page's localeCompare does (the ICU collation of its English locale),
// through sort keys made once per row.
class Collation {
 public:
  Collation() {
    UErrorCode st = U_ZERO_ERROR;
    coll_ = ucol_open("en_US", &st);
    // A null collator makes key return the plain bytes, so sorting still works, in byte order.
    if (U_FAILURE(st)) coll_ = nullptr;
  }
  ~Collation() {
    if (coll_) ucol_close(coll_);
  }
  // The destructor closes the collator, so a copy would close it a second time.
  Collation(const Collation&) = delete;
  Collation& operator=(const Collation&) = delete;

  std::string key(const std::string& utf8) {
    if (!coll_) return utf8;
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    // UTF-16 never needs more units than UTF-8 needs bytes, so this fits any input plus a
    // terminator. The buffer is reused between calls, so one Collation must not be used by two
    // threads at once.
    wide_.resize(utf8.size() + 1);
    // Malformed UTF-8 is replaced by U+FFFD instead of failing the conversion.
    u_strFromUTF8WithSub(wide_.data(), int32_t(wide_.size()), &len, utf8.data(), int32_t(utf8.size()), 0xFFFD, nullptr, &st);
    if (U_FAILURE(st)) return utf8;
    std::string out(size_t(len) * 4 + 16, '\0');
    int32_t need = ucol_getSortKey(coll_, wide_.data(), len, reinterpret_cast<uint8_t*>(out.data()), int32_t(out.size()));
    // ICU returns the full size needed even when the buffer was too small, so one retry at that
    // size is enough.
    if (need > int32_t(out.size())) {
      out.resize(size_t(need));
      need = ucol_getSortKey(coll_, wide_.data(), len, reinterpret_cast<uint8_t*>(out.data()), int32_t(out.size()));
    }
    out.resize(need > 0 ? size_t(need - 1) : 0);  // without the terminating zero
    return out;
  }

 private:
  UCollator* coll_ = nullptr;
  std::vector<UChar> wide_;
};

struct Key {
  // Tells which of the two fields below counts in compare.
  bool numeric = false;
  double num = 0;
  std::string text;
};

// Numbers, dates, checkboxes and options get a numeric rank; everything else, multi-selects
// included, is collated by its lowercased display text.
Key sort_key(const Property& p, const std::string& v, Collation& coll) {
  if (p.type == "number") return {true, number_of(v).value_or(NEG_INF), {}};
  if (p.type == "date") return {true, date_time(v).value_or(NEG_INF), {}};
  if (p.type == "checkbox") return {true, is_checked(v) ? 1.0 : 0.0, {}};
  if (p.type == "select" || p.type == "status") {
    int i = p.option_index(v);
    return {true, i < 0 ? MAX_SAFE_INTEGER : double(i), {}};
  }
  return {false, 0, coll.key(text::to_lower(display_text(p, v)))};
}

int compare(const Key& a, const Key& b) {
  if (a.numeric && b.numeric) return a.num == b.num ? 0 : a.num < b.num ? -1 : 1;
  // std::string compares chars as unsigned bytes, which is the order that ICU sort keys are made
  // for.
  int c = a.text.compare(b.text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- reading ------------------------------------------------------------------------------------

Result<std::vector<Property>> read_properties(db::Connection& conn, const std::string& collection) {
  auto rows = db::query(conn,
                        "SELECT id, type, options_json FROM collection_properties WHERE collection_id = ?1 "
                        "ORDER BY position, created_at",
                        {collection});
  if (!rows) return fail(rows.error());
  std::vector<Property> out;
  for (const auto& r : *rows) {
    Property p{text_of(r[0]), text_of(r[1]), {}};
    // Unreadable options leave the list empty, and the property itself is still returned.
    json opts = json::parse(text_of(r[2]), nullptr, false);
    if (opts.is_array())
      for (const auto& o : opts)
        if (o.is_object()) p.options.push_back({str_field(o, "id"), str_field(o, "name")});
    out.push_back(std::move(p));
  }
  return out;
}

// The pointer leads into the given vector, so that vector must stay alive and unchanged while it
// is used. An unknown id gives null.
const Property* find_property(const std::vector<Property>& props, const std::string& id) {
  for (const auto& p : props)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace

// The rows of one view, in order, kept while nothing changes.
struct Reader::State {
  // Describes the state for which the vectors below were built; empty while they are being
  // rebuilt.
  std::string key;
  // These columns, with updated and a filled group, share one index: the row's position in the
  // base query.
  std::vector<std::string> ids, titles, kinds;
  std::vector<int64_t> updated;
  std::vector<uint32_t> order;      // indexes of the rows that pass, in the view's order
  std::vector<std::string> group;   // the grouping value of each row (empty without grouping)
  // Kept across rebuilds so the collator is opened only once per reader.
  Collation coll;
};

Reader::Reader(db::Connection& conn) : conn_(conn), state_(std::make_unique<State>()) {}
// Defined here because destroying the State pointer needs the complete type.
Reader::~Reader() = default;

Result<ojson> Reader::page(const Query& q) {
  // A view that isn't an object is read as an empty one: no filters, no grouping, newest rows
  // first.
  const json& view = q.view.is_object() ? q.view : json::object();
  auto props = read_properties(conn_, q.collection_id);
  if (!props) return fail(props.error());

  std::vector<Filter> filters;
  if (auto it = view.find("filters"); it != view.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_object()) filters.push_back({str_field(f, "propertyId"), str_field(f, "op"), str_field(f, "value")});
  std::string sort_id, sort_dir;
  if (auto it = view.find("sort"); it != view.end() && it->is_object()) {
    sort_id = str_field(*it, "propertyId");
    sort_dir = str_field(*it, "dir");
  }
  // Null when there is no grouping or the property no longer exists. It points into props, which
  // lives until page returns.
  const Property* group_prop = find_property(*props, str_field(view, "groupBy"));

  // The database's change counters: another connection's commit moves data_version, one of
  // this connection's own total_changes.
  auto version = db::query(conn_, "PRAGMA data_version");
  if (!version) return fail(version.error());
  std::string key = q.collection_id + '\n' + std::to_string(version->empty() ? 0 : int_of((*version)[0][0])) + '\n' +
                    std::to_string(sqlite3_total_changes64(conn_.raw())) + '\n';
  {
    // Only what shapes the cached order goes into the key. The chosen group, day range, offset and
    // limit are applied afterwards, so paging through a view reuses the order.
    json shape = json::object();
    shape["filters"] = view.value("filters", json());
    shape["sort"] = view.value("sort", json());
    shape["groupBy"] = view.value("groupBy", json());
    key += shape.dump();
  }
  for (const auto& p : *props) key += '\n' + p.id + p.type + std::to_string(p.options.size());

  State& s = *state_;
  if (key != s.key) {
    // Cleared before the vectors are touched, so that if a query fails halfway, the next call
    // can't take a half-built state for a valid one.
    s.key.clear();
    auto base = db::query(conn_,
                          "SELECT id, title, updated_at, kind FROM notes WHERE collection_id = ?1 "
                          "ORDER BY updated_at DESC, id DESC",
                          {q.collection_id});
    if (!base) return fail(base.error());
    const size_t n = base->size();
    s.ids.assign(n, {});
    s.titles.assign(n, {});
    s.kinds.assign(n, {});
    s.updated.assign(n, 0);
    // Leads from a note id to its row index, so property values can be put in their place.
    std::unordered_map<std::string, uint32_t> index;
    index.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
      auto& r = (*base)[i];
      s.ids[i] = text_of(r[0]);
      s.titles[i] = text_of(r[1]);
      s.updated[i] = int_of(r[2]);
      s.kinds[i] = text_of(r[3]);
      index.emplace(s.ids[i], uint32_t(i));
    }
    // The values of the properties this view reads, one column each.
    std::unordered_map<std::string, std::vector<std::string>> columns;
    // Loads a property's values once, even if filter, sort and grouping all use it. Notes without
    // a stored value keep an empty string. The returned pointer stays good as more columns are
    // added, because unordered_map doesn't move its elements.
    auto column = [&](const std::string& pid) -> Result<const std::vector<std::string>*> {
      auto found = columns.find(pid);
      if (found != columns.end()) return &found->second;
      std::vector<std::string> col(n);
      auto rows = db::query(conn_,
                            "SELECT v.note_id, v.value FROM note_property_values v JOIN notes n ON n.id = v.note_id "
                            "WHERE v.property_id = ?1 AND n.collection_id = ?2",
                            {pid, q.collection_id});
      if (!rows) return fail(rows.error());
      for (const auto& r : *rows) {
        auto at = index.find(text_of(r[0]));
        if (at != index.end()) col[at->second] = text_of(r[1]);
      }
      return &columns.emplace(pid, std::move(col)).first->second;
    };

    std::vector<uint32_t> order;
    order.reserve(n);
    for (uint32_t i = 0; i < n; ++i) order.push_back(i);
    // Filters combine as "and": each one removes rows from what the earlier ones left.
    for (const auto& f : filters) {
      const Property* p = find_property(*props, f.property_id);
      if (!p) continue;  // a filter on a deleted property is ignored
      auto col = column(p->id);
      if (!col) return fail(col.error());
      std::erase_if(order, [&](uint32_t i) { return !passes(f, *p, (**col)[i]); });
    }

    const Property* sort_prop = find_property(*props, sort_id);
    if (sort_id == TITLE_SORT || sort_prop) {
      // Sized for all rows so it can be indexed by row, but only the rows that passed the filters
      // get a key.
      std::vector<Key> keys(n);
      if (sort_id == TITLE_SORT) {
        for (uint32_t i : order) {
          std::string t = text::trim(s.titles[i]);
          // A blank title is placed where "Untitled" would sort.
          keys[i] = {false, 0, s.coll.key(t.empty() ? "Untitled" : s.titles[i])};
        }
      } else {
        auto col = column(sort_prop->id);
        if (!col) return fail(col.error());
        for (uint32_t i : order) keys[i] = sort_key(*sort_prop, (**col)[i], s.coll);
      }
      const int sign = sort_dir == "desc" ? -1 : 1;
      // Flipping the sign instead of reversing the result keeps equal rows newest first in both
      // directions, since the sort is stable and starts from the base order.
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return sign * compare(keys[a], keys[b]) < 0; });
    }
    s.group.assign(group_prop ? n : 0, {});
    if (group_prop) {
      auto col = column(group_prop->id);
      if (!col) return fail(col.error());
      // Copied because the loaded columns go away at the end of this rebuild, while later calls
      // still need the group values.
      s.group = **col;
    }
    s.order = std::move(order);
    // Set last, once every query of the rebuild has succeeded.
    s.key = key;
  }

  // The part of the view that is wanted, and its counts.
  ojson out = ojson::object();
  // Both stay JSON null unless the view is grouped in the matching way.
  ojson groups = nullptr, days = nullptr;
  std::vector<uint32_t> picked;
  const std::vector<uint32_t>* wanted = &s.order;
  if (group_prop && (group_prop->type == "select" || group_prop->type == "status")) {
    // The extra last slot counts rows whose value matches no option: with three options, those
    // rows go to slot 3.
    std::vector<uint64_t> counts(group_prop->options.size() + 1, 0);
    std::vector<int> column_of(s.group.size(), -1);
    // Without a group string the counts are still returned, but the window runs over all the rows.
    const bool one = view.contains("group") && view["group"].is_string();
    const std::string only = one ? view["group"].get<std::string>() : std::string();
    for (uint32_t i : s.order) {
      int c = group_prop->option_index(s.group[i]);
      if (c < 0) c = int(group_prop->options.size());
      // Counted before the group is tested, so every group reports its size even when only one is
      // wanted.
      ++counts[size_t(c)];
      if (one && (c == int(group_prop->options.size()) ? only == NO_GROUP : group_prop->options[size_t(c)].id == only))
        picked.push_back(i);
    }
    groups = ojson::array();
    for (size_t c = 0; c < counts.size(); ++c)
      groups.push_back({{"key", c < group_prop->options.size() ? group_prop->options[c].id : std::string(NO_GROUP)}, {"count", counts[c]}});
    if (one) wanted = &picked;
  } else if (group_prop && group_prop->type == "date" && (view.contains("from") || view.contains("to"))) {
    // Days are compared as text, which follows the calendar for YYYY-MM-DD. An empty bound leaves
    // that side open.
    const std::string from = str_field(view, "from"), to = str_field(view, "to");
    const uint64_t per_day = view.contains("perDay") && view["perDay"].is_number_unsigned() ? view["perDay"].get<uint64_t>() : 0;
    std::unordered_map<std::string, uint64_t> count;
    for (uint32_t i : s.order) {
      std::string t = text::trim(s.group[i]);
      if (t.empty()) continue;
      // Drops a time of day, so dated and timed values of the same day are counted together.
      std::string day = t.substr(0, 10);
      if ((!from.empty() && day < from) || (!to.empty() && day > to)) continue;
      // Takes the count before this row: with perDay 2, rows that see 0 and 1 are picked, while
      // the count goes on to the day's full number.
      uint64_t seen = count[day]++;
      if (per_day == 0 || seen < per_day) picked.push_back(i);
    }
    days = ojson::object();
    // The hash map has no order, and ordered JSON keeps insertion order, so the days are sorted
    // before they are added.
    std::vector<std::pair<std::string, uint64_t>> sorted(count.begin(), count.end());
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [d, c] : sorted) days[d] = c;
    wanted = &picked;
  }

  const uint64_t total = wanted->size();
  // An offset past the end is pulled back to the total, which gives an empty window instead of an
  // underflow.
  const uint64_t begin = std::min<uint64_t>(q.offset, total);
  // The limit is capped before it is added, so a huge limit can't overflow the sum. With total
  // 120, offset 100 and a capped limit of 50, the window ends at 120.
  const uint64_t end = std::min<uint64_t>(total, begin + std::min<uint64_t>(q.limit, LIMIT_MAX));
  json ids = json::array();
  for (uint64_t k = begin; k < end; ++k) ids.push_back(s.ids[(*wanted)[k]]);

  // Only the rows of the window carry their values and the start of their text.
  std::unordered_map<std::string, ojson> values;
  std::unordered_map<std::string, std::string> excerpts;
  if (!ids.empty()) {
    // The ids are bound as one JSON array for json_each, so the SQL stays the same for any window
    // size.
    const std::string list = ids.dump();
    auto vals = db::query(conn_,
                          "SELECT v.note_id, v.property_id, v.value FROM note_property_values v "
                          "JOIN collection_properties p ON p.id = v.property_id "
                          "WHERE v.note_id IN (SELECT value FROM json_each(?1)) AND p.collection_id = ?2",
                          {list, q.collection_id});
    if (!vals) return fail(vals.error());
    for (const auto& r : *vals) {
      auto& m = values[text_of(r[0])];
      // A new map entry starts as JSON null and is made an object before values are set by
      // property id.
      if (m.is_null()) m = ojson::object();
      m[text_of(r[1])] = text_of(r[2]);
    }
    auto texts = db::query(conn_, "SELECT id, substr(plaintext, 1, 140) FROM notes WHERE id IN (SELECT value FROM json_each(?1))", {list});
    if (!texts) return fail(texts.error());
    for (const auto& r : *texts) excerpts[text_of(r[0])] = text_of(r[1]);
  }
  // The two queries above promise no order, so the rows are put together by walking the window
  // again and looking up each id.
  ojson rows = ojson::array();
  for (uint64_t k = begin; k < end; ++k) {
    uint32_t i = (*wanted)[k];
    auto v = values.find(s.ids[i]);
    rows.push_back({{"id", s.ids[i]},
                    {"title", s.titles[i]},
                    {"kind", s.kinds[i]},
                    {"updatedAt", s.updated[i]},
                    {"excerpt", excerpts[s.ids[i]]},
                    {"values", v == values.end() ? ojson::object() : v->second}});
  }
  out["total"] = total;
  // This is the offset after clamping, which can be smaller than the one asked for.
  out["offset"] = begin;
  out["rows"] = std::move(rows);
  out["groups"] = std::move(groups);
  out["days"] = std::move(days);
  return out;
}

namespace {

// The command's own connection and reader, opened on first use.
struct Shared {
  std::mutex mu;
  std::filesystem::path path;
  db::Connection conn;
  // Declared after the connection, so it is destroyed before it.
  std::unique_ptr<Reader> reader;
};

Shared& shared() {
  static Shared s;
  return s;
}

Result<ojson> run(const Query& q) {
  Shared& s = shared();
  // Held for the whole call, because blocking tasks can overlap and they share the connection and
  // the reader's cached state.
  std::lock_guard lock(s.mu);
  auto path = app_paths::config_dir() / "vorne.db";
  if (!s.conn || path != s.path) {
    // The reader was built on the old connection, so it goes before that connection is replaced.
    s.reader.reset();
    auto conn = db::open(path, db::OpenMode::MustExist);
    if (!conn) return fail(conn.error());
    s.conn = std::move(*conn);
    s.path = path;
    s.reader = std::make_unique<Reader>(s.conn);
  }
  auto r = s.reader->page(q);
  if (!r) {
    // The next call starts on a fresh connection.
    s.reader.reset();
    s.conn = db::Connection();
  }
  return r;
}

}  // namespace

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  dispatcher::register_async("collection_rows", [](Args a, Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    Query q;
    q.collection_id = a.str("collectionId");
    q.view = a.value("view");
    q.offset = a.uint("offset");
    q.limit = a.uint("limit");
    // The query stays in this frame; the blocking task only borrows it while the frame waits
    // (a lambda owning it would be destroyed twice by the compiler's coroutine parameters).
    co_return co_await tasks::blocking([&q]() { return run(q); });
  });
}

}  // namespace collection_rows
