// Plug-in frames have an opaque origin: the test host, like the window, answers commands and
// events only to the page itself.
#include <gtest/gtest.h>

#include "host_process.hpp"
#include "test_support.hpp"

namespace {

// Returns the status line of the reply, or an empty string if no connection is made. It reads
// until the peer closes, so a request has to carry "Connection: close" or the loop would go on
// waiting.
std::string raw_request(int port, const std::string& head) {
  int fd = host_process::connect_to(port);
  if (fd < 0) return "";
  host_process::send_all(fd, head);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = host_process::recv_some(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

}  // namespace

TEST(PluginFrameOrigin, CommandsAndEventsRefuseAnotherOrigin) {
  host_process::HostProcess host(test_support::fresh_dir("origin-home"), {});
  std::string self = "127.0.0.1:" + std::to_string(host.port());
  // The argument is empty or a whole header line with its own line end. The length of 2 is that of
  // the "{}" body.
  auto post = [&](const std::string& origin_header) {
    return raw_request(host.port(), "POST /ipc/plugin_boot_status HTTP/1.1\r\nHost: " + self + "\r\n" + origin_header +
                                        "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  };
  EXPECT_EQ(post(""), "HTTP/1.1 200 OK");
  EXPECT_EQ(post("Origin: http://" + self + "\r\n"), "HTTP/1.1 200 OK");
  // "null" is what a browser sends for an opaque origin.
  EXPECT_EQ(post("Origin: null\r\n"), "HTTP/1.1 403 Forbidden");
  // Same address, but another port is another origin.
  EXPECT_EQ(post("Origin: http://127.0.0.1:1\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_request(host.port(), "GET /events HTTP/1.1\r\nHost: " + self + "\r\nOrigin: null\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 403 Forbidden");
}
