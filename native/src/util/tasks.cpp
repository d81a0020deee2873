#include "util/tasks.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace tasks {
namespace {

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency() * 2)};
  std::vector<std::thread> workers;

  Runtime() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] {
        for (;;) {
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

}  // namespace tasks
