#pragma once
// The desktop application: builder, set-up hook, run events and the shell's own commands.
#include <functional>
#include <string>

namespace app {
// Builds and runs the desktop application; returns the process exit code.
int run(int argc, char** argv);
void register_commands();

// Work for the exit sequence, run after the plug-in runtime's shutdown in the order added:
// the terminal, language-server and agent registries add their kill-all here, so no process
// group they hold outlives the application.
void add_shutdown_step(std::string tag, std::function<void()> step);
// The exit sequence itself (also what the test host may call).
void run_shutdown();
}  // namespace app
