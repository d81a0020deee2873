/*
 * Reads and writes rows of the notes table for tool calls, each call opening its own database
 * connection and answering with compact JSON or an error text. Writers store a body twice, as the
 * blocks md_to_blocks makes of it and as the Markdown itself in plaintext, and reading returns
 * only the latter, so the two columns must be written together. Creating and updating then ask the
 * UI to show the page, strictly after the database work, because a page that cannot be shown does
 * not undo the write.
 */
#include "mcp/mcp_tools_notes.hpp"

#include <algorithm>

#include "mcp/markdown_blocks.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tools_common.hpp"
#include "mcp/ui_bridge_client.hpp"
#include "util/text.hpp"
#include "util/ulid.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;

// Counted in UTF-8 characters, not bytes, so the text returned can be longer than this many bytes.
constexpr size_t kBodyChars = 16000;
// Shared by single notes and project pages. ?7 is bound once and fills both timestamps, so a new
// row starts with created_at equal to updated_at.
constexpr const char* kInsertNote =
    "INSERT INTO notes (id, title, blocks_json, plaintext, parent_id, kind, location, collection_id, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', NULL, ?7, ?7)";

// A missing argument and a blank one both come back empty, so callers needing to tell them apart
// must call tool_args::text themselves. A value of the wrong type can throw WrongType, which is
// not caught here.
std::string trimmed_text(const json& args, std::string_view key) {
  auto v = tool_args::text(args, key);
  return v ? text::trim(*v) : std::string();
}

// The page is shown to the user; the note is saved either way, and the answer says which it was.
Status open_note(const std::string& id, const std::string& kind) {
  auto shown = send_ui_action("open_note", json{{"id", id}, {"kind", kind}});
  if (!shown) return fail(shown.error());
  return {};
}

// Escapes LIKE's wildcards so a title is matched as written.
std::string like_literal(std::string_view s) {
  // The backslash is escaped too, as it is the escape character itself: 50%_a becomes 50\%\_a. The
  // result is only right in a query that says ESCAPE '\'.
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Reads columns by position, so the order must stay that of kSelect in tool_read_note: id, title,
// kind, parent, plaintext.
Result<json> note_result(const db::Row& row) {
  auto* id = row_text(row, 0);
  auto* title = row_text(row, 1);
  auto* kind = row_text(row, 2);
  auto* parent = row_text(row, 3);
  auto* plain = row_text(row, 4);
  if (!id || !title || !kind || !parent || !plain) return fail("unreadable row");
  std::string body = *plain;
  bool truncated = false;
  size_t chars = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character already counted; é is C3 A9, and only C3
    // counts.
    if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of character 16001, so the cut never splits a character and a body
    // of exactly 16000 characters stays whole.
    if (chars == kBodyChars) {
      body.resize(i);
      body += "…[truncated]";
      truncated = true;
      break;
    }
    ++chars;
  }
  return json{{"body", std::move(body)},
              {"id", *id},
              {"kind", *kind},
              {"parent_id", parent->empty() ? json(nullptr) : json(*parent)},
              {"title", *title},
              {"truncated", truncated}};
}

}  // namespace

Result<std::string> tool_read_note(const json& args) {
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  std::string id = trimmed_text(args, "id");
  std::string title = trimmed_text(args, "title");
  // COALESCE turns a top-level page's NULL parent into an empty string, which note_result reads as
  // text and gives back as JSON null.
  constexpr std::string_view kSelect = "SELECT id, title, kind, COALESCE(parent_id, ''), plaintext FROM notes ";
  Result<std::vector<db::Row>> rows;
  std::string missing;
  // An id wins over a title: when both are given and the id is unknown, the title is not tried.
  if (!id.empty()) {
    rows = db::query(*conn, std::string(kSelect) + "WHERE id = ?1", {id});
    missing = "no note with id: " + id;
  } else if (!title.empty()) {
    // The title may match anywhere within a stored one; of several matches the most recently
    // updated is taken.
    rows = db::query(*conn, std::string(kSelect) + "WHERE title LIKE ?1 ESCAPE '\\' ORDER BY updated_at DESC LIMIT 1",
                     {"%" + like_literal(title) + "%"});
    missing = "no note matching title: " + title;
  } else {
    return fail("id or title required");
  }
  // A database failure is not the same as a page that does not exist.
  if (!rows) return fail("read note: " + rows.error());
  if (rows->empty()) return fail(missing);
  auto note = note_result(rows->front());
  if (!note) return fail(missing);
  return compact(*note);
}

Result<std::string> tool_create_note(const json& args) {
  auto title_arg = tool_args::text(args, "title");
  if (!title_arg) return fail("title required");
  std::string title = text::trim(*title_arg);
  if (title.empty()) return fail("title cannot be blank");
  std::string body = trimmed_text(args, "body");
  std::string kind = "note";
  if (auto k = tool_args::text(args, "kind")) {
    // Compared untrimmed and case-sensitively. An invalid kind is refused even when a parent_id
    // would replace it below.
    if (*k != "note" && *k != "journal" && *k != "project") {
      return fail("invalid kind: " + *k + " (must be note|journal|project)");
    }
    kind = *k;
  }
  std::string parent = trimmed_text(args, "parent_id");
  // Stays SQL NULL unless a parent is given, which keeps top-level pages distinct from subpages.
  db::Value parent_value = nullptr;
  if (!parent.empty()) {
    parent_value = parent;
    kind = "project";  // a subpage is always a project page
  }
  std::string id = ulid::generate();
  int64_t now = chrono_like_millis();
  std::string blocks = md_to_blocks(body);

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto inserted = db::execute(*conn, kInsertNote, {id, title, blocks, body, parent_value, kind, now});
  if (!inserted) return fail("insert note: " + inserted.error());
  auto shown = open_note(id, kind);
  return compact(json{{"id", id},
                      {"kind", kind},
                      {"note", shown ? std::string("Archives opened to the new note for the user.")
                                     : "The note is saved; Archives could not show it (" + shown.error() + ")."},
                      {"ok", true},
                      {"title", title}});
}

// Replaces the whole body, and unlike tool_create_note keeps its leading and trailing whitespace.
Result<std::string> tool_update_note_body(const json& args) {
  auto id = tool_args::text(args, "id");
  if (!id) return fail("id required");
  auto body = tool_args::text(args, "body");
  if (!body) return fail("body required");
  std::string blocks = md_to_blocks(*body);
  int64_t now = chrono_like_millis();

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto changed = db::execute(*conn, "UPDATE notes SET blocks_json = ?1, plaintext = ?2, updated_at = ?3 WHERE id = ?4",
                             {blocks, *body, now, *id});
  if (!changed) return fail("update note: " + changed.error());
  // An UPDATE that matches no row still succeeds, so the row count is what reveals an unknown id.
  if (*changed == 0) return fail("no note with id: " + *id);
  // The kind is needed only to open the page. The body is already saved, so a failed lookup falls
  // back to "note" instead of failing the call.
  std::string kind = "note";
  if (auto rows = db::query(*conn, "SELECT kind FROM notes WHERE id = ?1", {*id}); rows && !rows->empty()) {
    if (auto* k = row_text(rows->front(), 0)) kind = *k;
  }
  open_note(*id, kind);
  return compact(json{{"id", *id}, {"ok", true}, {"updated_at", now}});
}

Result<std::string> tool_delete_note(const json& args) {
  auto id = tool_args::text(args, "id");
  if (!id) return fail("id required");
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto deleted = db::execute(*conn, "DELETE FROM notes WHERE id = ?1", {*id});
  if (!deleted) return fail("delete note: " + deleted.error());
  // Deleting the same id a second time therefore reports an error.
  if (*deleted == 0) return fail("no note with id: " + *id);
  return compact(json{{"id", *id}, {"ok", true}});
}

Result<std::string> tool_list_recent_notes(const json& args) {
  // A missing limit gives 20, 0 or -5 gives 1, and 500 gives 200.
  int64_t limit = std::clamp<int64_t>(tool_args::integer(args, "limit").value_or(20), 1, 200);
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto rows = db::query(*conn, "SELECT id, title, kind, updated_at FROM notes ORDER BY updated_at DESC LIMIT ?1", {limit});
  if (!rows) return fail(rows.error());
  json notes = json::array();
  for (const auto& row : *rows) {
    auto* id = row_text(row, 0);
    auto* title = row_text(row, 1);
    auto* kind = row_text(row, 2);
    auto updated = row_int(row, 3);
    // Unreadable rows are dropped after LIMIT was applied, so fewer notes than asked for may come
    // back.
    if (!id || !title || !kind || !updated) continue;
    notes.push_back(
        json{{"id", *id}, {"kind", *kind}, {"title", title->empty() ? "Untitled" : *title}, {"updated_at", *updated}});
  }
  return compact(json{{"notes", std::move(notes)}});
}

// Builds a root page and one level of subpages beneath it; a subpage's own "pages" entry is not
// looked at.
Result<std::string> tool_create_project(const json& args) {
  std::string title = trimmed_text(args, "title");
  if (title.empty()) return fail("title required");
  std::string overview = trimmed_text(args, "overview");
  const json* pages = tool_args::array(args, "pages");

  auto conn = open_db();
  if (!conn) return fail(conn.error());
  int64_t t = chrono_like_millis();
  std::string project_id = ulid::generate();
  json subpages = json::array();
  // One transaction: a failed subpage leaves no half-built project behind.
  auto done = db::transaction(*conn, [&](db::Connection& c) -> Status {
    // The root goes in first, so the parent_id of every subpage names a row that already exists.
    auto root = db::execute(c, kInsertNote, {project_id, title, md_to_blocks(overview), overview, nullptr, "project", t});
    if (!root) return fail("insert project: " + root.error());
    if (!pages) return {};
    for (size_t p = 0; p < pages->size(); ++p) {
      const json& page = (*pages)[p];
      std::string page_title, body;
      try {
        page_title = trimmed_text(page, "title");
        body = trimmed_text(page, "body");
      } catch (const tool_args::WrongType& e) {
        // Adds the position to the key, so a wrong type in the third page is reported as
        // pages[2].title rather than just title.
        throw tool_args::WrongType("pages[" + std::to_string(p) + "]." + e.key, e.kind);
      }
      // An untitled page is left out without an error, and its body with it; the answer's subpages
      // list shows what was created.
      if (page_title.empty()) continue;
      std::string id = ulid::generate();
      // The index is added to the time to keep the pages' order in their timestamps: with t = 1000
      // the third page gets 1002. A skipped page leaves a gap, and the first page shares the
      // root's time when it has a title.
      auto sub = db::execute(c, kInsertNote,
                             {id, page_title, md_to_blocks(body), body, project_id, "project", t + static_cast<int64_t>(p)});
      if (!sub) return fail("insert subpage: " + sub.error());
      subpages.push_back(json{{"id", id}, {"title", page_title}});
    }
    return {};
  });
  if (!done) return fail(done.error());
  // Runs only once the transaction has succeeded, so the UI is never sent to a project whose
  // insertion failed.
  auto shown = open_note(project_id, "project");
  return compact(json{{"id", project_id},
                      {"note", shown ? std::string("Project created with subpages; Archives opened to it.")
                                     : "Project created with subpages; Archives could not show it (" + shown.error() + ")."},
                      {"ok", true},
                      {"subpages", std::move(subpages)},
                      {"title", title}});
}

}  // namespace mcp_server
