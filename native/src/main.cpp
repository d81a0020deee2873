// Chooses the process mode from the first argument and nothing else.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.hpp"
#include "app/modes.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--restore-db-copy") == 0) {
    return modes::restore_copy_main(argc - 2, argv + 2);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--mcp-serve") == 0) {
    return modes::mcp_serve_main();
  }
  return app::run(argc, argv);
}
