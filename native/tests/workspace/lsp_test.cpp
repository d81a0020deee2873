#include "workspace/lsp.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/events.hpp"
#include "platform/child_process.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

extern "C" {
#include <sys/pidfd.h>
}

using nlohmann::json;
using test_support::call;

namespace {

class Events {
 public:
  Events() {
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex_);
      if (name == "lsp:message") messages_[payload["serverId"]].push_back(payload["message"]);
      if (name == "lsp:exit") {
        ++exits_[payload["serverId"]];
        reasons_[payload["serverId"]] = payload.value("reason", "");
      }
      cv_.notify_all();
    });
  }
  ~Events() { events::set_sink(nullptr); }

  // Bounded only so that a fault fails the test instead of hanging it.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), done);
  }
  bool wait_messages(const std::string& id, size_t n) {
    return wait([&] { return messages_[id].size() >= n; });
  }
  bool wait_exit(const std::string& id) {
    return wait([&] { return exits_[id] >= 1; });
  }
  std::vector<std::string> messages(const std::string& id) {
    std::lock_guard lock(mutex_);
    return messages_[id];
  }
  // For use inside a wait() condition, which already holds the lock.
  const std::vector<std::string>& messages_unlocked(const std::string& id) { return messages_[id]; }
  int exits(const std::string& id) {
    std::lock_guard lock(mutex_);
    return exits_[id];
  }
  std::string reason(const std::string& id) {
    std::lock_guard lock(mutex_);
    return reasons_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> messages_;
  std::map<std::string, int> exits_;
  std::map<std::string, std::string> reasons_;
};

Result<json> start_fake(const std::string& id) {
  return call("lsp_start", {{"serverId", id},
                            {"cmd", "node"},
                            {"args", {std::string(test_paths::FAKES) + "/lsp_fake.js"}},
                            {"root", test_support::home().string()}});
}

Result<json> send(const std::string& id, const std::string& message) {
  return call("lsp_send", {{"serverId", id}, {"message", message}});
}

// Asks the fake to write these bytes, one write per chunk.
std::string raw(const std::vector<std::string>& chunks, int delay_ms = 50) {
  json c = json::array();
  for (auto& chunk : chunks) c.push_back(base64::encode(chunk));
  return json{{"method", "raw"}, {"params", {{"chunks", c}, {"delayMs", delay_ms}}}}.dump();
}

bool ends(pid_t pid) {
  child_process::Fd fd(::pidfd_open(pid, 0));
  if (!fd) return true;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 60'000) == 1;
}

}  // namespace

TEST(Lsp, FramesByBytesBothWays) {
  Events ev;
  ASSERT_TRUE(start_fake("ts"));
  ASSERT_TRUE(lsp::is_running("ts"));
  ASSERT_TRUE(send("ts", "é"));
  ASSERT_TRUE(send("ts", ""));
  ASSERT_TRUE(send("ts", R"({"text":"日本語 €"})"));
  ASSERT_TRUE(ev.wait_messages("ts", 3));
  auto m = ev.messages("ts");
  EXPECT_EQ(json::parse(m[0]), (json{{"header", "Content-Length: 2"}, {"body", "é"}}));
  EXPECT_EQ(json::parse(m[1]), (json{{"header", "Content-Length: 0"}, {"body", ""}}));
  EXPECT_EQ(json::parse(m[2])["body"], R"({"text":"日本語 €"})");
  EXPECT_EQ(json::parse(m[2])["header"], "Content-Length: 24");

  ASSERT_TRUE(call("lsp_stop", {{"serverId", "ts"}}));
  EXPECT_TRUE(ev.wait_exit("ts"));
  EXPECT_FALSE(lsp::is_running("ts"));
  auto r = send("ts", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server not running");
  // The id can be started again.
  ASSERT_TRUE(start_fake("ts"));
  ASSERT_TRUE(send("ts", "again"));
  ASSERT_TRUE(ev.wait_messages("ts", 4));
  ASSERT_TRUE(call("lsp_stop", {{"serverId", "ts"}}));
}

TEST(Lsp, CutsServerOutputIntoMessages) {
  Events ev;
  ASSERT_TRUE(start_fake("cut"));
  ASSERT_TRUE(send("cut", raw({
                              // two messages in one write; other header fields are ignored
                              "Content-Length: 5\r\n\r\nhelloContent-Length: 3\r\nContent-Type: x\r\n\r\nabc",
                              // malformed headers are dropped through their blank line
                              "Content-length: 3\r\n\r\n",
                              "Content-Length: -5\r\n\r\nContent-Length: abc\r\n\r\nX-Other: 1\r\n\r\n",
                              // "+5" means 5; a body split across writes
                              "Content-Length: +5\r\n\r\nwor",
                              "ld",
                              // a header split across writes, and a character split in the body
                              "Content-Len",
                              "gth: 2\r\n\r\n\xc3",
                              "\xa9",
                          })));
  ASSERT_TRUE(ev.wait_messages("cut", 4));
  EXPECT_EQ(ev.messages("cut"), (std::vector<std::string>{"hello", "abc", "world", "é"}));

  // Dying in the middle of a message: the partial body is dropped and the entry goes away.
  ASSERT_TRUE(send("cut", raw({"Content-Length: 10\r\n\r\nabc"}, 0)));
  ASSERT_TRUE(send("cut", R"({"method":"exit","params":{"code":3}})"));
  EXPECT_TRUE(ev.wait_exit("cut"));
  EXPECT_EQ(ev.exits("cut"), 1);
  EXPECT_EQ(ev.messages("cut").size(), 4u);
  EXPECT_FALSE(lsp::is_running("cut"));
}

TEST(Lsp, OverlappingStartsLeaveOneServer) {
  Events ev;
  auto log = test_support::fresh_dir("lsp") / "pids";
  ::setenv("LSP_FAKE_LOG", log.c_str(), 1);
  // The page may fire two starts for one id at once; a start of a running id starts nothing.
  auto a = std::async(std::launch::async, [] { return start_fake("dup"); });
  auto b = std::async(std::launch::async, [] { return start_fake("dup"); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  ASSERT_TRUE(start_fake("dup"));
  ::unsetenv("LSP_FAKE_LOG");

  // The registered server answers; the other one, if both started, is killed without an
  // "lsp:exit" that would make the page think the live server ended. (A loser killed before
  // it could log its pid is not seen here.)
  ASSERT_TRUE(send("dup", "ping"));
  ASSERT_TRUE(ev.wait_messages("dup", 1));
  std::vector<pid_t> pids;
  {
    std::istringstream in(test_support::read_file(log));
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  ASSERT_GE(pids.size(), 1u);
  ASSERT_LE(pids.size(), 2u);
  if (pids.size() == 2) {
    child_process::Fd f0(::pidfd_open(pids[0], 0)), f1(::pidfd_open(pids[1], 0));
    pollfd both[2] = {{f0.get(), POLLIN, 0}, {f1.get(), POLLIN, 0}};
    // A process that is already gone and reaped has no pidfd any more.
    int gone = !f0 + !f1;
    if (gone == 0) gone = ::poll(both, 2, 60'000);
    EXPECT_EQ(gone, 1) << "exactly one of the two servers should end";
  }
  EXPECT_TRUE(lsp::is_running("dup"));
  EXPECT_EQ(ev.exits("dup"), 0);
  ASSERT_TRUE(call("lsp_stop", {{"serverId", "dup"}}));
  EXPECT_TRUE(ev.wait_exit("dup"));
  for (pid_t p : pids) EXPECT_TRUE(ends(p));
}

TEST(Lsp, UnknownIdsSpawnFailuresAndProbe) {
  EXPECT_TRUE(call("lsp_stop", {{"serverId", "never"}}));
  auto r = send("never", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server not running");

  auto failed = call("lsp_start", {{"serverId", "x"}, {"cmd", "vorne-no-such-server"}, {"args", json::array()},
                                   {"root", test_support::home().string()}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to spawn vorne-no-such-server: No such file or directory");
  EXPECT_FALSE(lsp::is_running("x"));

  // The probe runs "pyright" for "pyright-langserver", found on the search path.
  auto bin = test_support::home() / ".local/bin";
  std::filesystem::create_directories(bin);
  auto tool = [&](const std::string& name, const std::string& body) {
    test_support::write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / name).c_str(), 0755);
  };
  tool("pyright", "[ \"$1\" = --version ] && echo 'pyright 1.1'");
  tool("vorne-broken-server", "exit 1");
  struct Case {
    std::string cmd;
    bool installed;
  };
  for (auto [cmd, installed] : {Case{"pyright-langserver", true}, Case{"pyright", true},
                                Case{"vorne-broken-server", false}, Case{"vorne-no-such-server", false}}) {
    auto p = call("lsp_probe", {{"cmd", cmd}});
    ASSERT_TRUE(p) << cmd;
    EXPECT_EQ(*p, json(installed)) << cmd;
  }
}

TEST(Lsp, AServerThatEndsSaysWhy) {
  Events ev;
  struct Case {
    std::string id;
    std::string script;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // The line that names the error, not the stack or version lines after it.
      {"crash", "echo 'node:internal/modules/cjs/loader:1080' >&2; echo \"Error: Cannot find module 'typescript'\" >&2;"
                " echo '    at Module._resolveFilename (node:internal)' >&2; echo 'Node.js v18.19.0' >&2; exit 1",
       "Error: Cannot find module 'typescript' (exit status: 1)"},
      {"quiet", "exit 3", "exit status: 3"},
      {"last-line", "echo 'usage: server --stdio' >&2; exit 2", "usage: server --stdio (exit status: 2)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call("lsp_start", {{"serverId", c.id}, {"cmd", "sh"}, {"args", {"-c", c.script}},
                                   {"root", test_support::home().string()}}));
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(ev.wait_exit(c.id)) << c.id;
    EXPECT_EQ(ev.reason(c.id), c.reason) << c.id;
  }

  // Stopped by this side, for a reason of its own, which the event carries.
  ASSERT_TRUE(start_fake("flood"));
  ASSERT_TRUE(lsp::stop_for("flood", "sent a message over the size limit"));
  ASSERT_TRUE(ev.wait_exit("flood"));
  EXPECT_EQ(ev.reason("flood"), "sent a message over the size limit");
  EXPECT_FALSE(lsp::stop_for("flood", "again"));
}

TEST(Lsp, RealServerAnswersInitialize) {
  const std::string server = std::string(test_paths::FAKES) + "/../peers/lsp/node_modules/.bin/typescript-language-server";
  if (::access(server.c_str(), X_OK) != 0) GTEST_SKIP() << "scripts/bootstrap installs the language-server peer";
  Events ev;
  auto root = test_support::fresh_dir("tsproject");
  test_support::write_file(root / "a.ts", "export const x: number = 1;\n");
  {
    // The server leaves a cancellation folder in the temporary folder: this test's, not /tmp.
    struct TempDir {
      std::optional<std::string> was;
      explicit TempDir(const std::string& dir) {
        if (const char* v = std::getenv("TMPDIR")) was = v;
        ::setenv("TMPDIR", dir.c_str(), 1);
      }
      ~TempDir() { was ? ::setenv("TMPDIR", was->c_str(), 1) : ::unsetenv("TMPDIR"); }
    } tmp(test_support::fresh_dir("lsp-tmp").string());
    ASSERT_TRUE(call("lsp_start", {{"serverId", "real"}, {"cmd", server}, {"args", {"--stdio"}}, {"root", root.string()}}));
  }
  json init = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params", {{"processId", nullptr}, {"rootUri", "file://" + root.string()}, {"capabilities", json::object()}}}};
  ASSERT_TRUE(send("real", init.dump()));
  ASSERT_TRUE(ev.wait([&] {
    for (auto& m : ev.messages_unlocked("real")) {
      auto j = json::parse(m, nullptr, false);
      if (j.is_object() && j.value("id", 0) == 1) return true;
    }
    return false;
  }));
  json answer;
  for (auto& m : ev.messages("real")) {
    auto j = json::parse(m, nullptr, false);
    if (j.is_object() && j.value("id", 0) == 1) answer = j;
  }
  EXPECT_TRUE(answer["result"]["capabilities"].is_object()) << answer.dump();
  ASSERT_TRUE(call("lsp_stop", {{"serverId", "real"}}));
  EXPECT_TRUE(ev.wait_exit("real"));
}

TEST(Lsp, AMessageOverTheLimitStopsItsServerWithTheReason) {
  Events ev;
  ASSERT_TRUE(start_fake("big"));
  // Only the header is sent: the limit is applied before any of the body is held.
  ASSERT_TRUE(send("big", raw({"Content-Length: 5\r\n\r\nfirst", "Content-Length: 419430400\r\n\r\n{\"jsonrpc\""}, 0)));
  ASSERT_TRUE(ev.wait_exit("big"));
  EXPECT_EQ(ev.messages("big"), (std::vector<std::string>{"first"}));
  EXPECT_EQ(ev.reason("big"), "node stopped: a message of 400 MB is over the 64 MB limit");
  EXPECT_FALSE(lsp::is_running("big"));
  // A message of exactly the limit is a message.
  EXPECT_EQ(lsp::over_limit_text("x", lsp::MAX_MESSAGE_BYTES + 1), "x stopped: a message of 65 MB is over the 64 MB limit");
}

TEST(Lsp, OutputOverTheFloodBudgetWithinTheWindowCounts) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point(seconds(1000));
  const uint64_t half = lsp::FLOOD_BYTES / 2;
  struct Case {
    const char* what;
    std::vector<std::pair<seconds, uint64_t>> reads;  // offset from t0, bytes
    bool flood;
  };
  const std::vector<Case> cases = {
      {"exactly the budget", {{seconds(0), half}, {seconds(59), half}}, false},
      {"one byte over within the window", {{seconds(0), half}, {seconds(59), half + 1}}, true},
      {"the first read has left the window", {{seconds(0), half}, {seconds(60), half + 1}}, false},
      {"a steady stream over the window", {{seconds(0), half}, {seconds(20), half}, {seconds(40), half}}, true},
      {"much, but spread out", {{seconds(0), half}, {seconds(70), half}, {seconds(140), half}}, false},
  };
  for (auto& c : cases) {
    lsp::OutputRate rate;
    bool flood = false;
    for (auto& [at, bytes] : c.reads) flood = rate.add(t0 + at, bytes);
    EXPECT_EQ(flood, c.flood) << c.what;
  }
}

TEST(Lsp, OutputIsTakenInABurstThenAtItsRateAndAServerHeldBackTooLongFloods) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point(seconds(1000));
  const auto rate_ms = [](uint64_t bytes) { return int64_t(bytes * 1000 / lsp::PACE_RATE); };
  {
    // A large answer or a project's first diagnostics pass at once; what follows waits its turn.
    lsp::ReadPace pace;
    EXPECT_EQ(pace.wait(t0).count(), 0);
    pace.take(t0, lsp::PACE_BURST - 1);
    EXPECT_EQ(pace.wait(t0).count(), 0);
    pace.take(t0, lsp::PACE_RATE + 1);
    EXPECT_NEAR(double(pace.wait(t0).count()), double(rate_ms(lsp::PACE_RATE)), 2.0);
    // Once waited, it reads on; after a quiet spell the whole burst is there again.
    EXPECT_EQ(pace.wait(t0 + seconds(1) + milliseconds(2)).count(), 0);
    pace.take(t0 + seconds(1) + milliseconds(2), 1);
    EXPECT_EQ(pace.wait(t0 + seconds(60)).count(), 0);
    pace.take(t0 + seconds(60), lsp::PACE_BURST - 1);
    EXPECT_EQ(pace.wait(t0 + seconds(60)).count(), 0);
  }
  {
    // A reader taking 16 KB at a time from a server writing at `speed` times the rate: at the rate
    // it is never held; at twice the rate it is held half the time once its burst is spent, and
    // is stopped when the holds within the window add up.
    auto floods_after = [&](double speed) -> std::optional<double> {
      lsp::ReadPace pace;
      auto t = t0;
      double read = 0;
      while (t < t0 + seconds(120)) {
        if (auto w = pace.wait(t); w.count() > 0) {
          t += w;
          if (pace.held(t, w)) return std::chrono::duration<double>(t - t0).count();
          continue;
        }
        if (speed * double(lsp::PACE_RATE) * std::chrono::duration<double>(t - t0).count() - read < 16384) {
          t += milliseconds(10);
          continue;
        }
        pace.take(t, 16384);
        read += 16384;
      }
      return std::nullopt;
    };
    EXPECT_EQ(floods_after(0.5), std::nullopt);
    EXPECT_EQ(floods_after(1.0), std::nullopt);
    auto fast = floods_after(2.0);
    ASSERT_TRUE(fast.has_value());
    EXPECT_GT(*fast, double(lsp::PACE_HELD.count()));
    EXPECT_LT(*fast, double(lsp::FLOOD_WINDOW.count()));
  }
  {
    // Holds further back than the window are forgotten.
    lsp::ReadPace pace;
    EXPECT_FALSE(pace.held(t0, lsp::PACE_HELD - seconds(1)));
    EXPECT_FALSE(pace.held(t0 + lsp::FLOOD_WINDOW + seconds(1), seconds(2)));
    EXPECT_TRUE(pace.held(t0 + lsp::FLOOD_WINDOW + seconds(2), lsp::PACE_HELD - seconds(2)));
  }
}

TEST(Lsp, AServerThatFloodsIsStoppedWithTheReason) {
  Events ev;
  ASSERT_TRUE(call("lsp_start", {{"serverId", "flood"},
                                 {"cmd", "node"},
                                 {"args", {std::string(test_paths::FAKES) + "/lsp_flood.js", "--seconds", "600"}},
                                 {"root", test_support::home().string()}}));
  ASSERT_TRUE(ev.wait_exit("flood"));
  EXPECT_TRUE(ev.reason("flood").starts_with("node stopped: it sent ")) << ev.reason("flood");
  EXPECT_TRUE(ev.reason("flood").ends_with(" MB within 60 s, more than the editor can take")) << ev.reason("flood");
  EXPECT_FALSE(lsp::is_running("flood"));
}

TEST(Lsp, MergeKeysAreTheDocumentOfDiagnosticsAndTheTokenOfAProgressReport) {
  struct Case {
    std::string message;
    std::optional<std::string> key;
  };
  auto diagnostics = [](const char* uri, int n) {
    return json{{"jsonrpc", "2.0"},
                {"method", "textDocument/publishDiagnostics"},
                {"params", {{"uri", uri}, {"diagnostics", json::array({{{"message", std::to_string(n)}}})}}}}
        .dump();
  };
  auto progress = [](json token, const char* kind) {
    return json{{"method", "$/progress"}, {"params", {{"token", token}, {"value", {{"kind", kind}}}}}}.dump();
  };
  const std::vector<Case> cases = {
      {diagnostics("file:///a.ts", 1), std::string("diagnostics\0file:///a.ts", 24)},
      {progress("t1", "report"), std::string("progress\0\"t1\"", 13)},
      {progress(7, "report"), std::string("progress\0" "7", 10)},
      {progress("t1", "begin"), std::nullopt},
      {progress("t1", "end"), std::nullopt},
      // A request that happens to name the method, and a message that only mentions it.
      {R"({"id":1,"method":"textDocument/publishDiagnostics","params":{"uri":"file:///a"}})", std::nullopt},
      {R"({"id":2,"result":{"text":"\"textDocument/publishDiagnostics\""}})", std::nullopt},
      {"not json \"textDocument/publishDiagnostics\"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(lsp::merge_key(c.message), c.key) << c.message;
}

TEST(Lsp, ADiagnosticsFloodIsMergedPerDocumentWhileThePageIsBehind) {
  // Nobody takes from the queue: the page is behind for the whole test.
  events::Queue queue;
  events::set_queue(&queue);
  ASSERT_TRUE(start_fake("flood"));
  std::vector<std::string> chunks;
  auto frame = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; };
  auto diagnostics = [](const std::string& uri, int n) {
    json list = json::array();
    for (int i = 0; i < 200; ++i) list.push_back({{"message", "problem " + std::to_string(n) + "." + std::to_string(i)}});
    return json{{"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", uri}, {"diagnostics", list}}}}.dump();
  };
  for (int round = 0; round < 50; ++round)
    for (const char* uri : {"file:///a.ts", "file:///b.ts"}) chunks.push_back(frame(diagnostics(uri, round)));
  chunks.push_back(frame("last"));
  ASSERT_TRUE(send("flood", raw(chunks, 0)));
  // Both documents merge in place, so a third event waiting is the last message.
  for (int i = 0; i < 6000 && queue.size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<events::Queued> all;
  while (queue.size() > 0)
    for (auto& e : queue.take_batch()) all.push_back(std::move(e));
  (void)call("lsp_stop", {{"serverId", "flood"}});
  events::set_sink(nullptr);

  std::vector<std::string> bodies;
  for (auto& e : all)
    if (e.name == "lsp:message") bodies.push_back(json::parse(e.payload)["message"]);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], diagnostics("file:///a.ts", 49));
  EXPECT_EQ(bodies[1], diagnostics("file:///b.ts", 49));
  EXPECT_EQ(bodies[2], "last");
}
