/*
 * Turns the research an agent left in a rip's project folder into a design sheet written by Claude
 * or Codex. extract_design drives the work: it reads the project path from the rip's row, resolves
 * the model and checks its agent, gathers the prompt and screenshots, makes one engine call and
 * stores the reply in the same row. A failed step ends the command, so the row is written last.
 * The engines differ in how screenshots travel: as @ lines inside the prompt for Claude, as
 * --image arguments for Codex. The time limit of a call is the one piece of mutable state the
 * calls share.
 */
#include "scanlark/scanlark_design.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/cli_auth.hpp"
#include "core/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "providers/inline_edit.hpp"
#include "providers/learn.hpp"
#include "scanlark/scanlark_website.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace scanlark_website {

namespace fs = std::filesystem;

// The table order is the order of the sections in the prompt. The caps add up to 78000 characters,
// which bounds the research text apart from its headings; raising one makes the prompt of both
// engines longer.
const std::vector<ResearchFile> RESEARCH_FILES = {
    {"docs/research/style.css", "ORIGINAL SITE CSS (style.css)", 24000},
    {"docs/research/dom-structure.json", "DOM STRUCTURE", 12000},
    {"docs/research/global-ui-structure.json", "GLOBAL UI STRUCTURE", 12000},
    {"src/app/globals.css", "GENERATED TOKENS (globals.css)", 12000},
    {"docs/research/BEHAVIORS.md", "BEHAVIORS", 8000},
    {"docs/research/PAGE_TOPOLOGY.md", "PAGE TOPOLOGY", 4000},
    {"docs/research/source.html", "SOURCE HTML (head excerpt)", 6000},
};

namespace {

// Atomic because a test may change it while calls run on other threads. A call reads it when it
// starts, so a change does not reach calls already under way.
std::atomic<int64_t> limit_ms{180000};

tasks::Clock::duration call_limit() { return std::chrono::milliseconds(limit_ms.load()); }

// The code point starting at s[i] and its length; only called on valid UTF-8.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  // The lead byte gives the length and the top bits, and each following byte adds six more. The
  // euro sign E2 82 AC has n = 3 and goes 0x2, 0x82, 0x20AC. A stray continuation byte would be
  // taken for a two-byte lead, which is why the text must be valid UTF-8.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// The code points with the Unicode White_Space property. The zero width space U+200B is not one of
// them, so a file holding just that does not count as blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Read through the open descriptor so that a link, a pipe or a device put in the file's place
// is never followed or waited on.
std::optional<std::string> read_regular_prefix(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, and the fstat check below
  // then turns the pipe away. O_NOFOLLOW covers the last path component; links in the folders
  // above it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  child_process::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < max_bytes) {
    // The last request is cut to what is left, so the result never exceeds max_bytes. With 96000
    // bytes allowed and full reads, the requests are 65536 and then 30464.
    std::size_t want = std::min(sizeof chunk, max_bytes - bytes.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error drops what was already read, so the caller sees a whole prefix or nothing.
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, std::size_t(n));
  }
  return bytes;
}

}  // namespace

// The cast to milliseconds truncates, so a limit below one millisecond becomes 0.
void set_design_limit_for_tests(tasks::Clock::duration limit) {
  limit_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// ---------------------------------------------------------------------------------------------
// The prompt

std::string read_capped(const fs::path& path, std::string_view label, std::size_t cap) {
  // A UTF-8 character has at most four bytes, so 4 × cap bytes hold at least cap whole characters
  // of valid text. A character split at the byte limit therefore lies beyond the cap and is cut
  // off with the rest. The comparison keeps the multiplication from overflowing for a huge cap.
  std::size_t max_bytes = cap > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max() : cap * 4;
  auto bytes = read_regular_prefix(path, max_bytes);
  if (!bytes) return {};
  std::string text = utf8::decode_lossy(*bytes);
  std::size_t end = 0, chars = 0;
  bool blank = true;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = next_code_point(text, i);
    if (!is_white_space(c)) blank = false;
    i += n;
    // Remembers the byte offset just after character number cap, so that the cut below falls
    // between two characters. Counting goes on past it, because chars > cap is what tells that
    // something has to be cut.
    if (++chars == cap) end = i;
  }
  // Blankness is judged on everything that was read, including the part beyond the cap.
  if (blank) return {};
  if (chars > cap) text.resize(end);
  return "\n\n===== " + std::string(label) + " =====\n" + text;
}

std::string research_text(const fs::path& project) {
  std::string out;
  for (const auto& file : RESEARCH_FILES) out += read_capped(project / file.relative, file.label, file.cap);
  return out;
}

// A name with both "desktop" and "mobile" goes into both lists, and taken keeps it from being
// chosen twice. The groups are used up in order instead of sharing the places: with max = 2,
// desktop-a.png, desktop-b.png and mobile.png give the two desktop images and no mobile one.
std::vector<std::string> pick_design_screenshots(const std::vector<std::string>& names, std::size_t max) {
  std::vector<std::string> desktop, mobile, other;
  for (const auto& name : names) {
    if (!is_image(name)) continue;
    std::string lower = text::to_lower(name);
    if (lower.starts_with("clone-") || lower.find("comparison") != std::string::npos) continue;
    bool d = lower.find("desktop") != std::string::npos, m = lower.find("mobile") != std::string::npos;
    if (d) desktop.push_back(name);
    if (m) mobile.push_back(name);
    if (!d && !m) other.push_back(name);
  }
  std::vector<std::string> chosen;
  std::set<std::string> taken;
  for (auto* list : {&desktop, &mobile, &other}) {
    std::sort(list->begin(), list->end());
    for (const auto& name : *list) {
      if (chosen.size() >= max) return chosen;
      if (taken.insert(name).second) chosen.push_back(name);
    }
  }
  return chosen;
}

// A missing folder sets ec, the loop does not run and the result is empty, so a project without
// screenshots still gets its call. An entry whose status cannot be read is skipped, while an error
// in moving on ends the listing with the names found so far.
std::vector<fs::path> design_screenshots(const fs::path& project) {
  fs::path dir = project / "docs" / "design-references";
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A link is never sent, wherever it points.
    auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_regular_file(status)) names.push_back(utf8::decode_lossy(it->path().filename().string()));
  }
  std::vector<fs::path> out;
  for (auto& name : pick_design_screenshots(names, 2)) out.push_back(dir / name);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The engine calls

asio::awaitable<Result<std::string>> run_claude_design_call(std::string model, std::string project, std::string prompt) {
  std::vector<std::string> args = {"-p", "--output-format", "json", "--strict-mcp-config", "--model", model};
  auto reply = co_await learn::run_once(std::move(args), std::move(prompt), model, call_limit(), std::move(project));
  if (!reply) co_return fail(reply.error());
  co_return std::move(reply->result);
}

// One --image pair is added for each screenshot, and the closing "-" tells codex exec to take the
// prompt from standard input, where codex_here pipes it. The sandbox is read-only because the
// answer is wanted as text, not as changes to the project.
std::vector<std::string> codex_design_args(const std::string& model, const std::string& project,
                                           const std::vector<std::string>& screenshots) {
  std::vector<std::string> args = {"exec",     "--json",        "--model",  model,  "--sandbox",
                                   "read-only", "--skip-git-repo-check", "--ignore-user-config",
                                   "--ephemeral", "--cd", project};
  for (const auto& shot : screenshots) args.insert(args.end(), {"--image", shot});
  args.push_back("-");
  return args;
}

// Reads the output as one JSON event per line and skips lines that are not JSON objects, so other
// text in the stream does no harm. Agent messages are joined without a separator. The first error
// event ends the reading, and messages collected before it are dropped.
Result<std::string> codex_design_reply(std::string_view output) {
  std::string text = utf8::decode_lossy(output), reply;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a line feed is still read: nl is then npos and the line runs to the end
    // of the text.
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto event = json_read::parse_or_discarded(line);
    if (!event.is_object()) continue;
    // A missing or non-string type becomes the empty string, which matches neither branch, so the
    // event is passed over.
    auto type = event.value("type", nlohmann::json()).is_string() ? event["type"].get<std::string>() : std::string();
    if (type == "item.completed") {
      auto item = event.find("item");
      if (item == event.end() || !item->is_object()) continue;
      auto kind = item->find("type");
      auto said = item->find("text");
      if (kind != item->end() && *kind == "agent_message" && said != item->end() && said->is_string())
        reply += said->get<std::string>();
    } else if (type == "error" || type == "turn.failed") {
      // The nested message is preferred to the one at the top level.
      // {"type":"turn.failed","error":{"message":"quota"}} fails with "quota",
      // {"type":"error","message":"x"} with "x", and an event with neither with the general text.
      auto error = event.find("error");
      if (error != event.end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return fail(message->get<std::string>());
      }
      auto message = event.find("message");
      if (message != event.end() && message->is_string()) return fail(message->get<std::string>());
      return fail(CODEX_DESIGN_FAILED);
    }
  }
  // Trimming serves the emptiness test alone; the reply itself keeps its surrounding white space.
  if (text::trim(reply).empty()) return fail(CODEX_NO_DESIGN);
  return reply;
}

namespace {

asio::awaitable<Result<std::string>> codex_here(std::string model, std::string project, std::string prompt,
                                                std::vector<std::string> screenshots) {
  // Held until the call returns, so a sign-out or account change cannot start meanwhile.
  auto permit = cli_auth::use_account("codex_cli");
  if (!permit) co_return fail(permit.error());

  using child_process::Stdio;
  child_process::Command cmd("codex");
  cmd.args(codex_design_args(model, project, screenshots));
  cli_auth::apply_profile(cmd);
  // Inherited variables that could make the child use another key or endpoint than the signed-in
  // account, or change how a Node process starts.
  for (const char* key : {"NODE_OPTIONS", "NODE_PATH", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"})
    cmd.env_remove(key);
  cmd.env("PATH", claude_cli::augmented_path());
  cmd.cwd(project).stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail("spawn codex: " + spawned.error());
  auto output = co_await inline_edit::claude_child::run_to_end(std::move(*spawned), std::move(prompt), call_limit(),
                                                               "Codex", CODEX_DESIGN_TIMED_OUT);
  if (!output) co_return fail(output.error());
  co_return codex_design_reply(*output);
}

}  // namespace

asio::awaitable<Result<std::string>> run_codex_design_call(std::string model, std::string project, std::string prompt,
                                                          std::vector<std::string> screenshots) {
  // On a strand of its own, shared with the readers and the writer of the child's streams.
  auto strand = asio::make_strand(tasks::executor());
  // The arguments move into the coroutine's own parameters, so they live as long as the call does,
  // and use_awaitable hands its result back here.
  co_return co_await asio::co_spawn(
      strand, codex_here(std::move(model), std::move(project), std::move(prompt), std::move(screenshots)),
      asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// The command

asio::awaitable<Result<std::string>> extract_design(std::string id, std::optional<std::string> model) {
  // The lambda captures by reference, which holds because this coroutine stays suspended, with its
  // locals alive, until the blocking work is done. The same goes for the blocking steps below.
  auto project = co_await tasks::blocking([&]() -> Result<std::string> {
    auto conn = open_conn();
    if (!conn) return fail(conn.error());
    auto rows = db::query(*conn, "SELECT project_path FROM scanlark_websites WHERE id = ?1", {id});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("Query returned no rows");
    auto text = std::get_if<std::string>(&rows->front()[0]);
    if (!text) return fail("Invalid column type at index: 0");
    return *text;
  });
  if (!project) co_return fail(project.error());
  auto resolved = co_await tasks::blocking([&] { return resolve_rip_model(model); });
  if (!resolved) co_return fail(resolved.error());
  // Checked before any file is read, so an agent that is not ready costs no gathering.
  if (auto ready = co_await preflight_agent(resolved->engine); !ready) co_return fail(ready.error());

  struct Gathered {
    std::string prompt;
    std::vector<std::string> shots;
  };
  auto gathered = co_await tasks::blocking([&] {
    Gathered g{std::string(design_instruction()) + research_text(*project), {}};
    for (auto& path : design_screenshots(*project)) g.shots.push_back(utf8::decode_lossy(path.string()));
    return g;
  });

  // A placeholder, since a Result needs a value or an error from the start; both branches replace
  // it.
  Result<std::string> reply = fail("");
  if (resolved->engine == RipEngine::Claude) {
    // The Claude call takes no image arguments, so each path is added to the prompt as an @
    // mention on a line of its own.
    for (const auto& shot : gathered.shots) gathered.prompt += "\n\n@" + shot;
    reply = co_await run_claude_design_call(resolved->model, *project, std::move(gathered.prompt));
  } else {
    reply = co_await run_codex_design_call(resolved->model, *project, std::move(gathered.prompt),
                                           std::move(gathered.shots));
  }
  if (!reply) co_return fail(reply.error());

  // Written after a successful reply, so a failed call leaves an earlier design sheet in place. A
  // failed write fails the whole command, even though the reply is at hand. Parameter ?3 is used
  // twice to give both time columns the same value.
  auto stored = co_await tasks::blocking([&]() -> Status {
    auto conn = open_conn();
    if (!conn) return fail(conn.error());
    auto done = db::execute(*conn, "UPDATE scanlark_websites SET design_json = ?2, design_at = ?3, updated_at = ?3 WHERE id = ?1",
                            {id, *reply, now_ms()});
    if (!done) return fail(done.error());
    return Status{};
  });
  if (!stored) co_return fail(stored.error());
  co_return reply;
}

void register_design_command() {
  using Answer = Result<dispatcher::ojson>;
  dispatcher::register_async("scanlark_website_extract_design",
                             [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
                               std::string id = args.str("id");
                               auto model = args.opt_str("model");
                               auto reply = co_await extract_design(std::move(id), std::move(model));
                               if (!reply) co_return fail(reply.error());
                               co_return dispatcher::ojson(*reply);
                             });
}

}  // namespace scanlark_website
