#pragma once
// The audit log of brokered calls, folder grant requests and revokes: one compact JSON line per
// record in "audit.jsonl", rotated to "audit.previous.jsonl" past 2 MiB. It never fails.
#include <mutex>
#include <string_view>

namespace plugin_runtime {

extern std::mutex AUDIT_LOCK;

void append_audit(std::string_view plugin_id, std::string_view method, bool ok);

}  // namespace plugin_runtime
