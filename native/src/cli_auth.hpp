#pragma once
// Agent CLI authentication. For now only the start-up initialisation exists.
#include "app_handle.hpp"
#include "util/result.hpp"

namespace cli_auth {
// First step of start-up; an error ends start-up. Only the validation variant of the
// application keeps a private auth profile, and this build is the normal one.
Status init(app_handle::AppHandle& app);
}  // namespace cli_auth
