// vorne-codex-image: one image generation on the ChatGPT subscription of the Codex tool's login,
// for tests and checks.
//   vorne-codex-image [--route R]... [--ca-file F] [--status] PROMPT SIZE
// Prints the generated image {b64, mime} (or, with --status, the login's readiness) as JSON
// (exit 0), or "error " + text (exit 1). Usage errors exit with 2.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/codex_subscription.hpp"
#include "canvas/canvix_image.hpp"
#include "platform/http_client.hpp"
#include "util/tasks.hpp"

namespace {

constexpr const char* usage = "usage: vorne-codex-image [--route R]... [--ca-file F] [--status] PROMPT SIZE\n";

struct Run {
  std::string prompt, size;
  canvix_image::GeneratedImage image;
  Status result;
};

asio::awaitable<void> generate(Run& run, tasks::OneShot<int> done) {
  // A named reader: g++ 12 frees a temporary argument of a coroutine twice.
  codex_subscription::ImageReader read = [&run](const nlohmann::json& reply) -> Status {
    auto image = canvix_image::parse_openai_image(reply);
    if (!image) return fail(image.error());
    run.image = std::move(*image);
    return {};
  };
  run.result = co_await codex_subscription::generate_image(run.prompt, run.size, std::move(read));
  done.send(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> routes;
  std::optional<std::string> ca;
  bool status = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--route" && i + 1 < argc) routes.push_back(argv[++i]);
    else if (a == "--ca-file" && i + 1 < argc) ca = argv[++i];
    else if (a == "--status") status = true;
    else rest.push_back(a);
  }
  if (status ? !rest.empty() : rest.size() != 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (status) {
    std::printf("%s\n", codex_subscription::to_json(codex_subscription::status()).dump().c_str());
    return 0;
  }
  if (auto r = http_client::set_routes(routes); !r) {
    std::printf("error %s\n", r.error().c_str());
    return 1;
  }
  if (ca) http_client::set_ca_file(*ca);
  Run run{rest[0], rest[1], {}, {}};
  tasks::OneShot<int> done;
  tasks::spawn(generate(run, done), "codex-image");
  done.receive_until(tasks::Clock::time_point::max());
  if (!run.result) {
    std::printf("error %s\n", run.result.error().c_str());
    return 1;
  }
  std::printf("%s\n", canvix_image::to_json(run.image).dump().c_str());
  return 0;
}
