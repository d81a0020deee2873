/*
 * Runs coroutines on one shared io_context and lets them wait, suspended, for time, permits or
 * locks. The context, its workers and the blocking pool are created together on first use.
 * Semaphore and RwLock follow one scheme: a caller takes what is free under the mutex, or queues a
 * Waiter and suspends; a release grants from the front of the queue and signals. The resumed
 * coroutine locks again and reads the granted flag, which settles a race between grant and
 * cancellation, so that a cancelled waiter gives its grant back.
 */
#include "util/tasks.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include <asio/executor_work_guard.hpp>

namespace tasks {
namespace {

struct Runtime {
  asio::io_context context;
  // Counts as outstanding work: without it run() would return whenever no task is pending, and the
  // workers would end.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  // hardware_concurrency() may be 0 when unknown, hence the floor: 0 gives 4 threads, 8 gives 16.
  asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency() * 2)};
  std::vector<std::thread> workers;

  Runtime() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] {
        for (;;) {
          // An exception that leaves a handler comes out of run(). Catching it here keeps the
          // process from terminating, and the loop enters run() again, so the worker is not lost.
          try {
            context.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
          } catch (...) {
            std::fprintf(stderr, "[runtime] task failed\n");
          }
        }
      });
      workers.back().detach();
    }
  }
};

Runtime& runtime() {
  // Never destroyed: worker threads may still be running tasks while the process exits.
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace

asio::io_context& io() { return runtime().context; }
asio::any_io_executor executor() { return runtime().context.get_executor(); }
asio::thread_pool& blocking_pool() { return runtime().pool; }

void spawn(asio::awaitable<void> task, std::string tag) {
  asio::co_spawn(executor(), std::move(task), [tag = std::move(tag)](std::exception_ptr error) {
    // The pointer is null after a normal end; otherwise rethrowing is the way to reach the
    // exception's text.
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] task failed: %s\n", tag.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task failed\n", tag.c_str());
    }
  });
}

asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

namespace detail {
asio::awaitable<bool> wait_signal(Signal& signal) {
  std::error_code ec;
  try {
    co_await signal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    // Cancelled before the wait could even start.
    co_return false;
  }
  co_return !ec;
}
}  // namespace detail

namespace {

struct Waiter {
  // Room for one message: a grant that comes before the coroutine starts to receive is kept for
  // it.
  detail::Signal signal{executor(), 1};
  bool exclusive = false;
  bool granted = false;  // guarded by the owner's mutex
};
using WaiterPtr = std::shared_ptr<Waiter>;

void grant(Waiter& w) {
  w.granted = true;
  w.signal.try_send(std::error_code{}, 0);
}

void remove(std::deque<WaiterPtr>& queue, const WaiterPtr& w) {
  queue.erase(std::remove(queue.begin(), queue.end(), w), queue.end());
}

[[noreturn]] void throw_cancelled() { throw std::system_error(std::make_error_code(std::errc::operation_canceled)); }

}  // namespace

struct Semaphore::State : std::enable_shared_from_this<Semaphore::State> {
  mutable std::mutex mutex;
  std::size_t free = 0;
  std::deque<WaiterPtr> queue;

  // Called with the mutex held.
  void serve() {
    while (free > 0 && !queue.empty()) {
      auto w = queue.front();
      queue.pop_front();
      // Counted out here on the waiter's behalf, so a newcomer cannot take the permit before the
      // waiter resumes.
      --free;
      grant(*w);
    }
  }
  void give_back() {
    std::lock_guard lock(mutex);
    ++free;
    serve();
  }
  Permit permit() {
    // The permit shares ownership of the state, so it can be released after the Semaphore itself
    // is gone.
    return Permit([self = shared_from_this()] { self->give_back(); });
  }
};

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) { s_->free = permits; }

std::size_t Semaphore::available() const {
  std::lock_guard lock(s_->mutex);
  return s_->free;
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(s_->mutex);
  if (s_->free == 0 || !s_->queue.empty()) return std::nullopt;
  --s_->free;
  return s_->permit();
}

asio::awaitable<Permit> Semaphore::acquire() {
  // From here the coroutine frame shares the state, which then outlives a Semaphore destroyed
  // during the wait.
  auto st = s_;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(st->mutex);
    if (st->free > 0 && st->queue.empty()) {
      --st->free;
      co_return st->permit();
    }
    st->queue.push_back(w);
  }
  bool woke = co_await detail::wait_signal(w->signal);
  {
    std::lock_guard lock(st->mutex);
    if (w->granted) {
      if (woke) co_return st->permit();
      // Granted and cancelled at once: pass the permit on.
      ++st->free;
      st->serve();
    } else {
      remove(st->queue, w);
    }
  }
  throw_cancelled();
}

struct RwLock::State : std::enable_shared_from_this<RwLock::State> {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<WaiterPtr> queue;

  // Called with the mutex held: grants from the front of the queue while it can.
  void serve() {
    // With the lock free and a queue of reader, reader, writer, reader, this grants the first two
    // and stops at the writer with readers at 2. The last of them to unlock lets the writer in,
    // and the fourth waits for the writer to finish.
    while (!queue.empty()) {
      auto w = queue.front();
      if (w->exclusive) {
        if (writer || readers > 0) return;
        writer = true;
      } else {
        if (writer) return;
        ++readers;
      }
      queue.pop_front();
      grant(*w);
      if (w->exclusive) return;
    }
  }
  void unlock(bool exclusive) {
    std::lock_guard lock(mutex);
    if (exclusive)
      writer = false;
    else
      --readers;
    serve();
  }
  Permit permit(bool exclusive) {
    return Permit([self = shared_from_this(), exclusive] { self->unlock(exclusive); });
  }
  bool free_for(bool exclusive) const {
    // A waiter of either kind makes newcomers queue, even a reader while only readers hold the
    // lock; otherwise later readers could keep passing a waiting writer.
    return queue.empty() && !writer && (!exclusive || readers == 0);
  }
  void take(bool exclusive) {
    if (exclusive)
      writer = true;
    else
      ++readers;
  }

  // The state comes by value, so the frame holds it even if the RwLock goes away before the
  // coroutine first runs.
  static asio::awaitable<Permit> acquire(std::shared_ptr<State> st, bool exclusive) {
    auto w = std::make_shared<Waiter>();
    w->exclusive = exclusive;
    {
      std::lock_guard lock(st->mutex);
      if (st->free_for(exclusive)) {
        st->take(exclusive);
        co_return st->permit(exclusive);
      }
      st->queue.push_back(w);
    }
    bool woke = co_await detail::wait_signal(w->signal);
    {
      std::lock_guard lock(st->mutex);
      if (w->granted) {
        if (woke) co_return st->permit(exclusive);
        // Granted but cancelled: undo what serve() counted for this waiter, since no Permit exists
        // to do it.
        if (exclusive)
          st->writer = false;
        else
          --st->readers;
      } else {
        remove(st->queue, w);
      }
      // A waiter that leaves the front may unblock those behind it.
      st->serve();
    }
    throw_cancelled();
  }
};

RwLock::RwLock() : s_(std::make_shared<State>()) {}

asio::awaitable<Permit> RwLock::shared() { return State::acquire(s_, false); }
asio::awaitable<Permit> RwLock::exclusive() { return State::acquire(s_, true); }

std::optional<Permit> RwLock::try_shared() {
  std::lock_guard lock(s_->mutex);
  if (!s_->free_for(false)) return std::nullopt;
  s_->take(false);
  return s_->permit(false);
}

std::optional<Permit> RwLock::try_exclusive() {
  std::lock_guard lock(s_->mutex);
  if (!s_->free_for(true)) return std::nullopt;
  s_->take(true);
  return s_->permit(true);
}

}  // namespace tasks
