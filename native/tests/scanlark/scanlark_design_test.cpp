// A rip's design extraction: the prompt built from the research files and screenshots, and the
// whole command against the fake `claude` and `codex` on the children's search path, with the
// row read back through the sqlite3 shell.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "accounts/cli_auth.hpp"
#include "agents/fake_claude.hpp"
#include "rip_support.hpp"
#include "scanlark/scanlark_design.hpp"
#include "scanlark/scanlark_website.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sw = scanlark_website;
using rip_support::RipDb;
using test_support::EnvVar;
using V = std::vector<std::string>;

// Pins the prompt's bytes: an edit to the text has to change this digest and, if the length moves,
// the count of 1461 below.
const std::string INSTRUCTION_SHA256 = "2cfd38822eb88fe85fb7c2a39beaf937f6b47936d8b6a367deafb610c426f4cf";

// The prefix keeps a success apart from an error with the same words, so one string comparison
// checks both outcome and text.
std::string error_of(const Result<std::string>& r) { return r ? "resolved: " + *r : r.error(); }

// Code points of valid UTF-8.
std::size_t chars(std::string_view s) {
  // Counts each byte except continuation bytes, whose top bits are 10: "é" is C3 A9, C3 counts, A9
  // & C0 gives 80 and is skipped, so the result is 1.
  return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(DesignPrompt, TheInstructionIsTheCheckedInText) {
  auto file = fs::path(test_paths::FAKES) / "../../resources/prompts/design-extraction.txt";
  auto sum = test_support::run({"sha256sum", file.string()});
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  EXPECT_EQ(sum.out.substr(0, 64), INSTRUCTION_SHA256);
  auto text = sw::design_instruction();
  // The digest covers the file; this equality carries it over to the text the program hands out.
  EXPECT_EQ(text, test_support::read_file(file));
  EXPECT_EQ(chars(text), 1461u);
  EXPECT_TRUE(text.starts_with("You are a senior design systems analyst."));
  EXPECT_TRUE(text.ends_with("use a short honest string or an empty array — never invent.\n"));
}

TEST(DesignPrompt, SectionsAreCappedInCharactersAndSkipBlankOrLinkedFiles) {
  auto project = test_support::fresh_dir("design-research");
  EXPECT_EQ(sw::research_text(project), "");

  auto research = project / "docs/research";
  fs::create_directories(research);
  // 30,000 characters with a two-byte one at position 10: 24,000 characters are kept.
  std::string css = std::string(10, 'a') + "é" + std::string(29989, 'b');
  test_support::write_file(research / "style.css", css);
  // White space alone counts as no content, so this file gets no heading either.
  test_support::write_file(research / "BEHAVIORS.md", "\n\n   \n\t\n");
  auto secret = test_support::fresh_dir("design-secret") / "id_rsa";
  test_support::write_file(secret, "PRIVATE KEY");
  // Following the link would copy a file from outside the project into the prompt.
  fs::create_symlink(secret, research / "PAGE_TOPOLOGY.md");
  fs::create_directory(research / "dom-structure.json");
  ASSERT_EQ(::mkfifo((research / "source.html").c_str(), 0600), 0);  // would block a plain open
  fs::create_directories(project / "src/app");
  test_support::write_file(project / "src/app/globals.css", "  :root{}  \n");

  std::string head = "\n\n===== ORIGINAL SITE CSS (style.css) =====\n";
  std::string tokens = "\n\n===== GENERATED TOKENS (globals.css) =====\n  :root{}  \n";
  auto text = sw::research_text(project);
  ASSERT_TRUE(text.starts_with(head));
  auto section = text.substr(head.size(), text.size() - head.size() - tokens.size());
  EXPECT_EQ(chars(section), 24000u);
  EXPECT_EQ(section, css.substr(0, 24001));  // the two-byte character counts once
  EXPECT_TRUE(text.ends_with(tokens));
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);

  // Bytes beyond 4 × cap are never read; invalid bytes become replacement characters.
  auto small = research / "small.md";
  test_support::write_file(small, "ab\xC3\xA9zz\xFF");
  EXPECT_EQ(sw::read_capped(small, "L", 1), "\n\n===== L =====\na");
  EXPECT_EQ(sw::read_capped(small, "L", 2), "\n\n===== L =====\nab");
  // The 7 bytes fit under the cap: é stays whole, and the lone FF at the end becomes EF BF BD,
  // which is U+FFFD.
  EXPECT_EQ(sw::read_capped(small, "L", 10), "\n\n===== L =====\nab\xC3\xA9zz\xEF\xBF\xBD");
  EXPECT_EQ(sw::read_capped(research / "missing", "L", 10), "");
}

TEST(DesignPrompt, ScreenshotsDesktopFirstThenMobileThenOthers) {
  struct Case {
    V names;
    V chosen;
  } cases[] = {
      {{"clone-home-desktop.png", "home-comparison.png", "home-mobile.png", "home-desktop.png"},
       {"home-desktop.png", "home-mobile.png"}},
      {{"home-desktop.png", "about-desktop.png", "home-mobile.png"}, {"about-desktop.png", "home-desktop.png"}},
      {{"b.webp", "a.JPG", "notes.txt", "Home-Comparison-desktop.png", "CLONE-x.png"}, {"a.JPG", "b.webp"}},
      {{"desktop-mobile.png", "z-mobile.png"}, {"desktop-mobile.png", "z-mobile.png"}},
      {{"only.jpeg"}, {"only.jpeg"}},
      {{"readme.md", ".png-not"}, {}},
  };
  // Rows one and three show names with "comparison" or a leading "clone" being dropped whatever
  // their letter case, even when they say desktop. In row two both places go to desktop shots,
  // sorted by name, so about precedes home and the mobile shot is left out. A name with both
  // words, as in row four, is listed once.
  for (auto& c : cases) EXPECT_EQ(sw::pick_design_screenshots(c.names, 2), c.chosen) << c.names.front();
  // The limit spans all groups: with 3 places, three desktop shots are taken.
  EXPECT_EQ(sw::pick_design_screenshots({"a-desktop.png", "b-desktop.png", "c-desktop.png"}, 3),
            (V{"a-desktop.png", "b-desktop.png", "c-desktop.png"}));

  auto project = test_support::fresh_dir("design-shots");
  EXPECT_TRUE(sw::design_screenshots(project).empty());
  auto refs = project / "docs/design-references";
  fs::create_directories(refs);
  auto secret = test_support::fresh_dir("design-secret") / "private.png";
  test_support::write_file(secret, "x");
  // The link and the directory both carry "desktop", so they would head the list if they were
  // accepted.
  fs::create_symlink(secret, refs / "home-desktop.png");
  fs::create_directory(refs / "dir-desktop.png");
  test_support::write_file(refs / "home-mobile.png", "x");
  test_support::write_file(refs / "about.png", "x");
  // By name about.png would come first; the mobile shot leads because its group ranks higher.
  EXPECT_EQ(sw::design_screenshots(project), (std::vector<fs::path>{refs / "home-mobile.png", refs / "about.png"}));
}

// The output is read as one JSON event a line. Texts of agent messages are joined in order without
// trimming, a line that isn't JSON is skipped, and an error event wins over messages already
// received.
TEST(DesignCodex, RepliesAndErrors) {
  std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\r\nnot json\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" b\\n\"}}",
       "resolved: a b\n"},
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\n{\"type\":\"error\"}\n",
       "Codex design extraction failed"},
      {"{\"type\":\"turn.failed\",\"error\":{\"code\":1},\"message\":\"top\"}\n", "top"},
      {"{\"type\":\"turn.failed\",\"error\":{\"message\":\"inner\"},\"message\":\"top\"}\n", "inner"},
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"x\"}}\n", "Codex returned no design spec"},
      {"", "Codex returned no design spec"},
  };
  // For turn.failed the nested error.message wins over the top-level message, which is used when
  // the nested one is absent: hence "inner" and "top". An error event with no message gets the
  // fixed text. Reasoning items don't count as a reply.
  for (auto& [output, expected] : cases) EXPECT_EQ(error_of(sw::codex_design_reply(output)), expected) << output;
  // Each picture gets an --image of its own, and the closing "-" makes the tool take the prompt
  // from standard input.
  EXPECT_EQ(sw::codex_design_args("gpt-x", "/p", {"/p/a.png", "/p/b.png"}),
            (V{"exec", "--json", "--model", "gpt-x", "--sandbox", "read-only", "--skip-git-repo-check",
               "--ignore-user-config", "--ephemeral", "--cd", "/p", "--image", "/p/a.png", "--image", "/p/b.png", "-"}));
}

// ---------------------------------------------------------------------------------------------
// The command

class Design : public RipDb {
 protected:
  // The base SetUp goes first because the inserts below need the migrated tables.
  void SetUp() override {
    RipDb::SetUp();
    sw::register_design_command();
    auto home = test_support::home();
    fake_claude::install(home);
    // create_symlink fails on an existing name, and the home directory may still hold the link of
    // an earlier test.
    fs::remove(home / ".local/bin/codex");
    fs::create_symlink(fs::path(test_paths::FAKES) / "codex", home / ".local/bin/codex");
    // The tests choose a tool through the model id alone: claude-x is listed under the anthropic
    // provider, gpt-x under codex_cli.
    sql("INSERT INTO providers (id, name, kind, models_json, enabled, created_at) VALUES "
        "('anth', 'Claude', 'anthropic', '[{\"id\":\"claude-x\"}]', 1, 1), "
        "('cdx', 'Codex', 'codex_cli', '[{\"id\":\"gpt-x\"}]', 1, 1)");
    record_.dir = test_support::fresh_dir("design-record");
    set_env("FAKE_CLAUDE_RECORD", record_.dir.string());
    set_env("FAKE_CLI_RECORD", record_.dir.string());
    project_ = test_support::fresh_dir("design-project");
    seed_rip("rip_D", "running", project_.string());
    // A known log text shows whether an extraction touched the log.
    sql("UPDATE scanlark_websites SET log = 'the log' WHERE id = 'rip_D'");
  }
  void TearDown() override {
    // The limit is process-wide and would otherwise carry over into the next test.
    sw::set_design_limit_for_tests(std::chrono::seconds(180));
    while (!env_.empty()) env_.pop_back();  // the latest setting of a variable is undone first
    RipDb::TearDown();
  }
  void set_env(const char* name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<EnvVar>(name, std::move(value)));
  }
  // Makes the fake claude print out and err and exit with code. The settings pile up until
  // TearDown, and the latest call is the one in force.
  void replay(const std::string& out, const std::string& err = "", int code = 0) {
    auto file = test_support::fresh_dir("design-replay") / "stdout";
    test_support::write_file(file, out);
    set_env("FAKE_CLAUDE_SCENARIO", "replay");
    set_env("FAKE_CLAUDE_STDOUT_FILE", file.string());
    set_env("FAKE_CLAUDE_STDERR", err);
    set_env("FAKE_CLAUDE_EXIT", std::to_string(code));
  }
  // Folds the three outcomes into one string: an error as it stands, a string result behind
  // "resolved: ", and anything else as its dump. model is JSON so a test can send null.
  std::string extract(const nlohmann::json& model, const std::string& id = "rip_D") {
    auto r = test_support::call("scanlark_website_extract_design", {{"id", id}, {"model", model}});
    if (!r) return r.error();
    return r->is_string() ? "resolved: " + r->get<std::string>() : "not a string: " + r->dump();
  }
  void screenshot(const std::string& name) {
    fs::create_directories(project_ / "docs/design-references");
    test_support::write_file(project_ / "docs/design-references" / name, "png");
  }
  // Holds what a failed extraction must leave as it was; tests compare the string before and
  // after. coalesce tells NULL from an empty reply, which the shell would print alike.
  std::string unchanged() { return row("rip_D", "status, log, coalesce(design_json, 'none'), updated_at"); }

  fake_claude::Record record_;
  fs::path project_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
};

TEST_F(Design, ClaudeReplyIsStoredAndReturnedAsReceived) {
  // The Markdown fence has to survive: the reply is stored with it, not unwrapped.
  const std::string fenced = "```json\n{}\n```";
  replay(nlohmann::json{{"subtype", "success"}, {"is_error", false}, {"result", fenced}}.dump());
  set_env("ANTHROPIC_API_KEY", "sk-app");
  set_env("NODE_OPTIONS", "--max-old-space-size=64");
  EXPECT_EQ(extract("claude-x"), "resolved: " + fenced);
  // The last two columns are comparisons, printed as 1: both times are the same, and updated_at
  // has left its seeded 1. Status and phase stay.
  EXPECT_EQ(row("rip_D", "status, phase, log, design_json, design_at = updated_at, updated_at > 1"),
            "running|recon|the log|" + fenced + "|1|1");
  EXPECT_TRUE(events().empty());
  // No research and no screenshot: the instruction alone, and no "@" line.
  EXPECT_EQ(record_.stdin_text(), sw::design_instruction());
  EXPECT_EQ(record_.args(), (V{"-p", "--output-format", "json", "--strict-mcp-config", "--model", "claude-x"}));
  EXPECT_EQ(record_.text("cwd"), fs::canonical(project_).string());
  // The child leads its own process group, so a signal to the group reaches its descendants too.
  EXPECT_EQ(record_.text("pgid"), record_.text("pid"));
  auto env = record_.env();
  // The key set above belongs to the app's environment and must not reach the tool.
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(env["NODE_OPTIONS"], "--max-old-space-size=64");

  // Research and screenshots join the prompt; a later success replaces the stored reply.
  fs::create_directories(project_ / "docs/research");
  test_support::write_file(project_ / "docs/research/PAGE_TOPOLOGY.md", "hero, footer");
  screenshot("home-desktop.png");
  screenshot("home-mobile.png");
  screenshot("clone-home-desktop.png");
  replay(R"({"result":"second"})");
  EXPECT_EQ(extract("claude-x"), "resolved: second");
  auto refs = (project_ / "docs/design-references").string();
  EXPECT_EQ(record_.stdin_text(), std::string(sw::design_instruction()) + "\n\n===== PAGE TOPOLOGY =====\nhero, footer" +
                                      "\n\n@" + refs + "/home-desktop.png\n\n@" + refs + "/home-mobile.png");
  EXPECT_EQ(row("rip_D", "design_json"), "second");
}

TEST_F(Design, ClaudeFailuresLeaveTheRowAlone) {
  auto before = unchanged();
  // A subtype other than success is an error even with is_error false, and an error without a
  // result reads "unknown". For a failed exit the message carries stderr with its outer blanks
  // removed: " broke \n" becomes "broke".
  std::tuple<std::string, std::string, int, std::string> cases[] = {
      {R"({"subtype":"error_max_turns","is_error":false,"result":"too long"})", "", 0, "claude returned error: too long"},
      {R"({"is_error":true})", "", 0, "claude returned error: unknown"},
      {R"({"subtype":"success"})", "", 0, "no .result in claude envelope"},
      {"garbage", "", 0, "bad claude envelope: "},
      {"", " broke \n", 3, "claude exited exit status: 3: broke"},
  };
  for (auto& [out, err, code, expected] : cases) {
    replay(out, err, code);
    EXPECT_TRUE(extract("claude-x").starts_with(expected)) << out;
  }
  EXPECT_EQ(unchanged(), before);
}

TEST_F(Design, BadInputStartsNoTool) {
  // A good reply is ready, so a tool started by mistake would succeed and show up.
  replay(R"({"result":"x"})");
  EXPECT_EQ(extract("claude-x", "rip_none"), "Query returned no rows");
  EXPECT_EQ(extract(nullptr), "Choose a website agent model");
  EXPECT_FALSE(record_.started());
  // A vanished project folder: the tool cannot start there.
  fs::remove_all(project_);
  EXPECT_TRUE(extract("claude-x").starts_with("spawn claude: ")) << extract("claude-x");
  EXPECT_EQ(row("rip_D", "coalesce(design_json, 'none')"), "none");
}

TEST_F(Design, CodexRunsReadOnlyWithTheScreenshotsAsOptions) {
  set_env("FAKE_CLI_SCENARIO", "design");
  set_env("OPENAI_API_KEY", "sk-app");
  set_env("NODE_OPTIONS", "--inspect");
  EXPECT_EQ(extract("gpt-x"), "resolved: ab");
  EXPECT_EQ(row("rip_D", "design_json, log"), "ab|the log");
  EXPECT_EQ(record_.args(), (V{"exec", "--json", "--model", "gpt-x", "--sandbox", "read-only", "--skip-git-repo-check",
                               "--ignore-user-config", "--ephemeral", "--cd", project_.string(), "-"}));
  EXPECT_EQ(record_.stdin_text(), sw::design_instruction());
  EXPECT_EQ(record_.text("cwd"), fs::canonical(project_).string());
  EXPECT_EQ(record_.text("pgid"), record_.text("pid"));
  auto env = record_.env();
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(env.contains("NODE_OPTIONS"));

  screenshot("home-desktop.png");
  EXPECT_EQ(extract("gpt-x"), "resolved: ab");
  auto args = record_.args();
  EXPECT_EQ(V(args.end() - 3, args.end()), (V{"--image", (project_ / "docs/design-references/home-desktop.png").string(), "-"}));
}

TEST_F(Design, CodexFailuresStoreNothing) {
  auto before = unchanged();
  std::pair<const char*, const char*> cases[] = {
      {"design-error", "Model overloaded"},
      {"design-failed", "stream disconnected before completion"},
      {"design-blank", "Codex returned no design spec"},
      {"boom", "Codex exited exit status: 2: boom"},
  };
  for (auto& [scenario, expected] : cases) {
    set_env("FAKE_CLI_SCENARIO", scenario);
    EXPECT_EQ(extract("gpt-x"), expected) << scenario;
  }
  // One check after the loop covers all four runs, since none may write.
  EXPECT_EQ(unchanged(), before);

  // A sign-out holding the account: refused before any child starts.
  fs::remove(record_.dir / "pid");
  {
    // The account stays claimed while held lives, that is, to the end of this block.
    auto held = cli_auth::change_account("codex_cli");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(extract("gpt-x"), "Account sign-out is in progress. Wait and retry.");
  }
  // Depends on the pid file having been removed above, since the failed runs before it did start
  // children.
  EXPECT_FALSE(record_.started());
}

TEST_F(Design, ATimedOutChildLeavesNothingBehind) {
  auto before = unchanged();
  // The helper supplies the limit, which has to be set before extract starts the child.
  auto timed_out = [&](const char* model) {
    return fake_claude::time_out_hanging({record_.dir / "pid", record_.dir / "sleeper"}, [&](auto limit) {
      sw::set_design_limit_for_tests(limit);
      return extract(model);
    });
  };
  set_env("FAKE_CLI_SCENARIO", "hang");
  EXPECT_EQ(timed_out("gpt-x"), "Codex timed out after 180s — try again or a smaller model");
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
  // The second recorded process must be gone too, not just the tool itself.
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));

  set_env("FAKE_CLAUDE_SCENARIO", "hang");
  EXPECT_EQ(timed_out("claude-x"), "claude timed out after 180s — try again or a smaller model");
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
  EXPECT_EQ(unchanged(), before);
}

}  // namespace
