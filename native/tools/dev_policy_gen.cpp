// Build step of the development build: writes the development content-security policy, which
// the development server sends with the page (web/vite.config.ts reads it).
// Usage: vorne-dev-policy-gen OUT_FILE
#include <cstdio>
#include <fstream>

#include "core/app_config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vorne-dev-policy-gen OUT_FILE\n", stderr);
    return 2;
  }
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f << app_config::content_security_policy(true, {}) << '\n';
  if (!f) {
    std::fprintf(stderr, "[build] cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
