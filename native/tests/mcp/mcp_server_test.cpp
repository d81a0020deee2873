// The "--mcp-serve" mode, run as a real process: the line protocol, the grants and the plug-in
// gate, and a session driven by the official MCP SDK client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "mcp/mcp_server.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string exe = test_paths::EXE;
const std::string peer_dir = std::string(test_paths::FIXTURES) + "/../peers/mcp";

// std::getline drops the line feed and still returns a last line without one. Empty output gives
// no lines, while a blank line would give an empty string and so change the counts that the tests
// check.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each call starts a new process, so nothing carries over between two calls except what is in the
// database file. The env entries have the form "NAME=value".
test_support::Run serve(const std::string& input, const std::vector<std::string>& env = {}) {
  return test_support::run({exe, "--mcp-serve"}, input, env);
}

// One request line in, the one reply line out, parsed.
json ask(const json& request, const std::vector<std::string>& env = {}) {
  // dump() without an indent escapes control characters and adds no line breaks, so the request
  // stays on one line whatever its strings hold.
  auto r = serve(request.dump() + "\n", env);
  auto lines = lines_of(r.out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines.size(), 1u) << r.out;
  // The EXPECT above does not stop the helper, so missing output becomes a null json here instead
  // of an access past the end.
  return lines.empty() ? json() : json::parse(lines[0]);
}

// Returns only the "result" member. If the server answered with a protocol error instead, this is
// null and the caller's comparison fails.
json call(const std::string& name, const std::vector<std::string>& env, json arguments = json::object()) {
  return ask({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}},
             env)["result"];
}

// For calls that must fail. A tool failure arrives as a normal result with isError set, not as a
// JSON-RPC error, and its message is the first content entry.
std::string call_text(const std::string& name, const std::vector<std::string>& env) {
  json result = call(name, env);
  EXPECT_EQ(result["isError"], true) << result;
  return result["content"][0]["text"];
}

// Keeps the order of the reply, so callers can compare whole lists and check the first and last
// name.
std::vector<std::string> listed(const std::vector<std::string>& env) {
  json reply = ask({{"id", 1}, {"method", "tools/list"}}, env);
  std::vector<std::string> names;
  for (const auto& t : reply["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

// A database migrated with every compiled-in migration.
fs::path migrated_db() {
  fs::path path = test_support::fresh_dir("mcpdb") / "vorne.db";
  auto conn = db::open(path, db::OpenMode::CreateOrOpen);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  auto done = migrations::apply(*conn);
  EXPECT_TRUE(done.has_value()) << done.error();
  return path;
}

// value_sql is pasted into the statement as SQL, so the caller passes a complete literal with its
// single quotes. The old row is deleted first, which lets a test set the state several times. The
// function returns void because ASSERT_EQ needs that, and a failure leaves only this helper, not
// the calling test.
void set_plugin_state(const fs::path& db, const std::string& value_sql) {
  auto r = test_support::run({"sqlite3", db.string()},
                             "DELETE FROM app_state WHERE key = 'plugins.state';\n"
                             "INSERT INTO app_state (key, value) VALUES ('plugins.state', " +
                                 value_sql + ");\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// nested(2) is "[[]]": depth counts the arrays inside one another.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(McpServer, AnswersTheProtocolLineByLine) {
  struct Case {
    // Without the final line feed, which the loop adds. One case holds two lines, of which only
    // the second is answered.
    std::string line;
    std::string reply;  // empty: no output at all
  };
  // A request is answered only if it has an id; null, strings and objects count as ids and come
  // back as sent, with object keys sorted. The request object is itself one level, so nested(126)
  // makes 127 levels and is answered, while nested(127) makes 128 and gets silence. Method names
  // are case-sensitive. The "\0junk" string needs its explicit length 5, or it would end at the
  // NUL byte and the case would test a valid line.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"Ping"})", R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2})", R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":7})", R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"vorne-mcp","version":"0.1.0"}}})"},
      {R"({"id":"abc","method":"notifications/initialized"})", R"({"id":"abc","jsonrpc":"2.0","result":null})"},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"method":"ping"})", ""},
      {R"({"id":{"b":1,"a":[2]},"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"tools/call missing `name`"},"id":{"a":[2],"b":1},"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":["vorne_read_note"]})",
       R"({"error":{"code":-32602,"message":"tools/call missing `name`"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"vorne_nope","arguments":[1,2]}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"error: unknown tool: vorne_nope","type":"text"}],"isError":true}})"},
      {R"(  {"id":6,"method":"Initialize"}  )", R"({"error":{"code":-32601,"message":"method not found: Initialize"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"x","params":)" + nested(126) + "}",
       R"({"error":{"code":-32601,"message":"method not found: x"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"x","params":)" + nested(127) + "}", ""},
      {R"({"id":10,"method":"x","params":)" + nested(200000) + "}", ""},
      // A million levels leave the server reading on; the next line is answered.
      {std::string(1'000'000, '[') + "\n" + R"({"id":13,"method":"x"})",
       R"({"error":{"code":-32601,"message":"method not found: x"},"id":13,"jsonrpc":"2.0"})"},
      {R"({"id":11,"method":"x","params":")" + std::string(1 << 20, 'a') + R"("})",
       R"({"error":{"code":-32601,"message":"method not found: x"},"id":11,"jsonrpc":"2.0"})"},
      {"", ""},
      {"   \t", ""},
      {"plain words", ""},
      {R"({"id":10,"method":"ping"} trailing)", ""},
      {R"({"id":10,"method":"tools/list"})" + std::string("\0junk", 5), ""},
      {R"({"id":10,"method":"tools/list"}   )" + std::string(1, '\0'), ""},
      {R"([{"id":11,"method":"ping"}])", ""},
      {"\xEF\xBB\xBF{\"id\":12,\"method\":\"ping\"}", ""},
  };
  for (const auto& c : cases) {
    auto r = serve(c.line + "\n");
    EXPECT_EQ(r.exit_code, 0) << c.line;
    // Compares the exact bytes, so key order, spacing and the single line feed at the end are part
    // of what is checked.
    EXPECT_EQ(r.out, c.reply.empty() ? "" : c.reply + "\n") << c.line;
    // Refused lines must leave standard error empty too; silence is the whole answer.
    EXPECT_EQ(r.err, "") << c.line;
  }
}

TEST(McpServer, KeepsOrderAndEndsWithTheInput) {
  // Replies leave in request order; silent lines in between change nothing; the last line may
  // lack its line feed.
  auto r = serve("{\"id\":1,\"method\":\"a\"}\nnot json\n\n{\"method\":\"b\"}\r\n{\"id\":2,\"method\":\"c\"}\r\n{\"id\":3,\"method\":\"d\"}");
  EXPECT_EQ(r.exit_code, 0);
  auto lines = lines_of(r.out);
  // Has to stop on failure, since the loop below reads lines[0] to lines[2]. Of the six input
  // lines, only the three with an id are answered, and a carriage return before the line feed does
  // no harm.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::parse(lines[i])["id"], i + 1);

  // A line that is not UTF-8 is refused (with an error when its id can be read) and the lines
  // after it are answered: a stray byte, a truncated character, an overlong encoding, a surrogate.
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
    // Five lines go in and three replies come out. The bad bytes sit in the tool name of request
    // 2, whose id is still readable, so it gets the -32700 error. The next line has no id and the
    // one after is no JSON object, so both stay silent. Request 3 proves that the loop went on.
    r = serve("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"" + bad +
              "\"}}\n{\"method\":\"" + bad + "\"}\n" + bad + "\n{\"id\":3,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
                     "{\"error\":{\"code\":-32700,\"message\":\"request line is not valid UTF-8\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
                     "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(r.err, "");
  }
  // The last line, without its line feed, too.
  r = serve("{\"id\":4,\"method\":\"\xff\"}");
  EXPECT_EQ(r.exit_code, 0);
  // Checks only that one reply came, so end of input must not swallow an unterminated line.
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;

  // No input at all is a normal end, not an error.
  r = serve("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(McpServer, SurvivesAClosedStandardOutput) {
  fs::path input = test_support::fresh_dir("mcpin") / "in.txt";
  std::string lines;
  // Fifty requests, each with an id, so the server has replies to write while nobody can read
  // them.
  for (int i = 0; i < 50; ++i) lines += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  // The requests come from a file, so the parent does not have to feed the child while it waits
  // for it.
  test_support::write_file(input, lines);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read the replies
  // The read end is closed before the fork. Otherwise the child would inherit it, the pipe would
  // still have a reader, and the writes would succeed without testing anything.
  pid_t pid = ::fork();
  // The child uses only calls that are allowed between fork and exec. If execl fails, _exit(127)
  // leaves without running the test program's exit handlers, and the parent sees 127 instead of 0.
  if (pid == 0) {
    int in = ::open(input.c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::execl(exe.c_str(), exe.c_str(), "--mcp-serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. That
  // would show up here as an end by signal, so the server has to get past it and leave normally.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(McpServer, GrantsDecideFirst) {
  fs::path db = migrated_db();
  const std::string db_env = "VORNE_DB_PATH=" + db.string();

  // "Read" maps to vorne_read_file, and "Bash" adds no tool to the list.
  EXPECT_EQ(listed({db_env, R"(VORNE_TOOL_GRANTS=["Read","Bash"])"}), std::vector<std::string>{"vorne_read_file"});
  EXPECT_EQ(call_text("vorne_read_note", {db_env, R"(VORNE_TOOL_GRANTS=["Read","Bash"])"}),
            "error: Tool is not authorized for this run");
  // Refused before the plug-in gate: a disabled plug-in or a missing database tells nothing.
  set_plugin_state(db, R"('{"version":1,"disabled":["@vorne/archives"]}')");
  EXPECT_EQ(call_text("vorne_read_note", {db_env, R"(VORNE_TOOL_GRANTS=["Read"])"}),
            "error: Tool is not authorized for this run");
  // The tool does not exist and neither does the database, yet the text is the same refusal as for
  // a real tool. The grant check therefore comes before the name lookup and before the database is
  // opened.
  EXPECT_EQ(call_text("vorne_nope", {"VORNE_DB_PATH=/nowhere/vorne.db", "VORNE_TOOL_GRANTS=[]"}),
            "error: Tool is not authorized for this run");

  // Names in the full "mcp__vorne__" form are listed under their short names.
  EXPECT_EQ(listed({db_env, R"(VORNE_TOOL_GRANTS=["mcp__vorne__vorne_recent_activity","mcp__vorne__vorne_fx_set_scene"])"}),
            (std::vector<std::string>{"vorne_recent_activity", "vorne_fx_set_scene"}));
  // An unusable policy: nothing listed, everything refused.
  for (std::string bad : {"VORNE_TOOL_GRANTS=", "VORNE_TOOL_GRANTS={}", R"(VORNE_TOOL_GRANTS=["read"])"}) {
    // The first of these sets the variable to empty text, which must not be read as "no policy".
    // In the third, a single unknown name spoils the whole list.
    EXPECT_EQ(listed({db_env, bad}), std::vector<std::string>{}) << bad;
    // vorne_get_context stays listed even without a usable database, so its refusal here comes
    // from the policy alone.
    EXPECT_EQ(call_text("vorne_get_context", {db_env, bad}), "error: Tool is not authorized for this run") << bad;
  }
}

TEST(McpServer, DisabledPluginsHideAndRefuseTheirTools) {
  fs::path db = migrated_db();
  const std::vector<std::string> env = {"VORNE_DB_PATH=" + db.string()};

  auto all = listed(env);
  // Pins the size of the catalogue. A tool added or removed changes this number, the counts
  // derived from it below, and those in the session and SDK tests.
  ASSERT_EQ(all.size(), 66u);
  EXPECT_EQ(all.front(), "vorne_list_recent_notes");
  EXPECT_EQ(all.back(), "vorne_fx_set_scene");

  // The number 5 and the unknown plug-in id are skipped without spoiling the rest of the list, so
  // only the editor's tools go: 66 - 58 = 8.
  set_plugin_state(db, R"('{"version":1,"disabled":["@vorne/editor",5,"@vorne/unknown"]}')");
  auto without_editor = listed(env);
  EXPECT_EQ(without_editor.size(), 58u);
  for (const char* gone : {"vorne_read_file", "vorne_list_projects", "vorne_run_in_davaduru", "vorne_search_files"}) {
    EXPECT_EQ(std::count(without_editor.begin(), without_editor.end(), gone), 0) << gone;
  }
  // Hiding a tool from the list is not enough, since a client can still call it by name; the call
  // must be refused as well.
  EXPECT_EQ(call_text("vorne_read_file", env), "error: plugin disabled: @vorne/editor");
  // Tools of other plug-ins pass the gate and reach their handler.
  EXPECT_EQ(call_text("vorne_read_note", env), "error: id or title required");

  set_plugin_state(db, R"('{"version":1,"disabled":["@vorne/canvix"]}')");
  // Leaves 30 of the 66 tools.
  EXPECT_EQ(listed(env).size(), 66u - 7 - 19 - 10);
  // The name is made up, and it is still refused on behalf of the plug-in, so the gate goes by the
  // name's prefix and not by the catalogue.
  EXPECT_EQ(call_text("vorne_fx_anything", env), "error: plugin disabled: @vorne/canvix");

  // Unknown versions and unreadable state texts disable nothing.
  for (std::string state : {R"('{"version":2,"disabled":["@vorne/editor"]}')", R"('{"version":1.0,"disabled":["@vorne/editor"]}')",
                            R"('{"disabled":["@vorne/editor"]}')", R"('not json')", R"('{"version":1,"disabled":"@vorne/editor"}')"}) {
    // Each state replaces the one before. The text 1.0 parses as a floating-point number and does
    // not count as version 1, and "disabled" has to be an array, not a single string.
    set_plugin_state(db, state);
    EXPECT_EQ(listed(env).size(), 66u) << state;
  }
}

// One session, line by line as the server's loop hands them over: the connection it keeps
// sees other writers at once, and a file replaced or removed under it is noticed.
TEST(McpServer, ASessionReadsTheFileItsPathNamesNow) {
  fs::path db = migrated_db();
  // handle_line runs inside the test process here, so the path is set in this process's own
  // environment. The path stays the same throughout; only the file behind it changes.
  test_support::EnvVar path("VORNE_DB_PATH", db.string());
  // Runs the sqlite3 program, so each change comes from another process with its own connection.
  auto sql = [](const fs::path& file, const std::string& text) {
    auto r = test_support::run({"sqlite3", "-batch", file.string()}, text + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  // The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes. A
  // missing reply becomes "no reply", which makes the comparisons below fail with a readable text.
  auto note = [](const std::string& id) {
    auto line = mcp_server::handle_line(R"({"id":1,"method":"tools/call","params":{"name":"vorne_read_note","arguments":{"id":")" +
                                        id + R"("}}})");
    return line ? json::parse(*line)["result"]["content"][0]["text"].get<std::string>() : "no reply";
  };
  auto names = [] {
    std::vector<std::string> out;
    json reply = json::parse(*mcp_server::handle_line(R"({"id":2,"method":"tools/list"})"));
    for (const auto& t : reply["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  const std::string insert = "INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ";
  sql(db, insert + "('n1', 'First', '[]', 'one', 'note', 1, 1);");
  // The tool's text is itself JSON, so the test looks for one member in it instead of comparing
  // the whole.
  EXPECT_TRUE(note("n1").find(R"("title":"First")") != std::string::npos) << note("n1");
  // Written between two requests of the same session; a connection holding an old snapshot would
  // still report "First".
  sql(db, "UPDATE notes SET title = 'Edited' WHERE id = 'n1';");
  EXPECT_TRUE(note("n1").find(R"("title":"Edited")") != std::string::npos) << note("n1");

  // Another file moved into place (a new inode) is read, not the one still open.
  fs::path other = migrated_db();
  sql(other, insert + "('n1', 'Second', '[]', 'two', 'note', 1, 1);");
  // After the rename, the old file lives on for as long as something has it open. A connection
  // kept without checking the path would go on returning "Edited".
  fs::rename(other, db);
  EXPECT_TRUE(note("n1").find(R"("title":"Second")") != std::string::npos) << note("n1");
  fs::remove(db);
  // Once the path names nothing, the open connection must not answer for it either.
  EXPECT_EQ(note("n1"), "error: open db: database file does not exist: " + db.string());
  EXPECT_EQ(names(), (std::vector<std::string>{"vorne_open_app", "vorne_get_context", "vorne_recent_activity"}));
  // Neither the failed call nor the listing may create an empty database at the path.
  EXPECT_FALSE(fs::exists(db));

  // Back in place; the list follows the plug-in state from one request to the next.
  fs::rename(migrated_db(), db);
  // The file moved in is newly migrated and has no notes, which is why the last check of this test
  // expects n1 to be missing.
  EXPECT_EQ(names().size(), 66u);
  set_plugin_state(db, R"('{"version":1,"disabled":["@vorne/archives"]}')");
  auto without_archives = names();
  EXPECT_EQ(std::count(without_archives.begin(), without_archives.end(), "vorne_read_note"), 0);
  EXPECT_EQ(note("n1"), "error: plugin disabled: @vorne/archives");
  // An empty list enables the plug-in again within the same session, so the state cannot be cached
  // from the earlier request.
  set_plugin_state(db, R"('{"version":1,"disabled":[]}')");
  EXPECT_EQ(names().size(), 66u);
  // This text comes from the tool's handler, so the call has passed the plug-in gate again.
  EXPECT_EQ(note("n1"), "error: no note with id: n1");
}

TEST(McpServer, RoutesNamesByTableAndPrefix) {
  fs::path db = migrated_db();
  const std::vector<std::string> env = {"VORNE_DB_PATH=" + db.string()};
  struct Case {
    const char* name;
    const char* text;
  };
  // A vorne_fx_ name reaches the bridge even when it is not in the catalogue, whereas a
  // vorne_model_ name has to be a known one. The bridge message therefore proves the routing
  // without a running UI. Names are matched with their case, and "id required" shows that the call
  // got as far as the tool's own argument check.
  const Case cases[] = {
      {"vorne_fx_not_in_catalogue", "error: VORNE_BRIDGE_PORT not set — UI bridge unavailable"},
      {"vorne_model_get_spec", "error: VORNE_BRIDGE_PORT not set — UI bridge unavailable"},
      {"vorne_model_nope", "error: unknown tool: vorne_model_nope"},
      {"VORNE_READ_NOTE", "error: unknown tool: VORNE_READ_NOTE"},
      {"vorne_tavrin_get_task", "error: id required"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text(c.name, env), c.text) << c.name;
}

TEST(McpServer, NamesArgumentsOfTheWrongType) {
  fs::path db = migrated_db();
  fs::path file = test_support::fresh_dir("typed") / "a.txt";
  test_support::write_file(file, "x x\n");
  const std::vector<std::string> env = {"VORNE_DB_PATH=" + db.string()};
  struct Case {
    const char* tool;
    json arguments;
    const char* text;
  };
  // A null argument counts as missing, hence "query required", while a wrong type is named. 2.5 is
  // no integer, and strings are not converted, not even "5" or "true". Indexes in messages start
  // at 0, so pages[1] is the second page. In these braces a list of name and value pairs becomes
  // an object: subtasks is {"title":"a"} where an array is needed, while pages is an array of two
  // objects.
  const Case cases[] = {
      {"vorne_search_archive", {{"query", 42}}, "error: query must be a string"},
      {"vorne_search_archive", json::object(), "error: query required"},
      {"vorne_search_archive", {{"query", nullptr}}, "error: query required"},
      {"vorne_list_recent_notes", {{"limit", "abc"}}, "error: limit must be an integer"},
      {"vorne_list_recent_notes", {{"limit", 2.5}}, "error: limit must be an integer"},
      {"vorne_list_assets", {{"limit", true}}, "error: limit must be an integer"},
      {"vorne_search_files", {{"query", "a"}, {"limit", "5"}}, "error: limit must be an integer"},
      {"vorne_recent_activity", {{"since_hours", "2"}}, "error: since_hours must be a number"},
      {"vorne_apply_edit",
       {{"path", file.string()}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       "error: replace_all must be true or false"},
      {"vorne_apply_edit", {{"path", file.string()}, {"old_string", 1}, {"new_string", "y"}},
       "error: old_string must be a string"},
      {"vorne_create_note", {{"title", json::array()}}, "error: title must be a string"},
      {"vorne_create_project", {{"title", "P"}, {"pages", "one"}}, "error: pages must be an array"},
      {"vorne_create_project", {{"title", "P"}, {"pages", {{{"title", "a"}}, {{"title", 3}}}}},
       "error: pages[1].title must be a string"},
      {"vorne_create_mood_board", {{"title", "B"}, {"asset_ids", "a1"}}, "error: asset_ids must be an array"},
      {"vorne_tavrin_decompose", {{"parent_id", "t"}, {"subtasks", {{"title", "a"}}}},
       "error: subtasks must be an array"},
      {"vorne_tavrin_get_task", {{"id", 7}}, "error: id must be a string"},
      {"vorne_canvix_add_rect", {{"x", "1"}, {"y", 0}, {"width", 1}, {"height", 1}}, "error: x must be a number"},
      {"vorne_canvix_apply", {{"ops", json::object()}}, "error: ops must be an array"},
  };
  for (const auto& c : cases) {
    json result = call(c.tool, env, c.arguments);
    // The exact text matters because it tells the caller which argument to correct.
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.tool << " " << c.arguments;
    EXPECT_EQ(result["isError"], true);
  }
  // Nothing was written by a refused call: no edit, no half-made project.
  EXPECT_EQ(test_support::read_file(file), "x x\n");
  // The first page of the refused project is valid and only the second is wrong. Zero rows show
  // that the arguments were checked before any note was stored.
  auto r = test_support::run({"sqlite3", db.string()}, "SELECT COUNT(*) FROM notes;\n");
  EXPECT_EQ(r.out, "0\n");
}

TEST(McpServer, NeverCreatesOrGuessesTheDatabase) {
  fs::path dir = test_support::fresh_dir("mcpnodb");
  fs::path missing = dir / "vorne.db";
  fs::path garbage = dir / "garbage.db";
  // 4096 bytes without an SQLite header. SQLite reads the file only when it is first queried, so
  // the open succeeds and the error appears while reading the plug-in state.
  test_support::write_file(garbage, std::string(4096, 'x'));
  struct Case {
    std::vector<std::string> env;
    std::string text;
  };
  // An empty variable counts as unset. A directory does exist, so it passes the existence check
  // and fails in the open itself, with a different message.
  const Case cases[] = {
      {{}, "error: VORNE_DB_PATH env var not set"},
      {{"VORNE_DB_PATH="}, "error: VORNE_DB_PATH env var not set"},
      {{"VORNE_DB_PATH=" + missing.string()}, "error: open db: database file does not exist: " + missing.string()},
      {{"VORNE_DB_PATH=" + dir.string()}, "error: open db: unable to open database file: " + dir.string()},
      {{"VORNE_DB_PATH=" + garbage.string()}, "error: read plugin state: file is not a database"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_text("vorne_read_note", c.env), c.text);
    // Listing fails closed: only the three tools without a plug-in remain.
    EXPECT_EQ(listed(c.env), (std::vector<std::string>{"vorne_open_app", "vorne_get_context", "vorne_recent_activity"}));
  }
  // Checked after the loop, when calls and listings have already used both paths: the missing file
  // was not created and the damaged one not overwritten.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(test_support::read_file(garbage), std::string(4096, 'x'));
}

TEST(McpServer, OfficialSdkClientListsAndCalls) {
  fs::path db = migrated_db();
  const std::string db_env = "VORNE_DB_PATH=" + db.string();
  const std::string script = peer_dir + "/session.mjs";
  // The second call has no arguments member, so the session also covers a call without one.
  json calls = json::array({json{{"name", "vorne_read_note"}, {"arguments", {{"id", "n1"}}}},
                            json{{"name", "vorne_nope"}}});

  // The script gets the server's executable and the calls as arguments. The environment is set on
  // the node process, so it has to reach the server from there for the results below to hold.
  auto r = test_support::run({"node", script, exe, calls.dump()}, "", {db_env});
  // Checked before parsing, because json::parse throws on output that is not JSON and would hide
  // the script's own error text.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["server"], json({{"name", "vorne-mcp"}, {"version", "0.1.0"}}));
  EXPECT_EQ(report["capabilities"], json({{"tools", json::object()}}));
  EXPECT_EQ(report["ping"], json::object());
  // Has to stop on failure, since entry 65 is read below.
  ASSERT_EQ(report["tools"].size(), 66u);
  EXPECT_EQ(report["tools"][0], "vorne_list_recent_notes");
  EXPECT_EQ(report["tools"][65], "vorne_fx_set_scene");
  EXPECT_EQ(report["schemaErrors"], json::array());
  // No note was added to the database, so this error from the handler is the expected end of a
  // call that got through.
  EXPECT_EQ(report["calls"][0], json({{"name", "vorne_read_note"}, {"isError", true}, {"text", "error: no note with id: n1"}}));
  EXPECT_EQ(report["calls"][1]["text"], "error: unknown tool: vorne_nope");
  EXPECT_EQ(report["serverStderr"], "");

  // The same session under grants and with a plug-in disabled.
  set_plugin_state(db, R"('{"version":1,"disabled":["@vorne/tavrin"]}')");
  // The first call has no id, but the grants refuse it before its arguments matter. The second is
  // granted and then stopped by the plug-in gate.
  calls = json::array({json{{"name", "vorne_read_note"}}, json{{"name", "vorne_tavrin_get_task"}, {"arguments", {{"id", "t"}}}}});
  r = test_support::run({"node", script, exe, calls.dump()}, "",
                        {db_env, R"(VORNE_TOOL_GRANTS=["Read","Bash","vorne_tavrin_get_task"])"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  report = json::parse(r.out);
  // Both conditions apply to the list: vorne_tavrin_get_task is granted, but its plug-in is
  // disabled, so only the tool behind "Read" remains.
  EXPECT_EQ(report["tools"], json::array({"vorne_read_file"}));
  EXPECT_EQ(report["calls"][0]["text"], "error: Tool is not authorized for this run");
  EXPECT_EQ(report["calls"][1]["text"], "error: plugin disabled: @vorne/tavrin");
}
