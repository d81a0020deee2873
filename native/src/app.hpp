#pragma once
// The desktop application: builder, set-up hook, run events and the shell's own commands.

namespace app {
// Builds and runs the desktop application; returns the process exit code.
int run(int argc, char** argv);
void register_commands();
}  // namespace app
