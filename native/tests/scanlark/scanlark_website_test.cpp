// Website rips: model resolution, the row operations and their event, cancel and delete, the feed
// lines (from the fake agent's SDK-checked lines) and the thumbnail watcher. Rows are seeded and
// read back with the sqlite3 shell.
#include "scanlark/scanlark_website.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "core/events.hpp"
#include "rip_support.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
namespace sw = scanlark_website;
using nlohmann::json;
using rip_support::RipDb;

// Folds both outcomes into one string, so a command that was expected to fail but succeeds shows
// its JSON in the test's message instead of matching the error text.
std::string error_of(const Result<json>& r) { return r ? "resolved: " + r->dump() : r.error(); }

// ---------------------------------------------------------------------------------------------
// Model resolution

TEST_F(RipDb, ResolvesSelectionsInTheirOrderOfChecks) {
  // The rows differ in one point each: "both" is listed by p/1 and cx, "off" is disabled, "obj"
  // holds an object where a list belongs, and "bad" has an entry without an id. Since "claude-x"
  // is merely the name there, the bare selection still finds the single provider p/1.
  sql("INSERT INTO providers (id, name, kind, models_json, enabled, created_at) VALUES "
      "('p/1', 'Anthropic', 'anthropic', '[{\"id\":\"claude-x\"},{\"id\":\"both\"}]', 1, 1),"
      "('cx', 'Codex', 'codex_cli', '[{\"id\":\"gpt-x\",\"label\":\"GPT\"},{\"id\":\"both\"},{\"id\":\"a/b%c\"}]', 1, 1),"
      "('off', 'Off', 'anthropic', '[{\"id\":\"only-off\"}]', 0, 1),"
      "('oa', 'OpenAI', 'openai', '[{\"id\":\"gpt-o\"}]', 1, 1),"
      "('obj', 'Odd', 'anthropic', '{}', 1, 1),"
      "('bad', 'Bad', 'anthropic', '[{\"name\":\"claude-x\"}]', 1, 1)");
  const std::string unavailable = "The selected provider/model is unavailable. Enable it or choose another model.";
  const std::string choose = "Choose an available provider and model";
  struct Case {
    std::optional<std::string> selection;
    std::string expected;  // "claude|model|selection", "codex|...", or the error text
  };
  // 4095 letters, so that one more in front gives exactly 4096 bytes, the longest selection that
  // still reaches the lookup; 4097 is turned away before it.
  std::string long_id(4096 - 1, 'm');
  // In the "provider:" form a slash parts provider from model, so slashes and percent signs inside
  // the ids are percent-encoded: "p/1" becomes "p%2F1" and "a/b%c" becomes "a%2Fb%25c". A second
  // raw slash is therefore invalid. Bad hex such as "%zz" gets its own message, while "%0A"
  // decodes well but yields a line break, which is refused like any malformed selection.
  std::vector<Case> cases = {
      {"claude-x", "claude|claude-x|provider:p%2F1/claude-x"},
      {"provider:p%2F1/claude-x", "claude|claude-x|provider:p%2F1/claude-x"},
      {"gpt-x", "codex|gpt-x|provider:cx/gpt-x"},
      {"provider:cx/a%2Fb%25c", "codex|a/b%c|provider:cx/a%2Fb%25c"},
      {"both", "This model belongs to multiple providers. Choose its provider explicitly."},
      {"provider:cx/both", "codex|both|provider:cx/both"},
      {std::nullopt, "Choose a website agent model"},
      {"", choose},
      {std::string(4097, 'm'), choose},
      {"m" + long_id, unavailable},  // 4096 bytes are looked up
      {"claude-x\n", choose},
      {"provider:p1/m/x", "Invalid model selection"},
      {"provider:p1", "Invalid model selection"},
      {"provider:p1/%zz", "Invalid model selection encoding"},
      {"provider:p1/%0A", "Invalid model selection"},
      {"provider:off/only-off", unavailable},
      {"only-off", unavailable},
      {"provider:nobody/claude-x", unavailable},
      {"provider:obj/claude-x", unavailable},  // "{}" is no list, even for the named provider
      {"gpt-o", "Website reconstruction requires a Claude or Codex subscription connector. Choose one explicitly."},
  };
  for (auto& c : cases) {
    auto r = sw::resolve_rip_model(c.selection);
    // A success is flattened to engine, model and selection. The last part shows that a bare model
    // id comes back in its full provider form, ready to be stored or sent again without ambiguity.
    std::string got = r ? std::string(r->engine == sw::RipEngine::Claude ? "claude" : "codex") + "|" + r->model + "|" +
                              r->selection
                        : r.error();
    EXPECT_EQ(got, c.expected) << (c.selection ? c.selection->substr(0, 40) : "null");
  }
}

TEST_F(RipDb, ResolutionReportsAMissingTableAfterTheSelectionChecks) {
  // With no table to read, the first selection can fail only on its shape, which proves that the
  // shape is checked before the database is touched. The second is well formed and gets as far as
  // the query.
  sql("DROP TABLE providers");
  EXPECT_EQ(sw::resolve_rip_model("provider:a/b/c").error(), "Invalid model selection");
  EXPECT_EQ(sw::resolve_rip_model("claude-x").error(), "Read providers: no such table: providers");
}

// ---------------------------------------------------------------------------------------------
// Row operations and the event

TEST(RipEvent, KeysComeInTheirOrderAndAbsentOnesAreLeftOut) {
  // The text is compared, not parsed JSON, because a plain nlohmann object sorts its keys and
  // would hide their order: "id" before "status" before "phase" is not alphabetical.
  EXPECT_EQ(sw::to_json({"r1", "done", "", std::nullopt, std::nullopt, std::nullopt}).dump(),
            R"({"id":"r1","status":"done","phase":""})");
  EXPECT_EQ(sw::to_json({"r1", "running", "qa", "▸ Bash", "/t.png", "s1"}).dump(),
            R"({"id":"r1","status":"running","phase":"qa","logDelta":"▸ Bash","thumbnailPath":"/t.png","sessionId":"s1"})");
}

TEST_F(RipDb, MarkReplacesTheErrorKeepsTheSessionAndAnnouncesOnlyTheChange) {
  // The row starts with an error and a session, so the next call shows the difference between the
  // two absent arguments: no error clears the stored one, no session leaves "sess-1" in place.
  seed_rip("rip_A", "running", "/x/rip_A/project", "'old failure'", "'sess-1'");
  sw::mark("rip_A", "done", std::nullopt, std::nullopt);
  EXPECT_EQ(row("rip_A", "status, error IS NULL, session_id, updated_at > 1"), "done|1|sess-1|1");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "scanlark:website");
  // The kept session is not repeated in the event, which carries just what this call was given.
  EXPECT_EQ(events()[0].payload, json::parse(R"({"id":"rip_A","status":"done","phase":""})"));

  // A failure's reason ends the log and goes out with the event.
  sw::mark("rip_A", "error", "getaddrinfo: no network", "sess-2");
  // The log was empty, so the reason stands alone without a leading line break. The case below
  // starts from a filled log and gets one between the old text and the reason.
  EXPECT_EQ(row("rip_A", "status, error, session_id, log"), "error|getaddrinfo: no network|sess-2|✗ getaddrinfo: no network");
  EXPECT_EQ(events()[1].payload,
            json::parse(R"({"id":"rip_A","status":"error","phase":"","logDelta":"✗ getaddrinfo: no network","sessionId":"sess-2"})"));
  sql("UPDATE scanlark_websites SET log = '▸ Bash  ls'");
  sw::mark("rip_A", "error", "broke", std::nullopt);
  EXPECT_EQ(row("rip_A", "log"), "▸ Bash  ls\n✗ broke");

  sw::set_phase("rip_A", "running", "recon");
  // The text replaces the stored log and is not appended: the "✗ broke" line from the step before
  // is gone in the next check.
  sw::persist_log("rip_A", "▸ Bash  ls\n");
  EXPECT_EQ(row("rip_A", "status, phase, log"), "running|recon|▸ Bash  ls\n");
  // Three calls of mark and one of set_phase make four.
  EXPECT_EQ(events().size(), 4u);  // storing the log announces nothing
  EXPECT_EQ(events()[3].payload, json::parse(R"({"id":"rip_A","status":"running","phase":"recon"})"));

  // Without the table the event still goes out.
  sql("DROP TABLE scanlark_websites");
  // The update has no table to write to, so this holds only while a failed write does not end mark
  // before it announces the status.
  sw::mark("rip_A", "cancelled", std::nullopt, std::nullopt);
  EXPECT_EQ(events().back().payload["status"], "cancelled");
}

TEST(RipPhase, InfersThePhaseFromTheWholeLog) {
  // Matching ignores case, and a fixed ranking decides when several phases are mentioned, not the
  // latest mention: the log with the builder task followed by "visual qa" is still "building".
  std::pair<std::string, std::string> cases[] = {
      {"", "running"},
      {"Now the Visual QA pass", "qa"},
      {"▸ Task  builder for hero\nthen visual qa", "building"},
      {"read the faq", "running"},
      {"▸ Edit  src/app/globals.css", "foundation"},
      {"laying the FOUNDATION", "foundation"},
      {"side-by-side comparison", "qa"},
      {"run qa", "qa"},
      {"GIT WORKTREE add", "building"},
  };
  for (auto& [log, phase] : cases) EXPECT_EQ(sw::infer_phase(log), phase) << log;
}

// ---------------------------------------------------------------------------------------------
// Registry, cancel and delete

TEST(RipRegistry, AnEntryIsRemovedOnlyByItsOwnRunOrByCancel) {
  sw::RipRegistry reg;
  // Two runs of one id: finish must compare the signal it is given with the registered one. Were
  // it to go by id alone, the late end of the older run would drop the newer run's entry, and that
  // run could no longer be cancelled.
  run_registry::CancelSignal older, newer;
  reg.insert("r", older);
  reg.insert("r", newer);  // replaces without waking
  reg.finish("r", older);  // the late end of the older run
  EXPECT_TRUE(reg.contains("r"));
  EXPECT_TRUE(reg.cancel("r"));
  EXPECT_FALSE(reg.contains("r"));
  EXPECT_FALSE(reg.cancel("r"));
  // Both waits are created after the cancel, so a signal has to remember that it was fired. The
  // older one was replaced and never fired, hence nothing to take.
  run_registry::CancelSignal::Wait woken(newer), not_woken(older);
  EXPECT_TRUE(woken.try_take());
  EXPECT_FALSE(not_woken.try_take());
}

TEST_F(RipDb, CancelAnswersNullForAnyId) {
  run_registry::CancelSignal signal;
  sw::RIPS.insert("rip_C", signal);
  // The first call removes the entry, the second finds it gone, and the rest were never registered
  // or are not even valid ids. The answer is null throughout, so a caller cannot tell from it
  // whether something was stopped.
  for (auto id : {"rip_C", "rip_C", "unknown", "a/b", ""}) EXPECT_EQ(*test_support::call("scanlark_website_cancel", {{"id", id}}), json(nullptr));
  EXPECT_FALSE(sw::RIPS.contains("rip_C"));
  // The null answer alone would not show that the run was woken; its signal does.
  EXPECT_TRUE(run_registry::CancelSignal::Wait(signal).try_take());
  EXPECT_TRUE(events().empty());
}

TEST_F(RipDb, DeleteRefusesRunningRipsAndForeignPaths) {
  auto root = *sw::websites_root();
  auto outside = test_support::fresh_dir("outside");
  test_support::write_file(outside / "keep.txt", "keep");
  fs::create_directories(outside / "rip_F");
  fs::create_directories(root / "rip_R/project");
  fs::create_directory_symlink(outside, root / "rip_L");
  // Each row meets a different guard: R is running by its status, G is done but still registered,
  // L has a link in place of its folder, F lies outside the root, W lies inside it under another
  // id's folder, and P is a relative path.
  seed_rip("rip_R", "running", (root / "rip_R/project").string());
  seed_rip("rip_G", "done", (root / "rip_G/project").string());
  seed_rip("rip_L", "done", (root / "rip_L/project").string());
  seed_rip("rip_F", "done", (outside / "rip_F/project").string());
  seed_rip("rip_W", "done", (root / "other/project").string());
  seed_rip("rip_P", "done", "project");
  run_registry::CancelSignal signal;
  sw::RIPS.insert("rip_G", signal);

  struct Case {
    std::string id, expected;
  };
  // The id's shape is checked before the row is looked up, so the first four never reach the
  // database, while "rip_none" is well formed and fails on the missing row. The 129 letters are
  // refused for their length.
  Case cases[] = {
      {"a/b", "Invalid website project ID"},
      {"", "Invalid website project ID"},
      {std::string(129, 'a'), "Invalid website project ID"},
      {"rip.x", "Invalid website project ID"},
      {"rip_none", "Query returned no rows"},
      {"rip_R", sw::STOP_FIRST},
      {"rip_G", sw::STOP_FIRST},
      {"rip_L", "Website directory must not be a symlink or special file"},
      {"rip_F", "Website project is outside its managed directory"},
      {"rip_W", "Website project is outside its managed directory"},
      {"rip_P", "Invalid website project directory"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(test_support::call("scanlark_website_delete", {{"id", c.id}})), c.expected) << c.id;
  // Each refusal has to come before the first removal: the six rows, the linked folder's file, the
  // link itself and the running rip's folder are still there.
  EXPECT_EQ(query("SELECT count(*) FROM scanlark_websites"), "6");
  EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(root / "rip_L"));
  EXPECT_TRUE(fs::exists(root / "rip_R/project"));
  // RIPS is shared by the whole process, so the entry would otherwise stay registered for the
  // tests that run after this one.
  sw::RIPS.cancel("rip_G");
}

TEST_F(RipDb, DeleteRemovesTheTreeWithoutFollowingLinksAndTheLegacyHome) {
  auto root = *sw::websites_root();
  auto outside = test_support::fresh_dir("target");
  test_support::write_file(outside / "keep.txt", "keep");
  auto project = root / "rip_D/project";
  fs::create_directories(project / "node_modules/a/b");
  test_support::write_file(project / "node_modules/a/b/index.js", "x");
  // One link to a folder and one to a file, both leading out of the project. Removal has to unlink
  // them without descending, or keep.txt in the target folder would go as well.
  fs::create_directory_symlink(outside, project / "linked-dir");
  fs::create_symlink(outside / "keep.txt", project / "linked-file");
  // This home lies apart from the project folder, so deleting the project's tree would not reach
  // it; it needs a removal of its own.
  auto legacy = *sw::rip_codex_home("rip_D");
  fs::create_directories(legacy / "sessions");
  test_support::write_file(legacy / "sessions/s.json", "{}");
  seed_rip("rip_D", "error", project.string());
  // A rip whose folder was removed by hand goes all the same.
  seed_rip("rip_H", "done", (root / "rip_H/project").string());

  // The status "error" counts as finished: a rip can be deleted once it is neither marked running
  // nor registered.
  EXPECT_EQ(*test_support::call("scanlark_website_delete", {{"id", "rip_D"}}), json(nullptr));
  EXPECT_EQ(*test_support::call("scanlark_website_delete", {{"id", "rip_H"}}), json(nullptr));
  EXPECT_FALSE(fs::exists(root / "rip_D"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(query("SELECT count(*) FROM scanlark_websites"), "0");
  EXPECT_TRUE(events().empty());
}

// ---------------------------------------------------------------------------------------------
// Feed lines

TEST(RipFeed, TurnsTheFakeAgentsLinesIntoFeedEntries) {
  auto lines = rip_support::scenario_lines("feed");
  // One entry per input line, in order. A line with several blocks gives one entry joined by line
  // breaks, and nullopt means that the feed gets nothing for it. A failed result whose tool is
  // unknown falls back to "tool failed".
  std::vector<std::optional<std::string>> expected = {
      "▸ Bash  npm run build",
      "▸ Read",
      "▸ vorne_read_file  /tmp/a.md",
      std::nullopt,  // the same tool-use id again
      "✗ Bash failed — a b",
      "✗ tool failed",
      std::nullopt,  // a result that did not fail
      std::nullopt,  // "system"
      "▸ Grep  hero section\n▸ Write  /p/src/app/globals.css\nFirst.\n\nSecond.",
      std::nullopt,  // only white space
      std::nullopt,  // "result"
  };
  // Stops here on a mismatch, since the loop below indexes expected by the position in lines.
  ASSERT_EQ(lines.size(), expected.size());
  // Both are carried from line to line: seen drops a tool use that comes a second time, and names
  // lets a later failure, which has just the tool-use id, be reported under the tool's name.
  sw::SeenSet seen;
  sw::ToolNames names;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(sw::tavrin_style_feed_line(json::parse(lines[i]), seen, names), expected[i]) << i;
}

TEST(RipFeed, OddBlocksAndArguments) {
  struct Case {
    const char* event;
    std::optional<std::string> expected;
  };
  std::string long_error(100, 'e');
  // A missing name reads "tool", and input without a known argument is shown as compact JSON. Two
  // like blocks without an id count as one. Of a name such as "a__b__c" the part after the last
  // double underscore stays. An empty command is passed over in favour of the url. A failure needs
  // the boolean true, so "yes" gives nothing, and its white space shrinks to single blanks.
  Case cases[] = {
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","input":{"n":1}}]}})", "▸ tool  {\"n\":1}"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"X","input":{"n":1}},{"type":"tool_use","name":"X","input":{"n":1}}]}})",
       "▸ X  {\"n\":1}"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"a__b__c","input":null}]}})", "▸ c"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t3","name":"Bash","input":{"command":"","url":"https://x.test/a"}}]}})",
       "▸ Bash  https://x.test/a"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3","is_error":"yes","content":"x"}]}})", std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3","is_error":true,"content":"  line one\n\ttwo  "}]}})",
       "✗ Bash failed — line one two"},
      {R"({"type":"stderr","message":{"content":[{"type":"text","text":"x"}]}})", std::nullopt},
      {R"({"type":"assistant","message":{"content":"text"}})", std::nullopt},
  };
  // The cases share these, so their order matters: the failure of t3 is named "Bash", and that of
  // t2 below "c", because earlier cases introduced those ids.
  sw::SeenSet seen;
  sw::ToolNames names;
  for (auto& c : cases) EXPECT_EQ(sw::tavrin_style_feed_line(json::parse(c.event), seen, names), c.expected) << c.event;
  json failed = json::parse(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true}]}})");
  // The error text may also come as a list of text blocks. Of its 100 letters the feed keeps 72
  // and adds an ellipsis.
  failed["message"]["content"][0]["content"] = json::array({{{"type", "text"}, {"text", long_error}}});
  EXPECT_EQ(*sw::tavrin_style_feed_line(failed, seen, names), "✗ c failed — " + std::string(72, 'e') + "…");
}

// ---------------------------------------------------------------------------------------------
// Thumbnail watcher

TEST(RipThumbnail, ImageNamesAndTheEarliestNewOne) {
  // The extension is taken from the last path component: "dir.png/x" has none, and in ".png" the
  // dot starts the name. A byte that is not valid UTF-8 simply makes it no picture.
  std::pair<const char*, bool> names[] = {{"a.png", true},  {"X.PNG", true},    {"b.JpEg", true}, {"c.jpg", true},
                                          {"d.webp", true}, {".png", false},    {"notes", false}, {"a.gif", false},
                                          {"dir.png/x", false}, {"docs/shot.webp", true}, {"x.", false}, {"a.\xff", false}};
  for (auto& [name, image] : names) EXPECT_EQ(sw::is_image(name), image) << name;

  // Pairs of name and time. Without home.png, the known one, the earliest time among pictures is
  // 5, shared by b.png and a.png, and the name decides. With nothing known, home.png wins with
  // time 1; notes.txt is earlier still but no picture.
  std::vector<sw::DirEntry> entries = {{"home.png", 1}, {"b.png", 5}, {"a.png", 5}, {"z.png", 9}, {"notes.txt", 0}};
  EXPECT_EQ(sw::earliest_new_image(entries, {"home.png"}), "a.png");
  EXPECT_EQ(sw::earliest_new_image(entries, {}), "home.png");
  EXPECT_EQ(sw::earliest_new_image({{"notes.txt", 0}, {"old.png", 0}}, {"old.png"}), std::nullopt);
}

TEST_F(RipDb, WatcherStoresTheFirstNewScreenshotOnceAndAnnouncesEveryRun) {
  // The interval is shared by the process, so the end of the test sets it back to two seconds. At
  // 20 ms the pauses below span several polls.
  sw::set_poll_interval_for_tests(std::chrono::milliseconds(20));
  auto project = test_support::fresh_dir("watch") / "project";
  auto shots = project / "docs/design-references";
  fs::create_directories(shots);
  test_support::write_file(shots / "home.png", "old");
  seed_rip("rip_T", "running", project.string());
  run_registry::CancelSignal signal;
  // Has to come before the watcher starts, because a watcher ends once its rip is not registered.
  sw::RIPS.insert("rip_T", signal);
  sw::spawn_thumbnail_watcher("rip_T", project.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lets it take its baseline first
  // The pre-existing picture and files that are not pictures never count.
  test_support::write_file(shots / "notes", "x");
  test_support::write_file(shots / ".png", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(events().empty());
  // Two new ones with equal times: the name that sorts first.
  auto tmp = project / "tmp";
  fs::create_directories(tmp);
  // Written outside the watched folder and then moved in: a rename keeps the modification time, so
  // the watcher never sees these files with the time of their writing, which would break the tie.
  test_support::write_file(tmp / "b.png", "b");
  test_support::write_file(tmp / "a.png", "a");
  struct utimbuf times{1700000000, 1700000000};
  ::utime((tmp / "b.png").c_str(), &times);
  ::utime((tmp / "a.png").c_str(), &times);
  fs::rename(tmp / "b.png", shots / "b.png");
  fs::rename(tmp / "a.png", shots / "a.png");
  ASSERT_TRUE(wait_event([](const rip_support::Event& e) { return e.payload.contains("thumbnailPath"); }));
  auto first = (shots / "a.png").string();
  // Status and phase are those of the row, so announcing a picture does not change the state a
  // listener holds.
  EXPECT_EQ(events()[0].payload, json({{"id", "rip_T"}, {"status", "running"}, {"phase", ""}, {"thumbnailPath", first}}));
  EXPECT_EQ(row("rip_T", "thumbnail_path"), first);

  // A later run's screenshot is announced, yet the stored one stays.
  sw::spawn_thumbnail_watcher("rip_T", project.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lets it take its baseline first
  test_support::write_file(shots / "X.PNG", "x");
  // The first event has a thumbnailPath too, so this wait goes by the file name. The older
  // pictures are part of the second watcher's baseline and are not announced again.
  ASSERT_TRUE(wait_event([](const rip_support::Event& e) { return e.payload.value("thumbnailPath", "").ends_with("X.PNG"); }));
  EXPECT_EQ(row("rip_T", "thumbnail_path"), first);

  // Once the rip is no longer registered its watcher ends without a trace.
  sw::spawn_thumbnail_watcher("rip_T", project.string());
  sw::RIPS.cancel("rip_T");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  test_support::write_file(shots / "late.webp", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One event for a.png and one for X.PNG. That b.png never got one shows that a watcher stops
  // after its first find.
  EXPECT_EQ(events().size(), 2u);
  sw::set_poll_interval_for_tests(std::chrono::seconds(2));
}

}  // namespace
