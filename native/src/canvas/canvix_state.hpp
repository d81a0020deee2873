#pragma once
// The Canvix projects' state in `app_state`: a batch of one to four writes (the registry and the
// documents that change with it) checked completely, then applied in one transaction on a
// connection of its own, so that every write lands or none does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/result.hpp"

namespace canvix_state {

struct StateWrite {
  std::string key;
  std::optional<std::string> value;  // JSON text; none deletes the key
};

inline constexpr const char* REGISTRY_KEY = "canvix.projects";
inline constexpr uint64_t BATCH_LIMIT = 67'108'864;
inline constexpr int DEPTH_LIMIT = 127;

// The command's `writes`: each entry {key, value} or [key, value]; any other shape is the
// shell's invalid-argument text.
Result<std::vector<StateWrite>> decode_writes(const nlohmann::json& writes);

bool is_state_key(std::string_view key);

// Strict JSON: one value, only space, tab, LF and CR around it, at most DEPTH_LIMIT levels of
// arrays and objects. `registry_array` tells whether the value is an object whose member
// "registry" (the last one, when repeated) is an array.
struct JsonCheck {
  bool valid = false;
  bool registry_array = false;
};
JsonCheck check_json(std::string_view text);

// Validates the whole batch, then applies it in one deferred transaction on `conn`.
Status commit(db::Connection& conn, const std::vector<StateWrite>& writes);

// Opens the database at `db_path` (never creating it), commits, and closes it on every outcome.
Status commit_at(const std::string& db_path, const std::vector<StateWrite>& writes);

void register_commands();

}  // namespace canvix_state
