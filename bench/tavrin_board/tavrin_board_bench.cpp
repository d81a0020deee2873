// One board task of N agents, each a stand-in `claude` printing the same stream-json file: the
// time from dispatch until the task is settled, and the resident memory at rest and at the peak.
//   tavrin_board_bench AGENTS
// HOME and XDG_DATA_HOME name a private profile whose search path holds the stand-in.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "app/commands.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace {

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin_board_bench AGENTS\n");
    return 2;
  }
  int agents = std::atoi(argv[1]);
  auto dir = app_paths::config_dir();
  std::filesystem::create_directories(dir);
  {
    // The block ends the life of `conn` before the task is dispatched.
    auto conn = db::open(dir / "vorne.db", db::OpenMode::CreateOrOpen);
    if (!conn || !migrations::apply(*conn)) return 1;
    // Agents get the ids a0, a1 and so on, with positions from 0, all under task 't', the id the
    // dispatch below names.
    std::string script = "INSERT INTO tavrin_tasks (id, title, prompt, created_at, updated_at) VALUES ('t', 'T', 'go', 1, 1);";
    for (int i = 0; i < agents; ++i)
      script += "INSERT INTO tavrin_agents (id, task_id, position, created_at, updated_at) VALUES ('a" +
                std::to_string(i) + "', 't', " + std::to_string(i) + ", 1, 1);";
    if (!db::exec_script(*conn, script)) return 1;
  }

  dispatcher::set_wiring(commands::register_all);
  std::mutex m;
  std::condition_variable cv;
  std::string settled;
  size_t feeds = 0;
  // `m` guards `settled` and `feeds`. Any task status but "running" ends the wait, so a failed
  // task is reported too instead of hanging the bench.
  events::set_sink([&](const std::string& name, const events::Payload& payload) {
    std::lock_guard lock(m);
    if (name == "tavrin:agent") ++feeds;
    if (name == "tavrin:task") {
      auto status = payload.value()["status"];
      if (status != "running") settled = status.get<std::string>();
    }
    cv.notify_all();
  });

  long rest = status_kib("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  dispatcher::Call call;
  call.name = "tavrin_dispatch_task";
  call.payload = nlohmann::json{{"taskId", "t"}};
  // A refused dispatch ends the process here, since the wait below has no time limit.
  call.resolve = [](auto r) {
    if (!r) std::fprintf(stderr, "dispatch failed: %s\n", r.error().c_str()), std::exit(1);
  };
  dispatcher::dispatch_or_reject(std::move(call));
  // The lock is taken only after the dispatch, because a sink call made on this thread during it
  // would block on `m`. A task that settles before the wait is still seen, as the predicate is
  // tested first.
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return !settled.empty(); });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // VmHWM is the high-water mark of this process since it started, so it includes the database
  // set-up but not the memory of child processes.
  std::printf("%d agents settled %s in %.3f s (%zu feed events); resident memory at rest %.1f MiB, peak %.1f MiB\n",
              agents, settled.c_str(), seconds, feeds, rest / 1024.0, status_kib("VmHWM:") / 1024.0);
  return settled == "completed" ? 0 : 1;
}
