/*
 * Reports success at once, so start-up goes on unchanged.
 */
#include "cli_auth.hpp"

namespace cli_auth {

Status init(app_handle::AppHandle&) { return {}; }

}  // namespace cli_auth
