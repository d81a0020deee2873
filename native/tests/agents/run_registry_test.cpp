// The cancel signal, the run registry and the output loop's wait, on the task runtime with real
// pipes.
#include "agents/run_registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/tasks.hpp"

namespace {

using run_registry::CancelSignal;
using run_registry::Next;
using run_registry::OutputLines;

template <class T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(tasks::executor(), std::move(a), asio::use_future).get();
}

struct Pipe {
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_end.reset(p[0]);
    write_end.reset(p[1]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(write_end.get(), s.data(), s.size()), ssize_t(s.size())); }
  child_process::Fd read_end, write_end;
};

// Collects next_line_or_cancel results until the end, an error or a cancel.
std::vector<std::string> drain(const CancelSignal& signal, OutputLines& lines) {
  std::vector<std::string> out;
  for (;;) {
    auto n = run(run_registry::next_line_or_cancel(signal, lines));
    if (n.kind == Next::Line) {
      out.push_back(n.text);
      continue;
    }
    out.push_back(n.kind == Next::End ? "<end>" : n.kind == Next::Cancelled ? "<cancelled>" : "<error " + n.text + ">");
    return out;
  }
}

}  // namespace

TEST(CancelSignal, StoresOnePermitAndPassesOnAWakeItsWaitDidNotTake) {
  CancelSignal s;
  s.wake();
  s.wake();
  {
    CancelSignal::Wait w(s);
    EXPECT_TRUE(w.try_take());
    EXPECT_FALSE(w.try_take());
  }
  {
    CancelSignal::Wait second(s);
    EXPECT_FALSE(second.try_take()) << "two wakes store one permit";
  }

  // A wake handed to a wait that is dropped unconsumed goes to the next wait.
  {
    CancelSignal::Wait dropped(s);
    s.wake();
  }
  CancelSignal::Wait next(s);
  EXPECT_TRUE(next.try_take());

  // A parked wait is woken from another thread.
  CancelSignal t;
  std::thread waker([t] { t.wake(); });
  run([](CancelSignal t) -> asio::awaitable<bool> {
    CancelSignal::Wait w(t);
    co_await w.ready();
    co_return w.try_take();
  }(t));
  waker.join();
}

TEST(Registry, OneRunPerIdRemovedOnlyByItsOwner) {
  run_registry::Registry r;
  auto first = r.start("chat");
  ASSERT_TRUE(first);
  EXPECT_FALSE(r.start("chat"));
  EXPECT_TRUE(r.start("chat2"));
  EXPECT_FALSE(r.cancel("nobody"));

  // A cancel leaves the entry; only the run's own signal removes it.
  EXPECT_TRUE(r.cancel("chat"));
  EXPECT_TRUE(r.contains("chat"));
  CancelSignal stranger;
  r.finish("chat", stranger);
  EXPECT_TRUE(r.contains("chat"));
  CancelSignal::Wait w(*first);
  EXPECT_TRUE(w.try_take());
  r.finish("chat", *first);
  EXPECT_FALSE(r.contains("chat"));
  EXPECT_TRUE(r.start("chat"));

  // Stop removes, then wakes.
  auto stopped = r.start("run");
  EXPECT_TRUE(r.stop("run"));
  EXPECT_FALSE(r.contains("run"));
  CancelSignal::Wait sw(*stopped);
  EXPECT_TRUE(sw.try_take());
}

TEST(NextLineOrCancel, SplitsLinesAndReportsBadText) {
  struct Case {
    std::string bytes;
    std::vector<std::string> expected;
  } cases[] = {
      {"a\nb\r\n\n{\"x\":1}", {"a", "b", "", "{\"x\":1}", "<end>"}},
      {"", {"<end>"}},
      {"caf\xc3\xa9\r\r\n", {"caf\xc3\xa9\r", "<end>"}},
      {"ok\nbad \xff line\nnever\n", {"ok", "<error stream did not contain valid UTF-8>"}},
  };
  for (auto& c : cases) {
    Pipe p;
    p.write(c.bytes);
    p.write_end.reset();
    OutputLines lines(tasks::executor(), std::move(p.read_end));
    EXPECT_EQ(drain(CancelSignal{}, lines), c.expected) << c.bytes;
  }
}

TEST(NextLineOrCancel, ALineOverTheCapIsAReadError) {
  // A cap of 8 bytes; the pieces are written one by one, each read before the next is written,
  // so a long line is cut wherever the reader happened to be. The error stays for later reads.
  const std::string error = "<error: output line longer than 8 bytes>";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  } cases[] = {
      {{"12345678\n123456789\nnext\n"}, {"12345678", error}},
      {{"a\n123456", "789012345", "6789\nb\r\n"}, {"a", error}},
      {{"1234567890", "\n", "after\n"}, {error}},
      {{"ok\n", "0123456789", "0123456789"}, {"ok", error}},
      // The cap is found before the text is looked at.
      {{"bad \xff\xff line\nfine\n"}, {error}},
  };
  for (auto& c : cases) {
    Pipe p;
    OutputLines lines(tasks::executor(), std::move(p.read_end), 4, 8);
    std::vector<std::string> got;
    bool failed = false;
    for (auto& piece : c.pieces) {
      if (failed) break;
      p.write(piece);
      while (auto item = lines.try_next()) {
        if (item->kind == OutputLines::Item::Error) {
          got.push_back("<error: " + item->text + ">");
          failed = true;
          break;
        }
        ASSERT_EQ(item->kind, OutputLines::Item::Line) << item->text;
        got.push_back(item->text);
      }
    }
    if (!failed) {
      p.write_end.reset();
      CancelSignal never;
      for (auto& rest : drain(never, lines)) got.push_back(rest);
    }
    EXPECT_EQ(got, c.expected) << c.pieces.front();
    auto again = lines.try_next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, OutputLines::Item::Error) << "the error stays";
  }
}

TEST(NextLineOrCancel, ALineSplitAcrossWritesWaitsForItsEnd) {
  Pipe p;
  OutputLines lines(tasks::executor(), std::move(p.read_end));
  CancelSignal s;
  p.write("{\"half\":");
  std::thread rest([&] { p.write("true}\n"); });
  auto n = run(run_registry::next_line_or_cancel(s, lines));
  rest.join();
  EXPECT_EQ(n.kind, Next::Line);
  EXPECT_EQ(n.text, "{\"half\":true}");
}

TEST(NextLineOrCancel, ACancelCompetesFairlyWithAFloodOfLines) {
  // Both are ready in every wait: over many waits each side wins some.
  Pipe p;
  std::string flood;
  for (int i = 0; i < 400; ++i) flood += "line\n";
  p.write(flood);
  OutputLines lines(tasks::executor(), std::move(p.read_end));
  int cancels = 0, line_wins = 0;
  for (int i = 0; i < 200; ++i) {
    CancelSignal s;
    s.wake();
    auto n = run(run_registry::next_line_or_cancel(s, lines));
    (n.kind == Next::Cancelled ? cancels : line_wins)++;
  }
  EXPECT_GT(cancels, 0);
  EXPECT_GT(line_wins, 0);

  // A cancel given before the first wait is not lost, and a parked wait sees a later one.
  CancelSignal late;
  Pipe quiet;
  OutputLines idle(tasks::executor(), std::move(quiet.read_end));
  std::thread waker([late] { late.wake(); });
  EXPECT_EQ(run(run_registry::next_line_or_cancel(late, idle)).kind, Next::Cancelled);
  waker.join();
}

TEST(NextLineOrCancel, AChildsExitEndsOutputThatABackgroundProcessKeepsOpen) {
  // The child writes a line, hands its stdout to a sleeper and exits; the pipe stays open.
  child_process::Command cmd("/bin/sh");
  cmd.args({"-c", "echo last; sleep 3600 & echo $! >&2"}).stdout_mode(child_process::Stdio::Pipe)
      .stderr_mode(child_process::Stdio::Pipe).process_group(0);
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  OutputLines lines(tasks::executor(), child->take_stdout());
  lines.end_when_exited(child->pidfd());
  EXPECT_EQ(drain(CancelSignal{}, lines), (std::vector<std::string>{"last", "<end>"}));
  (void)child->kill_group(9);
}
