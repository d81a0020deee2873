/*
 * Reports on standard error that there is no desktop window, with exit code 1, and answers the
 * open_devtools command with a fixed error.
 */
#include "app.hpp"

#include <cstdio>

#include "dispatcher.hpp"

namespace app {

int run(int, char**) {
  std::fprintf(stderr, "[app] the desktop window is not available in this build yet\n");
  return 1;
}

void register_commands() {
  dispatcher::register_sync("open_devtools", [](const dispatcher::Args&, const dispatcher::Caller&)
                                                 -> Result<nlohmann::json> {
    return fail("Devtools are disabled in release builds");
  });
}

}  // namespace app
