#pragma once
// What a board agent's stream-json output is condensed to: one line per tool use, one line per
// failed tool call and the latest assistant text (the feed), plus what the end of the run needs
// (session id, result text, error, the turn limit). Pure functions of parsed output lines.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin {

// Tool summaries and tool errors pass through this one-line cut. The cut is the website rip's
// (a higher folder), so app/ hands it in; until then texts are only collapsed to one line.
using OneLine = std::string (*)(std::string_view);
void set_one_line(OneLine cut);
std::string one_line(std::string_view text);

// Runs of Unicode white space become one space; none is left at either end. Invalid UTF-8 is
// decoded lossily first.
std::string collapse_whitespace(std::string_view text);
// The first `count` characters (code points) of a text, decoded lossily first.
std::string first_chars(std::string_view text, std::size_t count);

struct ToolUse {
  std::string id;  // empty when the block has none
  std::string name;  // the short name: after the last "__"
  std::string summary;
};
struct ToolError {
  std::string tool_use_id;
  std::string text;
};

// The blocks of value["message"]["content"]; nothing when it is not there or not an array.
std::vector<ToolUse> collect_tool_uses(const nlohmann::json& value);
std::vector<ToolError> collect_tool_errors(const nlohmann::json& value);
std::optional<std::string> extract_assistant_text(const nlohmann::json& value);
std::string compose_feed(const std::vector<std::string>& lines, std::string_view text);
// The line the board puts under the feed of an agent whose run a restart cut short.
inline constexpr std::string_view INTERRUPTED_LINE = "✗ interrupted by restart";
// The files a stored feed shows the agent changing (its edit and write tools), in order, once each.
std::vector<std::string> files_changed_in_feed(std::string_view feed);
// The prompt of a new run of an agent whose last run a restart cut short: the files that run
// already changed are named first, so the agent does not start over on top of its half-done edit.
// Any other prompt is returned as it is.
std::string prompt_after_interruption(std::string_view stored_output, const std::string& prompt);

// A tool error that says the tool was not allowed: Claude Code's own refusals and this server's
// grant refusal.
bool is_permission_refusal(std::string_view text);

// One run's output, line by line. Its feed stops at turn_process::MAX_TURN_OUTPUT bytes with
// the turn's cut mark after it: lines past the cap are dropped and not remembered, so an agent
// that writes without end holds the feed, and the run's memory, where it is.
class AgentFeed {
 public:
  // Takes one output line (non-JSON lines are ignored); true when the feed changed and is to be
  // announced.
  bool take_line(std::string_view line);
  bool take(const nlohmann::json& value);

  // The feed as announced while the run goes on.
  std::string text() const { return compose(assistant_text_); }
  // The reply at the end: the result text when there is one, else the latest assistant text.
  const std::string& final_text() const { return result_text_ ? *result_text_ : assistant_text_; }
  // The feed as stored at the end.
  std::string output() const { return compose(final_text()); }

  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& error() const { return error_; }
  bool paused() const { return paused_; }
  // The tools the run was refused, in the order first seen: such a run waits for the user, who
  // may allow them and continue it. Nothing when none was refused.
  const std::vector<std::string>& refused() const { return refused_; }
  std::optional<std::string> refusal() const;

 private:
  // compose_feed(lines, reply), from the lines joined as they came: the whole feed goes out at
  // every change, so joining them anew each time would cost the square of a long run's output.
  std::string compose(std::string_view reply) const;
  // False once the cap is reached: the line was dropped.
  bool append_line(std::string line);
  bool take_assistant(const nlohmann::json& value);
  bool take_user(const nlohmann::json& value);
  void take_result(const nlohmann::json& value);
  void note_refused(std::string tool);

  std::string joined_;  // the feed lines joined by "\n"
  std::size_t line_count_ = 0;
  std::set<std::string> seen_;
  std::unordered_map<std::string, std::string> tool_names_;
  std::string assistant_text_;
  std::optional<std::string> result_text_;
  std::optional<std::string> error_;
  std::optional<std::string> session_id_;
  bool paused_ = false;
  std::vector<std::string> refused_;
  bool cut_ = false;  // lines were dropped at the cap
};

}  // namespace tavrin
