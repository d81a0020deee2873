// Codex JSON lines through `codex_line_to_events` and the event sink, as a turn's output loop
// hands them on, against `jq -c . FILE >/dev/null` on the same file.
//   codex_lines_bench FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agents/cli_engine.hpp"
#include "agents/cli_engine_transcode.hpp"
#include "core/events.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codex_lines_bench FILE\n");
    return 2;
  }
  std::vector<std::string> lines;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  }
  // The sink writes each payload out as the window's delivery does.
  std::size_t events = 0, bytes = 0;
  events::set_sink([&](const std::string&, const events::Payload& payload) {
    ++events;
    bytes += payload.text().size();
  });

  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> thread_id;
  std::string diagnostic;
  for (const auto& line : lines) {
    for (auto& event : cli_engine::transcode::codex_line_to_events(line, thread_id)) {
      if (auto d = cli_engine::protocol_diagnostic(event)) diagnostic = std::move(*d);
      turn_process::emit_chat_event("bench", event);
    }
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  auto t1 = std::chrono::steady_clock::now();
  std::string jq = std::string("jq -c . '") + argv[1] + "' > /dev/null";
  if (std::system(jq.c_str()) != 0) return 1;
  double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

  double n = double(lines.size());
  std::printf("codex_line_to_events: %zu lines (%zu events, %zu MB out) in %.3f s (%.0f lines/s); jq -c: %.3f s "
              "(%.0f lines/s); ratio %.2f\n",
              lines.size(), events, bytes / 1000000, ours, n / ours, peer, n / peer, peer / ours);
  return 0;
}
