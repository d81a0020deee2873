/*
 * Turns a run's JSON output lines into a short readable feed and works out how the run ended.
 * take_line parses a line and take hands it on by type: assistant lines add tool lines and replace
 * the latest reply, user lines add failures, result lines settle the outcome. Lines must come in
 * output order, since a failure is named through the id an earlier tool use recorded. compose
 * joins feed and reply under the byte cap. Separate functions read a stored feed back, so that a
 * new run can be told what an interrupted one changed.
 */
#include "agents/tavrin_feed.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "agents/output_json.hpp"
#include "agents/turn_process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tavrin {

using json = nlohmann::json;

namespace {

// Atomic because the cut may be handed in while runs on other threads are already condensing their
// output.
std::atomic<OneLine> cut_hook{nullptr};

// The length of the UTF-8 sequence that starts with this byte of valid text.
std::size_t sequence_length(unsigned char lead) {
  // Valid text never starts a character with 0x80 to 0xBF, so the second test only meets lead
  // bytes of two-byte sequences. Callers must pass checked text and stay on character starts, or
  // they would step past the end.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Drops the marker bits of each byte and joins the rest, six bits per following byte. For E2 80 AF
// that is 2 << 12, 0 << 6 and 0x2F, giving U+202F, which is_white_space accepts.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t len) {
  auto b = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(s[at + i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scanners below step by lead byte without bounds checks of their own, so raw text has to pass
// through here first.
std::string valid(std::string_view text) { return utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text); }

// The pointer refers into `value` and lives only as long as it does. Each level's kind is checked
// before it is searched, so a line of another shape gives null instead of an exception.
const json* content_blocks(const json& value) {
  if (!value.is_object()) return nullptr;
  auto message = value.find("message");
  if (message == value.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return nullptr;
  return &*content;
}

bool has_type(const json& block, std::string_view type) {
  if (!block.is_object()) return false;
  auto t = block.find("type");
  return t != block.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

const std::string* non_empty_string(const json& object, const char* key) {
  auto s = output_json::text_member(object, key);
  return s && !s->empty() ? s : nullptr;
}

// Cuts at the last "__", so "a__b__vorne_write_file" becomes "vorne_write_file", the form
// files_changed_in_feed compares with. A name without "__" stays whole.
std::string short_tool_name(const std::string& name) {
  auto at = name.rfind("__");
  return at == std::string::npos ? name : name.substr(at + 2);
}

// The caller must have checked that `block` is an object; has_type does that. Keys are tried in
// the order listed, not in the order of the input: with both "description" and "file_path"
// present, the file path is shown. A blank value falls through to the next key.
std::string tool_summary(const json& block) {
  auto input = block.find("input");
  if (input == block.end() || input->is_null()) return {};
  for (const char* key : {"command", "query", "pattern", "path", "file_path", "url", "prompt", "description", "title"}) {
    auto s = output_json::text_member(*input, key);
    if (s && !text::trim(*s).empty()) return one_line(*s);
  }
  if (input->is_object() && input->empty()) return {};
  // With none of the keys usable, the whole input is shown as compact JSON. The replace handler
  // matters because dump would otherwise throw on a string that is not valid UTF-8.
  return one_line(input->dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

void set_one_line(OneLine cut) { cut_hook.store(cut); }

std::string one_line(std::string_view text) {
  // Loaded once, so the pointer tested is the pointer called even if the cut is set in between.
  if (auto cut = cut_hook.load()) return cut(text);
  return collapse_whitespace(text);
}

// White space only sets `gap`; the space is written when the next visible character arrives. That
// is why none is left at the end, and the test for an empty `out` keeps one from the start: "  a
// \n\t b " becomes "a b".
std::string collapse_whitespace(std::string_view raw) {
  std::string s = valid(raw);
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s[i]));
    if (is_white_space(decode_at(s, i, len))) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

// Steps over whole characters, so the cut never splits one: the first 2 characters of "héllo" are
// 3 bytes. A text shorter than `count` comes back complete.
std::string first_chars(std::string_view raw, std::size_t count) {
  std::string s = valid(raw);
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < s.size(); ++n) at += sequence_length(static_cast<unsigned char>(s[at]));
  s.resize(at);
  return s;
}

// Blocks without an id or a name are still reported, with an empty id or the name "tool";
// take_assistant then needs another key to recognise a repeat.
std::vector<ToolUse> collect_tool_uses(const json& value) {
  std::vector<ToolUse> out;
  auto blocks = content_blocks(value);
  if (!blocks) return out;
  for (const auto& block : *blocks) {
    if (!has_type(block, "tool_use")) continue;
    auto id = output_json::text_member(block, "id");
    auto name = output_json::text_member(block, "name");
    out.push_back({id ? *id : std::string(), short_tool_name(name ? *name : std::string("tool")), tool_summary(block)});
  }
  return out;
}

std::vector<ToolError> collect_tool_errors(const json& value) {
  std::vector<ToolError> out;
  auto blocks = content_blocks(value);
  if (!blocks) return out;
  for (const auto& block : *blocks) {
    if (!has_type(block, "tool_result")) continue;
    auto is_error = block.find("is_error");
    // Only a boolean true marks a failure; a missing flag or one of another kind counts as
    // success.
    if (is_error == block.end() || !is_error->is_boolean() || !is_error->get<bool>()) continue;
    auto id = output_json::text_member(block, "tool_use_id");
    std::string text;
    auto content = block.find("content");
    if (content != block.end() && content->is_string()) {
      text = one_line(content->get_ref<const std::string&>());
    } else if (content != block.end() && content->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& part : *content) {
        auto t = output_json::text_member(part, "text");
        if (!t) continue;
        if (!first) joined += ' ';
        joined += *t;
        first = false;
      }
      text = one_line(joined);
    }
    out.push_back({id ? *id : std::string(), std::move(text)});
  }
  return out;
}

// No text block at all gives nothing, while a block with an empty text gives an empty string.
// take_assistant relies on the difference: only the second replaces the reply it holds.
std::optional<std::string> extract_assistant_text(const json& value) {
  auto blocks = content_blocks(value);
  if (!blocks) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& block : *blocks) {
    if (!has_type(block, "text")) continue;
    auto t = output_json::text_member(block, "text");
    if (!t) continue;
    if (out)
      *out += "\n\n" + *t;
    else
      out = *t;
  }
  return out;
}

// The lines "a" and "b" with the reply " ok " give "a\nb\n\nok"; a blank reply adds nothing, not
// even the empty line.
std::string compose_feed(const std::vector<std::string>& lines, std::string_view reply) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  std::string trimmed = text::trim(reply);
  if (!trimmed.empty()) {
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  return out;
}

// Works on a copy, so joined_ stays free of reply and cut mark and can grow further. The mark is
// added when lines were dropped earlier, even if the text now fits, and also when the reply alone
// pushes it over the cap. The mark itself comes on top of the cap.
std::string AgentFeed::compose(std::string_view reply) const {
  std::string trimmed = text::trim(reply);
  std::string out;
  out.reserve(std::min(joined_.size() + 2 + trimmed.size(), turn_process::MAX_TURN_OUTPUT) + 32);
  out = joined_;
  if (!trimmed.empty()) {
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  if (!cut_ && out.size() <= turn_process::MAX_TURN_OUTPUT) return out;
  // Cut at the cap, at the start of a character.
  if (out.size() > turn_process::MAX_TURN_OUTPUT) {
    // out[at] is the first byte to go. If it continues a character, the loop backs up to that
    // character's lead byte: with a three-byte character starting one byte before the cap, the
    // text ends at cap - 1.
    std::size_t at = turn_process::MAX_TURN_OUTPUT;
    while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
    out.resize(at);
  }
  if (!out.empty()) out += "\n\n";
  out += turn_process::cut_mark();
  return out;
}

// The first line that does not fit closes the feed for good, so a shorter one later cannot slip in
// behind a hole. The separator's byte is counted for the first line too.
bool AgentFeed::append_line(std::string line) {
  if (cut_) return false;
  if (joined_.size() + 1 + line.size() > turn_process::MAX_TURN_OUTPUT) {
    cut_ = true;
    return false;
  }
  // Counts lines instead of testing joined_ for emptiness, so an empty first line would still get
  // its separator, as in compose_feed.
  if (line_count_++ > 0) joined_ += '\n';
  joined_ += line;
  return true;
}

// Reads back the format take_assistant writes: "▸ Edit  src/a.cpp" splits at the first double
// space into "Edit" and "src/a.cpp". A change to that mark, the gap or the short names must be
// made here as well.
std::vector<std::string> files_changed_in_feed(std::string_view feed) {
  constexpr std::string_view kEditors[] = {"Edit", "Write", "MultiEdit", "NotebookEdit", "vorne_write_file", "vorne_apply_edit"};
  std::vector<std::string> out;
  // `<=` together with `from = end + 1` ends the loop: the last line sets `from` beyond the size,
  // with or without a final newline.
  for (std::size_t from = 0; from <= feed.size();) {
    std::size_t end = std::min(feed.find('\n', from), feed.size());
    std::string_view line = feed.substr(from, end - from);
    from = end + 1;
    constexpr std::string_view mark = "▸ ";
    if (!line.starts_with(mark)) continue;
    line.remove_prefix(mark.size());
    std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos) continue;
    std::string_view tool = line.substr(0, gap), file = line.substr(gap + 2);
    if (file.empty() || std::find(std::begin(kEditors), std::end(kEditors), tool) == std::end(kEditors)) continue;
    if (std::find(out.begin(), out.end(), file) == out.end()) out.emplace_back(file);
  }
  return out;
}

// The interruption line must be the last thing in the stored output, trailing newlines and spaces
// aside. If it stands earlier, a later run has written after it and the prompt stays unchanged.
std::string prompt_after_interruption(std::string_view stored_output, const std::string& prompt) {
  std::string_view kept = stored_output;
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ')) kept.remove_suffix(1);
  if (!kept.ends_with(INTERRUPTED_LINE)) return prompt;
  auto files = files_changed_in_feed(kept);
  std::string note = "Your previous run of this task was cut short by a restart of the app";
  if (files.empty()) {
    note += " before it changed any file.";
  } else {
    note += " after it had already changed these files:";
    for (const auto& f : files) note += "\n- " + f;
    note += "\nLook at their current state first and build on it; do not redo what is already done.";
  }
  return note + "\n\n" + prompt;
}

// The last test lets the two words stand apart, so "Permission to use Bash has been denied"
// matches as well.
bool is_permission_refusal(std::string_view text) {
  std::string lower = text::to_lower(text);
  return lower.find("requested permissions to use") != std::string::npos ||
         lower.find("tool is not authorized for this run") != std::string::npos ||
         (lower.find("permission") != std::string::npos && lower.find("denied") != std::string::npos);
}

bool AgentFeed::take_line(std::string_view line) {
  auto value = output_json::parse_line(line);
  if (value.is_discarded()) return false;
  return take(value);
}

bool AgentFeed::take(const json& value) {
  if (!value.is_object()) return false;
  // Taken before the type is looked at, so a line of any type can supply the id; the latest one
  // wins.
  if (auto session = output_json::text_member(value, "session_id")) session_id_ = *session;
  auto type = output_json::text_member(value, "type");
  if (!type) return false;
  if (*type == "assistant") return take_assistant(value);
  if (*type == "user") return take_user(value);
  // Returns false below even though the reply or error may have changed: the outcome is read at
  // the end of the run, not announced as a feed change.
  if (*type == "result") take_result(value);
  return false;
}

bool AgentFeed::take_assistant(const json& value) {
  bool appended = false;
  for (auto& use : collect_tool_uses(value)) {
    if (cut_) break;
    // The same tool use may arrive more than once. Without an id, name and summary together stand
    // in for it, so two identical calls without ids show as one line.
    std::string key = use.id.empty() ? use.name + ":" + use.summary : use.id;
    if (seen_.contains(key)) continue;
    std::string line = "▸ " + use.name;
    if (!use.summary.empty()) line += "  " + use.summary;
    appended = true;  // a new line, or the cut mark in its place
    // Leaving before the inserts keeps seen_ and tool_names_ from growing once the feed is full.
    // The text below is still taken, as the reply is not a feed line.
    if (!append_line(std::move(line))) break;
    seen_.insert(std::move(key));
    if (!use.id.empty()) tool_names_[use.id] = use.name;
  }
  auto reply = extract_assistant_text(value);
  if (reply) assistant_text_ = std::move(*reply);
  return appended || reply;
}

bool AgentFeed::take_user(const json& value) {
  auto errors = collect_tool_errors(value);
  // Refusals are noted before the cap check, so a full feed cannot hide that the run waits for
  // permission. A tool whose line was dropped has no remembered name and appears as "a tool".
  for (auto& e : errors) {
    if (!is_permission_refusal(e.text)) continue;
    auto named = tool_names_.find(e.tool_use_id);
    note_refused(named != tool_names_.end() ? named->second : std::string("a tool"));
  }
  if (cut_) return false;
  for (auto& e : errors) {
    auto named = tool_names_.find(e.tool_use_id);
    std::string line = "  ✗ " + (named != tool_names_.end() ? named->second : std::string("tool")) + " failed";
    if (!e.text.empty()) line += " — " + e.text;
    if (!append_line(std::move(line))) break;
  }
  return !errors.empty();
}

// Refusals come from failed calls and from the final result; comparing short names lists a tool
// reported by both once. The list is searched in order because refusal() shows the tools as first
// seen.
void AgentFeed::note_refused(std::string tool) {
  if (std::find(refused_.begin(), refused_.end(), tool) == refused_.end()) refused_.push_back(std::move(tool));
}

std::optional<std::string> AgentFeed::refusal() const {
  if (refused_.empty()) return std::nullopt;
  std::string names;
  for (const auto& name : refused_) names += (names.empty() ? "" : ", ") + name;
  return "Permission refused for " + names + " — allow it, then Continue";
}

void AgentFeed::take_result(const json& value) {
  // An empty result is not stored, so final_text falls back to the latest assistant text.
  auto result = non_empty_string(value, "result");
  if (result) result_text_ = *result;
  // The tools the run asked for and was not allowed, whatever its last words were.
  if (auto denials = value.find("permission_denials"); denials != value.end() && denials->is_array()) {
    for (const auto& d : *denials) {
      auto name = output_json::text_member(d, "tool_name");
      if (!name || name->empty()) continue;
      // Shortened as in short_tool_name, or the same tool would be listed under two names.
      auto cut = name->rfind("__");
      note_refused(cut == std::string::npos ? *name : name->substr(cut + 2));
    }
  }
  auto subtype = output_json::text_member(value, "subtype");
  // Reaching the turn limit is a pause, not a failure; returning here keeps error_ unset even when
  // the line is flagged as an error.
  if (subtype && *subtype == "error_max_turns") {
    paused_ = true;
    return;
  }
  auto is_error = value.find("is_error");
  bool flagged = is_error != value.end() && is_error->is_boolean() && is_error->get<bool>();
  // Either sign is enough: the flag, or a non-empty subtype other than "success". The message is
  // then the result text, else the API status, else the subtype, as in "agent error
  // (error_during_execution)".
  if (!flagged && !(subtype && !subtype->empty() && *subtype != "success")) return;
  if (result)
    error_ = *result;
  else if (auto status = non_empty_string(value, "api_error_status"))
    error_ = *status;
  else
    error_ = "agent error (" + (subtype ? *subtype : std::string("error")) + ")";
}

}  // namespace tavrin
