#include "commands.hpp"

#include "app.hpp"

namespace commands {

// A command whose module has not registered a handler answers "not available yet: NAME".
void register_all() {
  app::register_commands();
}

}  // namespace commands
