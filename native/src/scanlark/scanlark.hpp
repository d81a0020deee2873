#pragma once
// Repository analysis: a public repository's or package's metadata from GitHub, GitLab, npm or
// PyPI, a small sample of a GitHub repository's key source files, and one `claude` answer on
// the user's command-line login. Nothing is kept between calls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "providers/learn.hpp"
#include "util/result.hpp"
#include "util/tasks.hpp"

namespace scanlark {

struct LangPct {
  std::string name;
  std::uint32_t pct = 0;
  bool operator==(const LangPct&) const = default;
};

struct Dep {
  std::string name;
  std::string version;
  bool operator==(const Dep&) const = default;
};

struct RepoData {
  std::string platform;
  std::string repo_id;
  std::string description;
  std::string language = "Unknown";
  std::string license = "Unknown";
  std::uint64_t stars = 0;
  std::string readme;
  std::vector<LangPct> languages;
  std::vector<Dep> dependencies;
};
nlohmann::ordered_json to_json(const RepoData& data);

struct SourceFile {
  std::string path;
  std::string content;
};

struct RepoSource {
  std::vector<std::string> tree;
  std::vector<SourceFile> files;
  bool degraded = false;
};
nlohmann::ordered_json to_json(const RepoSource& source);

// The analysis answer has the learning answer's shape and serializer.
using ScanlarkReply = learn::LearnReply;

inline constexpr const char* USER_AGENT = "vorne-scanlark";
inline constexpr const char* GITHUB_API = "https://api.github.com";
inline constexpr const char* GITLAB_API = "https://gitlab.com";
inline constexpr const char* NPM_API = "https://registry.npmjs.org";
inline constexpr const char* PYPI_API = "https://pypi.org";

// Every request gets these bounds, and no redirect is followed; a body above the limit is
// refused with "response too large".
struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds overall{60'000};
  std::size_t max_body = 32 * 1024 * 1024;
};
// Test seam: the bounds of the requests that start afterwards.
void set_limits(Limits limits);

// A GET of `url` with the User-Agent and the limits above.
http_client::Request http(std::string url);
// Adds the GitHub Accept header and, when a token is stored, its Authorization header.
void gh_headers(http_client::Request& request);
// GET and parse: the client's error text, or "HTTP 404 Not Found for URL" for a status
// outside 200..299.
asio::awaitable<Result<nlohmann::json>> get_json(std::string url);
asio::awaitable<Result<nlohmann::json>> gh_get_json(std::string url);

// GitHub's Base64 file contents: line feeds dropped, then strict standard Base64 (anything else
// fails), then UTF-8 with invalid sequences as U+FFFD.
std::optional<std::string> b64_decode(std::string_view text);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string urlencode(std::string_view text);
// A language table (name -> bytes, or name -> percentage) as its five largest entries, largest
// first, ties in key order, each a whole percentage rounded half away from zero. A byte count
// that is not a non-negative integer is left out.
std::vector<LangPct> bytes_to_comp(const nlohmann::json& bytes);
std::vector<LangPct> percent_comp(const nlohmann::json& percentages);
// One "requires_dist" line: the name, and the requirement after it without its parentheses.
std::optional<Dep> parse_py_dep(std::string_view line);
// At most 8 paths worth reading: manifests and entry points by name, then short source files
// at the top of the tree or one folder down.
std::vector<std::string> select_key_files(const std::vector<std::string>& paths);

// A repository or package id that can go into a request path: 1 to 214 bytes of ASCII letters,
// digits, ".", "_", "-", "@" and "/", without an empty, "." or ".." piece between slashes.
Status check_repo_id(std::string_view id);

asio::awaitable<Result<RepoData>> fetch_repo(std::string platform, std::string repo_id);
asio::awaitable<Result<RepoSource>> fetch_source(std::string repo_id);

// The command line after "claude" for one analysis answer; the prompt goes on standard input.
std::vector<std::string> claude_arguments(const std::string& model);
// One answer; `limit` bounds the whole call, from the start of the child to its reply.
asio::awaitable<Result<ScanlarkReply>> claude_call(std::string prompt, std::string model,
                                                   tasks::Clock::duration limit = std::chrono::seconds(180));

void register_commands();

}  // namespace scanlark
