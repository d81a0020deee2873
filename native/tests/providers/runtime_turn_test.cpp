/*
 * Runs the runtime_send command end to end against a scripted HTTP server and checks three things:
 * the events it emits, the requests the server recorded and the command's own result. A typical
 * test builds a Workspace (fresh database and environment), then a StandIn, whose port is known
 * only once it runs, then the provider row pointing at that port, and last a Captured, so that
 * only the turn's events are collected. Tests that must act while a turn runs start it with
 * std::async and use the captured events to know how far it has got. The database, the event sink,
 * the HTTP routes and the application handle are shared by the whole process, so tests replace or
 * reset them.
 */
#include "net_fixtures.hpp"
#include "providers/runtime/runtime.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "accounts/nous_oauth.hpp"
#include "accounts/provider_keys.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/events.hpp"
#include "keyring_session.hpp"
#include "mcp/ui_bridge.hpp"
#include "mcp/ui_bridge_client.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "providers/runtime/gemini.hpp"
#include "providers/runtime/openai.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"
#include "util/sse.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every event emitted while it lives; waits are bounded by the turn's own end.
struct Captured {
  // Guards events. The sink may run on the turn's thread while the test's thread waits or copies.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  Captured() {
    // The sink keeps a raw pointer to this object, so the object must stay in place and the
    // destructor must clear the sink before the members go.
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m);
      events.emplace_back(name, payload);
      cv.notify_all();
    });
  }
  ~Captured() { events::set_sink(nullptr); }
  // There is no timeout here: ask only for a count the turn is sure to reach, or the test hangs.
  void wait_for(std::size_t count) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return events.size() >= count; });
  }
  // The payload of the nth event of that name (counting from 0), once it has come.
  json wait_named(const std::string& name, std::size_t nth = 0) {
    // The predicate counts matches afresh on each wake. With nth = 1 the first match compares 0 ==
    // 1 and is passed over, the second compares 1 == 1, is copied into found, and the comma
    // expression then yields true. The lock is held throughout, so the copy can't race with the
    // sink.
    std::unique_lock lock(m);
    json found;
    cv.wait(lock, [&] {
      std::size_t seen = 0;
      for (auto& [n, p] : events)
        if (n == name && seen++ == nth) return found = p, true;
      return false;
    });
    return found;
  }
  // Returns a copy taken under the lock, so callers can walk it while further events arrive.
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lock(m);
    return events;
  }
};

// The scripted provider stand-in as a child; it records every request.
class StandIn {
 public:
  // Writes the script to a fresh directory, starts the child and returns only once the child has
  // printed its port, so a test can use base() at once. Throws if the child can't be started or
  // prints anything else first.
  explicit StandIn(const json& script, std::vector<std::string> extra = {}) {
    dir_ = test_support::fresh_dir("runtime-standin");
    test_support::write_file(dir_ / "script.json", script.dump());
    child_process::Command cmd("node");
    cmd.arg(std::string(test_paths::FAKES) + "/runtime_standin.mjs")
        .arg("--script").arg((dir_ / "script.json").string())
        .arg("--record").arg((dir_ / "record.jsonl").string())
        .args(extra);
    // When the constructor throws, ~StandIn doesn't run; kill_on_drop covers that case through the
    // child_ member. Stdout has to be a pipe because the port is read from it.
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    auto out = child_->take_stdout();
    // Reads byte by byte up to the first newline. End of file also stops the loop, so a child that
    // dies early leaves a short line and ends in the exception below instead of a hang.
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    // "listening " is 10 characters long, so "listening 40123" gives 40123.
    port = std::stoi(line.substr(10));
  }
  ~StandIn() {
    (void)child_->kill(9);
    (void)child_->wait();
  }
  // Reads the record file anew on each call, so a test can poll for records the child has yet to
  // write. A file that doesn't exist yet gives an empty list. Kinds used here are "request" and
  // "close".
  std::vector<json> records(const std::string& kind = "request") const {
    std::vector<json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line); j["kind"] == kind) out.push_back(j);
    return out;
  }
  // Ends in /v1 because the turn appends the rest: the server sees /v1/chat/completions.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
  fs::path dir() const { return dir_; }
  int port = 0;

 private:
  fs::path dir_;
  std::unique_ptr<child_process::Child> child_;
};

// Headers are recorded as [name, value] pairs and not as an object, so a header sent twice is
// counted twice. Names are compared without regard to case, as HTTP requires.
int count_headers(const json& request, const std::string& name) {
  int n = 0;
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) ++n;
  return n;
}

// The application database with one provider row, and the context the tools read.
class Workspace {
 public:
  // Sets up the database before pointing the environment at it. The checks are EXPECT because
  // gtest's ASSERT macros return from the function and can't be used in a constructor.
  Workspace() {
    fs::create_directories(app_paths::config_dir());
    db_ = app_paths::config_dir() / "vorne.db";
    // The path is the same for each Workspace in the process, so the old file has to go: otherwise
    // rows from an earlier test, or an earlier pass of a loop, would still be there, 'p1' among
    // them.
    fs::remove(db_);
    auto conn = db::open(db_, db::OpenMode::CreateOrOpen);
    EXPECT_TRUE(conn) << conn.error();
    EXPECT_TRUE(migrations::apply(*conn));
    context_ = test_support::fresh_dir("ctx") / "context.json";
    test_support::write_file(context_, R"({"project":"demo"})");
    // Kept as members so that the overrides last as long as the Workspace does.
    db_var_ = std::make_unique<test_support::EnvVar>("VORNE_DB_PATH", db_.string());
    ctx_var_ = std::make_unique<test_support::EnvVar>("VORNE_CONTEXT_PATH", context_.string());
  }
  // The id 'p1' and the model "m" must match send_args. The arguments are pasted into the SQL
  // text, so they must not contain a single quote. With the default key_ref nothing is stored in
  // the keyring unless the test does so, and a "custom" provider then sends no authorization
  // header.
  void provider(const std::string& kind, const std::string& base, const std::string& key_ref = "keyref01") {
    sql("INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, created_at) VALUES ('p1', 'P', '" +
        kind + "', '" + base + "', '[{\"id\":\"m\"}]', '" + key_ref + "', 1, 0);");
  }
  // Runs the sqlite3 tool as a separate process, so a row can be changed while a turn is in
  // progress. A failed ASSERT leaves only this method; the calling test goes on, marked as failed.
  void sql(const std::string& text) {
    auto r = test_support::run({"sqlite3", db_.string()}, text + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string context_text() const { return test_support::read_file(context_); }

 private:
  fs::path db_, context_;
  std::unique_ptr<test_support::EnvVar> db_var_, ctx_var_;
};

// Arguments for a turn that passes the start checks against the row made by Workspace::provider.
// Tests overwrite single fields to get their variants.
json send_args(const std::string& chat, json allowed = json::array()) {
  return {{"chatId", chat},
          {"providerId", "p1"},
          {"model", "m"},
          {"system", "Be brief."},
          {"history", json::array({{{"role", "user"}, {"content", "hi"}}})},
          {"allowedTools", allowed}};
}

// "claude:event" events as (type, detail) for compact comparison.
std::vector<std::string> summary(const std::vector<std::pair<std::string, json>>& events) {
  // Anything that isn't "claude:exit" is read as having an "event" object, so callers must filter
  // out other names such as "ui:action" first. Strings that go through dump() keep their quotes
  // and escapes, which is why expected texts look like "Hel" in quotes, and a missing error reads
  // null.
  std::vector<std::string> out;
  for (auto& [name, p] : events) {
    if (name == "claude:exit") {
      out.push_back("exit " + p["code"].dump() + " " + p["error"].dump());
      continue;
    }
    const json& e = p["event"];
    std::string type = e["type"];
    if (type == "assistant") {
      std::string s = "assistant " + e["message"]["id"].get<std::string>();
      // Blocks are joined in order, so one line shows the whole snapshot: the text so far, then
      // the tool calls with their parsed input.
      for (auto& b : e["message"]["content"]) s += " " + (b["type"] == "text" ? b["text"].dump() : "tool_use:" + b["name"].get<std::string>() + b["input"].dump());
      out.push_back(s);
    } else if (type == "user") {
      // Looks at the first content block only; each tool result is expected in an event of its
      // own.
      auto& r = e["message"]["content"][0];
      out.push_back("tool_result " + r["tool_use_id"].get<std::string>() + " " + r["is_error"].dump() + " " + r["content"].get<std::string>());
    } else if (type == "result") {
      out.push_back("result " + e["total_cost_usd"].dump());
    } else {
      out.push_back(type + " " + e["text"].get<std::string>());
    }
  }
  return out;
}

// Assistant events are snapshots, not pieces: "Hel" is followed by "Hello" under the same id, then
// by the same text with the tool call added. The last number of the id is the round, so the text
// after the tool result moves from rt-c1-0 to rt-c1-1.
TEST(RuntimeTurn, TwoRoundsWithAToolCallThenText) {
  Workspace ws;
  StandIn provider(json::array({{{"fixture", "tool_round.sse"}}, {{"fixture", "final_round.sse"}}}));
  ws.provider("custom", provider.base());
  Captured seen;
  auto r = test_support::call("runtime_send", send_args("c1", {"vorne_get_context"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(nullptr));

  std::vector<std::string> want = {
      "assistant rt-c1-0 \"Hel\"",
      "assistant rt-c1-0 \"Hello\"",
      "assistant rt-c1-0 \"Hello\" tool_use:vorne_get_context{\"detail\":true}",
      "tool_result call_a false " + ws.context_text(),
      "assistant rt-c1-1 \"Done\"",
      "assistant rt-c1-1 \"Done reading.\"",
      "result 2.0",
      "exit 0 null",
  };
  EXPECT_EQ(summary(seen.all()), want);

  auto requests = provider.records();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  // One content-type guards against the client adding its own beside the runtime's. No
  // authorization is expected, since no key is saved under keyref01.
  EXPECT_EQ(count_headers(requests[0], "content-type"), 1);
  EXPECT_EQ(count_headers(requests[0], "authorization"), 0);
  auto first = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "vorne_get_context");
  auto second = json::parse(requests[1]["body"].get<std::string>());
  // The second request replays the round: the assistant message with its call, then a tool message
  // tied to it by call_a. The arguments travel as a string of JSON, although the event shows them
  // parsed.
  json tail = {{{"content", "Hello"},
                {"role", "assistant"},
                {"tool_calls",
                 {{{"function", {{"arguments", "{\"detail\":true}"}, {"name", "vorne_get_context"}}}, {"id", "call_a"}, {"type", "function"}}}}},
               {{"content", ws.context_text()}, {"role", "tool"}, {"tool_call_id", "call_a"}}};
  // Four messages: system, user, assistant and tool. The first two are the same conversation start
  // as in round one.
  ASSERT_EQ(second["messages"].size(), 4u);
  EXPECT_EQ(second["messages"][0], json({{"content", "Be brief."}, {"role", "system"}}));
  EXPECT_EQ(json({second["messages"][2], second["messages"][3]}), tail);
}

TEST(RuntimeTurn, FailuresEndWithStderrAndExitOne) {
  std::string wide(600, 'x');
  // The 302 must be reported, not followed. Of the 600 characters only 500 may reach the error.
  // The last two cases reach STREAM_LIMIT by different ways: a single line of 1,048,592 bytes that
  // never ends, and 8,388,609 newlines, where no line is long but the total is.
  struct Case {
    json answer;
    std::string error;
  } cases[] = {
      {{{"status", 302}, {"body", ""}}, "HTTP 302 Found: "},
      {{{"status", 599}, {"body", "nope"}}, "HTTP 599 <unknown status code>: nope"},
      {{{"status", 500}, {"body", wide}}, "HTTP 500 Internal Server Error: " + std::string(500, 'x')},
      {{{"status", 200}, {"body", "data: " + std::string(1024 * 1024 + 10, 'a')}}, runtime::STREAM_LIMIT},
      {{{"status", 200}, {"body", std::string(8 * 1024 * 1024 + 1, '\n')}}, runtime::STREAM_LIMIT},
  };
  for (auto& c : cases) {
    Workspace ws;
    StandIn provider(json::array({c.answer}));
    ws.provider("custom", provider.base());
    Captured seen;
    auto r = test_support::call("runtime_send", send_args("c2"));
    // Cut to 80 characters, because some answers are megabytes long.
    ASSERT_FALSE(r) << c.answer.dump().substr(0, 80);
    EXPECT_EQ(r.error(), c.error);
    // Once a turn has started, its failure shows in three places with the same text: the command's
    // error, a stderr event and the exit event with code 1.
    EXPECT_EQ(summary(seen.all()), (std::vector<std::string>{"stderr " + c.error, "exit 1 " + json(c.error).dump()}));
  }
}

TEST(RuntimeTurn, AnUnreachableProviderFailsWithTheClientsTextWithoutTheUrl) {
  Workspace ws;
  // Relies on nothing listening on port 1 of the loopback address. The path is a marker to search
  // for in the error.
  ws.provider("custom", "http://127.0.0.1:1/v1/secret-path");
  Captured seen;
  auto r = test_support::call("runtime_send", send_args("c8"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(r.error().find("secret-path"), std::string::npos) << r.error();
  EXPECT_EQ(summary(seen.all()), (std::vector<std::string>{"stderr " + r.error(), "exit 1 " + json(r.error()).dump()}));
  // The chat is free again once the command has answered: the same failure, not a busy chat
  // (the client's text carries the milliseconds the attempt took).
  const auto untimed = [](const std::string& e) { return std::regex_replace(e, std::regex("after \\d+ ms"), "after N ms"); };
  EXPECT_EQ(untimed(test_support::call("runtime_send", send_args("c8")).error()), untimed(r.error()));
}

TEST(RuntimeTurn, StartChecksRejectWithoutEvents) {
  Workspace ws;
  ws.provider("custom", "http://127.0.0.1:9/v1");
  ws.sql("INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, created_at) VALUES "
         "('p2', 'O', 'openai', '', '[{\"id\":\"m\"}]', 'nokey', 1, 0);");
  Captured seen;
  // Lays the changes over valid arguments, so each case is wrong in one respect. update() replaces
  // a top-level field whole, so a changed history doesn't merge with the default one.
  auto args = [](json changes) {
    json a = send_args("c3");
    a.update(changes);
    return a;
  };
  // "m " shows that model names are matched exactly, without trimming. The last three cases fail
  // while the arguments are decoded: a message may be an object or an array by position, so six
  // elements fail on length, and tool call arguments must be a string, not an object.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {args({{"uiRunId", "bad id"}}), "Invalid UI run identity"},
      {args({{"providerId", "none"}}), "The selected provider is unavailable or disabled"},
      {args({{"model", "m "}}), "The selected model is not configured for this provider"},
      {args({{"chatId", "a\tb"}}), "Invalid chat ID"},
      {args({{"chatId", std::string(513, 'c')}}), "Invalid chat ID"},
      {args({{"providerId", "p2"}}), "The selected provider has no saved credential. Reconnect it in Control Panel."},
      {args({{"history", {{{"role", "user"}}}}}),
       "invalid args `history` for command `runtime_send`: missing field `content`"},
      {args({{"history", {{"user", "hi", nullptr, nullptr, nullptr, 1}}}}),
       "invalid args `history` for command `runtime_send`: invalid length 6, expected struct Msg with 5 elements"},
      {args({{"history", {{{"role", "assistant"}, {"content", ""}, {"tool_calls", {{{"id", "1"}, {"name", "n"}, {"arguments", json::object()}}}}}}}}),
       "invalid args `history` for command `runtime_send`: invalid type: map, expected a string"},
  };
  for (auto& c : cases) {
    auto r = test_support::call("runtime_send", c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // These refusals come before the turn begins, so there is no stderr or exit event, unlike the
  // failures in FailuresEndWithStderrAndExitOne.
  EXPECT_TRUE(seen.all().empty());
}

TEST(RuntimeTurn, CancelAfterTheFirstSnapshotEndsTheTurnAndClosesTheConnection) {
  Workspace ws;
  // With "stall" the stream stays open after its first piece, so the turn can end only by the
  // cancel.
  StandIn provider(json::array({{{"fixture", "first_piece.sse"}, {"stall", true}}}));
  ws.provider("custom", provider.base());
  Captured seen;
  auto turn = std::async(std::launch::async, [] { return test_support::call("runtime_send", send_args("c4")); });
  // The first event proves that the turn holds the chat and is reading the stream. Without this
  // wait the second send could win the chat instead.
  seen.wait_for(1);
  // The chat is busy until the command returns.
  auto busy = test_support::call("runtime_send", send_args("c4"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "The previous turn is still running or stopping");
  EXPECT_TRUE(test_support::call("runtime_cancel", {{"chatId", "c4"}}));
  // A repeated cancel is accepted too, whether or not the turn has already wound down.
  EXPECT_TRUE(test_support::call("runtime_cancel", {{"chatId", "c4"}}));
  auto r = turn.get();
  ASSERT_TRUE(r) << r.error();
  // A cancelled turn counts as a success: it keeps the partial text, reports a cost of 0.0 and
  // exits with 0 and no error.
  EXPECT_EQ(summary(seen.all()), (std::vector<std::string>{"assistant rt-c4-0 \"Hel\"", "result 0.0", "exit 0 null"}));
  // The close is recorded by another process and may come after the command has returned, so poll
  // for it: 600 steps of 50 ms, at most about 30 seconds of sleeping.
  for (int i = 0; i < 600 && provider.records("close").empty(); ++i) usleep(50'000);
  EXPECT_EQ(provider.records("close").size(), 1u);
  // A cancel for a chat without a turn does nothing.
  EXPECT_TRUE(test_support::call("runtime_cancel", {{"chatId", "c4"}}));
}

TEST(RuntimeTurn, ProviderDisabledWhileAToolCallStreams) {
  Workspace ws;
  // The stand-in holds the stream after the first text piece until the provider is disabled.
  fs::path go = test_support::fresh_dir("resume") / "go";
  StandIn provider(json::array({{{"fixture", "tool_round.sse"}, {"pauseAt", 200}, {"resumeFile", go.string()}}}));
  ws.provider("custom", provider.base());
  Captured seen;
  auto turn = std::async(std::launch::async, [] { return test_support::call("runtime_send", send_args("c5", {"vorne_get_context"})); });
  seen.wait_for(1);
  // The row must be disabled before the go file appears, or the stream could finish and the tool
  // run while the provider is still enabled.
  ws.sql("UPDATE providers SET enabled = 0;");
  test_support::write_file(go, "");
  auto r = turn.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), runtime::CONFIG_CHANGED);
  auto s = summary(seen.all());
  // Guards the indexing from the end below.
  ASSERT_GE(s.size(), 4u);
  // The tool call does arrive, but is refused and reported as an error result. The turn then ends
  // with CONFIG_CHANGED and makes no second request.
  EXPECT_EQ(s[s.size() - 3], "tool_result call_a true error: The selected provider is unavailable or disabled");
  EXPECT_EQ(s[s.size() - 2], std::string("stderr ") + runtime::CONFIG_CHANGED);
  EXPECT_EQ(provider.records().size(), 1u);
}

TEST(RuntimeTurn, TwentyFourToolRoundsThenTheBudgetNote) {
  Workspace ws;
  StandIn provider(json::array({{{"fixture", "tool_round.sse"}}}));
  ws.provider("custom", provider.base());
  Captured seen;
  // Naming the server instead of a tool allows its tools: vorne_get_context runs although it isn't
  // listed.
  auto r = test_support::call("runtime_send", send_args("c6", {"mcp__vorne"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(provider.records().size(), 24u);
  auto s = summary(seen.all());
  ASSERT_GE(s.size(), 4u);
  // Only the last snapshot of a round carries the call, so the count equals the number of rounds.
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](auto& e) { return e.find("tool_use:") != std::string::npos; }), 24);
  // The tool of round 24 still runs and reports before the note. Spending the budget is not a
  // failure: the note goes to stderr, but the command succeeds and the exit code is 0.
  EXPECT_EQ(s[s.size() - 4], "tool_result call_a false " + ws.context_text());
  EXPECT_EQ(s[s.size() - 3], std::string("stderr ") + runtime::BUDGET_SPENT);
  // 24 million input tokens at the fallback rate.
  EXPECT_EQ(s[s.size() - 2], "result 12.0");
  EXPECT_EQ(s.back(), "exit 0 null");
}

TEST(RuntimeTurn, AnErrorBodyNeverShowsTheKey) {
  // The body runs only where inside() returns true; elsewhere the test ends here, before it
  // touches the database or a keyring.
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  Workspace ws;
  std::string key = "sk-test-123";
  // The key sits across the 500-character cut: no prefix of it may survive.
  std::string body = "bad key " + key + std::string(480, ' ') + key;
  StandIn provider(json::array({{{"status", 401}, {"body", body}}}));
  ws.provider("custom", provider.base(), "keyref01");
  // Stored with blanks around it; the header checked below must carry the key without them.
  ASSERT_TRUE(provider_keys::set("keyref01", "  " + key + " "));
  Captured seen;
  auto r = test_support::call("runtime_send", send_args("c7"));
  ASSERT_FALSE(r);
  // The key must be replaced before the text is cut. In the raw body the second key starts after 8
  // + 11 + 480 = 499 characters, so cutting first would leave its "s". After redaction the second
  // marker starts at 8 + 10 + 480 = 498, so "[r" is what remains at the end. The status prefix
  // isn't counted in the 500.
  std::string want = "HTTP 401 Unauthorized: bad key [redacted]" + std::string(480, ' ') + "[redacted]";
  want.resize(std::string("HTTP 401 Unauthorized: ").size() + 500);
  EXPECT_EQ(r.error(), want);
  EXPECT_EQ(r.error().find("sk-"), std::string::npos);
  auto requests = provider.records();
  ASSERT_EQ(requests.size(), 1u);
  std::string auth;
  for (auto& h : requests[0]["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), "authorization") == 0) auth = h[1];
  EXPECT_EQ(auth, "Bearer " + key);
  EXPECT_EQ(summary(seen.all()), (std::vector<std::string>{"stderr " + want, "exit 1 " + json(want).dump()}));
}

std::string header(const json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return "<none>";
}

TEST(RuntimeTurn, GeminiTurnWithTheStoredKey) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  Workspace ws;
  StandIn provider(json::array({{{"fixture", "gemini_text.sse"}}}));
  // Written out instead of using provider(), because this row needs the /v1beta/ base and a second
  // model.
  ws.sql("INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, created_at) VALUES "
         "('p1', 'G', 'google', 'http://127.0.0.1:" + std::to_string(provider.port) +
         "/v1beta/', '[{\"id\":\"m\"},{\"id\":\"gemini-2.5-flash\"}]', 'gkey', 1, 0);");
  ASSERT_TRUE(provider_keys::set("gkey", "g-secret"));
  Captured seen;
  json args = send_args("g1");
  args["model"] = "gemini-2.5-flash";
  auto r = test_support::call("runtime_send", args);
  ASSERT_TRUE(r) << r.error();
  // 1,000,000 input and output tokens at the flash rates.
  EXPECT_EQ(summary(seen.all()), (std::vector<std::string>{"assistant rt-g1-0 \"Hello\"", "assistant rt-g1-0 \"Hello from Gemini\"",
                                                           "result 0.375", "exit 0 null"}));
  auto requests = provider.records();
  ASSERT_EQ(requests.size(), 1u);
  // The base URL ends in a slash, yet the path has no double one. The model name becomes part of
  // the path, so it is absent from the body checked below.
  EXPECT_EQ(requests[0]["path"], "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(header(requests[0], "x-goog-api-key"), "g-secret");
  // The key travels only in its own header, not as a bearer token and not in the path.
  EXPECT_EQ(header(requests[0], "authorization"), "<none>");
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
            json::parse(R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"system_instruction":{"parts":[{"text":"Be brief."}]}})"));
}

// A test CA and a certificate from it for one name, made with openssl.
using test_net::Certificates;
using test_net::make_certificates;

TEST(RuntimeTurn, NousTurnSendsTheStoredTokenOnlyToTheFixedEndpoint) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  Workspace ws;
  // The certificate has to carry the real host name: the route changes where the connection goes,
  // not the name the client checks.
  auto certs = make_certificates("inference-api.nousresearch.com");
  StandIn provider(json::array({{{"fixture", "first_piece.sse"}}}), {"--tls", certs.cert.string(), certs.key.string()});
  ASSERT_TRUE(http_client::set_routes({"inference-api.nousresearch.com:443:127.0.0.1:" + std::to_string(provider.port)}));
  http_client::set_ca_file(certs.ca.string());
  // The base URL is empty because this kind uses a fixed endpoint. The reference has 11
  // characters, of which the error for a missing token shows the first 8.
  ws.provider("nous_oauth", "", "abcdefghijk");
  Captured seen;

  auto none = test_support::call("runtime_send", send_args("n1"));
  std::string missing =
      "No Nous Portal token in keychain for this provider (keyRef abcdefgh). Open Control Panel → Providers and click Reconnect.";
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), missing);
  // The missing token is found only after the turn has begun, so there are events here, unlike the
  // missing key of 'p2' in StartChecksRejectWithoutEvents. Still, nothing goes over the network.
  EXPECT_EQ(summary(seen.all()), (std::vector<std::string>{"stderr " + missing, "exit 1 " + json(missing).dump()}));
  EXPECT_TRUE(provider.records().empty());

  ASSERT_TRUE(nous_oauth::save_state("abcdefghijk", {"refresh", "nous-access", 0}));
  auto r = test_support::call("runtime_send", send_args("n2"));
  ASSERT_TRUE(r) << r.error();
  auto requests = provider.records();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(header(requests[0], "authorization"), "Bearer nous-access");
  EXPECT_EQ(header(requests[0], "host"), "inference-api.nousresearch.com");
  // Routes and CA file apply to the whole process, so they are put back for the tests that follow.
  http_client::set_ca_file(std::nullopt);
  (void)http_client::set_routes({});
}

// A handle that drops what is sent to windows and refuses to exit. The test reads the UI actions
// through the Captured sink instead.
struct QuietApp : app_handle::AppHandle {
  void emit_to(std::string_view, std::string_view, const json&) override {}
  bool request_exit(int) override { return false; }
  Status install_quit_protection() override { return {}; }
};

TEST(RuntimeTurn, UiActionsOfAToolCarryTheTurnsRunId) {
  // The application handle is set once per process, so this runs in a child of its own.
  if (!keyring_session::inside(keyring_session::Bus::Any)) return;
  Workspace ws;
  StandIn provider(json::array({{{"fixture", "open_file.sse"}}, {{"fixture", "final_round.sse"}}}));
  ws.provider("custom", provider.base());
  app_handle::APP.set(std::make_shared<QuietApp>());
  // Carries the tool's UI actions straight to the bridge in this process. The tool then waits
  // until ui_bridge_respond answers with the same requestId.
  mcp_server::set_in_process_road(
      [](std::string_view kind, const json& payload) { return ui_bridge::dispatch_sync(nullptr, kind, payload); });
  Captured seen;
  json args = send_args("u1", {"vorne_open_file"});
  args["uiRunId"] = "r-1";
  // The turn blocks on the UI answer, so it needs a thread of its own while this one plays the UI.
  // It holds args by reference: don't change args before turn.get().
  auto turn = std::async(std::launch::async, [&] { return test_support::call("runtime_send", args); });
  json action = seen.wait_named("ui:action");
  EXPECT_EQ(action["runId"], "r-1");
  EXPECT_EQ(action["kind"], "open_file");
  ASSERT_TRUE(test_support::call("ui_bridge_respond", {{"requestId", action["requestId"]}, {"ok", true}}));
  auto r = turn.get();
  ASSERT_TRUE(r) << r.error();
  std::vector<std::pair<std::string, json>> turn_events;
  for (auto& e : seen.all())
    if (e.first != "ui:action") turn_events.push_back(e);
  auto s = summary(turn_events);
  // Six events: the tool call, its result, two text snapshots, the cost and the exit.
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[1], "tool_result call_o false {\"ok\":true,\"opened\":\"notes.txt\"}");
  EXPECT_EQ(s.back(), "exit 0 null");

  // A cancel while a tool runs lets it finish and report, then ends the turn without a request.
  StandIn again(json::array({{{"fixture", "open_file.sse"}}}));
  ws.sql("UPDATE providers SET base_url = '" + again.base() + "';");
  // A second sink with an empty list, so the events of the first turn stay out of the comparison.
  Captured later;
  args["chatId"] = "u2";
  auto second = std::async(std::launch::async, [&] { return test_support::call("runtime_send", args); });
  json pending = later.wait_named("ui:action");
  // The cancel must come before the answer, while the tool is still waiting; the other way round,
  // the turn could already be in its next round.
  ASSERT_TRUE(test_support::call("runtime_cancel", {{"chatId", "u2"}}));
  ASSERT_TRUE(test_support::call("ui_bridge_respond", {{"requestId", pending["requestId"]}, {"ok", true}}));
  ASSERT_TRUE(second.get());
  std::vector<std::pair<std::string, json>> cancelled;
  for (auto& e : later.all())
    if (e.first != "ui:action") cancelled.push_back(e);
  EXPECT_EQ(summary(cancelled), (std::vector<std::string>{"assistant rt-u2-0 tool_use:vorne_open_file{\"path\":\"notes.txt\"}",
                                                          "tool_result call_o false {\"ok\":true,\"opened\":\"notes.txt\"}",
                                                          "result 0.0", "exit 0 null"}));
  EXPECT_EQ(again.records().size(), 1u);
}

// What the official SDKs send for the same conversation, and read from the same streams, is
// what the adapters send and read.
TEST(RuntimeTurn, AdaptersAgreeWithTheOfficialSdks) {
  StandIn peer(json::array({{{"fixture", "tool_round.sse"}}, {{"fixture", "gemini_text.sse"}}}));
  auto run = test_support::run({"node", std::string(test_paths::FIXTURES) + "/../peers/providers/runtime_peer.mjs",
                                "http://127.0.0.1:" + std::to_string(peer.port)},
                               "", {"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Only the first line of the output is the result.
  json sdk = json::parse(run.out.substr(0, run.out.find('\n')));
  auto requests = peer.records();
  ASSERT_EQ(requests.size(), 2u);

  using runtime::provider::Msg;
  using runtime::provider::ToolCall;
  // Has to stay the same conversation as the one the peer script sends, since the recorded bodies
  // are compared with what the adapters make of this one.
  runtime::provider::ChatRequest conversation{
      "m",
      "Be brief.",
      {{"user", "hi"},
       {"assistant", "Hello", std::vector<ToolCall>{{"call_a", "vorne_get_context", "{\"detail\":true}"}}},
       {"tool", "ctx", std::nullopt, "call_a", "vorne_get_context"}},
      {{"vorne_get_context", "Context", json::parse(R"({"properties":{"detail":{"type":"boolean"}},"type":"object"})")}}};
  runtime::openai::OpenAi openai;
  runtime::gemini::Gemini gemini;
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()), openai.body(conversation));
  json sent = json::parse(requests[1]["body"].get<std::string>());
  json ours = gemini.body(conversation);
  // Compared part by part, because the two bodies spell a key differently: systemInstruction from
  // the SDK, system_instruction from the runtime.
  EXPECT_EQ(sent["contents"], ours["contents"]);
  EXPECT_EQ(sent["systemInstruction"]["parts"], ours["system_instruction"]["parts"]);
  // The SDK rewrites schema type names in upper case; the runtime passes the schema on as is.
  EXPECT_EQ(sent["tools"][0]["functionDeclarations"][0]["name"], ours["tools"][0]["functionDeclarations"][0]["name"]);

  // Each stream line by line through the adapters.
  auto read = [](const runtime::provider::Provider& p, const std::string& fixture) {
    // Usage starts at zero and is summed over the stream, as input and output tokens.
    json got = {{"text", ""}, {"usage", {0, 0}}};
    // A call arrives in fragments; the accumulator takes each with its index, and finish() gives
    // the whole calls.
    runtime::ToolCallAccumulator acc;
    std::string bytes = test_support::read_file(std::string(test_paths::FIXTURES) + "/providers/runtime/" + fixture);
    std::vector<std::string> lines;
    sse::LineSplitter split;
    (void)split.push(bytes, lines);
    for (auto& line : lines)
      for (auto& item : p.parse_sse_line(line)) {
        // One line may give several items or none; each adds to the text, the calls or the usage,
        // and items of another kind are ignored.
        if (auto* t = std::get_if<runtime::provider::Text>(&item)) got["text"] = got["text"].get<std::string>() + t->text;
        if (auto* d = std::get_if<runtime::provider::ToolCallDelta>(&item)) acc.push(d->index, d->id, d->name, d->arguments);
        if (auto* u = std::get_if<runtime::provider::Usage>(&item))
          got["usage"] = {got["usage"][0].get<uint64_t>() + u->input_tokens, got["usage"][1].get<uint64_t>() + u->output_tokens};
      }
    got["calls"] = json::array();
    for (auto& c : acc.finish()) got["calls"].push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    return got;
  };
  json o = read(openai, "tool_round.sse");
  EXPECT_EQ(o["text"], sdk["openai"]["text"]);
  EXPECT_EQ(o["calls"], sdk["openai"]["calls"]);
  EXPECT_EQ(o["usage"], sdk["openai"]["usage"]);
  // This stream is compared by text and usage only, not by calls.
  json g = read(gemini, "gemini_text.sse");
  EXPECT_EQ(g["text"], sdk["gemini"]["text"]);
  EXPECT_EQ(g["usage"], sdk["gemini"]["usage"]);
}

}  // namespace
