/*
 * Installs the SDK into the runtime folder in one coroutine, from a manifest and a lock file held
 * here as text. The steps run strictly in order: claim the SDK, check Node, check the folder,
 * write the files, run npm, then have the bridge script check the result. The first step that
 * fails ends the call with its message, and nothing is rolled back. Once the marker file is
 * written, a later call takes the folder for its own and goes through the steps again, so a retry
 * needs no cleaning up by hand.
 */
#include "agents/cursor_engine_install.hpp"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agents/cursor_engine.hpp"
#include "platform/child_process.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/fs_ops.hpp"
#include "workspace/process_group.hpp"

namespace cursor_engine::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The runtime's manifest and the lock npm made from it: the SDK pinned with every package it
// pulls in, each at the registry's integrity, so "ci" installs exactly these.
constexpr std::string_view PACKAGE_JSON = R"vorne({
  "name": "vorne-cursor-runtime",
  "private": true,
  "version": "1.0.0",
  "description": "User-installed optional Cursor SDK runtime; SDK retains Cursor's terms",
  "engines": { "node": ">=22.13.0" },
  "dependencies": { "@cursor/sdk": "1.0.31" },
  "overrides": { "@connectrpc/connect-node": { "undici": "6.28.1" } }
}
)vorne";

// Must change together with PACKAGE_JSON, since npm's "ci" refuses to run when manifest and lock
// disagree. The override shows here too: connect-node asks for undici ^5.28.4, which 6.28.1 does
// not meet, yet the undici entry is 6.28.1 because the manifest overrides that range. Both texts
// are raw strings written to disk as they stand, so a C++ comment inside them would end up in the
// JSON.
constexpr std::string_view PACKAGE_LOCK = R"vorne({
  "name": "vorne-cursor-runtime",
  "version": "1.0.0",
  "lockfileVersion": 3,
  "requires": true,
  "packages": {
    "": {
      "name": "vorne-cursor-runtime",
      "version": "1.0.0",
      "dependencies": {
        "@cursor/sdk": "1.0.31"
      },
      "engines": {
        "node": ">=22.13.0"
      }
    },
    "node_modules/@bufbuild/protobuf": {
      "version": "1.10.0",
      "resolved": "https://registry.npmjs.org/@bufbuild/protobuf/-/protobuf-1.10.0.tgz",
      "integrity": "sha512-QDdVFLoN93Zjg36NoQPZfsVH9tZew7wKDKyV5qRdj8ntT4wQCOradQjRaTdwMhWUYsgKsvCINKKm87FdEk96Ag==",
      "license": "(Apache-2.0 AND BSD-3-Clause)"
    },
    "node_modules/@connectrpc/connect": {
      "version": "1.7.0",
      "resolved": "https://registry.npmjs.org/@connectrpc/connect/-/connect-1.7.0.tgz",
      "integrity": "sha512-iNKdJRi69YP3mq6AePRT8F/HrxWCewrhxnLMNm0vpqXAR8biwzRtO6Hjx80C6UvtKJ5sFmffQT7I4Baecz389w==",
      "license": "Apache-2.0",
      "peerDependencies": {
        "@bufbuild/protobuf": "^1.10.0"
      }
    },
    "node_modules/@connectrpc/connect-node": {
      "version": "1.7.0",
      "resolved": "https://registry.npmjs.org/@connectrpc/connect-node/-/connect-node-1.7.0.tgz",
      "integrity": "sha512-6vaPIkG/NyhxlYgytLoR9KYbPhczEboFB2OYWkA9qvUz1K7efXfeGrlRxoLtpa+r8VxyIOw73w5ktNe743nD+A==",
      "license": "Apache-2.0",
      "dependencies": {
        "undici": "^5.28.4"
      },
      "engines": {
        "node": ">=16.0.0"
      },
      "peerDependencies": {
        "@bufbuild/protobuf": "^1.10.0",
        "@connectrpc/connect": "1.7.0"
      }
    },
    "node_modules/@connectrpc/connect-web": {
      "version": "1.7.0",
      "resolved": "https://registry.npmjs.org/@connectrpc/connect-web/-/connect-web-1.7.0.tgz",
      "integrity": "sha512-qyP0YOnUPRWwCc/VfsoydMJvkb7EyUPr2q9sHgBuJzbADjiqck1gKH5V5ZPzPhTLBvmz5UvG+wiZ5sMRQHU1MQ==",
      "license": "Apache-2.0",
      "peerDependencies": {
        "@bufbuild/protobuf": "^1.10.0",
        "@connectrpc/connect": "1.7.0"
      }
    },
    "node_modules/@cursor/sdk": {
      "version": "1.0.31",
      "resolved": "https://registry.npmjs.org/@cursor/sdk/-/sdk-1.0.31.tgz",
      "integrity": "sha512-0SdJQqp5oXn81oJqIVkLpgHih+CL6CAudK83pCsdJyA23AvInSWlMaGpLi+JlrK3efHoswiEhhASs9WpeEz3QQ==",
      "license": "SEE LICENSE IN LICENSE.md",
      "dependencies": {
        "@bufbuild/protobuf": "1.10.0",
        "@connectrpc/connect": "^1.6.1",
        "@connectrpc/connect-node": "^1.6.1",
        "@connectrpc/connect-web": "^1.6.1",
        "@statsig/js-client": "3.31.0",
        "zod": "^3.25.0"
      },
      "engines": {
        "node": ">=22.13"
      },
      "optionalDependencies": {
        "@cursor/sdk-darwin-arm64": "1.0.31",
        "@cursor/sdk-darwin-x64": "1.0.31",
        "@cursor/sdk-linux-arm64": "1.0.31",
        "@cursor/sdk-linux-x64": "1.0.31",
        "@cursor/sdk-win32-x64": "1.0.31"
      }
    },
    "node_modules/@cursor/sdk-darwin-arm64": {
      "version": "1.0.31",
      "resolved": "https://registry.npmjs.org/@cursor/sdk-darwin-arm64/-/sdk-darwin-arm64-1.0.31.tgz",
      "integrity": "sha512-i6INDIQhV7xDeFKfND0yr/SOwv4uJthPMfXXvNpZapO+IbJTx30aPzJVMBqdksvDHyn/cekJB/92Jkz+a5K8Ow==",
      "cpu": [
        "arm64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "darwin"
      ],
      "bin": {
        "rg": "bin/rg"
      }
    },
    "node_modules/@cursor/sdk-darwin-x64": {
      "version": "1.0.31",
      "resolved": "https://registry.npmjs.org/@cursor/sdk-darwin-x64/-/sdk-darwin-x64-1.0.31.tgz",
      "integrity": "sha512-vCmrGykwflJNAAr4RVY4UlZ+F0fmUF+WCR8zFzP4Jl1Da2b8Oh1rxrVLbIbleS1/LKsX/OPbTQNRL0SEER95Sg==",
      "cpu": [
        "x64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "darwin"
      ],
      "bin": {
        "rg": "bin/rg"
      }
    },
    "node_modules/@cursor/sdk-linux-arm64": {
      "version": "1.0.31",
      "resolved": "https://registry.npmjs.org/@cursor/sdk-linux-arm64/-/sdk-linux-arm64-1.0.31.tgz",
      "integrity": "sha512-BHTwumfhWjTy0k41+KaaXfTm3MGu6WEYU76FmXqc/r1+ynuQroqfBKWyfH4XBcx3uzyaZJQLxNB9BBbs8yHUig==",
      "cpu": [
        "arm64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "linux"
      ],
      "bin": {
        "rg": "bin/rg"
      }
    },
    "node_modules/@cursor/sdk-linux-x64": {
      "version": "1.0.31",
      "resolved": "https://registry.npmjs.org/@cursor/sdk-linux-x64/-/sdk-linux-x64-1.0.31.tgz",
      "integrity": "sha512-y+ahiKQvEISUn9y6z75jwKjLQkrJ/nY7ehL1Vi9X8zdbjz14fiEtMTICAHccTiTq5cf6dZjXC5QfPdJRat6dhg==",
      "cpu": [
        "x64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "linux"
      ],
      "bin": {
        "rg": "bin/rg"
      }
    },
    "node_modules/@cursor/sdk-win32-x64": {
      "version": "1.0.31",
      "resolved": "https://registry.npmjs.org/@cursor/sdk-win32-x64/-/sdk-win32-x64-1.0.31.tgz",
      "integrity": "sha512-5ti4AwUz8kh5ovM86K/fTiHmVGL6jk1faQkTCX08lcCxFSlUDwpeyhn90pWsbNFQ4Vy2PttqEjanV6895p13eA==",
      "cpu": [
        "x64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "win32"
      ],
      "bin": {
        "rg": "bin/rg.exe"
      }
    },
    "node_modules/@statsig/client-core": {
      "version": "3.31.0",
      "resolved": "https://registry.npmjs.org/@statsig/client-core/-/client-core-3.31.0.tgz",
      "integrity": "sha512-SuxQD6TmVszPG7FoMKwTk/uyBuVFk7XnxI3T/E0uyb7PL7GNjONtfsoh+NqBBVUJVse0CUeSFfgJPoZy1ZOslQ==",
      "license": "ISC"
    },
    "node_modules/@statsig/js-client": {
      "version": "3.31.0",
      "resolved": "https://registry.npmjs.org/@statsig/js-client/-/js-client-3.31.0.tgz",
      "integrity": "sha512-LFa5E0LjT6sTfZv3sNGoyRLSZ1078+agdgOA+Vm1ecjG+KbSOfBLTW7hMwimrJ29slRwbYDzbtKaPJo/R37N2g==",
      "license": "ISC",
      "dependencies": {
        "@statsig/client-core": "3.31.0"
      }
    },
    "node_modules/undici": {
      "version": "6.28.1",
      "resolved": "https://registry.npmjs.org/undici/-/undici-6.28.1.tgz",
      "integrity": "sha512-zWpdTVD54H48CIybL0rWQ3ukpb9d23wM7eH5RtfdmeP70cWHNjtfo7P4vZX+5CoDcO53J4Pu5uXp7lNfjc6DRA==",
      "license": "MIT",
      "engines": {
        "node": ">=18.17"
      }
    },
    "node_modules/zod": {
      "version": "3.25.76",
      "resolved": "https://registry.npmjs.org/zod/-/zod-3.25.76.tgz",
      "integrity": "sha512-gzUt/qt81nXsFGKIFcC3YnfEAx5NkunCfnDlvuBSSFS02bcXu4Lmea0AFIUwbLWxWPx3d9p8S5QoaujKcNQxcQ==",
      "license": "MIT",
      "funding": {
        "url": "https://github.com/sponsors/colinhacks"
      }
    }
  }
}
)vorne";

// Five minutes for the whole npm run, downloads included; the Node probe before it and the module
// check after it are not counted.
constexpr auto NPM_LIMIT = 300s;

}  // namespace

// The views point at constants that live as long as the program, so a caller may keep them.
std::string_view package_json() { return PACKAGE_JSON; }
std::string_view package_lock() { return PACKAGE_LOCK; }

namespace {

// What the failed npm run says of its end.
std::string npm_failed(const child_process::ExitStatus& status) {
  // A status without a code is reported as a signal. Exit code 1 gives "Cursor SDK installation
  // failed (exit code 1); check network access ...".
  std::string how = status.code ? "exit code " + std::to_string(*status.code) : std::string("ended by a signal");
  return "Cursor SDK installation failed (" + how + "); check network access and available disk space, then retry";
}

}  // namespace

asio::awaitable<Status> cursor_install_sdk() {
  // 1.-3. Nobody else may use the SDK meanwhile; Node must be new enough.
  auto hold = SDK_LIFECYCLE().try_exclusive();
  // The claim is tried, not waited for, so a busy SDK answers at once. `hold` stays in the
  // coroutine's frame across each co_await below, which keeps the claim through the npm run and
  // the final check.
  if (!hold) co_return fail(BUSY);
  auto version = co_await probe_node_version();
  // A Node that gave no version and one that is too old end in the same message. The test comes
  // before any write, so neither leaves a trace on disk.
  if (!version || !supported_node(*version)) co_return fail(NEED_NODE);
  auto root = runtime_root();
  if (!root) co_return fail(root.error());

  // 4.-6. A folder we did not make is left alone, unless it is empty.
  std::error_code ec;
  // With an error code, exists() answers false instead of throwing. A root that cannot be examined
  // therefore skips this block and is left to create_directories to report, while a marker that
  // cannot be examined counts as missing.
  if (fs::exists(*root, ec) && !fs::exists(*root / ".vorne-managed", ec)) {
    fs::directory_iterator it(*root, ec);
    if (ec) co_return fail(ec.message());
    // A fresh iterator equals the end iterator just when the folder has no entries, so a single
    // entry of any kind is enough to refuse.
    if (it != fs::directory_iterator()) co_return fail(UNMANAGED);
  }
  // An existing folder is no error here, though the call then returns false; that is why `ec` is
  // tested and not the return value.
  fs::create_directories(*root, ec);
  if (ec) co_return fail(ec.message());
  // The marker goes first. If a later write or npm fails, the folder is no longer empty, and
  // without the marker the next attempt would be refused as UNMANAGED.
  const std::pair<const char*, std::string_view> files[] = {
      {".vorne-managed", MARKER}, {"package.json", PACKAGE_JSON}, {"package-lock.json", PACKAGE_LOCK}, {"npmrc.empty", ""}};
  // Written on each call, also over a managed folder, so the manifest and lock of the running
  // program replace those of an earlier install.
  for (const auto& [name, content] : files)
    if (auto saved = fs_ops::save_file_atomic((*root / name).string(), std::string(content)); !saved)
      co_return fail(saved.error());

  // 7. npm in its own group with nothing of our environment but what it needs.
  child_process::Command npm("npm");
  // "ci" clears an existing node_modules and installs from the lock alone. --ignore-scripts keeps
  // the packages' install scripts from running, and --registry on the command line outranks the
  // same setting in any npmrc.
  npm.args({"ci", "--omit=dev", "--ignore-scripts", "--no-audit", "--no-fund", std::string("--registry=") + REGISTRY});
  // npm finds the manifest and the lock through its working directory. After the clear, a variable
  // npm needs has to be named below.
  npm.cwd(root->string()).env_clear();
  // npm is itself a Node script, so this path has to lead to node as well as to npm.
  npm.env("PATH", claude_cli::augmented_path());
  const char* home = std::getenv("HOME");
  // getenv gives null for an unset variable, which must not be read as text.
  npm.env("HOME", home ? home : "");
  npm.env("TMPDIR", fs::temp_directory_path(ec).string());
  // Points npm at the file written above instead of the .npmrc under HOME, so the user's own npm
  // settings there play no part in this install.
  npm.env("npm_config_userconfig", (*root / "npmrc.empty").string());
  // A Windows variable, passed on just where it is set.
  if (const char* system_root = std::getenv("SystemRoot")) npm.env("SystemRoot", system_root);
  // With the output discarded, no pipe can fill up and block npm. The price is that a failure is
  // known by its exit status alone, hence the general advice in npm_failed.
  npm.stdin_mode(child_process::Stdio::Null).stdout_mode(child_process::Stdio::Null).stderr_mode(child_process::Stdio::Null);
  npm.kill_on_drop(true);
  auto spawned = process_group::spawn(std::move(npm));
  if (!spawned) co_return fail(NO_NPM);
  // Takes the group's id, not the child, because npm may start processes of its own, which
  // kill_on_drop on the child does not cover.
  process_group::Guard group(spawned->pgid);
  auto child = std::move(spawned->child);
  auto status = co_await tasks::with_timeout(child.async_wait(), NPM_LIMIT);
  // The result has two layers, opened in this order: the outer one is empty when the limit passed,
  // the inner one holds an error when waiting itself failed. Only after both tests may the exit
  // status be read.
  if (!status) co_return fail(TIMED_OUT);
  if (!*status) co_return fail(status->error());
  if (!(*status)->success()) co_return fail(npm_failed(**status));

  // 8.-9. The bridge loads what npm put there.
  auto script = resolve_script();
  // Looked up after npm is done, so a missing bridge is reported with the packages already in
  // place.
  if (!script) co_return fail(NO_BRIDGE);
  // A zero exit from npm shows that the files arrived, not that they load under this Node. A
  // failure here leaves them in the folder, as CHECK_FAILED tells the user.
  if (!co_await check_sdk(*script, *root)) co_return fail(CHECK_FAILED);
  co_return Status{};
}

}  // namespace cursor_engine::install
