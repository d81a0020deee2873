#pragma once
// The asynchronous runtime: one Asio io_context run by one worker per core, and a separate
// pool for work that blocks. A task that throws ends alone, with one "[tag] ..." line on stderr.
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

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

}  // namespace tasks
