/*
 * Runs the git program as a child process and turns its text into structs and JSON for the page's
 * commands. A public function builds an argument list for run_git, which collects both output
 * pipes and hands back standard output, or git's error text as the failure; parsers such as
 * parse_status then read that text, and the to_json overloads shape the reply. The operation in
 * progress is the exception: it is read straight from files in the repository's own folder. Two
 * pieces of state are shared between threads: the recent status answers, guarded by
 * answered_mutex, and the index_writes lock that keeps index-changing commands apart.
 */
#include "workspace/git_ops.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "core/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace git_ops {
namespace {

using json = nlohmann::ordered_json;

// Raw bytes from the two pipes; run_git decodes them once the exit status is known.
struct Output {
  std::string out, err;
};

// Reads standard output and standard error together until both end, so that neither pipe can
// fill up and stall git. Nothing when the deadline passed first.
Result<std::optional<Output>> drain(child_process::Fd out, child_process::Fd err,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  Output result;
  // poll skips an entry whose descriptor is negative, so setting fd to -1 below retires a pipe
  // that has ended while the other is still read.
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // Without a deadline poll waits as long as it takes.
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than one whole millisecond left already counts as
      // expired. An empty optional means "out of time" and is kept apart from a failure.
      if (left.count() <= 0) return std::optional<Output>();
      timeout = int(left.count());
    }
    // When poll itself times out no revents are set, the loop below does nothing, and the next
    // turn finds the deadline passed.
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // it is the read returning 0 that ends it.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, size_t(n));
      }
    }
  }
  return std::optional<Output>(std::move(result));
}

// The lines are views into `s`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// line break adds no empty line, while empty lines in between are kept.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A signed decimal, or 0 when the text is not exactly one.
int64_t parse_i64(std::string_view s) {
  // from_chars accepts a leading minus but not a plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the parse to end at the last character turns "12x" into 0; a number too large for 64
  // bits sets `ec` and gives 0 as well.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

Result<json> as_text(Result<std::string> r) {
  if (!r) return fail(r.error());
  return json(std::move(*r));
}

}  // namespace

// Blocks the calling thread until git ends, or until the limit when one is given. A non-zero exit
// fails with git's trimmed error output, and status_text, git_blame_line and git_head_content
// search that text for known phrases, so rewording it here would break them.
Result<std::string> run_git(const std::string& root, const std::vector<std::string>& args,
                            std::optional<std::chrono::seconds> time_limit) {
  child_process::Command cmd("git");
  cmd.arg("-C").arg(root).args(args);
  // Nobody can answer a credential prompt: fail instead of waiting for one.
  cmd.env("GIT_TERMINAL_PROMPT", "0");
  // A path is a file's name, never a pattern: "*.py" or ":(glob)x" stage only the file so named.
  cmd.env("GIT_LITERAL_PATHSPECS", "1");
  // A status read does not rewrite the index: the project's watcher reports index writes as git
  // changes, and each one would ask for the status again.
  cmd.env("GIT_OPTIONAL_LOCKS", "0");
  cmd.stdin_mode(child_process::Stdio::Null)
      .stdout_mode(child_process::Stdio::Pipe)
      .stderr_mode(child_process::Stdio::Pipe)
      .kill_on_drop(true);
  // A push may start helpers (ssh, credential programs): give them a group to be stopped with.
  if (time_limit) cmd.process_group(0);
  auto child = cmd.spawn();
  if (!child) return fail("failed to run git: " + child.error());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
  // Reading comes before waiting for the exit: git could block on a full pipe and never end if the
  // order were reversed.
  auto output = drain(child->take_stdout(), child->take_stderr(), deadline);
  if (!output) return fail(output.error());
  // Time ran out with a pipe still open. The whole group is killed, since a helper may hold the
  // pipes too, and the wait afterwards collects the ended child.
  if (!*output) {
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
    return fail("git " + (args.empty() ? std::string() : args.front()) + " did not finish within " +
                std::to_string(time_limit->count()) + " seconds");
  }
  Result<std::optional<child_process::ExitStatus>> status;
  if (deadline) {
    // Both pipes have ended, but the process may still be finishing. It gets five seconds past the
    // deadline: with a limit of 60 seconds, until second 65.
    status = child->wait_until(*deadline + std::chrono::seconds(5));
  } else if (auto s = child->wait(); s) {
    status = std::optional(*s);
  } else {
    status = fail(s.error());
  }
  if (!status) return fail(status.error());
  // Only the branch with a deadline can leave this empty; a plain wait gives either a status or an
  // error.
  if (!*status) {
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
    return fail("git did not exit");
  }
  if (!(*status)->success()) return fail(text::trim(utf8::decode_lossy((*output)->err)));
  return utf8::decode_lossy((*output)->out);
}

// Reads the output of "status --porcelain=v1 -z --branch": a "## " header, then one record per
// file with two state letters, a space and the path. Records of another shape are skipped.
GitStatus parse_status(std::string_view porcelain) {
  GitStatus s;
  s.is_repo = true;
  // Records end with NUL and paths are verbatim; a rename or copy names its new path and then,
  // in a record of its own, the old one.
  std::vector<std::string_view> records;
  // A NUL at the very end adds no empty record. A last record without one is still taken, and
  // `start` then lands past the end and stops the loop.
  for (size_t start = 0; start < porcelain.size();) {
    size_t nul = porcelain.find('\0', start);
    size_t end = nul == std::string_view::npos ? porcelain.size() : nul;
    records.push_back(porcelain.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    if (record.starts_with("## ")) {
      std::string_view header = record.substr(3);
      // "main...origin/main [ahead 2]" gives "main"; without an upstream there is no "..." and the
      // whole header is kept. In a repository without commits, the 18 characters of "No commits
      // yet on " are then taken off the front.
      std::string_view branch = header.substr(0, header.find("..."));
      while (branch.starts_with("No commits yet on ")) branch.remove_prefix(18);
      s.branch = text::trim(branch);
      // A branch name cannot contain "[", so the first one opens the tracking part. "[ahead 2,
      // behind 1]" is cut at the comma into "ahead 2" and "behind 1"; "[gone]" matches neither
      // word and leaves both counts alone.
      if (auto open = header.find('['); open != std::string_view::npos) {
        std::string_view part = header.substr(open + 1);
        part = part.substr(0, part.find('['));
        while (part.ends_with(']')) part.remove_suffix(1);
        size_t start = 0;
        for (;;) {
          size_t comma = part.find(',', start);
          std::string piece = text::trim(part.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
          if (piece.starts_with("ahead ")) s.ahead = parse_i64(std::string_view(piece).substr(6));
          else if (piece.starts_with("behind ")) s.behind = parse_i64(std::string_view(piece).substr(7));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      }
      continue;
    }
    // The shortest valid record is four characters: two letters, the space and a one-letter path.
    if (record.size() < 4 || record[2] != ' ') continue;
    char x = record[0];
    // Stepping over the old path matters because it could pass for a record: "ab cd.txt" has a
    // space in third place and would be listed as a file "cd.txt".
    if (x == 'R' || x == 'C') ++i;  // the old path follows
    s.files.push_back({std::string(record.substr(3)), std::string(1, x), std::string(1, record[1])});
  }
  return s;
}

// Reads "git branch --list", where "* " marks the current branch.
GitBranches parse_branches(std::string_view listing) {
  GitBranches b;
  for (auto line : split_lines(listing)) {
    std::string_view rest = line;
    while (rest.starts_with('*')) rest.remove_prefix(1);
    std::string name = text::trim(rest);
    // A detached HEAD is listed in brackets, as in "* (HEAD detached at 1a2b3c4)". It is no
    // branch, so `current` stays empty then.
    if (name.empty() || name.starts_with('(')) continue;
    // Copied before the push below moves `name` away.
    if (line.starts_with('*')) b.current = name;
    b.branches.push_back(std::move(name));
  }
  return b;
}

// Reads "blame -p" output for a single line. The source line itself is preceded by a tab there, so
// code that begins with "author " cannot be taken for a header.
std::optional<GitBlameLine> parse_blame(std::string_view porcelain) {
  GitBlameLine b;
  for (auto line : split_lines(porcelain)) {
    if (b.sha.empty()) {
      // The first line starts with the commit id, followed by line numbers that are not needed.
      b.sha = std::string(line.substr(0, line.find(' ')));
    } else if (line.starts_with("author ")) {
      b.author = std::string(line.substr(7));
    } else if (line.starts_with("author-time ")) {
      b.time = parse_i64(line.substr(12));
    } else if (line.starts_with("summary ")) {
      b.summary = std::string(line.substr(8));
    }
  }
  if (b.sha.find_first_not_of('0') == std::string::npos) return std::nullopt;  // empty, or not committed yet
  return b;
}

// `cap` counts bytes and does not include the marker, so a shortened text can be longer than `cap`
// by the marker's length.
std::string cap_text(std::string text, size_t cap, std::string_view marker) {
  if (text.size() <= cap) return text;
  // Steps back to the start of a UTF-8 character so that none is split. With cap 4, "abc€" (six
  // bytes) has a continuation byte at 4 and the lead byte at 3, so "abc" is kept.
  size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += marker;
  return text;
}

namespace {

// Nothing when the file cannot be opened. A long file comes back cut short without a sign of it:
// the loop stops at the first 4096-byte block past 262,144 bytes, so at 266,240 at most.
std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The last, partly filled block makes read report failure, so gcount decides whether there are
  // still bytes to take.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, size_t(in.gcount()));
    if (text.size() > 256 * 1024) break;  // a message, not a file to take whole
  }
  return text;
}

// The repository's own folder for a work tree at or below `root`: ".git", or where a ".git" file
// of a linked work tree or a submodule points.
std::optional<std::filesystem::path> git_dir_of(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Climbs from `root` towards the file system's top, so a project in a subfolder finds the
  // repository around it.
  for (fs::path dir = fs::absolute(root, ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    fs::path dot = dir / ".git";
    auto st = fs::status(dot, ec);
    // A folder without ".git" sets `ec`, and the loop condition would take that as a reason to
    // stop climbing.
    if (ec) ec.clear();
    if (fs::is_directory(st)) return dot;
    if (fs::is_regular_file(st)) {
      auto text = read_small_file(dot);
      // A ".git" file that cannot be read or has another form ends the search; folders further up
      // are not tried.
      if (!text || !text->starts_with("gitdir:")) return std::nullopt;
      fs::path target(text::trim(std::string_view(*text).substr(7)));
      // A relative target counts from the folder that holds the file: "gitdir:
      // ../.git/modules/lib" in /p/lib gives /p/lib/../.git/modules/lib.
      return target.is_absolute() ? target : dir / target;
    }
    // The top folder is its own parent, so the loop would never end without this.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// The message git prepared, without its comment lines and the blank lines around it.
std::string prepared_message(std::string_view text) {
  // "Merge x\n\n# Conflicts:\n#\ta.txt\n" becomes "Merge x". Every line that begins with "#" is
  // dropped, whoever wrote it.
  std::string out;
  for (auto line : split_lines(text)) {
    if (line.starts_with('#')) continue;
    out.append(line);
    out += '\n';
  }
  return text::trim(out);
}

// git's status text, or nothing outside a repository.
Result<std::optional<std::string>> status_text(const std::string& root) {
  auto out = run_git(root, {"status", "--porcelain=v1", "-z", "--branch"});
  if (!out) {
    // Being outside a repository is a normal answer, an empty optional; other errors stay
    // failures.
    if (contains(out.error(), "not a git repository")) return std::optional<std::string>();
    return fail(out.error());
  }
  return std::optional<std::string>(std::move(*out));
}

// Names a status text: equal texts, equal tokens (FNV-1a over the text and its length).
std::string token_of(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  h = (h ^ text.size()) * 1099511628211ull;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, four bits at a time, so the token always has 16 digits: 0xab ends in
  // "ab" after fourteen zeros.
  for (int i = 15; i >= 0; --i, h >>= 4) out[size_t(i)] = hex[h & 15];
  return out;
}

// The last status answered for each of a few roots, for answering the next one by its changes.
struct Answered {
  std::string root;
  std::string token;
  std::vector<GitFileStatus> files;
};
constexpr size_t ANSWERS_KEPT = 4;
// Held only while an entry is looked up and replaced, not while git runs.
std::mutex answered_mutex;
std::vector<Answered> answered;  // the most recent last

// The JSON library reads a braced list of pairs that each start with a string as an object; the
// to_json functions below rely on the same rule.
json file_json(const GitFileStatus& f) { return {{"path", f.path}, {"index", f.index}, {"worktree", f.worktree}}; }

}  // namespace

std::optional<GitOperation> git_operation(const std::string& root) {
  auto dir = git_dir_of(root);
  if (!dir) return std::nullopt;
  // Tried in this order, so a merge is reported first if several exist. The second text is also
  // the git subcommand that git_abort runs, not just a label.
  static constexpr std::pair<const char*, const char*> HEADS[] = {
      {"MERGE_HEAD", "merge"}, {"CHERRY_PICK_HEAD", "cherry-pick"}, {"REVERT_HEAD", "revert"}};
  for (auto [head, kind] : HEADS) {
    std::error_code ec;
    if (!std::filesystem::exists(*dir / head, ec)) continue;
    auto msg = read_small_file(*dir / "MERGE_MSG");
    // A missing MERGE_MSG still reports the operation, with an empty message.
    return GitOperation{kind, msg ? prepared_message(utf8::decode_lossy(*msg)) : std::string()};
  }
  return std::nullopt;
}

Result<GitStatus> git_status(const std::string& root) {
  auto text = status_text(root);
  if (!text) return fail(text.error());
  if (!*text) return GitStatus{};
  auto s = parse_status(**text);
  s.operation = git_operation(root);
  return s;
}

// Answers in one of three forms: "unchanged" when `since` names the present state, a delta when
// the list behind `since` is still remembered, and otherwise the full status with its token.
// Outside a repository the status carries no token.
Result<json> git_status_since(const std::string& root, const std::optional<std::string>& since) {
  auto text = status_text(root);
  if (!text) return fail(text.error());
  if (!*text) return to_json(GitStatus{});
  // The operation in progress is part of what the token names: concluding a merge whose result
  // equals the current commit leaves the status text as it was.
  auto operation = git_operation(root);
  // The NUL bytes keep the parts apart in the hashed text.
  std::string token = operation ? token_of(**text + '\0' + operation->kind + '\0' + operation->message) : token_of(**text);
  if (since == token) return json{{"token", token}, {"unchanged", true}};
  GitStatus now = parse_status(**text);
  now.operation = std::move(operation);
  (*text).reset();

  std::optional<Answered> before;
  {
    std::lock_guard lock(answered_mutex);
    auto it = std::find_if(answered.begin(), answered.end(), [&](const Answered& a) { return a.root == root; });
    if (it != answered.end()) {
      // A delta is only right against the very list the caller holds, so the stored token has to
      // equal `since`. The entry can be moved from because it is erased right after.
      if (since && it->token == *since) before = std::move(*it);
      answered.erase(it);
    }
    // The root's own entry is already gone, so a fifth root pushes out the one at the front, which
    // was stored longest ago.
    if (answered.size() >= ANSWERS_KEPT) answered.erase(answered.begin());
    answered.push_back({root, token, now.files});
  }

  json answer = to_json(now);
  answer["token"] = token;
  if (!before) return answer;
  // The keys are views into the paths of `before`, which must stay unmoved and unchanged while the
  // map is in use.
  std::unordered_map<std::string_view, const GitFileStatus*> was;
  was.reserve(before->files.size());
  for (const auto& f : before->files) was.emplace(f.path, &f);
  json changed = json::array();
  for (const auto& f : now.files) {
    auto it = was.find(f.path);
    if (it == was.end() || !(*it->second == f)) changed.push_back(file_json(f));
    // Paths still present are struck out, so what remains in `was` are the files that left the
    // list.
    if (it != was.end()) was.erase(it);
  }
  json removed = json::array();
  // Walking the old list rather than the map keeps the removed paths in git's order.
  for (const auto& f : before->files)
    if (was.contains(f.path)) removed.push_back(f.path);
  // When most entries changed, the whole list is as small and simpler to take.
  if (changed.size() + removed.size() > now.files.size() / 2 + 16) return answer;
  // Reached only for a small enough change: with 100 files now, up to 66 changed and removed
  // entries (100 / 2 + 16) go out as a delta, and 67 bring the full list. "base" names the list
  // the delta applies to.
  json delta{{"branch", now.branch}, {"ahead", now.ahead},     {"behind", now.behind}, {"is_repo", true},
             {"token", token},       {"base", *since},         {"changed", std::move(changed)},
             {"removed", std::move(removed)}};
  if (now.operation) delta["operation"] = to_json(*now.operation);
  return delta;
}

Result<GitBranches> git_branches(const std::string& root) {
  auto out = run_git(root, {"branch", "--list", "--no-color"});
  if (!out) return fail(out.error());
  return parse_branches(*out);
}

namespace {
// Commands that write the index run one at a time: they run off the main thread, and two at once
// would find each other's index.lock.
std::mutex index_writes;

// The paths go to git in runs of at most this many bytes: "Stage all" of tens of thousands of
// files would otherwise pass the system's limit on a command line and stage nothing.
constexpr size_t PATH_BYTES_PER_RUN = 512 * 1024;

// Holds the lock across all runs, so no other index command of this process gets between them. The
// runs are separate git commands: if a later one fails, the paths of the earlier ones stay done.
Status run_with_paths(const std::string& root, const std::vector<std::string>& args, const std::vector<std::string>& paths) {
  std::lock_guard lock(index_writes);
  size_t next = 0;
  // The body runs at least once, so an empty list of paths still calls git with `args` alone.
  do {
    std::vector<std::string> run = args;
    size_t bytes = 0;
    // The first path of a run is taken whatever its length, or an oversized one would keep the
    // loop from advancing. The extra byte is the NUL that ends each argument: at 99 bytes a path,
    // 5242 fit in a run, and 10,000 files take two.
    while (next < paths.size() && (run.size() == args.size() || bytes + paths[next].size() + 1 <= PATH_BYTES_PER_RUN)) {
      bytes += paths[next].size() + 1;
      run.push_back(paths[next++]);
    }
    auto out = run_git(root, run);
    if (!out) return fail(out.error());
  } while (next < paths.size());
  return {};
}
}  // namespace

// The "--" here and in the next two functions ends git's options, so a file named "-f" is taken as
// a path.
Status git_stage(const std::string& root, const std::vector<std::string>& paths) {
  return run_with_paths(root, {"add", "--"}, paths);
}
// Puts the index entry back to the one in HEAD; the file on disk keeps its edits.
Status git_unstage(const std::string& root, const std::vector<std::string>& paths) {
  return run_with_paths(root, {"restore", "--staged", "--"}, paths);
}
// Restores the files from the index, not from HEAD: staged changes survive, while unstaged edits
// are lost for good.
Status git_discard(const std::string& root, const std::vector<std::string>& paths) {
  return run_with_paths(root, {"checkout", "--"}, paths);
}

Result<std::string> git_commit(const std::string& root, const std::string& message) {
  if (blank(message)) return fail("commit message is empty");
  std::lock_guard lock(index_writes);
  // The message is an argument of its own after "-m", so one that starts with "-" is not read as
  // an option.
  return run_git(root, {"commit", "-m", message});
}

Status git_abort(const std::string& root) {
  auto op = git_operation(root);
  if (!op) return fail("no merge, cherry-pick or revert is in progress");
  std::lock_guard lock(index_writes);
  // For example "cherry-pick --abort"; the kind found by git_operation picks the command.
  auto out = run_git(root, {op->kind, "--abort"});
  if (!out) return fail(out.error());
  return {};
}

Result<std::string> git_checkout(const std::string& root, const std::string& branch) {
  // git would read a leading "-" as an option ("-f", "--orphan=..."), not as a branch.
  if (branch.starts_with('-')) return fail("invalid branch name: " + branch);
  std::lock_guard lock(index_writes);
  return run_git(root, {"checkout", branch});
}

// The one call here with a time limit, since it depends on the network. It does not take
// index_writes, so a slow push does not hold up staging or commits.
Result<std::string> git_push(const std::string& root) { return run_git(root, {"push"}, PUSH_TIME_LIMIT); }

// Staged changes come first, then unstaged ones. A diff that fails counts as empty, so a path
// outside a repository gives an empty text rather than an error.
std::string git_file_diff(const std::string& root, const std::string& path) {
  auto unstaged = run_git(root, {"diff", "--", path});
  auto staged = run_git(root, {"diff", "--cached", "--", path});
  std::string result;
  if (staged && !blank(*staged)) result += *staged;
  if (unstaged && !blank(*unstaged)) result += *unstaged;
  return cap_text(std::move(result), DIFF_CAP, "\n\u2026 (truncated)");
}

Result<std::string> git_working_diff(const std::string& root) {
  // Read first, so a folder outside a repository fails here, before the fallback between the two
  // diffs.
  auto status = run_git(root, {"status", "--short"});
  if (!status) return fail(status.error());
  auto diff = run_git(root, {"diff", "HEAD"});
  if (!diff) diff = run_git(root, {"diff"});  // no commits yet
  if (!diff) return fail(diff.error());
  // The status lines name untracked files, which the diff leaves out: with one new file as the
  // only change, the diff is blank but the result is not.
  std::string result = blank(*status) ? *diff : "# git status --short\n" + text::trim_end(*status) + "\n\n" + *diff;
  if (blank(result)) return std::string("(working tree clean \u2014 no uncommitted changes)");
  return cap_text(std::move(result), DIFF_CAP, "\n\u2026 (diff truncated)");
}

Result<std::optional<GitBlameLine>> git_blame_line(const std::string& root, const std::string& path, uint32_t line) {
  std::string range = std::to_string(line) + "," + std::to_string(line);
  auto out = run_git(root, {"blame", "-p", "-L", range, "--", path});
  if (!out) {
    const auto& e = out.error();
    // An untracked file, a line past the end and a missing revision all mean that there is nothing
    // to show for this line, not that something went wrong.
    if (contains(e, "no such path") || contains(e, "has only") || contains(e, "bad revision"))
      return std::optional<GitBlameLine>();
    return fail(e);
  }
  return parse_blame(*out);
}

Result<std::string> git_head_content(const std::string& root, const std::string& path) {
  // git looks the path up from the top of the repository, not from `root`, unless it starts with
  // "./" or "../".
  auto out = run_git(root, {"show", "HEAD:" + path});
  if (!out) {
    const auto& e = out.error();
    // A file that HEAD does not hold reads as empty, so a new file can be compared like any other.
    if (contains(e, "does not exist") || contains(e, "exists on disk, but not in") || contains(e, "fatal: path"))
      return std::string();
    return fail(e);
  }
  return out;
}

json to_json(const GitStatus& s) {
  json files = json::array();
  for (const auto& f : s.files) files.push_back(file_json(f));
  json j{{"branch", s.branch}, {"ahead", s.ahead}, {"behind", s.behind}, {"files", std::move(files)}, {"is_repo", s.is_repo}};
  // The key is left out when no operation is in progress, as in the delta of git_status_since.
  if (s.operation) j["operation"] = to_json(*s.operation);
  return j;
}

json to_json(const GitOperation& o) { return {{"kind", o.kind}, {"message", o.message}}; }

json to_json(const GitBranches& b) { return {{"current", b.current}, {"branches", b.branches}}; }

json to_json(const GitBlameLine& b) {
  return {{"author", b.author}, {"time", b.time}, {"summary", b.summary}, {"sha", b.sha}};
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  const auto unit = dispatcher::null_or_error;
  // A status of tens of thousands of files takes git a while: it is read off the main thread.
  dispatcher::register_async("git_status", [](Args a, Caller) -> asio::awaitable<Result<json>> {
    const std::string root = a.str("root");
    const std::optional<std::string> since = a.opt_str("since");
    // The lambda refers to locals of the coroutine frame, which stay alive because the frame waits
    // here for the result.
    co_return co_await tasks::blocking([&root, &since] { return git_status_since(root, since); });
  });
  dispatcher::register_sync("git_branches", [](const Args& a, const Caller&) -> Result<json> {
    auto r = git_branches(a.str("root"));
    if (!r) return fail(r.error());
    return to_json(*r);
  });
  // Args is taken by value in the asynchronous handlers: a reference could outlive its object once
  // the coroutine is suspended.
  dispatcher::register_async("git_stage", [unit](Args a, Caller) -> asio::awaitable<Result<json>> {
    const std::string root = a.str("root");
    const std::vector<std::string> paths = a.strings("paths");
    auto r = co_await tasks::blocking([&root, &paths] { return git_stage(root, paths); });
    co_return unit(r);
  });
  dispatcher::register_async("git_unstage", [unit](Args a, Caller) -> asio::awaitable<Result<json>> {
    const std::string root = a.str("root");
    const std::vector<std::string> paths = a.strings("paths");
    auto r = co_await tasks::blocking([&root, &paths] { return git_unstage(root, paths); });
    co_return unit(r);
  });
  dispatcher::register_async("git_discard", [unit](Args a, Caller) -> asio::awaitable<Result<json>> {
    const std::string root = a.str("root");
    const std::vector<std::string> paths = a.strings("paths");
    auto r = co_await tasks::blocking([&root, &paths] { return git_discard(root, paths); });
    co_return unit(r);
  });
  dispatcher::register_sync("git_commit", [](const Args& a, const Caller&) {
    return as_text(git_commit(a.str("root"), a.str("message")));
  });
  dispatcher::register_async("git_abort", [unit](Args a, Caller) -> asio::awaitable<Result<json>> {
    const std::string root = a.str("root");
    auto r = co_await tasks::blocking([&root] { return git_abort(root); });
    co_return unit(r);
  });
  dispatcher::register_sync("git_checkout", [](const Args& a, const Caller&) {
    return as_text(git_checkout(a.str("root"), a.str("branch")));
  });
  dispatcher::register_async("git_push", [](Args a, Caller) -> asio::awaitable<Result<json>> {
    // The frame owns the root; the lambda only refers to it (g++ 12 mishandles temporaries
    // with non-trivial destructors inside a co_await expression).
    const std::string root = a.str("root");
    auto r = co_await tasks::blocking([&root] { return git_push(root); });
    co_return as_text(std::move(r));
  });
  dispatcher::register_sync("git_file_diff", [](const Args& a, const Caller&) -> Result<json> {
    return json(git_file_diff(a.str("root"), a.str("path")));
  });
  dispatcher::register_sync("git_working_diff", [](const Args& a, const Caller&) {
    return as_text(git_working_diff(a.str("root")));
  });
  dispatcher::register_sync("git_blame_line", [](const Args& a, const Caller&) -> Result<json> {
    auto r = git_blame_line(a.str("root"), a.str("path"), uint32_t(a.uint("line")));
    if (!r) return fail(r.error());
    // The page gets null when the line has no commit to show, and an error only for other
    // failures.
    if (!*r) return json(nullptr);
    return to_json(**r);
  });
  dispatcher::register_sync("git_head_content", [](const Args& a, const Caller&) {
    return as_text(git_head_content(a.str("root"), a.str("path")));
  });
}

}  // namespace git_ops
