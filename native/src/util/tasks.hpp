#pragma once
// The asynchronous runtime: one Asio io_context run by one worker per core, and a separate
// pool for work that blocks. A task that throws ends alone, with one "[tag] ..." line on stderr.
// Also the small waiting tools built on it: sleep and time-outs, a one-shot channel, an async
// semaphore and a read/write lock whose permits may be released from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace tasks {

// The runtime starts on first use and lives until the process ends.
asio::io_context& io();
asio::any_io_executor executor();
asio::thread_pool& blocking_pool();

// Runs an awaitable as a detached task; an escaping exception is reported with `tag`.
void spawn(asio::awaitable<void> task, std::string tag = "task");

// Runs fn on the blocking pool and resumes the caller with its result.
template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(handler);
        asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                     work = std::move(work)]() mutable {
          std::exception_ptr error;
          R value{};
          try {
            value = fn();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

using Clock = std::chrono::steady_clock;

// Suspends the calling coroutine; cancellable like any other Asio wait.
asio::awaitable<void> sleep(Clock::duration d);

// Runs `op` until it finishes or `limit` passes, whichever is first. On time-out `op` is
// cancelled and its result is nothing; the call returns once `op` has stopped.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// The same for an operation without a value: true when it finished in time.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit);

namespace detail {
// A wake-up signal for one parked coroutine. A concurrent channel is used because it can be
// sent to from any thread and its receive supports per-operation cancellation safely. Use a
// fresh one for every wait: Asio 1.22 leaves a buffered channel refusing sends after a
// cancelled receive.
// (The int is unused: Asio 1.22 cannot instantiate a channel of a bare void(error_code).)
using Signal = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Waits for the signal; returns false when the wait was cancelled.
asio::awaitable<bool> wait_signal(Signal& signal);
}  // namespace detail

// A single value handed from any thread to one receiver. The first send wins; close() without
// a send makes the receiver see nothing.
template <class T>
class OneShot {
 public:
  OneShot() : s_(std::make_shared<State>()) {}

  // False when a value was already sent or the channel was closed.
  bool send(T value) {
    std::lock_guard lock(s_->mutex);
    if (s_->done) return false;
    s_->value.emplace(std::move(value));
    s_->done = true;
    wake();
    return true;
  }

  void close() {
    std::lock_guard lock(s_->mutex);
    if (s_->done) return;
    s_->done = true;
    wake();
  }

  bool ready() const {
    std::lock_guard lock(s_->mutex);
    return s_->done;
  }

  // Blocks until a send, a close or the deadline. Takes the value: a later receive sees nothing.
  std::optional<T> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_until(lock, deadline, [&] { return s_->done; });
    return take(lock);
  }
  std::optional<T> receive_for(Clock::duration d) { return receive_until(Clock::now() + d); }

  // Awaits a send or a close; cancellable (then it throws like any cancelled Asio wait).
  asio::awaitable<std::optional<T>> receive() {
    auto state = s_;  // keeps the state alive across the suspension
    // Each wait has a signal of its own: a channel is not reused after a cancelled receive.
    auto signal = std::make_shared<detail::Signal>(executor(), 1);
    {
      std::unique_lock lock(state->mutex);
      if (state->done) co_return take(lock, *state);
      state->waiters.push_back(signal);
    }
    bool woke = co_await detail::wait_signal(*signal);
    std::unique_lock lock(state->mutex);
    std::erase(state->waiters, signal);
    if (!woke) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    co_return take(lock, *state);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;
    std::vector<std::shared_ptr<detail::Signal>> waiters;
  };

  // Called with the mutex held.
  void wake() {
    s_->cv.notify_all();
    for (auto& w : s_->waiters) w->try_send(std::error_code{}, 0);
  }
  std::optional<T> take(std::unique_lock<std::mutex>& lock) { return take(lock, *s_); }
  static std::optional<T> take(std::unique_lock<std::mutex>&, State& s) {
    std::optional<T> out = std::move(s.value);
    s.value.reset();
    return out;
  }

  std::shared_ptr<State> s_;
};

// Permission counted by a Semaphore or granted by an RwLock. Released when dropped or by
// release(), from any thread, at most once.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  explicit operator bool() const { return bool(release_); }

 private:
  friend class Semaphore;
  friend class RwLock;
  explicit Permit(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

// Counts permits; waiters are served first come, first served.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  // Waits for a permit; a cancelled wait throws and takes nothing.
  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Many shared permits or one exclusive permit at a time. Waiters are served in arrival order,
// so a waiting writer is not starved by a stream of readers.
class RwLock {
 public:
  RwLock();
  asio::awaitable<Permit> shared();
  asio::awaitable<Permit> exclusive();
  std::optional<Permit> try_shared();
  std::optional<Permit> try_exclusive();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tasks
