#pragma once
// The interface's files for the browser tests, served from a build output directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http_message.hpp"

namespace test_host {

class StaticFiles {
 public:
  // Without a root the interface compiled into the build is served; when none was, every
  // path is answered 404.
  explicit StaticFiles(std::optional<std::filesystem::path> root);

  // Like the window: a present file is answered with its bytes, an absent path with
  // "/index.html"; nothing outside the root is ever answered.
  Response get(std::string_view raw_path) const;
  Response get_file(std::string_view raw_path) const;

  const std::optional<std::filesystem::path>& root() const { return root_; }

 private:
  std::optional<Response> file(const std::filesystem::path& candidate) const;

  std::optional<std::filesystem::path> root_;
};

std::string content_type_for(std::string_view path);

}  // namespace test_host
