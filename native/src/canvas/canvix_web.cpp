#include "canvas/canvix_web.hpp"

#include "core/dispatcher.hpp"
#include "workspace/fs_ops.hpp"

namespace canvix_web {

Status save_bytes(const std::string& path, std::string_view bytes) {
  if (bytes.size() > EXPORT_LIMIT) return fail("Export exceeds the 256MB save limit.");
  return fs_ops::atomic_write_bytes(path, bytes);
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  dispatcher::register_sync("canvix_save_bytes", [](const Args& a, const Caller&) {
    auto raw = a.bytes("bytes");
    return dispatcher::null_or_error(
        save_bytes(a.str("path"), std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
  });
}

}  // namespace canvix_web
