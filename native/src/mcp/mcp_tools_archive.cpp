/*
 * Answers two tool calls from the session's database: a full-text search over search_index and a
 * listing of activity_log. Both take JSON arguments, borrow the thread's connection from open_db,
 * run one query with bound values, skip rows whose columns are not of the expected type and return
 * compact JSON. The search first turns the user's words into an FTS5 expression; the listing first
 * asks which plug-ins are disabled, so that their entries stay out.
 */
#include "mcp/mcp_tools_archive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tools_common.hpp"
#include "util/text.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;

// Pairs a source value in activity_log with the plug-in that gates it. The two names can differ,
// as "vorne" belongs to "@vorne/editor". A source not listed here has no gate.
struct SourcePlugin {
  std::string_view source;
  std::string_view plugin;
};
// In the order of the plug-in ids.
constexpr SourcePlugin kSources[] = {
    {"archives", "@vorne/archives"},
    {"canvix", "@vorne/canvix"},
    {"vorne", "@vorne/editor"},
    {"tavrin", "@vorne/tavrin"},
};

// Splits at runs of Unicode white space.
std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> words;
  std::string rest = text::trim(s);
  // On each pass `rest` begins with a character that is not white space, so `end` moves past at
  // least one character and the loop finishes. The trim_start at the bottom restores this.
  while (!rest.empty()) {
    // The first white-space character ends the word: trimming the tail that starts there tells
    // where it is without knowing which characters count as white space.
    size_t end = 0;
    while (end < rest.size()) {
      size_t len = 1;
      auto b = static_cast<unsigned char>(rest[end]);
      // The lead byte gives the character's length, so U+3000 (E3 80 80) is tested as one unit of
      // three bytes. The min below keeps a cut-off last character inside the string.
      if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
      std::string_view ch(rest.data() + end, std::min(len, rest.size() - end));
      if (text::trim(ch).empty()) break;
      end += ch.size();
    }
    words.push_back(rest.substr(0, end));
    rest = text::trim_start(std::string_view(rest).substr(end));
  }
  return words;
}

}  // namespace

// Each word becomes a quoted prefix term, and FTS5 requires all of them to match: `foo (bar)`
// gives `"foo"* "bar"*`. Input made only of blanks and the replaced characters gives an empty
// string, which the caller must handle before running MATCH.
std::string archive_match_query(std::string_view query) {
  std::string cleaned(query);
  for (char& c : cleaned) {
    if (c == '"' || c == '(' || c == ')' || c == '*') c = ' ';
  }
  std::string match;
  for (const auto& word : words_of(cleaned)) {
    // A quoted string is only ever terms to FTS5: no operator, column filter or syntax error.
    if (!match.empty()) match.push_back(' ');
    match.push_back('"');
    for (char c : word) {
      if (c == '"') match.push_back('"');
      match.push_back(c);
    }
    match += "\"*";
  }
  return match;
}

std::string humanize_age(int64_t a) {
  // Negative ages, from entries stamped in the future, also end here. The divisions below round
  // down, so 119'999 ms is "1m ago".
  if (a < 60'000) return "just now";
  if (a < 3'600'000) return std::to_string(a / 60'000) + "m ago";
  if (a < 86'400'000) return std::to_string(a / 3'600'000) + "h ago";
  return std::to_string(a / 86'400'000) + "d ago";
}

Result<std::string> tool_search_archive(const json& args) {
  auto query = tool_args::text(args, "query");
  if (!query) return fail("query required");
  std::string match = archive_match_query(*query);
  // Nothing searchable is a success without hits, answered before the database is opened; only a
  // missing query is an error.
  if (match.empty()) return compact(json{{"hits", json::array()}});

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  // The LEFT JOIN keeps hits that are not notes; their kind is null. Ordering by rank puts the
  // best matches first.
  auto rows = db::query(*conn,
                        "SELECT s.entity_id, s.entity_type, s.title, snippet(search_index, 3, '[', ']', '...', 16), "
                        "n.kind FROM search_index s LEFT JOIN notes n ON n.id = s.entity_id AND s.entity_type = 'note' "
                        "WHERE search_index MATCH ?1 ORDER BY rank LIMIT 10",
                        {match});
  if (!rows) return fail(rows.error());
  json hits = json::array();
  for (const auto& row : *rows) {
    auto* id = row_text(row, 0);
    auto* type = row_text(row, 1);
    auto* title = row_text(row, 2);
    auto* snippet = row_text(row, 3);
    auto* kind = row_text(row, 4);
    bool kind_null = row.size() > 4 && std::holds_alternative<std::nullptr_t>(row[4]);
    // A null kind is normal, so only a kind that is neither text nor null drops the row.
    if (!id || !type || !title || !snippet || (!kind && !kind_null)) continue;
    hits.push_back(json{{"id", *id},
                        {"note_kind", kind ? json(*kind) : json(nullptr)},
                        {"snippet", *snippet},
                        {"title", title->empty() ? "Untitled" : *title},
                        {"type", *type}});
  }
  return compact(json{{"hits", std::move(hits)}, {"query", *query}});
}

Result<std::string> tool_recent_activity(const json& args) {
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto disabled_ids = disabled_plugin_ids();
  // An unreadable plug-in state hides every built-in app's entries rather than failing.
  auto is_disabled = [&](std::string_view plugin) { return !disabled_ids || disabled_ids->contains(plugin); };
  // Absent gives 30, 0 gives 1 and 1000 gives 200. The lower bound matters because SQLite reads a
  // negative LIMIT as no limit.
  int64_t limit = std::clamp<int64_t>(tool_args::integer(args, "limit").value_or(30), 1, 200);

  std::string sql = "SELECT ts, source, kind, title, summary FROM activity_log WHERE 1=1";
  std::vector<db::Value> values;
  // Stores the value and returns its placeholder, so numbers follow the order of the calls. With
  // only canvix disabled and since_hours given, ?1 is "canvix", ?2 the cutoff and ?3 the limit.
  auto bind = [&](db::Value v) {
    values.push_back(std::move(v));
    return "?" + std::to_string(values.size());
  };
  if (auto source = tool_args::text(args, "source")) {
    for (const auto& s : kSources) {
      // Asking for a disabled plug-in's source by name is an error, whereas the unfiltered listing
      // below just leaves such sources out.
      if (*source == s.source && is_disabled(s.plugin)) return fail("plugin disabled: " + std::string(s.plugin));
    }
    sql += " AND source = " + bind(*source);
  } else {
    for (const auto& s : kSources) {
      if (is_disabled(s.plugin)) sql += " AND source != " + bind(std::string(s.source));
    }
  }
  int64_t now = chrono_like_millis();
  if (auto hours = tool_args::number(args, "since_hours")) {
    // Hours become whole milliseconds: 1.5 gives 5'400'000. Both clamps stay below the int64_t
    // maximum of about 9.22e18, because casting a double outside that range is undefined.
    double span = std::trunc(*hours * 3'600'000.0);
    constexpr double kMax = 9.2e18;
    span = std::clamp(span, -kMax, kMax);
    double cutoff = std::clamp(static_cast<double>(now) - span, -kMax, kMax);
    sql += " AND ts >= " + bind(static_cast<int64_t>(cutoff));
  }
  sql += " ORDER BY ts DESC LIMIT " + bind(limit);

  auto rows = db::query(*conn, sql, values);
  if (!rows) return fail(rows.error());
  json activity = json::array();
  for (const auto& row : *rows) {
    auto ts = row_int(row, 0);
    auto* source = row_text(row, 1);
    auto* kind = row_text(row, 2);
    auto* title = row_text(row, 3);
    auto* summary = row_text(row, 4);
    if (!ts || !source || !kind || !title || !summary) continue;
    // Saturating: an entry stamped far in the future is simply "just now".
    int64_t age = (*ts > 0 && now < std::numeric_limits<int64_t>::min() + *ts) ? std::numeric_limits<int64_t>::min()
                  : (*ts < 0 && now > std::numeric_limits<int64_t>::max() + *ts) ? std::numeric_limits<int64_t>::max()
                                                                                  : now - *ts;
    activity.push_back(json{{"kind", *kind}, {"source", *source}, {"summary", *summary}, {"title", *title}, {"when", humanize_age(age)}});
  }
  // Counted before the array is moved into the reply. Rows skipped above were already counted by
  // LIMIT, so this can be lower than the limit even when more entries exist.
  size_t count = activity.size();
  return compact(json{{"activity", std::move(activity)}, {"count", count}});
}

}  // namespace mcp_server
