/*
 * Handles tags, assets and mood boards in the database. Assets are listed and searched here, and
 * asset_row gives both results the same shape. Attaching a tag and creating a board take several
 * dependent writes and run in a transaction. Links go in with INSERT OR IGNORE, so repeating one
 * is no error, and the number of changed rows tells whether it was new.
 */
#include "mcp/mcp_tools_library.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tools_common.hpp"
#include "util/text.hpp"
#include "util/ulid.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;

// An asset row as results show it; none when a column does not read as its type.
std::optional<json> asset_row(const db::Row& row, bool with_created) {
  // Columns are read by position: id, title, kind, file_path, original_name and, when asked for,
  // created_at. Both SELECT statements must keep this order. The direct row[1] and row[3] also
  // need a row of at least four columns.
  auto* id = row_text(row, 0);
  bool title_null = std::holds_alternative<std::nullptr_t>(row[1]);
  auto* title = row_text(row, 1);
  auto* kind = row_text(row, 2);
  bool path_null = std::holds_alternative<std::nullptr_t>(row[3]);
  auto* path = row_text(row, 3);
  auto* original = row_text(row, 4);
  // Title and path may be NULL, the other columns may not. A NULL title is shown as "" and a NULL
  // path stays null, so a client can tell that there is no path.
  if (!id || (!title && !title_null) || !kind || (!path && !path_null) || !original) return std::nullopt;
  json out{{"file_path", path ? json(*path) : json(nullptr)},
           {"id", *id},
           {"kind", *kind},
           {"original_name", *original},
           {"title", title ? *title : std::string()}};
  if (with_created) {
    auto created = row_int(row, 5);
    if (!created) return std::nullopt;
    out["created_at"] = *created;
  }
  return out;
}

// Must be called right after the failed statement, before another call on the connection replaces
// the error code. The low byte of an extended code is the primary one: a foreign-key failure is
// 787, and 787 & 0xff is 19, SQLITE_CONSTRAINT.
bool is_constraint_failure(db::Connection& conn) {
  return (sqlite3_extended_errcode(conn.raw()) & 0xff) == SQLITE_CONSTRAINT;
}

}  // namespace

// Creates the tag if needed and links it to a note or an asset. The link statement is picked from
// two fixed texts because a table name cannot be bound as a parameter; an unknown target_kind is
// refused before the database is opened.
Result<std::string> tool_attach_tag(const json& args) {
  auto target_kind = tool_args::text(args, "target_kind");
  if (!target_kind) return fail("target_kind required");
  auto target_id = tool_args::text(args, "target_id");
  if (!target_id) return fail("target_id required");
  auto tag_arg = tool_args::text(args, "tag");
  if (!tag_arg) return fail("tag required");
  // Trimmed and lower-cased before use, so " Red " and "red" lead to the same tag.
  std::string tag = text::to_lower(text::trim(*tag_arg));
  if (tag.empty()) return fail("tag cannot be blank");
  std::string link_sql;
  if (*target_kind == "note") {
    link_sql = "INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)";
  } else if (*target_kind == "asset") {
    link_sql = "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)";
  } else {
    return fail("invalid target_kind: " + *target_kind);
  }

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  bool attached = false;
  // One transaction: a link that fails leaves no new tag row behind.
  auto done = db::transaction(*conn, [&](db::Connection& c) -> Status {
    // For "red" the id is "tag-red". When the name or the id is already taken, the insert is
    // ignored and the lookup that follows decides.
    auto inserted = db::execute(c, "INSERT OR IGNORE INTO tags (id, name) VALUES (?1, ?2)", {"tag-" + tag, tag});
    if (!inserted) return fail("insert tag: " + inserted.error());
    // The tag may already exist under another id; the link names whichever id holds the name.
    auto found = db::query(c, "SELECT id FROM tags WHERE name = ?1", {tag});
    if (!found) return fail("insert tag: " + found.error());
    const std::string* tag_id = found->empty() ? nullptr : row_text(found->front(), 0);
    // Its id may be taken by a tag of another name; then no tag of this name could be made.
    if (!tag_id) return fail("insert tag: tag id tag-" + tag + " belongs to another tag");
    auto linked = db::execute(c, link_sql, {*target_id, *tag_id});
    if (!linked) return fail("attach tag: " + linked.error());
    // No changed row means the link was there before. The call still succeeds, with attached
    // false.
    attached = *linked > 0;
    return {};
  });
  if (!done) return fail(done.error());
  return compact(json{{"attached", attached}, {"ok", true}, {"tag", tag}});
}

// Lists the newest assets first, optionally of a single kind.
Result<std::string> tool_list_assets(const json& args) {
  int64_t limit = 50;
  // A negative limit is ignored and leaves 50, while 0 is raised to 1 and 9999 is cut to 500.
  if (auto l = tool_args::integer(args, "limit"); l && *l >= 0) limit = std::clamp<int64_t>(*l, 1, 500);
  auto kind = tool_args::text(args, "kind");

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  Result<std::vector<db::Row>> rows;
  if (kind) {
    rows = db::query(*conn,
                     "SELECT id, title, kind, file_path, original_name, created_at FROM assets WHERE kind = ?1 "
                     "ORDER BY created_at DESC LIMIT ?2",
                     {*kind, limit});
  } else {
    rows = db::query(*conn,
                     "SELECT id, title, kind, file_path, original_name, created_at FROM assets "
                     "ORDER BY created_at DESC LIMIT ?1",
                     {limit});
  }
  if (!rows) return fail(rows.error());
  json assets = json::array();
  for (const auto& row : *rows) {
    // Rows that asset_row cannot read are left out, so the list may be shorter than the limit.
    if (auto a = asset_row(row, true)) assets.push_back(std::move(*a));
  }
  return compact(json{{"assets", std::move(assets)}});
}

// Finds assets whose title, original name or one of whose tags contains the query. A blank query
// returns no hits without opening the database; its pattern would be "%%", which matches any text.
Result<std::string> tool_search_assets(const json& args) {
  auto query = tool_args::text(args, "query");
  if (!query) return fail("query required");
  std::string trimmed = text::trim(*query);
  if (trimmed.empty()) return compact(json{{"hits", json::array()}});
  std::string pattern = "%" + text::to_lower(trimmed) + "%";

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  // The LEFT JOINs keep assets without tags in the search. DISTINCT folds the copies that the
  // joins make: an asset with three tags whose title matches would otherwise show up three times
  // and use up places in the limit of 20.
  auto rows = db::query(*conn,
                        "SELECT DISTINCT a.id, a.title, a.kind, a.file_path, a.original_name FROM assets a "
                        "LEFT JOIN asset_tags at ON at.asset_id = a.id LEFT JOIN tags t ON t.id = at.tag_id "
                        "WHERE LOWER(a.title) LIKE ?1 OR LOWER(a.original_name) LIKE ?1 OR LOWER(t.name) LIKE ?1 "
                        "ORDER BY a.created_at DESC LIMIT 20",
                        {pattern});
  if (!rows) return fail(rows.error());
  json hits = json::array();
  for (const auto& row : *rows) {
    if (auto a = asset_row(row, false)) hits.push_back(std::move(*a));
  }
  return compact(json{{"hits", std::move(hits)}, {"query", trimmed}});
}

// Creates a board, adds the given assets in order and makes the first one that was added the
// cover.
Result<std::string> tool_create_mood_board(const json& args) {
  auto title_arg = tool_args::text(args, "title");
  if (!title_arg) return fail("title required");
  std::string title = text::trim(*title_arg);
  if (title.empty()) return fail("title cannot be blank");
  std::vector<std::string> asset_ids;
  if (const json* list = tool_args::array(args, "asset_ids")) {
    for (const auto& item : *list) {
      // Elements that are not strings are dropped here, before positions are given out.
      if (item.is_string()) asset_ids.push_back(item.get<std::string>());
    }
  }
  std::string id = ulid::generate();
  int64_t now = chrono_like_millis();

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  int64_t added = 0;
  // One transaction: the board and its members appear together or not at all. An asset id that
  // names no asset is passed over; any other failure undoes the whole board.
  auto done = db::transaction(*conn, [&](db::Connection& c) -> Status {
    auto board = db::execute(c, "INSERT INTO mood_boards (id, title, cover_asset_id, created_at, updated_at) VALUES (?1, ?2, NULL, ?3, ?3)",
                             {id, title, now});
    if (!board) return fail("insert mood_board: " + board.error());
    for (size_t i = 0; i < asset_ids.size(); ++i) {
      // The position is the index in asset_ids, so skipped ids leave gaps: with a, an unknown id
      // and b, the members get 0 and 2. Only their order counts when the cover is picked.
      auto member = db::execute(c,
                                "INSERT OR IGNORE INTO mood_board_assets (board_id, asset_id, position, added_at) "
                                "VALUES (?1, ?2, ?3, ?4)",
                                {id, asset_ids[i], static_cast<int64_t>(i), now});
      if (!member) {
        // OR IGNORE does not cover foreign-key failures in SQLite, so an unknown asset arrives
        // here as an error. It undoes just this one statement, and the transaction can go on.
        if (is_constraint_failure(c)) continue;
        return fail("insert mood_board asset: " + member.error());
      }
      // An id listed twice is ignored the second time and adds 0, so the total counts the rows
      // really stored.
      added += *member;
    }
    // The cover can be set only now, since the board row has to exist before its members. A board
    // without members keeps its NULL cover.
    if (added > 0) {
      auto cover = db::execute(c,
                               "UPDATE mood_boards SET cover_asset_id = ( SELECT asset_id FROM mood_board_assets "
                               "WHERE board_id = ?1 ORDER BY position LIMIT 1 ) WHERE id = ?1",
                               {id});
      if (!cover) return fail("set cover: " + cover.error());
    }
    return {};
  });
  if (!done) return fail(done.error());
  return compact(json{{"assets_added", added}, {"id", id}, {"ok", true}, {"title", title}});
}

// Appends one asset to a board. An asset that is already a member keeps its old position, and the
// answer says so through already_present.
Result<std::string> tool_add_to_mood_board(const json& args) {
  auto board_id = tool_args::text(args, "board_id");
  if (!board_id) return fail("board_id required");
  auto asset_id = tool_args::text(args, "asset_id");
  if (!asset_id) return fail("asset_id required");
  int64_t now = chrono_like_millis();
  auto conn = open_db();
  if (!conn) return fail(conn.error());

  int64_t position = 0;
  // One past the highest position, so gaps are not refilled: members at 0 and 2 give 3. A board
  // without members gives 0, and so does a failed read, which does not stop the insert.
  if (auto rows = db::query(*conn, "SELECT COALESCE(MAX(position) + 1, 0) FROM mood_board_assets WHERE board_id = ?1", {*board_id});
      rows && !rows->empty()) {
    position = row_int(rows->front(), 0).value_or(0);
  }
  auto inserted = db::execute(*conn,
                              "INSERT OR IGNORE INTO mood_board_assets (board_id, asset_id, position, added_at) VALUES (?1, ?2, ?3, ?4)",
                              {*board_id, *asset_id, position, now});
  if (!inserted) return fail("insert membership: " + inserted.error());
  (void)db::execute(*conn, "UPDATE mood_boards SET updated_at = ?1 WHERE id = ?2", {now, *board_id});
  bool added = *inserted > 0;
  return compact(json{{"added", added}, {"already_present", !added}, {"ok", true}});
}

}  // namespace mcp_server
