/*
 * Checks what keeps a community plug-in from starting or loading: the startup marker, the
 * safe-mode record, and the comparison of a package with what was installed. A begin writes the
 * marker and a ready ends the startup; a marker still there at the next boot status becomes a
 * safe-mode record, which blocks further begins until it is cleared. One test kills a real host
 * process to get there, while the others write the marker and record files by hand or call the
 * functions in this process. The entrypoint tests install a package and then alter its files on
 * disk.
 */
#include "plugins/plugin_startup.hpp"

#include <signal.h>

#include <functional>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "host_process.hpp"
#include "plugins/plugin_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_fixture::manifest;
using test_support::call;

namespace {

// Goes through the same two commands as a user's install: inspect the folder, then install it with
// the fingerprint just reported. A null manifest stands for the default one. ASSERT returns from
// this helper only, so after a failed install the calling test runs on and fails later.
void install(const std::string& id, json m = nullptr, std::map<std::string, std::string> files = {}) {
  if (m.is_null()) m = manifest(id);
  auto dir = plugin_fixture::package(m, files);
  auto fp = call("plugin_inspect_directory", {{"sourcePath", dir.string()}});
  ASSERT_TRUE(fp) << fp.error();
  auto r = call("plugin_install_directory", {{"sourcePath", dir.string()},
                                             {"expectedFingerprint", (*fp)["fingerprint"]},
                                             {"approvedPermissions", json::array()}});
  ASSERT_TRUE(r) << r.error();
}

// The pid of the test host serving this HOME.
pid_t host_pid(const fs::path& home) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only names made up entirely of digits
    // are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    // Reading the link fails for processes of other users and for those that have just ended; both
    // are passed over.
    if (ec || exe.filename() != "vorne-test-host") continue;
    std::string env = test_support::read_file(e.path() / "environ");
    // Entries in environ end with a NUL byte. Including it in the search keeps a home of /tmp/a
    // from matching a process whose home is /tmp/ab.
    if (env.find(std::string("HOME=") + home.string() + '\0') != std::string::npos) return std::stoi(name);
  }
  return -1;
}

}  // namespace

TEST(PluginSafeMode, AKilledStartBecomesSafeModeOnTheNextBoot) {
  auto home = test_support::fresh_dir("safe-home");
  fs::path plugins = home / ".local/share/dev.vorne.davaduru/plugins";
  {
    // The inner scope ends the first host object before a second one is started on the same home.
    host_process::HostProcess host(home, {});
    for (const char* id : {"a", "b"}) {
      auto dir = plugin_fixture::package(manifest(id));
      auto fp = json::parse(host.post("plugin_inspect_directory", {{"sourcePath", dir.string()}}).body);
      ASSERT_EQ(host.post("plugin_install_directory", {{"sourcePath", dir.string()},
                                                       {"expectedFingerprint", fp["fingerprint"]},
                                                       {"approvedPermissions", json::array()}})
                    .status,
                200);
    }
    // Out of order and with a repeat on purpose: the marker below lists each id once, sorted.
    auto begun = host.post("plugin_runtime_begin", {{"pluginIds", {"b", "a", "b"}}});
    ASSERT_EQ(begun.status, 200) << begun.body;
    auto marker = json::parse(test_support::read_file(plugins / "startup-pending.json"));
    EXPECT_EQ(marker["pluginIds"], json({"a", "b"}));
    pid_t pid = host_pid(home);
    // Must stop here when no host was found: kill with a pid of -1 would signal every process this
    // user may signal.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
  }
  // The same home, so the new host finds the marker that the killed one could not remove.
  host_process::HostProcess host(home, {});
  auto status = host.post("plugin_boot_status", json::object());
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body,
            R"({"active":true,"pluginIds":["a","b"],"reason":"Vorne did not finish the previous community plugin startup."})");
  // The marker has been turned into the safe-mode record. Left in place, it would bring safe mode
  // back after a clear.
  EXPECT_FALSE(fs::exists(plugins / "startup-pending.json"));
  // Compared byte for byte: two-space indent, ids one to a line and no newline at the end.
  EXPECT_EQ(test_support::read_file(plugins / "safe-mode.json"),
            "{\n  \"active\": true,\n  \"pluginIds\": [\n    \"a\",\n    \"b\"\n  ],\n  \"reason\": \"Vorne did not "
            "finish the previous community plugin startup.\"\n}");
  auto refused = host.post("plugin_runtime_begin", {{"pluginIds", {"a"}}});
  EXPECT_EQ(refused.body, "community plugin safe mode is active");
  // The way out: clear the record, begin again, report ready. With the startup finished, the
  // status is inactive and holds no reason.
  EXPECT_EQ(host.post("plugin_safe_mode_clear", json::object()).status, 200);
  EXPECT_EQ(host.post("plugin_runtime_begin", {{"pluginIds", {"a"}}}).status, 200);
  EXPECT_EQ(host.post("plugin_runtime_ready", json::object()).status, 200);
  EXPECT_EQ(host.post("plugin_boot_status", json::object()).body, R"({"active":false,"pluginIds":[],"reason":null})");
}

TEST(PluginSafeMode, MarkersAndRecordsAsFound) {
  plugin_fixture::DataDir data;
  install("ok");
  fs::path marker = data.plugins() / "startup-pending.json";
  fs::path record = data.plugins() / "safe-mode.json";

  // Valid JSON without the required member. Safe mode still comes on, but there are no ids to
  // name, so the list is empty and the reason carries the parse error.
  test_support::write_file(marker, "{}");
  auto s = plugin_runtime::plugin_boot_status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["pluginIds"], json::array());
  EXPECT_TRUE((*s)["reason"].get<std::string>().starts_with(
      "The community startup marker was unreadable: parse plugin startup marker: missing field `pluginIds`"))
      << (*s)["reason"];
  // Each clear removes the record made by the step before, so that the next marker is judged on
  // its own.
  ASSERT_TRUE(plugin_runtime::plugin_safe_mode_clear());

  // Extra members of a marker are skipped; a repeated one makes it unreadable.
  test_support::write_file(marker, R"({"pluginIds":["x"],"startedAt":1,"extra":true})");
  EXPECT_EQ((*plugin_runtime::plugin_boot_status())["pluginIds"], json({"x"}));
  ASSERT_TRUE(plugin_runtime::plugin_safe_mode_clear());
  test_support::write_file(marker, R"({"pluginIds":[],"startedAt":1,"startedAt":2})");
  EXPECT_TRUE((*plugin_runtime::plugin_boot_status())["reason"].get<std::string>().find("duplicate field `startedAt`") !=
              std::string::npos);
  ASSERT_TRUE(plugin_runtime::plugin_safe_mode_clear());

  // An inactive record is reported and does not block a start; an unreadable one does.
  test_support::write_file(record, R"({"active":false})");
  EXPECT_EQ(plugin_runtime::plugin_boot_status()->dump(), R"({"active":false,"pluginIds":[],"reason":null})");
  EXPECT_TRUE(plugin_runtime::plugin_runtime_begin({"ok"}));
  // Ends the startup begun above, so the next status depends on the record alone and not on a
  // leftover marker.
  ASSERT_TRUE(plugin_runtime::plugin_runtime_ready());
  // The record says inactive, but a member it does not know makes it unreadable, and an unreadable
  // record counts as active.
  test_support::write_file(record, R"({"active":false,"other":1})");
  auto unreadable = plugin_runtime::plugin_boot_status();
  EXPECT_EQ((*unreadable)["active"], true);
  EXPECT_TRUE((*unreadable)["reason"].get<std::string>().starts_with(
      "The community safe-mode record is unreadable: parse plugin safe mode: unknown field `other`"));
  EXPECT_EQ(plugin_runtime::plugin_runtime_begin({"ok"}).error(), "community plugin safe mode is active");
  // Clearing works on an unreadable record too; otherwise there would be no way out of this state.
  ASSERT_TRUE(plugin_runtime::plugin_safe_mode_clear());

  // A plug-in that was never installed has no state file, so the error comes from the failed read.
  EXPECT_EQ(plugin_runtime::plugin_runtime_begin({"never-installed"}).error(),
            "read plugin state: No such file or directory (os error 2)");
  ASSERT_TRUE(call("plugin_set_enabled", {{"pluginId", "ok"}, {"enabled", false}}));
  EXPECT_EQ(plugin_runtime::plugin_runtime_begin({"ok"}).error(), "plugin is not eligible for startup: ok");

  // An empty start clears the marker; so does the exit sequence.
  test_support::write_file(marker, R"({"pluginIds":["ok"],"startedAt":1})");
  ASSERT_TRUE(plugin_runtime::plugin_runtime_begin({}));
  EXPECT_FALSE(fs::exists(marker));
  test_support::write_file(marker, R"({"pluginIds":["ok"],"startedAt":1})");
  // An orderly exit in the middle of a startup must not look like a crash to the next boot.
  app::run_shutdown();
  EXPECT_FALSE(fs::exists(marker));
}

TEST(PluginSafeMode, AStalledPageHoldsTheEnabledPluginsByName) {
  plugin_fixture::DataDir data;
  fs::path marker = data.plugins() / "startup-pending.json";
  // Nothing enabled: nothing is held, and the page is left to finish on its own.
  auto none = plugin_runtime::plugin_hold_after_stall();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // A fresh install is enabled at once, which is why only "off" needs a further call.
  for (auto id : {"loop", "calm", "off"}) install(id);
  ASSERT_TRUE(call("plugin_set_enabled", {{"pluginId", "off"}, {"enabled", false}}));
  ASSERT_TRUE(plugin_runtime::plugin_runtime_begin({"calm", "loop"}));

  auto held = plugin_runtime::plugin_hold_after_stall();
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(*held);
  // The hold removes the marker itself. The status below therefore shows the reason about the
  // stall, not the one for an unfinished startup.
  EXPECT_FALSE(fs::exists(marker));
  auto s = plugin_runtime::plugin_boot_status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["active"], true);
  // "off" is absent because it was disabled, and the ids are sorted.
  EXPECT_EQ((*s)["pluginIds"], json({"calm", "loop"}));
  EXPECT_EQ((*s)["reason"], "The desktop stopped answering while these community plugins ran: calm, loop. They are "
                            "held: disable the one at fault, then retry the others.");
  EXPECT_EQ(plugin_runtime::plugin_runtime_begin({"calm"}).error(), "community plugin safe mode is active");
}

TEST(PluginEntrypoint, APackageChangedSinceItsInstallIsNotLoaded) {
  plugin_fixture::DataDir data;
  auto m = manifest("edited");
  m["entrypoints"]["background"] = "bg.js";
  install("edited", m, {{"bg.js", "approved()"}, {"lib/util.js", "helper()"}});
  // The package folder is named by a key computed from the id; the fixture works that key out
  // separately.
  fs::path pkg = data.packages() / plugin_fixture::key_by_peer("edited");
  // Gives back the reply's text or the error's text, so that both outcomes can be compared as
  // strings.
  auto read = [](const std::string& kind) {
    auto r = test_support::call_text("plugin_read_entrypoint", {{"pluginId", "edited"}, {"kind", kind}});
    return r ? *r : r.error();
  };
  // The baseline: the untouched package loads. Without it, the refusals below would prove nothing.
  ASSERT_EQ(read("background"), R"x({"kind":"background","content":"approved()"})x");
  // Every kind of change, to the entrypoint or to any other file, holds both entrypoints.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"entrypoint edited", [&] { test_support::write_file(pkg / "bg.js", "other()"); }},
      {"another file edited", [&] { test_support::write_file(pkg / "lib/util.js", "helper(1)"); }},
      {"a file added", [&] { test_support::write_file(pkg / "extra.js", ""); }},
      {"a file removed", [&] { fs::remove(pkg / "lib/util.js"); }},
      {"the manifest edited", [&] {
         auto edited = m;
         // Asking for a permission that was not approved at install is a change like any other.
         edited["permissions"] = {"storage.plugin"};
         test_support::write_file(pkg / "vorne-plugin.json", edited.dump(2));
       }},
  };
  for (const auto& [what, change] : changes) {
    // A copy is set aside for each round, so every change is tried on the package as installed and
    // not on top of the one before.
    auto before = test_support::fresh_dir("keep");
    fs::copy(pkg, before, fs::copy_options::recursive);
    change();
    EXPECT_EQ(read("background"), plugin_runtime::PACKAGE_CHANGED) << what;
    // The ui file is not touched by any of the changes, yet it is refused as well: the check
    // covers the package as a whole.
    EXPECT_EQ(read("ui"), plugin_runtime::PACKAGE_CHANGED) << what;
    fs::remove_all(pkg);
    fs::copy(before, pkg, fs::copy_options::recursive);
    // With the old files back the entrypoint loads again, so a refusal leaves no lasting mark.
    ASSERT_EQ(read("background"), R"x({"kind":"background","content":"approved()"})x") << what;
  }
}

TEST(PluginEntrypoint, ReadsBeneathThePackage) {
  plugin_fixture::DataDir data;
  auto m = manifest("ep");
  m["entrypoints"]["background"] = "bg.js";
  // Exactly 2 MiB, the largest background script that may be read.
  install("ep", m, {{"bg.js", std::string(2097152, 'x')}});
  auto none = manifest("bare");
  none.erase("entrypoints");
  none["contributes"]["apps"] = json::array();
  install("bare", none);

  auto read = [](const std::string& id, const std::string& kind) {
    auto r = test_support::call_text("plugin_read_entrypoint", {{"pluginId", id}, {"kind", kind}});
    // Cuts a long reply to 40 characters. With "OK " in front, a successful read of the large
    // script is 43 long.
    return r ? "OK " + r->substr(0, 40) : r.error();
  };
  EXPECT_EQ(read("ep", "ui"), R"(OK {"kind":"ui","content":"<p>hello</p>"})");
  EXPECT_EQ(read("ep", "background").size(), 43u);
  EXPECT_EQ(read("ep", "UI"), "unknown plugin entrypoint kind");
  // The same bad kind gives another message here, which shows that the lack of entrypoints is
  // noticed before the kind is looked at.
  EXPECT_EQ(read("bare", "UI"), "plugin has no entrypoints");

  fs::path pkg = data.packages() / plugin_fixture::key_by_peer("ep");
  // The package differs from its install from here on, yet size, escape, absence and encoding keep
  // their own messages. PACKAGE_CHANGED appears only when none of those applies.
  test_support::write_file(pkg / "bg.js", std::string(2097153, 'x'));
  EXPECT_EQ(read("ep", "background"), "plugin entrypoint is not a regular file under 2 MiB");
  // A link that stays inside is read, but the package is no longer the one installed; one that
  // leaves the package is refused as such.
  test_support::write_file(pkg / "real.js", "inside");
  fs::remove(pkg / "bg.js");
  fs::create_symlink("real.js", pkg / "bg.js");
  EXPECT_EQ(read("ep", "background"), plugin_runtime::PACKAGE_CHANGED);
  // Lies in a separate folder, so the link made below leads out of the package.
  auto outside = test_support::fresh_dir("outside") / "evil.js";
  test_support::write_file(outside, "stolen");
  fs::remove(pkg / "bg.js");
  fs::create_symlink(outside, pkg / "bg.js");
  EXPECT_EQ(read("ep", "background"), "plugin entrypoint escaped package root");
  fs::remove(pkg / "bg.js");
  EXPECT_EQ(read("ep", "background"), "open plugin entrypoint: No such file or directory (os error 2)");
  // 0xE9 at the very end starts a sequence that is never completed, so the text is not valid
  // UTF-8.
  test_support::write_file(pkg / "bg.js", "caf\xe9");
  EXPECT_EQ(read("ep", "background"), "read plugin entrypoint: stream did not contain valid UTF-8");
  ASSERT_TRUE(call("plugin_quarantine", {{"pluginId", "ep"}, {"reason", "r"}}));
  // The files on disk are still altered at this point, but the quarantine is what gets reported.
  EXPECT_EQ(read("ep", "ui"), "plugin is disabled or quarantined");
}
