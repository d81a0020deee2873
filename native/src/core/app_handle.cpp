/*
 * Keeps the first non-null handle under a mutex and hands out shared copies of it.
 */
#include "core/app_handle.hpp"

namespace app_handle {

Slot APP;

bool Slot::set(Handle handle) {
  std::lock_guard lock(mutex_);
  if (handle_) return false;
  handle_ = std::move(handle);
  return true;
}

Handle Slot::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

}  // namespace app_handle
