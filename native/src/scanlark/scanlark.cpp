/*
 * Fetches package and repository details from GitHub, GitLab, npm and PyPI, samples key source
 * files from GitHub, and passes prompts to a Claude run, all reachable as dispatcher commands.
 * Requests are built by http, sent and read by fetch under a body limit, and parsed by the JSON
 * helpers. Missing optional parts leave fallbacks in the result, while a failed first metadata
 * request fails the whole fetch. The limits are the shared mutable state, guarded by limits_lock.
 * Repository ids must pass check_repo_id before they become part of a URL.
 */
#include "scanlark/scanlark.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "accounts/api_key.hpp"
#include "core/dispatcher.hpp"
#include "util/base64.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace scanlark {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Uses ordered_json so the keys come out in the order written here; plain nlohmann::json would
// sort them by name.
nlohmann::ordered_json to_json(const RepoData& data) {
  ojson languages = ojson::array(), dependencies = ojson::array();
  for (const auto& l : data.languages) languages.push_back(ojson{{"name", l.name}, {"pct", l.pct}});
  for (const auto& d : data.dependencies) dependencies.push_back(ojson{{"name", d.name}, {"version", d.version}});
  return ojson{{"platform", data.platform},  {"repo_id", data.repo_id}, {"description", data.description},
               {"language", data.language},  {"license", data.license}, {"stars", data.stars},
               {"readme", data.readme},      {"languages", std::move(languages)},
               {"dependencies", std::move(dependencies)}};
}

nlohmann::ordered_json to_json(const RepoSource& source) {
  ojson files = ojson::array();
  for (const auto& f : source.files) files.push_back(ojson{{"path", f.path}, {"content", f.content}});
  return ojson{{"tree", source.tree}, {"files", std::move(files)}, {"degraded", source.degraded}};
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace {
std::mutex limits_lock;
Limits limits_now;
// Returns a copy, so callers hold the lock only briefly and never across a co_await.
Limits current_limits() {
  std::lock_guard lock(limits_lock);
  return limits_now;
}
}  // namespace

void set_limits(Limits limits) {
  std::lock_guard lock(limits_lock);
  limits_now = limits;
}

http_client::Request http(std::string url) {
  // One snapshot supplies both timeouts, so a concurrent set_limits cannot mix old and new values
  // in a request. A request already built keeps its timeouts, but fetch reads the body limit
  // later, when it starts.
  auto limits = current_limits();
  http_client::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", USER_AGENT});
  request.options.connect_timeout = limits.connect;
  request.options.overall_timeout = limits.overall;
  return request;
}

void gh_headers(http_client::Request& request) {
  request.headers.push_back({"Accept", "application/vnd.github+json"});
  // Without a stored token the request goes out unauthenticated instead of failing. The header is
  // added only here, so the requests made through plain http to the other services do not carry
  // the GitHub token.
  if (auto token = api_key::github_token()) request.headers.push_back({"Authorization", "Bearer " + *token});
}

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

std::string status_words(const http_client::Head& head) {
  return std::to_string(head.status) + " " + head.reason.value_or("<unknown status code>");
}

// Sends the request; the body is read only for a status from 200 to 299 (or for every status
// when `any_status`), and never beyond the body limit.
asio::awaitable<Result<Reply>> fetch(http_client::Request request, bool any_status = false) {
  const std::size_t max_body = current_limits().max_body;
  // Copied before the request is moved into send, because the error text below still needs the
  // URL.
  std::string url = request.url;
  auto response = co_await http_client::send(std::move(request));
  if (!response) co_return fail(response.error());
  int status = response->status();
  bool ok = status >= 200 && status <= 299;
  if (!ok && !any_status) co_return fail("HTTP " + status_words(response->head()) + " for " + url);
  // Refuses an oversized answer before reading any of it. A missing or unparsable length leaves
  // this check without effect, and the running count in the loop below decides instead.
  if (auto length = response->head().header("Content-Length")) {
    std::uint64_t declared = 0;
    try {
      declared = std::stoull(*length);
    } catch (const std::exception&) {
    }
    if (declared > max_body) co_return fail("response too large");
  }
  Reply reply{status, {}};
  for (;;) {
    auto piece = co_await response->next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) break;
    // Checked before appending, so the buffer does not grow past the limit even when the declared
    // length was too small. A body of exactly max_body bytes is accepted.
    if (reply.body.size() + (*piece)->size() > max_body) co_return fail("response too large");
    reply.body += **piece;
  }
  co_return reply;
}

// Turns the parser's exception into a failed Result, so the coroutines above this call deal with
// bad JSON in the same way as with a failed request.
Result<json> parse_body(const std::string& body) {
  try {
    return json_read::parse(body);
  } catch (const std::exception& e) {
    return fail(std::string("error decoding response body: ") + e.what());
  }
}

asio::awaitable<Result<json>> json_of(http_client::Request request) {
  auto reply = co_await fetch(std::move(request));
  if (!reply) co_return fail(reply.error());
  co_return parse_body(reply->body);
}

// An optional request: its JSON when it was answered with success and parses, else nothing.
asio::awaitable<std::optional<json>> optional_json(http_client::Request request) {
  auto value = co_await json_of(std::move(request));
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

}  // namespace

asio::awaitable<Result<json>> get_json(std::string url) {
  auto request = http(std::move(url));
  co_return co_await json_of(std::move(request));
}

asio::awaitable<Result<json>> gh_get_json(std::string url) {
  auto request = http(std::move(url));
  gh_headers(request);
  co_return co_await json_of(std::move(request));
}

// ---------------------------------------------------------------------------------------------
// Text

std::optional<std::string> b64_decode(std::string_view text) {
  // GitHub breaks the Base64 of file contents into lines, so the newlines are removed before
  // decoding. Undecodable Base64 gives nothing, whereas decoded bytes that are not valid UTF-8
  // still give text through the lossy conversion.
  std::string joined;
  joined.reserve(text.size());
  for (char c : text)
    if (c != '\n') joined += c;
  auto bytes = base64::decode(joined);
  if (!bytes) return std::nullopt;
  return utf8::decode_lossy(*bytes);
}

std::string urlencode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a non-ASCII character becomes several escapes: "é" gives "%C3%A9", and "/"
  // gives "%2F". The unsigned type matters, since a negative char would index outside HEX.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

namespace {

// The first `count` code points of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut falls only where a character begins.
    // For "aéb" with a count of 2, the third character is found at byte 3, and the first three
    // bytes, "aé", are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

// A whole percentage: halves away from zero, below zero 0, saturating above.
std::uint32_t whole_pct(double value) {
  double r = std::round(value);
  // Written as a negated comparison so that NaN also ends up as 0. Together with the upper bound
  // it keeps the cast in range; converting an out-of-range double to an integer is undefined
  // behaviour.
  if (!(r > 0)) return 0;
  if (r >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The five largest entries, largest first, equal values in key order.
std::vector<std::pair<std::string, double>> largest_five(const json& table) {
  std::vector<std::pair<std::string, double>> pairs;
  for (auto it = table.begin(); it != table.end(); ++it)
    pairs.emplace_back(it.key(), it.value().is_number() ? it.value().get<double>() : 0.0);
  // A json object iterates in key order, and the stable sort keeps that order among equal values.
  // An unstable sort could change which of several equal entries survive the cut to five.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (pairs.size() > 5) pairs.resize(5);
  return pairs;
}

// Absent, null and wrongly typed values all give the fallback, and so does a document that is not
// an object. GitHub, for one, sends null for a repository without a description.
std::string string_or(const json& doc, const char* key, std::string fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The result points into doc, so it is valid only while doc lives unchanged. A path that is absent
// or malformed gives nullptr; the catch covers the exceptions json_pointer throws for bad syntax
// or a bad array index.
const json* at_pointer(const json& doc, const std::string& pointer) {
  try {
    json::json_pointer p(pointer);
    if (!doc.contains(p)) return nullptr;
    return &doc.at(p);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string string_at(const json& doc, const std::string& pointer, std::string fallback) {
  const json* v = at_pointer(doc, pointer);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Negative, fractional and non-numeric values count as 0, as does a missing key.
std::uint64_t count_of(const json& doc, const char* key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  return it != doc.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

std::vector<LangPct> bytes_to_comp(const json& bytes) {
  std::vector<LangPct> out;
  if (!bytes.is_object()) return out;
  // Only byte counts take part: a negative, fractional or non-numeric entry would bend every
  // other share, so it is left out of the total and of the list.
  json counts = json::object();
  double total = 0;
  for (auto it = bytes.begin(); it != bytes.end(); ++it) {
    const json& v = it.value();
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) continue;
    total += v.get<double>();
    counts[it.key()] = v;
  }
  // Avoids dividing by zero when nothing usable was found or each count is 0. The total covers
  // entries beyond the five kept, so the shares may add up to less than 100. For counts of 2 and
  // 1, the total is 3 and the shares round to 67 and 33.
  if (total == 0) return out;
  for (auto& [name, value] : largest_five(counts)) out.push_back({name, whole_pct(value / total * 100)});
  return out;
}

std::vector<LangPct> percent_comp(const json& percentages) {
  std::vector<LangPct> out;
  if (!percentages.is_object()) return out;
  for (auto& [name, value] : largest_five(percentages)) out.push_back({name, whole_pct(value)});
  return out;
}

std::optional<Dep> parse_py_dep(std::string_view line) {
  // Drops the environment marker after ";". "requests (>=2.0); extra == 'x'" becomes "requests
  // (>=2.0)", from which the steps below take the name "requests" and the version ">=2.0".
  std::string requirement = text::trim(line.substr(0, line.find(';')));
  std::size_t at = 0;
  while (at < requirement.size()) {
    std::size_t next = at;
    UChar32 c;
    // Reads one whole code point, so a name may hold letters outside ASCII. A malformed sequence
    // makes c negative and ends the name. Since at moves only after a character is accepted, the
    // name never ends inside one.
    U8_NEXT(requirement.data(), next, requirement.size(), c);
    bool part = c == '.' || c == '_' || c == '-' || (c >= 0 && u_isalnum(c));
    if (!part) break;
    at = next;
  }
  if (at == 0) return std::nullopt;
  std::string rest;
  // Only the parentheses are removed; extras stay with the version, so "foo[bar]>=1" gives the
  // name "foo" and the version "[bar]>=1".
  for (char c : std::string_view(requirement).substr(at))
    if (c != '(' && c != ')') rest += c;
  return Dep{requirement.substr(0, at), text::trim(rest)};
}

std::vector<std::string> select_key_files(const std::vector<std::string>& paths) {
  static const char* const PRIORITY[] = {
      "package.json", "pyproject.toml", "Cargo.toml",    "go.mod",       "requirements.txt", "setup.py",
      "pom.xml",      "build.gradle",   "composer.json", "Gemfile",      "src/index.ts",     "src/index.js",
      "src/index.tsx", "index.ts",      "index.js",      "src/main.ts",  "src/main.js",      "src/main.py",
      "main.py",      "app.py",         "src/lib.rs",    "src/main.rs",  "main.go",          "src/app.ts",
      "src/App.tsx"};
  static const std::unordered_set<std::string> SOURCE = {"c",  "h",  "cc", "cpp", "hpp", "go",    "java", "js", "jsx",
                                                         "kt", "php", "py", "rb", "rs",  "swift", "ts",   "tsx"};
  constexpr std::size_t WANTED = 8;
  std::vector<std::string> chosen;
  std::unordered_set<std::string> all(paths.begin(), paths.end());
  std::unordered_set<std::string> taken;
  // Well-known files come first, in the order of PRIORITY and not of the repository. Recording
  // them in taken keeps the source search below from choosing the same path twice.
  for (const char* p : PRIORITY) {
    if (chosen.size() == WANTED) return chosen;
    if (all.contains(p) && taken.insert(p).second) chosen.emplace_back(p);
  }
  if (chosen.size() == WANTED) return chosen;

  struct Candidate {
    const std::string* path;
    std::size_t pieces;
  };
  std::vector<Candidate> candidates;
  for (const auto& path : paths) {
    auto dot = path.rfind('.');
    // Takes what follows the last dot, or the whole path when there is none, so a root file named
    // just "go" passes as source. A dot in a directory name does no harm: "a.b/c" yields "b/c",
    // which matches nothing in SOURCE.
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    std::size_t pieces = 1 + std::size_t(std::count(path.begin(), path.end(), '/'));
    // At most one directory deep: "src/util.ts" has two pieces and qualifies, while "src/a/b.ts"
    // has three and does not.
    if (SOURCE.contains(ext) && pieces <= 2 && !taken.contains(path)) candidates.push_back({&path, pieces});
  }
  // Root files go before those in a directory, then shorter paths before longer ones. Remaining
  // ties keep the order of the input, so the same listing gives the same choice.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.pieces != b.pieces) return a.pieces < b.pieces;
    return a.path->size() < b.path->size();
  });
  for (const auto& c : candidates) {
    if (chosen.size() == WANTED) break;
    chosen.push_back(*c.path);
  }
  return chosen;
}

// Most fetchers put the id into a URL path without encoding it, so characters that would change
// the URL's structure, such as "?", "#" and "%", must be refused here. Widening the allowed set
// means revisiting how those URLs are built.
Status check_repo_id(std::string_view id) {
  auto invalid = [] { return fail("Invalid repository id"); };
  if (id.empty() || id.size() > 214) return invalid();
  for (char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '-' || c == '@' || c == '/';
    if (!allowed) return invalid();
  }
  std::size_t start = 0;
  for (;;) {
    auto end = id.find('/', start);
    auto piece = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty piece covers a leading, trailing or doubled slash. "." and ".." are refused because
    // URL normalisation could resolve them to another endpoint: "a/../b" fails at its second
    // piece.
    if (piece.empty() || piece == "." || piece == "..") return invalid();
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Repository metadata

namespace {

constexpr std::size_t LONG_TEXT_CHARS = 8000;
constexpr std::size_t MAX_DEPENDENCIES = 30;

http_client::Request gh_request(std::string url) {
  auto request = http(std::move(url));
  gh_headers(request);
  return request;
}

// Only the metadata request can fail the fetch; the readme and languages are optional. The id is
// held by reference across suspensions, so the caller's string must outlive the coroutine, which
// fetch_repo ensures by awaiting it directly.
asio::awaitable<Result<RepoData>> fetch_github(const std::string& id) {
  const std::string base = std::string(GITHUB_API) + "/repos/" + id;
  auto meta = co_await gh_get_json(base);
  if (!meta) co_return fail(meta.error());
  RepoData data;
  data.platform = "github";
  data.repo_id = id;

  auto readme_request = gh_request(base + "/readme");
  if (auto readme = co_await optional_json(std::move(readme_request))) {
    const json* encoding = at_pointer(*readme, "/encoding");
    const json* content = at_pointer(*readme, "/content");
    if (encoding && *encoding == "base64" && content && content->is_string())
      data.readme = b64_decode(content->get<std::string>()).value_or("");
  }
  auto languages_request = gh_request(base + "/languages");
  if (auto languages = co_await optional_json(std::move(languages_request))) data.languages = bytes_to_comp(*languages);

  data.language = string_or(*meta, "language", "Unknown");
  // When the byte breakdown is missing or empty, the main language from the metadata stands in as
  // the whole, at 100 percent.
  if (data.languages.empty() && data.language != "Unknown") data.languages.push_back({data.language, 100});
  data.description = string_or(*meta, "description", "");
  // A null license, as GitHub sends when it detects none, makes the pointer lookup miss and gives
  // "Unknown".
  data.license = string_at(*meta, "/license/spdx_id", "Unknown");
  data.stars = count_of(*meta, "stargazers_count");
  co_return data;
}

asio::awaitable<Result<RepoData>> fetch_gitlab(const std::string& id) {
  // GitLab takes the project path as a single URL segment, so its slashes must be escaped too:
  // "group/app" becomes "group%2Fapp". encode_path would keep them and address something else.
  const std::string base = std::string(GITLAB_API) + "/api/v4/projects/" + urlencode(id);
  auto meta = co_await get_json(base);
  if (!meta) co_return fail(meta.error());
  RepoData data;
  data.platform = "gitlab";
  data.repo_id = id;
  auto readme_request = http(base + "/repository/files/README.md/raw?ref=HEAD");
  // This endpoint answers with the file itself rather than JSON, hence fetch and no Base64 step. A
  // failed request simply leaves the readme as it was.
  if (auto readme = co_await fetch(std::move(readme_request))) data.readme = utf8::decode_lossy(readme->body);
  auto languages_request = http(base + "/languages");
  if (auto languages = co_await optional_json(std::move(languages_request))) data.languages = percent_comp(*languages);
  data.description = string_or(*meta, "description", "");
  data.stars = count_of(*meta, "star_count");
  co_return data;
}

asio::awaitable<Result<RepoData>> fetch_npm(const std::string& id) {
  std::string url = std::string(NPM_API) + "/" + id;
  auto doc = co_await get_json(std::move(url));
  if (!doc) co_return fail(doc.error());
  RepoData data;
  data.platform = "npm";
  data.repo_id = id;
  std::string latest = string_at(*doc, "/dist-tags/latest", "");
  // The version goes into a pointer as one reference token.
  std::string version_at = "/versions/";
  // JSON Pointer reserves "~" and "/", which are written "~0" and "~1". A tag of "1/2~3" becomes
  // "1~12~03" and still names one key; unescaped, its slash would start another level.
  for (char c : latest) {
    if (c == '~')
      version_at += "~0";
    else if (c == '/')
      version_at += "~1";
    else
      version_at += c;
  }
  if (const json* deps = at_pointer(*doc, version_at + "/dependencies"); deps && deps->is_object()) {
    // Dependencies are taken in key order until the cap is reached. One whose version is not a
    // string is kept with an empty version.
    for (auto it = deps->begin(); it != deps->end() && data.dependencies.size() < MAX_DEPENDENCIES; ++it)
      data.dependencies.push_back({it.key(), it.value().is_string() ? it.value().get<std::string>() : ""});
  }
  data.readme = first_chars(string_or(*doc, "readme", ""), LONG_TEXT_CHARS);
  data.description = string_or(*doc, "description", "");
  data.language = "JavaScript";
  data.license = string_at(*doc, version_at + "/license", "Unknown");
  data.languages = {{"JavaScript", 100}};
  co_return data;
}

asio::awaitable<Result<RepoData>> fetch_pypi(const std::string& id) {
  std::string url = std::string(PYPI_API) + "/pypi/" + id + "/json";
  auto doc = co_await get_json(std::move(url));
  if (!doc) co_return fail(doc.error());
  RepoData data;
  data.platform = "pypi";
  data.repo_id = id;
  // A missing info becomes a null value, which string_or treats like any other non-object, so the
  // fields below get their fallbacks instead of an exception.
  const json info = doc->is_object() && doc->contains("info") ? (*doc)["info"] : json();
  if (info.is_object()) {
    if (auto it = info.find("requires_dist"); it != info.end() && it->is_array()) {
      for (const auto& line : *it) {
        // The cap counts parsed dependencies, so lines that are skipped or yield no name do not
        // use it up.
        if (data.dependencies.size() == MAX_DEPENDENCIES) break;
        if (!line.is_string()) continue;
        if (auto dep = parse_py_dep(line.get<std::string>())) data.dependencies.push_back(std::move(*dep));
      }
    }
  }
  // PyPI keeps the long project text in "description" and the one-line text in "summary", so they
  // map to readme and description respectively.
  data.readme = first_chars(string_or(info, "description", ""), LONG_TEXT_CHARS);
  data.description = string_or(info, "summary", "");
  data.language = "Python";
  data.license = string_or(info, "license", "Unknown");
  data.languages = {{"Python", 100}};
  co_return data;
}

}  // namespace

// The strings are taken by value so that they live in this coroutine's frame while the platform
// fetchers refer to them. Both checks come before any request is sent.
asio::awaitable<Result<RepoData>> fetch_repo(std::string platform, std::string repo_id) {
  bool known = platform == "github" || platform == "gitlab" || platform == "npm" || platform == "pypi";
  if (!known) co_return fail("Unsupported platform: " + platform);
  if (auto ok = check_repo_id(repo_id); !ok) co_return fail(ok.error());
  if (platform == "github") co_return co_await fetch_github(repo_id);
  if (platform == "gitlab") co_return co_await fetch_gitlab(repo_id);
  if (platform == "npm") co_return co_await fetch_npm(repo_id);
  co_return co_await fetch_pypi(repo_id);
}

// ---------------------------------------------------------------------------------------------
// Key-source sampling

namespace {

constexpr std::size_t TREE_KEPT = 200;
constexpr std::size_t FILE_CHARS = 2500;

// Each "/"-separated piece percent-encoded, the separators kept.
std::string encode_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto end = path.find('/', start);
    // Encoding piece by piece keeps the path's structure: "docs/a b.py" becomes "docs/a%20b.py",
    // where urlencode on the whole would also escape the slash.
    out += urlencode(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '/';
    start = end + 1;
  }
}

}  // namespace

// Needs two successful answers, the metadata for the default branch and then that branch's
// recursive tree. After that, a file that cannot be fetched or decoded is skipped and the rest are
// still returned.
asio::awaitable<Result<RepoSource>> fetch_source(std::string repo_id) {
  if (auto ok = check_repo_id(repo_id); !ok) co_return fail(ok.error());
  const std::string base = std::string(GITHUB_API) + "/repos/" + repo_id;
  auto meta = co_await gh_get_json(base);
  if (!meta) co_return fail(meta.error());
  std::string branch = string_or(*meta, "default_branch", "main");
  std::string tree_url = base + "/git/trees/" + encode_path(branch) + "?recursive=1";
  auto listing = co_await gh_get_json(std::move(tree_url));
  if (!listing) co_return fail(listing.error());

  std::vector<std::string> paths;
  if (const json* entries = at_pointer(*listing, "/tree"); entries && entries->is_array()) {
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      auto type = entry.find("type");
      auto path = entry.find("path");
      // Only blobs are files; directories appear in the listing as "tree" entries and would
      // otherwise be offered as paths.
      if (type != entry.end() && *type == "blob" && path != entry.end() && path->is_string())
        paths.push_back(path->get<std::string>());
    }
  }

  RepoSource source;
  // The reported tree is cut to TREE_KEPT paths, but select_key_files below sees the full list, so
  // a key file listed later can still be sampled.
  source.tree.assign(paths.begin(), paths.begin() + std::ptrdiff_t(std::min(paths.size(), TREE_KEPT)));
  for (const auto& key : select_key_files(paths)) {
    // The answer's status is not looked at: only a readable Base64 file counts.
    auto request = gh_request(base + "/contents/" + encode_path(key));
    auto reply = co_await fetch(std::move(request), true);
    if (!reply) continue;
    auto doc = json_read::parse_or_discarded(reply->body);
    if (!doc.is_object()) continue;
    auto encoding = doc.find("encoding");
    auto content = doc.find("content");
    if (encoding == doc.end() || *encoding != "base64" || content == doc.end() || !content->is_string()) continue;
    auto text = b64_decode(content->get<std::string>());
    if (!text) continue;
    source.files.push_back({key, first_chars(*text, FILE_CHARS)});
  }
  // Set only when there is neither a path nor a file. A listing whose files were all unreadable
  // does not count as degraded.
  source.degraded = source.files.empty() && source.tree.empty();
  co_return source;
}

// ---------------------------------------------------------------------------------------------
// The analysis call

std::vector<std::string> claude_arguments(const std::string& model) {
  // No tools: the prompt carries a third party's README, which must not get to read or run
  // anything under HOME.
  return {"-p", "--output-format", "json", "--strict-mcp-config", "--tools", "", "--model", model};
}

asio::awaitable<Result<ScanlarkReply>> claude_call(std::string prompt, std::string model,
                                                   tasks::Clock::duration limit) {
  // The default is resolved first, so that the command line and run_once receive the same model
  // name. The arguments must also be built before model is moved away on the last line.
  model = learn::model_or_default(std::move(model));
  auto args = claude_arguments(model);
  co_return co_await learn::run_once(std::move(args), std::move(prompt), std::move(model), limit);
}

// The handlers capture nothing, which matters for coroutine lambdas: captures live in the closure
// object and not in the coroutine frame, so they could be gone after a suspension. Args comes by
// value for the same reason. Failures are passed on as the error of the Result.
void register_commands() {
  using Answer = Result<ojson>;
  dispatcher::register_async("scanlark_fetch_repo", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string platform = args.str("platform"), repo_id = args.str("repoId");
    auto data = co_await fetch_repo(std::move(platform), std::move(repo_id));
    if (!data) co_return fail(data.error());
    co_return Answer(to_json(*data));
  });
  dispatcher::register_async("scanlark_fetch_source", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string repo_id = args.str("repoId");
    auto source = co_await fetch_source(std::move(repo_id));
    if (!source) co_return fail(source.error());
    co_return Answer(to_json(*source));
  });
  dispatcher::register_async("scanlark_claude_call", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string prompt = args.str("prompt"), model = args.str("model");
    auto reply = co_await claude_call(std::move(prompt), std::move(model));
    if (!reply) co_return fail(reply.error());
    co_return Answer(learn::to_json(*reply));
  });
}

}  // namespace scanlark
