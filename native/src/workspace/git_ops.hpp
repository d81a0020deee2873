#pragma once
// The code editor's git panel: each command runs the git command line in the project root and
// turns its output into a record or a text. Nothing is cached.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace git_ops {

struct GitFileStatus {
  std::string path;
  std::string index;
  std::string worktree;
  bool operator==(const GitFileStatus&) const = default;
};

// A merge, cherry-pick or revert that git has begun and not concluded, with the message git wrote
// for the commit that concludes it.
struct GitOperation {
  std::string kind;  // "merge", "cherry-pick" or "revert"
  std::string message;
  bool operator==(const GitOperation&) const = default;
};

struct GitStatus {
  std::string branch;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<GitFileStatus> files;
  bool is_repo = false;
  std::optional<GitOperation> operation;
};

struct GitBranches {
  std::string current;
  std::vector<std::string> branches;
};

struct GitBlameLine {
  std::string author;
  int64_t time = 0;
  std::string summary;
  std::string sha;
};

inline constexpr size_t DIFF_CAP = 65536;
// How long a push may take before it is stopped (it may wait on a remote that never answers).
inline constexpr std::chrono::seconds PUSH_TIME_LIMIT{120};

// Runs `git -C root ARGS...` with empty standard input and without terminal prompts. The
// result is standard output; a failure is git's standard error, trimmed.
Result<std::string> run_git(const std::string& root, const std::vector<std::string>& args,
                            std::optional<std::chrono::seconds> time_limit = std::nullopt);

// Parsers of git's output, as the commands use them. `parse_status` reads
// `status --porcelain=v1 -z --branch`, whose paths are not quoted.
GitStatus parse_status(std::string_view porcelain);
GitBranches parse_branches(std::string_view listing);
std::optional<GitBlameLine> parse_blame(std::string_view porcelain);
// Cuts text longer than `cap` bytes at a character boundary and appends `marker`.
std::string cap_text(std::string text, size_t cap, std::string_view marker);

Result<GitStatus> git_status(const std::string& root);
// The status as the page takes it, with a token naming it. Given the token of the answer the
// caller holds (`since`), only what changed since comes back: {token, unchanged: true} when
// nothing did, else the header with `changed` entries and `removed` paths against that answer
// (`base`). Without a token the caller knows, the whole status, with its token.
Result<nlohmann::ordered_json> git_status_since(const std::string& root, const std::optional<std::string>& since);
// The operation in progress in the repository at `root`, if any.
std::optional<GitOperation> git_operation(const std::string& root);
// Abandons the operation in progress (`git merge --abort` and its kin); fails when there is none.
Status git_abort(const std::string& root);
Result<GitBranches> git_branches(const std::string& root);
Status git_stage(const std::string& root, const std::vector<std::string>& paths);
Status git_unstage(const std::string& root, const std::vector<std::string>& paths);
Status git_discard(const std::string& root, const std::vector<std::string>& paths);
Result<std::string> git_commit(const std::string& root, const std::string& message);
Result<std::string> git_checkout(const std::string& root, const std::string& branch);
Result<std::string> git_push(const std::string& root);
std::string git_file_diff(const std::string& root, const std::string& path);
Result<std::string> git_working_diff(const std::string& root);
Result<std::optional<GitBlameLine>> git_blame_line(const std::string& root, const std::string& path, uint32_t line);
Result<std::string> git_head_content(const std::string& root, const std::string& path);

nlohmann::ordered_json to_json(const GitStatus& s);
nlohmann::ordered_json to_json(const GitOperation& o);
nlohmann::ordered_json to_json(const GitBranches& b);
nlohmann::ordered_json to_json(const GitBlameLine& b);

void register_commands();

}  // namespace git_ops
