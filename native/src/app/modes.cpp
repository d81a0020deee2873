/*
 * Runs the executable's two command-line modes and turns the outcome of a database copy into an
 * exit code: 2 for a wrong argument count, 1 for a refused copy, 0 for success.
 */
#include "app/modes.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "mcp/mcp_server.hpp"
#include "store/db_backup.hpp"
#include "util/result.hpp"

namespace modes {

int restore_copy_main(int count, char** args) {
  if (count != 2) {
    std::fputs("Usage: vorne-terminal --restore-db-copy BACKUP NEW_DIRECTORY\n", stderr);
    return 2;
  }
  auto done = db_backup::restore_copy(args[0], args[1]);
  // Failures go to stderr, so stdout carries text only on success.
  if (!done) {
    std::fprintf(stderr, "Database copy refused: %s\n", done.error().c_str());
    return 1;
  }
  std::fputs(
      "Verified database-only copy created. No live profile was replaced. Files outside SQLite were not "
      "copied.\n",
      stdout);
  return 0;
}

int mcp_serve_main() { mcp_server::serve(); }

}  // namespace modes
