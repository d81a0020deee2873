/*
 * Appends one JSON line per call to a log under the plug-in root, giving up silently when a step
 * fails. The lock spans the size check, the rename and the write, so threads of this process
 * cannot rotate twice for one overflow.
 */
#include "plugins/plugin_audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "plugins/plugin_state.hpp"

namespace plugin_runtime {

std::mutex AUDIT_LOCK;

void append_audit(std::string_view plugin_id, std::string_view method, bool ok) {
  std::lock_guard lock(AUDIT_LOCK);
  auto root = plugin_root();
  if (!root) return;
  fs::path current = *root / "audit.jsonl";
  struct stat st{};
  // At exactly 2097152 bytes the file still takes a record; one byte more and it first replaces
  // the previous log.
  if (::stat(current.c_str(), &st) == 0 && st.st_size > 2097152)
    ::rename(current.c_str(), (*root / "audit.previous.jsonl").c_str());
  nlohmann::json record = {{"at", now_ms()}, {"method", method}, {"ok", ok}, {"pluginId", plugin_id}};
  std::string line;
  try {
    line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (...) {
    return;
  }
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per record, so lines of other processes cannot land inside it.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace plugin_runtime
