#pragma once
// A rip's design sheet: capped excerpts of the research files its agent saved and up
// to two of its screenshots go to Claude or Codex in one read-only call of at most 180 seconds;
// the reply, exactly as received, is stored in the row's `design_json` and returned.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/result.hpp"
#include "util/tasks.hpp"

namespace scanlark_website {

inline constexpr const char* CODEX_DESIGN_TIMED_OUT = "Codex timed out after 180s — try again or a smaller model";
inline constexpr const char* CODEX_NO_DESIGN = "Codex returned no design spec";
inline constexpr const char* CODEX_DESIGN_FAILED = "Codex design extraction failed";

// The fixed instruction the research text follows (compiled in from
// resources/prompts/design-extraction.txt).
std::string_view design_instruction();

struct ResearchFile {
  const char* relative;  // below the project folder
  const char* label;
  std::size_t cap;       // in characters
};
extern const std::vector<ResearchFile> RESEARCH_FILES;

// "\n\n===== LABEL =====\n" and the file's first `cap` characters, or nothing for a file that
// is missing, unreadable, blank, or not a regular file (a link is never followed). At most
// 4 × cap bytes are read; invalid UTF-8 becomes replacement characters.
std::string read_capped(const std::filesystem::path& path, std::string_view label, std::size_t cap);
// The research sections of a project, in table order.
std::string research_text(const std::filesystem::path& project);

// Images not named "clone-…" or "…comparison…": desktop ones first, then mobile, then the rest,
// each group in byte order, at most `max`.
std::vector<std::string> pick_design_screenshots(const std::vector<std::string>& names, std::size_t max);
// The chosen screenshots of docs/design-references as paths; only regular files count.
std::vector<std::filesystem::path> design_screenshots(const std::filesystem::path& project);

// The reply text of one call, or its error text. `prompt` carries the screenshot lines already.
asio::awaitable<Result<std::string>> run_claude_design_call(std::string model, std::string project, std::string prompt);
std::vector<std::string> codex_design_args(const std::string& model, const std::string& project,
                                           const std::vector<std::string>& screenshots);
asio::awaitable<Result<std::string>> run_codex_design_call(std::string model, std::string project, std::string prompt,
                                                          std::vector<std::string> screenshots);
// The agent messages of `codex exec --json` output run together, or the error it reported.
Result<std::string> codex_design_reply(std::string_view output);

// The whole command: the reply, stored in the row.
asio::awaitable<Result<std::string>> extract_design(std::string id, std::optional<std::string> model);

// Tests only: the bound of one call (180 seconds otherwise).
void set_design_limit_for_tests(tasks::Clock::duration limit);

void register_design_command();

}  // namespace scanlark_website
