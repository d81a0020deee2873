// N sequential completions through autocomplete::run against api.anthropic.com routed to a
// loopback stand-in; stores its key in the keychain first, as another program would, so the first
// completion finds it there (run it inside a private keyring session). Prints the seconds the
// completions took and the seconds of one keychain read of the key alone, and fails if any
// completion did not answer the stand-in's text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/api_key.hpp"
#include "platform/http_client.hpp"
#include "platform/keychain.hpp"
#include "providers/autocomplete.hpp"
#include "util/tasks.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vorne-bench-autocomplete ROUTE CA_FILE COUNT\n");
    return 2;
  }
  if (!http_client::set_routes({argv[1]})) return 2;
  http_client::set_ca_file(std::string(argv[2]));
  int count = std::atoi(argv[3]);
  auto entry = keychain::Entry::open(keychain::SERVICE, api_key::ANTHROPIC_ACCOUNT);
  if (!entry || !entry->write("sk-bench")) {
    std::fprintf(stderr, "[bench] keychain: %s\n", entry ? "write failed" : entry.error().text.c_str());
    return 1;
  }
  tasks::OneShot<int> done;
  auto start = std::chrono::steady_clock::now();
  tasks::spawn([](int count, tasks::OneShot<int> done) -> asio::awaitable<void> {
    int good = 0;
    for (int i = 0; i < count; ++i) {
      autocomplete::AutocompleteCtx ctx{"a.py", "python", "def add(a, b):\n    ", "\n", std::nullopt, std::nullopt};
      auto r = co_await autocomplete::run(std::move(ctx));
      if (r && *r == "return a + b") ++good;
      else std::fprintf(stderr, "[bench] completion %d: %s\n", i, r ? r->c_str() : r.error().c_str());
    }
    done.send(good);
  }(count, done));
  int good = done.receive_for(std::chrono::minutes(10)).value_or(0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One keychain read alone, for scale: the first completion paid one.
  auto t0 = std::chrono::steady_clock::now();
  (void)api_key::read();
  double key_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f %.6f\n", seconds, key_seconds);
  return good == count ? 0 : 1;
}
