#include "workspace/davaduru.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/events.hpp"
#include "platform/child_process.hpp"
#include "test_support.hpp"

extern "C" {
#include <sys/pidfd.h>
}

using nlohmann::json;
using test_support::call;

namespace {

// Collects the terminal events of one test; waits are bounded only so that a fault fails the
// test instead of hanging it.
class Events {
 public:
  Events() {
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex_);
      if (name == "davaduru:data") data_[payload["ptyId"]] += payload["data"].get<std::string>(), chunks_[payload["ptyId"]].push_back(payload["data"]);
      if (name == "davaduru:exit") ++exits_[payload["ptyId"]];
      cv_.notify_all();
    });
  }
  ~Events() { events::set_sink(nullptr); }

  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), done);
  }
  bool wait_output(const std::string& id, const std::string& text) {
    return wait([&] { return data_[id].find(text) != std::string::npos; });
  }
  bool wait_exit(const std::string& id, int count = 1) {
    return wait([&] { return exits_[id] >= count; });
  }
  // Until more than `size` bytes came, or the terminal ended.
  bool wait_beyond(const std::string& id, size_t size) {
    return wait([&] { return data_[id].size() > size || exits_[id] > 0; });
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return data_[id];
  }
  std::vector<std::string> chunks(const std::string& id) {
    std::lock_guard lock(mutex_);
    return chunks_[id];
  }
  int exits(const std::string& id) {
    std::lock_guard lock(mutex_);
    return exits_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> data_;
  std::map<std::string, std::vector<std::string>> chunks_;
  std::map<std::string, int> exits_;
};

std::string script(const std::string& name, const std::string& body) {
  auto path = test_support::fresh_dir("scripts") / name;
  test_support::write_file(path, "#!/bin/bash\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

json open_args(const std::string& id, int cols = 80, int rows = 24) {
  return {{"ptyId", id}, {"cwd", test_support::home().string()}, {"cols", cols}, {"rows", rows}};
}

Result<json> write(const std::string& id, const std::string& data) {
  return call("davaduru_write", {{"ptyId", id}, {"data", data}});
}

}  // namespace

TEST(Davaduru, BashEchoesAndSeesResizes) {
  Events ev;
  ::setenv("SHELL", "/bin/bash", 1);
  ASSERT_TRUE(call("davaduru_open", open_args("sh1", 80, 24)));
  ASSERT_TRUE(davaduru::is_open("sh1"));
  // Opening again starts nothing and keeps the size.
  ASSERT_TRUE(call("davaduru_open", open_args("sh1", 132, 50)));

  ASSERT_TRUE(write("sh1", "stty size; echo \"[$((6*7))]\"; echo 'é€'\n"));
  EXPECT_TRUE(ev.wait_output("sh1", "24 80"));
  EXPECT_TRUE(ev.wait_output("sh1", "[42]"));
  EXPECT_TRUE(ev.wait_output("sh1", "\r\né€\r\n"));

  ASSERT_TRUE(call("davaduru_resize", {{"ptyId", "sh1"}, {"cols", 100}, {"rows", 30}}));
  ASSERT_TRUE(write("sh1", "stty size\n"));
  EXPECT_TRUE(ev.wait_output("sh1", "30 100"));
  EXPECT_TRUE(write("sh1", ""));  // nothing to write is fine

  ASSERT_TRUE(write("sh1", "exit\n"));
  EXPECT_TRUE(ev.wait_exit("sh1"));
  EXPECT_FALSE(davaduru::is_open("sh1"));
  auto late = write("sh1", "echo\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "no pty: sh1");
}

TEST(Davaduru, SplitCharactersArriveWhole) {
  Events ev;
  // The euro sign's first byte ends one read and its other two begin the next; the output
  // then ends in the middle of a character.
  ::setenv("SHELL", script("split", "printf 'a\\xe2'; sleep 0.3; printf '\\x82\\xacb'; sleep 0.3; printf 'c\\xe2\\x82'").c_str(), 1);
  ASSERT_TRUE(call("davaduru_open", open_args("split")));
  ASSERT_TRUE(ev.wait_exit("split"));
  EXPECT_EQ(ev.output("split"), "a€bc\uFFFD");
  auto chunks = ev.chunks("split");
  ASSERT_FALSE(chunks.empty());
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].find("\uFFFD"), std::string::npos) << i;
  EXPECT_EQ(ev.exits("split"), 1);
}

TEST(Davaduru, AFloodArrivesWholeAndInOrder) {
  Events ev;
  // Many reads' worth of lines with two- and three-byte characters, one stray byte among them.
  ::setenv("SHELL", script("flood", "for i in $(seq 1 20000); do printf 'line %05d \xc3\xa9\xe2\x82\xac\n' $i; "
                                    "[ $i = 10000 ] && printf '\xff'; done; exit 0").c_str(), 1);
  ASSERT_TRUE(call("davaduru_open", open_args("flood")));
  ASSERT_TRUE(ev.wait_exit("flood"));
  std::string expected;
  char line[32];
  for (int i = 1; i <= 20000; ++i) {
    std::snprintf(line, sizeof line, "line %05d é€\r\n", i);
    expected += line;
    if (i == 10000) expected += "\uFFFD";
  }
  EXPECT_TRUE(ev.output("flood") == expected) << "got " << ev.output("flood").size() << " bytes, expected " << expected.size();
}

Result<json> ack(const std::string& id, size_t read, uint32_t scrollback = 0) {
  return call("davaduru_ack", {{"ptyId", id}, {"read", read}, {"scrollback", scrollback}});
}

TEST(Davaduru, OutputGoesNoFurtherAheadOfThePageThanItTakes) {
  Events ev;
  // About 7 MB of coloured lines, none of which may ever be skipped.
  ::setenv("SHELL", script("paced", "awk 'BEGIN { for (i = 1; i <= 300000; i++) printf \"\\033[3%dmline %06d\\033[0m\\n\", i % 8, i }'").c_str(), 1);
  ASSERT_TRUE(call("davaduru_open", open_args("paced")));
  ASSERT_TRUE(ev.wait_beyond("paced", 1024 * 1024 - 1));
  // Unacknowledged, the output stops after a megabyte and an event, and the program waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t sent = ev.output("paced").size();
  EXPECT_LE(sent, 1024 * 1024 + 256 * 1024);
  EXPECT_EQ(ev.exits("paced"), 0);
  // Taking it bit by bit brings all of it, whole and in order.
  size_t acked = 0;
  while (ev.exits("paced") == 0) {
    size_t now = ev.output("paced").size();
    ASSERT_TRUE(ack("paced", now - acked));
    acked = now;
    ASSERT_TRUE(ev.wait_beyond("paced", acked));
  }
  std::string expected;
  char line[40];
  for (int i = 1; i <= 300000; ++i) {
    std::snprintf(line, sizeof line, "\x1b[3%dmline %06d\x1b[0m\r\n", i % 8, i);
    expected += line;
  }
  EXPECT_TRUE(ev.output("paced") == expected) << "got " << ev.output("paced").size() << " bytes, expected " << expected.size();
}

TEST(Davaduru, PlainLinesThePageCouldNeverShowAreSkippedWhileItIsBehind) {
  Events ev;
  ::setenv("SHELL", script("skip", "seq -f 'line %07g' 1 400000; echo done").c_str(), 1);
  ASSERT_TRUE(call("davaduru_open", open_args("skip", 80, 24)));
  // The page keeps 100 lines beyond its screen, and takes nothing.
  ASSERT_TRUE(ack("skip", 0, 100));
  ASSERT_TRUE(ev.wait_exit("skip"));
  std::string out = ev.output("skip");
  // Only whole lines are missing, in order, and what the page could show is all there.
  EXPECT_LT(out.size(), size_t(2 * 1024 * 1024));
  ASSERT_TRUE(out.ends_with("line 0400000\r\ndone\r\n"));
  std::vector<int> numbers;
  size_t at = 0;
  for (size_t end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
    std::string line = out.substr(at, end - at);
    if (line == "done") break;
    ASSERT_TRUE(line.size() == 12 && line.starts_with("line ")) << line;
    numbers.push_back(std::stoi(line.substr(5)));
  }
  ASSERT_GT(numbers.size(), 200u);
  EXPECT_LT(numbers.size(), 400000u);
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]);
  // The last 100 lines and a screen came one after another.
  for (size_t i = numbers.size() - 150; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
}

TEST(Davaduru, KillTakesTheGroupAndTheIdCanBeReopenedAtOnce) {
  Events ev;
  ::setenv("SHELL", script("group", "sleep 1000 & echo \"bg=$!\"; wait").c_str(), 1);
  ASSERT_TRUE(call("davaduru_open", open_args("k")));
  ASSERT_TRUE(ev.wait_output("k", "\r\n"));
  auto out = ev.output("k");
  pid_t bg = std::stoi(out.substr(out.find("bg=") + 3));
  child_process::Fd watch(::pidfd_open(bg, 0));
  ASSERT_TRUE(watch);

  ASSERT_TRUE(call("davaduru_kill", {{"ptyId", "k"}}));
  // Re-opened before the first terminal's output has ended.
  ::setenv("SHELL", "/bin/bash", 1);
  ASSERT_TRUE(call("davaduru_open", open_args("k")));

  pollfd p{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60'000), 1) << "the background grandchild outlived the kill";
  EXPECT_TRUE(ev.wait_exit("k"));
  // The end of the first terminal left the second one registered and working.
  EXPECT_TRUE(davaduru::is_open("k"));
  ASSERT_TRUE(write("k", "echo second-$((1+1))\n"));
  EXPECT_TRUE(ev.wait_output("k", "second-2"));
  ASSERT_TRUE(call("davaduru_kill", {{"ptyId", "k"}}));
  EXPECT_TRUE(ev.wait_exit("k", 2));
}

TEST(Davaduru, WritesToAProgramThatDoesNotReadNeverBlock) {
  Events ev;
  ::setenv("SHELL", script("deaf", "sleep 1000").c_str(), 1);
  ASSERT_TRUE(call("davaduru_open", open_args("deaf")));
  const std::string paste(2 * 1024 * 1024, 'x');
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(write("deaf", paste));
  ASSERT_TRUE(call("davaduru_kill", {{"ptyId", "deaf"}}));
  EXPECT_TRUE(ev.wait_exit("deaf"));
}

TEST(Davaduru, UnknownIdsAndAgentPrograms) {
  Events ev;
  for (const char* cmd : {"davaduru_write", "davaduru_resize"}) {
    json args = {{"ptyId", "nope"}, {"data", "x"}, {"cols", 1}, {"rows", 1}};
    if (std::string(cmd) == "davaduru_write") args.erase("cols"), args.erase("rows");
    else args.erase("data");
    auto r = call(cmd, args);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), "no pty: nope");
  }
  EXPECT_TRUE(call("davaduru_kill", {{"ptyId", "nope"}}));

  // Agent tools are found on the search path (here the user's ~/.local/bin).
  auto bin = test_support::home() / ".local/bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"pi", "claude", "hermes"}) {
    // Another test may have linked the shared fake here: replace the link, never write through it.
    std::filesystem::remove(bin / tool);
    test_support::write_file(bin / tool, std::string("#!/bin/sh\necho \"<") + tool + " $* $TERM_PROGRAM>\"\n");
    ::chmod((bin / tool).c_str(), 0755);
  }
  struct Case {
    std::string agent, expected;
  };
  for (const auto& [agent, expected] : {Case{"pi", "<pi  VorneDavaduru>"},
                                       Case{"claude", "<claude --model claude-opus-4-8 VorneDavaduru>"},
                                       Case{"Pi", "<claude --model claude-opus-4-8 VorneDavaduru>"},
                                       Case{"tavrin", "<hermes chat VorneDavaduru>"}}) {
    std::string id = "agent-" + agent;
    auto args = open_args(id);
    args["agent"] = agent;
    ASSERT_TRUE(call("davaduru_open_agent", args)) << agent;
    EXPECT_TRUE(ev.wait_exit(id)) << agent;
    EXPECT_NE(ev.output(id).find(expected), std::string::npos) << agent << ": " << ev.output(id);
  }

  auto missing = open_args("missing");
  missing["cwd"] = "/nonexistent-dir";
  auto r = call("davaduru_open", missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(davaduru::is_open("missing"));
}
