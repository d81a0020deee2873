// The quit flow: one pending id per attempt, stale ids refused, an approval that lets exactly
// one exit through.
#include <gtest/gtest.h>

#include "app/quit_guard.hpp"
#include "test_support.hpp"
#include "util/ulid.hpp"

namespace {

// Stands in for the running application: it records what the guard emits and which exit codes it
// asks for, in call order, so the tests can count both.
struct FakeApp : app_handle::AppHandle {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<int> exits;
  void emit_to(std::string_view window, std::string_view name, const nlohmann::json& payload) override {
    // Window and event name are joined with a space, so one string comparison checks both the
    // target and the event.
    events.emplace_back(std::string(window) + " " + std::string(name), payload);
  }
  // Reports success without ending the process, so the guard can still be examined after an
  // approved exit.
  bool request_exit(int code) override {
    exits.push_back(code);
    return true;
  }
  Status install_quit_protection() override { return {}; }
};

dispatcher::Caller main_window{"main"};

}  // namespace

TEST(QuitGuard, RepeatedRequestsShareOneIdUntilDecided) {
  quit_guard::QuitGuard guard;
  FakeApp app;
  quit_guard::request(&app, guard);
  quit_guard::request(&app, guard);
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].first, "main app:quit-requested");
  // The payload is the id itself as a JSON string; equal payloads show that the second request
  // reused the undecided id.
  EXPECT_EQ(app.events[0].second, app.events[1].second);
  std::string id = app.events[0].second.get<std::string>();
  EXPECT_TRUE(ulid::is_canonical(id)) << id;
  EXPECT_EQ(*quit_guard::pending(main_window, guard), id);

  // A refusal clears it; the next attempt gets a new id.
  EXPECT_EQ(*quit_guard::decide(id, false, main_window, &app, guard), nullptr);
  // With nothing pending the answer is a successful null, not an error.
  EXPECT_EQ(*quit_guard::pending(main_window, guard), nullptr);
  EXPECT_FALSE(quit_guard::take_approval(guard));
  EXPECT_TRUE(app.exits.empty());
  quit_guard::request(&app, guard);
  EXPECT_NE(app.events.back().second, id);
}

TEST(QuitGuard, StaleOrForeignDecisionsChangeNothing) {
  quit_guard::QuitGuard guard;
  FakeApp app;
  quit_guard::request(&app, guard);
  std::string old_id = app.events.back().second;
  quit_guard::decide(old_id, false, main_window, &app, guard);
  quit_guard::request(&app, guard);
  std::string new_id = app.events.back().second;

  struct Case {
    std::string id;
    std::string window;
    std::string error;
  };
  // An id counts only in its exact spelling; the lower-case form of the pending id is refused like
  // a stale one.
  std::string lower = new_id;
  for (auto& c : lower) c = char(std::tolower(c));
  // Each case passes allow as true, so one accepted by mistake would show below as a cleared id,
  // an approval or a recorded exit.
  for (auto& c : std::vector<Case>{{old_id, "main", "Expired quit request"},
                                   {lower, "main", "Expired quit request"},
                                   {"", "main", "Expired quit request"},
                                   {new_id, "settings", "Quit decisions require the main window"}}) {
    auto r = quit_guard::decide(c.id, true, {c.window}, &app, guard);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(*quit_guard::pending(main_window, guard), new_id);
  EXPECT_FALSE(quit_guard::take_approval(guard));
  EXPECT_TRUE(app.exits.empty());
  EXPECT_EQ(quit_guard::pending({"settings"}, guard).error(), "Quit decisions require the main window");
}

TEST(QuitGuard, ApprovalAsksForExitAndPassesExactlyOnce) {
  quit_guard::QuitGuard guard;
  FakeApp app;
  quit_guard::request(&app, guard);
  std::string id = app.events.back().second;
  EXPECT_EQ(*quit_guard::decide(id, true, main_window, &app, guard), nullptr);
  // Approval does two things: it asks the application to exit with code 0, and it leaves a mark
  // that take_approval consumes.
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_EQ(*quit_guard::pending(main_window, guard), nullptr);
  // The first take uses the mark up, so a later exit attempt finds none.
  EXPECT_TRUE(quit_guard::take_approval(guard));
  EXPECT_FALSE(quit_guard::take_approval(guard));
  // The same id cannot approve twice.
  EXPECT_EQ(quit_guard::decide(id, true, main_window, &app, guard).error(), "Expired quit request");
}

// A call that is wrong in both ways, with no requestId and from another window, gets the argument
// error; the window is judged once the arguments are complete.
TEST(QuitGuard, CommandsCheckArgumentsBeforeTheWindow) {
  auto r = test_support::call("app_quit_decide", {{"allow", true}}, "other");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("requestId"), std::string::npos) << r.error();
  r = test_support::call("app_quit_decide", {{"requestId", "x"}, {"allow", true}}, "other");
  EXPECT_EQ(r.error(), "Quit decisions require the main window");
  r = test_support::call("app_quit_pending", nlohmann::json::object(), "other");
  EXPECT_EQ(r.error(), "Quit decisions require the main window");
  // No window is named here and the window check passes, so a well-formed id fails just because no
  // such request is pending.
  r = test_support::call("app_quit_decide", {{"requestId", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {"allow", true}});
  EXPECT_EQ(r.error(), "Expired quit request");
  r = test_support::call("open_devtools");
  EXPECT_EQ(r.error(), "Devtools are disabled in release builds");
}
