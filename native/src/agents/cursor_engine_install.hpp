#pragma once
// The managed Cursor SDK runtime: "cursor-runtime" in the configuration directory, made and
// filled by `cursor_install_sdk` with the manifest and lock file this program carries and
// npm's "ci", never over a folder it did not make.
#include <string_view>

#include <asio/awaitable.hpp>

#include "util/result.hpp"

namespace cursor_engine::install {

inline constexpr std::string_view MARKER = "vorne-cursor-runtime-v1\n";
inline constexpr const char* REGISTRY = "https://registry.npmjs.org/";
inline constexpr const char* BUSY = "Stop active Cursor runs before installing its SDK";
inline constexpr const char* NEED_NODE = "Install Node 22.13+ and npm, then restart Vorne Davaduru.";
inline constexpr const char* UNMANAGED =
    "The Cursor runtime directory contains an unmanaged installation. Move it aside before using managed setup.";
inline constexpr const char* TIMED_OUT = "Cursor SDK installation timed out; retry when the registry is reachable";
inline constexpr const char* NO_NPM = "Could not start npm; install Node 22.13+ and restart Vorne Davaduru";
inline constexpr const char* NO_BRIDGE = "Cursor bridge is missing; reinstall Vorne Davaduru";
inline constexpr const char* CHECK_FAILED =
    "SDK files installed, but the offline module check failed. Verify Node 22.13+ and retry.";

std::string_view package_json();
std::string_view package_lock();

asio::awaitable<Status> cursor_install_sdk();

}  // namespace cursor_engine::install
