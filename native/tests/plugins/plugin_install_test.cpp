/*
 * Installs, upgrades, quarantines, removes and repairs plug-in packages and checks what is left on
 * disk. An install takes two steps, an inspection that yields the fingerprint and the install that
 * must present it with the approved permissions; the helpers below join them. Most tests run in
 * this process with a DataDir made first, while the crash test starts separate host processes on a
 * home folder of its own. The state tests go below the commands and call the functions that read,
 * encode and write the files. Hidden folders left among the packages are the sign of an operation
 * that did not clean up.
 */
#include "plugins/plugin_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "plugins/plugin_fixture.hpp"
#include "plugins/plugin_scan.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_fixture::manifest;
using plugin_fixture::package;
using test_support::call;

namespace {

// A failed inspection comes back as text starting with "INSPECT: ", so the reason is visible
// wherever the value ends up.
std::string fingerprint_of(const fs::path& dir) {
  auto r = call("plugin_inspect_directory", {{"sourcePath", dir.string()}});
  return r ? (*r)["fingerprint"].get<std::string>() : "INSPECT: " + r.error();
}

// An empty fingerprint means that the package is inspected right here. Tests that change the
// package between review and install pass the fingerprint they took earlier.
Result<json> install(const fs::path& dir, json permissions = json::array(), std::string fingerprint = "") {
  if (fingerprint.empty()) fingerprint = fingerprint_of(dir);
  return call("plugin_install_directory",
              {{"sourcePath", dir.string()}, {"expectedFingerprint", fingerprint}, {"approvedPermissions", permissions}});
}

// Staging, backup and removal folders have names that start with a dot, so an empty list means
// that none was left behind. The packages folder must exist, or the iterator throws.
std::vector<std::string> hidden_entries(const fs::path& packages) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(packages))
    if (e.path().filename().string().starts_with('.')) out.push_back(e.path().filename().string());
  return out;
}

// The state file as python reads it.
json state_by_peer(const fs::path& packages, const std::string& id) {
  // The package's folder is named by the hash of its id. If python cannot read the file it prints
  // nothing to its output, and the parse below throws.
  auto r = test_support::run({"python3", "-c",
                              "import json,sys;print(json.dumps(json.load(open(sys.argv[1]))))",
                              (packages / plugin_fixture::key_by_peer(id) / ".vorne-state.json").string()});
  return json::parse(r.out);
}

// The id is the fill character 64 times; reading is granted in each case and the creation time is
// 1, a value that is easy to recognise after an upgrade.
plugin_runtime::WorkspaceGrant grant(char fill, bool write) {
  return {std::string(64, fill), "/tmp", "tmp", true, write, 1};
}

}  // namespace

TEST(PluginInstall, InstalledPackageMatchesItsSourceAndItsStateReadsBack) {
  plugin_fixture::DataDir data;
  auto dir = package(manifest("@acme/copy", "1.0.0", {"storage.plugin", "notifications"}),
                     {{"lib/run.sh", "#!/bin/sh\n"}, {"lib/deep/x.js", "x"}, {".hidden", "h"}});
  // Modes that newly written files would hardly get by default, so a copy that ignored the
  // source's modes would be noticed.
  fs::permissions(dir / "lib/run.sh", fs::perms(0750));
  fs::permissions(dir / "index.html", fs::perms(0604));
  // Approved in another order than the manifest lists them: the order does not count.
  auto installed = install(dir, {"notifications", "storage.plugin"});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["enabled"], true);
  EXPECT_EQ((*installed)["grantedPermissions"], json({"notifications", "storage.plugin"}));
  EXPECT_EQ((*installed)["quarantineReason"], nullptr);
  EXPECT_EQ((*installed)["workspaceHandles"], json::array());

  fs::path target = data.packages() / plugin_fixture::key_by_peer("@acme/copy");
  // The state file exists only in the installed copy, so it is left out. diff compares names and
  // contents but not modes, hence the stat calls below.
  auto diff = test_support::run({"diff", "-r", "-x", ".vorne-state.json", dir.string(), target.string()});
  EXPECT_EQ(diff.exit_code, 0) << diff.out;
  for (const char* rel : {"lib/run.sh", "index.html", ".hidden"}) {
    auto a = test_support::run({"stat", "-c", "%a", (dir / rel).string()});
    auto b = test_support::run({"stat", "-c", "%a", (target / rel).string()});
    EXPECT_EQ(a.out, b.out) << rel;
  }
  auto state = state_by_peer(data.packages(), "@acme/copy");
  EXPECT_EQ(state["fingerprint"], (*installed)["fingerprint"]);
  EXPECT_EQ(state["manifest"], (*installed)["manifest"]);
  EXPECT_EQ(state["workspaceGrants"], json::array());
  EXPECT_EQ(state["quarantined"], false);
  // Indented, no line feed at the end.
  auto text = test_support::read_file(target / ".vorne-state.json");
  // The members stand in a fixed order with the manifest first; sorted by name, "enabled" would
  // come before it.
  EXPECT_TRUE(text.starts_with("{\n  \"manifest\": {\n    \"id\": \"@acme/copy\",")) << text.substr(0, 60);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(hidden_entries(data.packages()), std::vector<std::string>{});
}

TEST(PluginInstall, ReviewMismatchesAreRefusedAndLeaveNothing) {
  plugin_fixture::DataDir data;
  auto dir = package(manifest("review", "1.0.0", {"notifications", "storage.plugin"}));
  auto fp = fingerprint_of(dir);
  std::string upper = fp;
  // toupper is undefined for negative values, hence the cast.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    json permissions;
    std::string fingerprint;
    std::string error;
  };
  // The upper-case fingerprint is the same number but other text, and is refused. The permission
  // lists lack one, have one too many, or repeat one; the last holds just the right names, so
  // comparing them as sets would let it pass.
  std::vector<Case> cases = {
      {{"notifications", "storage.plugin"}, upper, "plugin package changed after permission review"},
      {{"notifications"}, fp, "approved permissions do not exactly match the reviewed manifest"},
      {{"notifications", "storage.plugin", "workspace.read"}, fp,
       "approved permissions do not exactly match the reviewed manifest"},
      {{"notifications", "storage.plugin", "notifications"}, fp,
       "approved permissions do not exactly match the reviewed manifest"},
  };
  for (const auto& c : cases) {
    auto r = install(dir, c.permissions, c.fingerprint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A refused install may or may not have created the packages folder, but nothing may be in it.
  EXPECT_TRUE(!fs::exists(data.packages()) || fs::is_empty(data.packages()));
  auto listed = call("plugin_list_installed");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, json::array());
}

TEST(PluginInstall, UpgradesCompareVersionsAndPublisherAndCarryStateForward) {
  plugin_fixture::DataDir data;
  const std::string id = "upgrade";
  ASSERT_TRUE(install(package(manifest(id, "1.9.0", {"workspace.read", "workspace.write"})),
                      {"workspace.read", "workspace.write"}));
  // Two grants, one read-only and one read-write, as the grant commands would store them.
  {
    // The lock is held from the read to the write, so the record cannot change in between for
    // others who take it. The block releases it before the next command runs.
    std::lock_guard lock(plugin_runtime::PACKAGE_LOCK);
    auto st = plugin_runtime::read_state(id);
    ASSERT_TRUE(st) << st.error();
    st->workspaceGrants = {grant('a', false), grant('b', true)};
    ASSERT_TRUE(plugin_runtime::write_state(*st));
  }
  // Quarantined now, so that the upgrade further down shows what becomes of that state.
  ASSERT_TRUE(call("plugin_quarantine", {{"pluginId", id}, {"reason", "crashed"}}));

  auto down = install(package(manifest(id, "1.3.0", {"workspace.read", "workspace.write"})),
                      {"workspace.read", "workspace.write"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "plugin downgrade rejected");
  // The version is higher than the installed one, so the changed publisher is the only reason left
  // to refuse it.
  auto other = manifest(id, "2.0.0", {"workspace.read", "workspace.write"});
  other["publisher"] = "Someone else";
  auto moved = install(package(other), {"workspace.read", "workspace.write"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "plugin publisher identity changed");

  // 1.10.0 over 1.9.0 compares numerically; the quarantine ends with the plug-in disabled; the
  // read-write grant goes with "workspace.write".
  auto up = install(package(manifest(id, "1.10.0", {"workspace.read"})), {"workspace.read"});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ((*up)["enabled"], false);
  EXPECT_EQ((*up)["quarantined"], false);
  EXPECT_EQ((*up)["quarantineReason"], nullptr);
  // The surviving grant is the read-only one. A handle carries id, label and the two rights, but
  // neither the root path nor the creation time.
  EXPECT_EQ((*up)["workspaceHandles"], json::parse(R"([{"id":")" + std::string(64, 'a') +
                                                   R"(","label":"tmp","read":true,"write":false}])"));
  // The creation time is still 1: the grant was carried over, not made anew.
  EXPECT_EQ(state_by_peer(data.packages(), id)["workspaceGrants"][0]["createdAt"], 1);

  // The same version again installs; without "workspace.read" every grant goes.
  auto again = install(package(manifest(id, "1.10.0")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["workspaceHandles"], json::array());
  EXPECT_EQ(hidden_entries(data.packages()), std::vector<std::string>{});
}

TEST(PluginInstall, AFileChangedAfterTheInstallsOwnScanIsRefusedAndTheOldVersionStays) {
  plugin_fixture::DataDir data;
  const std::string id = "racer";
  // The installed version holds "old", which has to survive each refused upgrade below.
  ASSERT_TRUE(install(package(manifest(id, "1.0.0"), {{"app.js", "old"}})));
  fs::path target = data.packages() / plugin_fixture::key_by_peer(id);
  auto dir = package(manifest(id, "1.1.0"), {{"app.js", "new"}, {"sub/x.js", "x"}});
  // Only the parent folder exists; the name "sub" must stay free, as the rename below moves the
  // real folder there.
  auto elsewhere = test_support::fresh_dir("elsewhere") / "sub";
  auto fp = fingerprint_of(dir);
  auto secret = test_support::fresh_dir("secret") / "secret.txt";
  test_support::write_file(secret, "top");

  std::vector<std::pair<std::string, std::function<void()>>> swaps = {
      {"same size, other bytes", [&] { test_support::write_file(dir / "app.js", "NEW"); }},
      {"a link", [&] {
         fs::remove(dir / "app.js");
         // The link leads to a file outside the package, whose contents must not end up in the
         // installed copy.
         fs::create_symlink(secret, dir / "app.js");
       }},
      {"a pipe", [&] {
         // Opening a pipe for reading normally waits for a writer, and there is none, so an
         // install that simply opened it would hang.
         fs::remove(dir / "app.js");
         ::mkfifo((dir / "app.js").c_str(), 0600);
       }},
      {"a folder replaced by a link", [&] {
         // Through the link the same files with the same bytes are still found, so only noticing
         // the link itself can reveal this change.
         fs::rename(dir / "sub", elsewhere);
         fs::create_directory_symlink(elsewhere, dir / "sub");
       }},
  };
  for (auto& [what, swap] : swaps) {
    // The swap happens in the middle of the install, while "fp" still describes the unchanged
    // package. The hook is taken away before the first ASSERT, which could leave the test with it
    // still set.
    plugin_runtime::set_install_scan_hook(swap);
    auto r = install(dir, json::array(), fp);
    plugin_runtime::set_install_scan_hook(nullptr);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), "plugin package changed after permission review") << what;
    EXPECT_EQ(test_support::read_file(target / "app.js"), "old") << what;
    EXPECT_EQ(hidden_entries(data.packages()), std::vector<std::string>{}) << what;
    // Back to the reviewed package for the next case.
    if (fs::is_symlink(dir / "sub")) {
      // Removing the link leaves the folder it points to alone, and the rename then moves the real
      // folder back.
      fs::remove(dir / "sub");
      fs::rename(elsewhere, dir / "sub");
    }
    // Removed before it is written again: writing through the link would change the secret file,
    // and opening the pipe could wait for a reader.
    fs::remove(dir / "app.js");
    test_support::write_file(dir / "app.js", "new");
  }
  // With the package restored the same fingerprint is accepted, so the refusals above came from
  // the swaps alone.
  ASSERT_TRUE(install(dir, json::array(), fp));
  EXPECT_EQ(test_support::read_file(target / "app.js"), "new");
}

TEST(PluginLifecycle, ListEnableQuarantineAndRemove) {
  plugin_fixture::DataDir data;
  for (std::string name : {"beta", "Beta", "alpha"}) {
    // The names differ only in case for two of them, while the ids, and with them the folders, are
    // distinct.
    auto m = manifest(name == "Beta" ? "id-upper-beta" : "id-" + name);
    m["name"] = name;
    ASSERT_TRUE(install(package(m)));
  }
  // A broken folder and a foreign state are skipped; hidden folders and plain files ignored.
  fs::create_directories(data.packages() / "no-state");
  fs::create_directories(data.packages() / ".hidden");
  test_support::write_file(data.packages() / "file", "x");
  // A valid state in a folder whose name is not the hash of its id. If it were accepted, "beta"
  // would be listed twice.
  fs::copy(data.packages() / plugin_fixture::key_by_peer("id-beta"), data.packages() / "foreign",
           fs::copy_options::recursive);
  auto listed = call("plugin_list_installed");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p["manifest"]["name"]);
  // Sorted by name in byte order, where capitals come before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "beta"}));

  // Quarantine keeps 300 characters, counted as characters.
  std::string reason;
  for (int i = 0; i < 400; ++i) reason += (i % 2 ? "é" : "a");
  ASSERT_TRUE(call("plugin_quarantine", {{"pluginId", "id-alpha"}, {"reason", reason}}));
  auto state = state_by_peer(data.packages(), "id-alpha");
  // Of 300 alternating characters 150 take one byte and 150 take two, which makes 450 bytes.
  EXPECT_EQ(state["quarantineReason"].get<std::string>(), reason.substr(0, 450));
  EXPECT_EQ(state["enabled"], false);
  // Disabling a quarantined plug-in leaves the quarantine in place; enabling it, as below, ends
  // the quarantine and clears the reason.
  ASSERT_TRUE(call("plugin_set_enabled", {{"pluginId", "id-alpha"}, {"enabled", false}}));
  EXPECT_EQ(state_by_peer(data.packages(), "id-alpha")["quarantined"], true);
  ASSERT_TRUE(call("plugin_set_enabled", {{"pluginId", "id-alpha"}, {"enabled", true}}));
  state = state_by_peer(data.packages(), "id-alpha");
  EXPECT_EQ(state["quarantined"], false);
  EXPECT_EQ(state["quarantineReason"], nullptr);
  EXPECT_EQ(state["enabled"], true);

  // Removal keeps the storage file; an id that is not installed changes nothing.
  auto storage = data.plugins() / "storage" / (plugin_fixture::key_by_peer("id-beta") + ".json");
  // Written by hand, as the plug-in has no storage permission. Removal has to leave it alone even
  // so.
  test_support::write_file(storage, R"({"k":1})");
  ASSERT_TRUE(call("plugin_remove", {{"pluginId", "id-beta"}}));
  EXPECT_TRUE(fs::exists(storage));
  EXPECT_FALSE(fs::exists(data.packages() / plugin_fixture::key_by_peer("id-beta")));
  auto gone = call("plugin_remove", {{"pluginId", "id-beta"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "read plugin state: No such file or directory (os error 2)");
  auto foreign = call("plugin_set_enabled", {{"pluginId", "nobody"}, {"enabled", true}});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("read plugin state: ")) << foreign.error();
  // The one entry is the folder made above, so neither the removals nor the installs left anything
  // of their own.
  EXPECT_EQ(hidden_entries(data.packages()), std::vector<std::string>{".hidden"});
}

TEST(PluginState, RecordsAreReadStrictly) {
  plugin_fixture::DataDir data;
  ASSERT_TRUE(install(package(manifest("strict", "1.0.0", {"notifications"})), {"notifications"}));
  fs::path file = data.packages() / plugin_fixture::key_by_peer("strict") / ".vorne-state.json";
  // Each case changes a fresh copy of this record, so the changes do not add up.
  const json good = json::parse(test_support::read_file(file));
  struct Case {
    std::function<void(json&)> change;
    std::string error;
  };
  // An empty error means that the record must be read: the first row drops three fields that may
  // be absent.
  std::vector<Case> cases = {
      {[](json& s) {
         s.erase("quarantined");
         s.erase("quarantineReason");
         s.erase("workspaceGrants");
       },
       ""},
      {[](json& s) { s["extra"] = 1; }, "parse plugin state: unknown field `extra`"},
      {[](json& s) { s["grantedPermissions"] = {"notifications", "notifications"}; },
       "plugin grant state does not match its reviewed manifest"},
      {[](json& s) { s["fingerprint"] = "abc"; }, "plugin fingerprint is invalid"},
      {[](json& s) {
         s["workspaceGrants"] = {{{"id", std::string(64, 'a')}, {"root", "/x"}, {"label", "x"}, {"read", true},
                                  {"write", false}, {"createdAt", 1}}};
       },
       "plugin workspace grant state is invalid"},
      {[](json& s) { s["manifest"]["id"] = "other"; }, "plugin state identity mismatch"},
  };
  for (const auto& c : cases) {
    json s = good;
    c.change(s);
    test_support::write_file(file, s.dump(2));
    auto r = plugin_runtime::read_state("strict");
    std::string got = r ? "" : r.error();
    // Any text starts with an empty string, so the second condition is needed: it fails a row that
    // expects success but got an error.
    EXPECT_TRUE(got.starts_with(c.error) && (c.error.empty() == got.empty())) << got;
  }
  // A repeated member, which the stock parser would keep silently.
  std::string text = good.dump(2);
  // A json object cannot hold the same name twice, so the second "enabled" is put into the text,
  // just before the last brace.
  text.insert(text.rfind('}'), ",\n  \"enabled\": false\n");
  test_support::write_file(file, text);
  auto r = plugin_runtime::read_state("strict");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("parse plugin state: duplicate field `enabled` at line ")) << r.error();
}

TEST(PluginState, AtomicWriteKeepsModesAndCleansUp) {
  auto dir = test_support::fresh_dir("atomic");
  auto target = dir / "a/b/file.json";
  // The folders "a" and "a/b" do not exist yet; the write creates them.
  ASSERT_TRUE(plugin_runtime::atomic_write(target, "one"));
  EXPECT_EQ(test_support::read_file(target), "one");
  fs::permissions(target, fs::perms(0600));
  ASSERT_TRUE(plugin_runtime::atomic_write(target, "two"));
  // The mode set by hand outlives the replacement of the contents.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(test_support::read_file(target), "two");

  EXPECT_EQ(plugin_runtime::atomic_write("/", "x").error(), "target has no parent directory");
  fs::create_directories(dir / "taken");
  // The target is a folder, and a file cannot be renamed over a folder, so the write fails at its
  // last step.
  auto r = plugin_runtime::atomic_write(dir / "taken", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("replace file: ")) << r.error();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Just the two expected names remain, so the failed write removed its temporary file. The sort
  // is needed because a folder is listed in no particular order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "taken"}));

  // A root that is not UTF-8 cannot be stored.
  plugin_runtime::InstalledState st;
  // The byte 0xff never occurs in valid UTF-8. The path has to be refused, as JSON text could not
  // give it back unchanged.
  st.workspaceGrants.push_back({std::string(64, 'a'), "/tmp/\xff", "x", true, false, 1});
  EXPECT_EQ(plugin_runtime::encode_state(st).error(), "encode plugin state: path contains invalid UTF-8 characters");
}

// A crash between the two renames of an upgrade leaves the old version under its backup name;
// the next process puts it back before anything lists the packages.
TEST(PluginRepair, ACrashedUpgradeListsTheOldVersionAfterARestart) {
  auto home = test_support::fresh_dir("host-home");
  auto dir = package(manifest("crashy", "1.0.0"), {{"v.txt", "one"}});
  std::string key = plugin_fixture::key_by_peer("crashy");
  fs::path packages = home / ".local/share/dev.vorne.davaduru/plugins/packages";
  {
    // The block ends the first process, so the folders are rearranged with no host running and the
    // second one starts from the state of a crash.
    host_process::HostProcess host(home, {});
    auto fp = host.post("plugin_inspect_directory", {{"sourcePath", dir.string()}});
    ASSERT_EQ(fp.status, 200) << fp.body;
    auto ins = host.post("plugin_install_directory", {{"sourcePath", dir.string()},
                                                      {"expectedFingerprint", json::parse(fp.body)["fingerprint"]},
                                                      {"approvedPermissions", json::array()}});
    ASSERT_EQ(ins.status, 200) << ins.body;
  }
  // The state a crash leaves: old version moved aside (plus an older backup), staging half done,
  // and a removal of another plug-in cut short.
  fs::rename(packages / key, packages / ("." + key + ".backup-2000"));
  // Two backups of the same plug-in. The contents of v.txt tell them apart: "one" in 2000, "older"
  // in 1000, and the higher number has to win.
  fs::copy(packages / ("." + key + ".backup-2000"), packages / ("." + key + ".backup-1000"), fs::copy_options::recursive);
  test_support::write_file(packages / ("." + key + ".backup-1000") / "v.txt", "older");
  fs::create_directories(packages / ("." + key + ".install-2001") / "half");
  // Another key than the installed plug-in's. There is no package to put back, so the folder only
  // has to go.
  fs::create_directories(packages / ("." + std::string(64, 'c') + ".remove-5") / "x");

  host_process::HostProcess host(home, {});
  auto listed = host.post("plugin_list_installed", json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto list = json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["manifest"]["version"], "1.0.0");
  EXPECT_EQ(test_support::read_file(packages / key / "v.txt"), "one");
  // Both backups, the staging folder and the unfinished removal are gone: one was renamed back and
  // the others deleted.
  EXPECT_EQ(hidden_entries(packages), std::vector<std::string>{});
}

TEST(PluginRetainedData, ARemovedPluginsStorageIsKeptUntilTheUserDeletesIt) {
  plugin_fixture::DataDir data;
  for (const char* id : {"kept", "stays"}) ASSERT_TRUE(install(package(manifest(id, "1.0.0", {"storage.plugin"})), {"storage.plugin"}));
  // Each plug-in stores its own id as the value, so a later read shows whose data it got.
  for (const char* id : {"kept", "stays"})
    ASSERT_TRUE(call("plugin_broker_call",
                     {{"pluginId", id}, {"method", "storage.set"}, {"params", {{"key", "k"}, {"value", id}}}}));
  auto retained = [] {
    auto r = call("plugin_retained_data");
    return r ? r->dump() : r.error();
  };
  // Both plug-ins have a storage file, but data of installed plug-ins does not count as retained.
  EXPECT_EQ(retained(), R"({"bytes":0,"files":0})");

  ASSERT_TRUE(call("plugin_remove", {{"pluginId", "kept"}}));
  auto kept = data.plugins() / "storage" / (plugin_fixture::key_by_peer("kept") + ".json");
  // The byte count is the size of this one file, so the storage of "stays" is not included.
  EXPECT_EQ(retained(), R"({"bytes":)" + std::to_string(fs::file_size(kept)) + R"(,"files":1})");
  // Reinstalled, it finds its storage again; removed once more, the user deletes it.
  ASSERT_TRUE(install(package(manifest("kept", "1.0.0", {"storage.plugin"})), {"storage.plugin"}));
  EXPECT_EQ(retained(), R"({"bytes":0,"files":0})");
  auto get = [](const char* id) {
    auto r = call("plugin_broker_call", {{"pluginId", id}, {"method", "storage.get"}, {"params", {{"key", "k"}}}});
    return r ? r->dump() : r.error();
  };
  EXPECT_EQ(get("kept"), R"("kept")");
  ASSERT_TRUE(call("plugin_remove", {{"pluginId", "kept"}}));
  ASSERT_TRUE(call("plugin_delete_retained_data"));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(retained(), R"({"bytes":0,"files":0})");
  // Deleting retained data spares the storage of plug-ins that are still installed.
  EXPECT_EQ(get("stays"), R"("stays")");
  ASSERT_TRUE(install(package(manifest("kept", "1.0.0", {"storage.plugin"})), {"storage.plugin"}));
  // After the deletion a reinstalled plug-in starts with an empty store, unlike the reinstall
  // above, which found its old value.
  EXPECT_EQ(get("kept"), "null");
}

TEST(PluginExample, TheShippedExampleInstalls) {
  plugin_fixture::DataDir data;
  fs::path example = fs::path(test_paths::SOURCE_DIR) / ".." / "examples/plugins/hello-vorne.vorne-plugin";
  auto inspected = call("plugin_inspect_directory", {{"sourcePath", example.string()}});
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ((*inspected)["manifest"]["id"], "hello-vorne");
  // Approves whatever the inspection reported, so the example may change its permissions without a
  // change here.
  auto r = install(example, (*inspected)["manifest"]["permissions"]);
  ASSERT_TRUE(r) << r.error();
  // Reading the entry point shows that the installed copy can be used, not merely that the install
  // was accepted.
  auto entry = call("plugin_read_entrypoint", {{"pluginId", "hello-vorne"}, {"kind", "ui"}});
  ASSERT_TRUE(entry) << entry.error();
}
