#pragma once
// Website rips. For now the start-up repair of rips cut off by a restart, and the one-line cut
// of the texts that a rip's agent log (and the board's feed) shows.
#include <filesystem>
#include <string>
#include <string_view>

namespace scanlark_website {
// Marks every rip still "running" in the database as failed ("interrupted by restart"). Does
// nothing when the database or its table is missing.
void reconcile_on_boot(const std::filesystem::path& database);

// The text trimmed, with each run of white space made one space; beyond 72 characters, its first
// 72 characters and "…".
std::string truncate_one_line(std::string_view text);
}  // namespace scanlark_website
