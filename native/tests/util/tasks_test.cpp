#include "util/tasks.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

template <class T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(tasks::executor(), std::move(a), asio::use_future).get();
}

template <class T>
std::future<T> start(asio::awaitable<T> a) {
  return asio::co_spawn(tasks::executor(), std::move(a), asio::use_future);
}

// Waits until a writer is queued: from then on a new reader is refused.
void until_writer_queued(tasks::RwLock& lock) {
  while (auto p = lock.try_shared()) {
    p->release();
    std::this_thread::yield();
  }
}

asio::awaitable<int> after(std::chrono::milliseconds d, int value) {
  co_await tasks::sleep(d);
  co_return value;
}

}  // namespace

TEST(Tasks, TimeoutCancelsTheSlowerSide) {
  EXPECT_EQ(run(tasks::with_timeout(after(0ms, 7), 1h)), std::optional<int>(7));
  EXPECT_EQ(run(tasks::with_timeout(after(1h, 7), 1ms)), std::nullopt);
  EXPECT_TRUE(run(tasks::with_timeout(tasks::sleep(0ms), 1h)));
  EXPECT_FALSE(run(tasks::with_timeout(tasks::sleep(1h), 1ms)));
}

TEST(Tasks, OneShotDeliversOnceFromAnyThread) {
  tasks::OneShot<std::string> shot;
  auto got = start(shot.receive());
  std::thread([shot]() mutable { EXPECT_TRUE(shot.send("hello")); }).join();
  EXPECT_EQ(got.get(), std::optional<std::string>("hello"));
  EXPECT_FALSE(shot.send("again"));

  tasks::OneShot<int> blocking;
  EXPECT_EQ(blocking.receive_for(0ms), std::nullopt);  // deadline passed, nothing sent
  std::thread([blocking]() mutable { blocking.send(5); }).detach();
  EXPECT_EQ(blocking.receive_until(tasks::Clock::now() + 1h), std::optional<int>(5));

  tasks::OneShot<int> closed;
  auto waiting = start(closed.receive());
  closed.close();
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_FALSE(closed.send(1));

  // A receive abandoned by a time-out leaves the channel usable.
  tasks::OneShot<int> late;
  EXPECT_EQ(run(tasks::with_timeout(late.receive(), 1ms)), std::nullopt);
  late.send(9);
  EXPECT_EQ(run(late.receive()), std::optional<int>(9));
}

TEST(Tasks, SemaphoreWaitsAndCancelledWaitersTakeNothing) {
  tasks::Semaphore sem(2);
  auto a = run(sem.acquire());
  auto b = sem.try_acquire();
  ASSERT_TRUE(b);
  EXPECT_FALSE(sem.try_acquire());

  // A waiter that times out takes nothing.
  auto timed_out = run(tasks::with_timeout(sem.acquire(), 1ms));
  EXPECT_FALSE(timed_out);

  auto third = start(sem.acquire());
  std::thread([p = std::move(a)]() mutable { p.release(); }).join();
  auto c = third.get();
  EXPECT_TRUE(c);
  EXPECT_EQ(sem.available(), 0u);
  b->release();
  b->release();  // at most once
  c.release();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Tasks, RwLockSharesReadsAndQueuesWriters) {
  tasks::RwLock lock;
  auto r1 = run(lock.shared());
  auto r2 = run(lock.shared());
  EXPECT_FALSE(lock.try_exclusive());

  auto writer = start(lock.exclusive());
  // A reader arriving after a waiting writer waits behind it.
  until_writer_queued(lock);
  auto reader = start(lock.shared());

  std::thread([&] { r1.release(); }).join();
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  std::thread([&] { r2.release(); }).join();
  auto w = writer.get();
  EXPECT_TRUE(w);
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
  // Released on another thread than the one that acquired it.
  std::thread([p = std::move(w)]() mutable { p.release(); }).join();
  auto r3 = reader.get();
  EXPECT_TRUE(r3);
  r3.release();
  EXPECT_TRUE(lock.try_exclusive());
}

TEST(Tasks, RwLockCancelledWriterUnblocksReadersBehindIt) {
  tasks::RwLock lock;
  auto r1 = run(lock.shared());
  auto gave_up = start(tasks::with_timeout(lock.exclusive(), 200ms));
  until_writer_queued(lock);
  // Queued behind the writer until the writer gives up.
  auto reader = start(lock.shared());
  EXPECT_FALSE(gave_up.get());
  auto r2 = reader.get();
  EXPECT_TRUE(r2);
  r1.release();
  r2.release();
  EXPECT_TRUE(lock.try_exclusive());
}
