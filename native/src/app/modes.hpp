#pragma once
// The two command-line modes of the executable. Neither touches GTK nor prints anything but
// its own protocol or message on standard output.

namespace modes {
// `args` are the raw arguments after "--restore-db-copy".
int restore_copy_main(int count, char** args);
int mcp_serve_main();
}  // namespace modes
