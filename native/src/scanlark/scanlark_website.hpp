#pragma once
// Website rips. For now only the start-up repair of rips cut off by a restart.
#include <filesystem>

namespace scanlark_website {
// Marks every rip still "running" in the database as failed ("interrupted by restart"). Does
// nothing when the database or its table is missing.
void reconcile_on_boot(const std::filesystem::path& database);
}  // namespace scanlark_website
