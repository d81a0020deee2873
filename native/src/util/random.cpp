/*
 * Calls getrandom until the caller's buffer is full; bytes() and hex_token() both draw through
 * that loop, so neither returns with part of its output unfilled.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/sha.hpp"

namespace secure_random {

void fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "[random] getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked for, so the next round starts after these.
    done += std::size_t(n);
  }
}

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  fill({reinterpret_cast<std::uint8_t*>(out.data()), n});
  return out;
}

std::string hex_token(std::size_t n_bytes) { return sha::to_hex(bytes(n_bytes)); }

}  // namespace secure_random
