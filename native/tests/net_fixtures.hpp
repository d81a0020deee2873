#pragma once
// Helpers for tests of code that talks over the network to loopback stand-ins: waiting for a
// coroutine from a test body, and a test certificate authority made with openssl.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "test_support.hpp"
#include "util/tasks.hpp"

namespace test_net {

// Runs `op` on the task runtime and waits for its value (two minutes at most).
template <class T>
T block_on(asio::awaitable<T> op) {
  tasks::OneShot<T> done;
  tasks::spawn([](asio::awaitable<T> op, tasks::OneShot<T> done) -> asio::awaitable<void> {
    done.send(co_await std::move(op));
  }(std::move(op), done));
  return *done.receive_for(std::chrono::minutes(2));
}

// A test CA and a certificate from it for the given name (and any further names).
struct Certificates {
  std::filesystem::path ca, cert, key;
};
inline Certificates make_certificates(const std::string& name, const std::vector<std::string>& more_names = {}) {
  auto dir = test_support::fresh_dir("certs");
  Certificates c{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = test_support::run(args);
    if (r.exit_code != 0) throw std::runtime_error("openssl: " + r.err);
  };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
           "-subj", "/CN=Vorne Test CA", "-keyout", (dir / "ca.key").string(), "-out", c.ca.string()});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + name,
           "-keyout", c.key.string(), "-out", (dir / "cert.csr").string()});
  std::string alt = "subjectAltName=DNS:" + name;
  for (const auto& n : more_names) alt += ",DNS:" + n;
  test_support::write_file(dir / "ext.cnf", alt + "\n");
  openssl({"x509", "-req", "-in", (dir / "cert.csr").string(), "-CA", c.ca.string(), "-CAkey",
           (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (dir / "ext.cnf").string(),
           "-out", c.cert.string()});
  return c;
}

}  // namespace test_net
