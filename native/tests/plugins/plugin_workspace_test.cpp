/*
 * Checks the folders a user grants to a plug-in: how a grant is made, reused, counted and revoked,
 * and what can be reached through its handle. Each test installs a plug-in with chosen
 * permissions, grants a folder to get a handle, and passes that handle back in broker calls.
 * Results are compared as exact text, so a refusal must come with the right message. The file
 * tests put real links, pipes and oversized files on disk, and the last one swaps a folder while
 * it is being read.
 */
#include "plugins/plugin_workspace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/plugin_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_fixture::manifest;
using test_support::call;

namespace {

// Approves exactly the permissions the manifest asks for, so a later denial comes from what the
// manifest left out.
void install(const std::string& id, json permissions) {
  auto dir = plugin_fixture::package(manifest(id, "1.0.0", permissions));
  auto fp = call("plugin_inspect_directory", {{"sourcePath", dir.string()}});
  ASSERT_TRUE(fp) << fp.error();
  auto r = call("plugin_install_directory", {{"sourcePath", dir.string()},
                                             {"expectedFingerprint", (*fp)["fingerprint"]},
                                             {"approvedPermissions", permissions}});
  ASSERT_TRUE(r) << r.error();
}

Result<json> grant(const std::string& id, const fs::path& folder, const std::string& mode = "read") {
  return call("plugin_workspace_grant", {{"pluginId", id}, {"selectedPath", folder.string()}, {"mode", mode}});
}

// Success is "OK " followed by the JSON, so a string result keeps its quotes. Callers that need
// the value cut off the first three characters.
std::string broker(const std::string& id, const std::string& method, json params) {
  auto r = call("plugin_broker_call", {{"pluginId", id}, {"method", method}, {"params", params}});
  return r ? "OK " + r->dump() : r.error();
}

// The log holds one entry to a line, so counting newlines shows whether a call was recorded.
std::size_t audit_lines(const plugin_fixture::DataDir& data) {
  auto text = test_support::read_file(data.plugins() / "audit.jsonl");
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(PluginWorkspaceGrant, ReusesRootsUpgradesWriteAndLimitsTheCount) {
  plugin_fixture::DataDir data;
  install("ws", {"workspace.read", "workspace.write"});
  install("reader", {"workspace.read"});
  auto base = test_support::fresh_dir("grants");
  fs::create_directories(base / "one");
  // A second path to the same folder. The grant follows it, so both paths give the same handle.
  fs::create_directory_symlink(base / "one", base / "link");

  auto first = grant("ws", base / "one", "readwrite");
  ASSERT_TRUE(first) << first.error();
  // Asks for less than before. The existing grant is returned whole: access can be raised by a new
  // request but is not lowered by one.
  auto again = grant("ws", base / "link", "read");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);  // same handle, write kept
  EXPECT_EQ((*again)["write"], true);
  EXPECT_EQ((*first)["label"], "one");
  // Asking for write needs the write permission in the manifest, which reader does not have.
  EXPECT_EQ(grant("reader", base / "one", "readwrite").error(), "plugin did not receive the requested workspace permission");
  EXPECT_EQ(grant("ws", base / "one", "write").error(), "workspace access mode must be read or readwrite");
  test_support::write_file(base / "file", "x");
  EXPECT_EQ(grant("ws", base / "file").error(), "selected workspace must be a directory");
  EXPECT_EQ(grant("ws", base / "missing").error(), "open selected workspace: No such file or directory (os error 2)");

  // Labels: 85 three-byte characters keep 40 (120 bytes); "/" is "Workspace".
  std::string long_name;
  // Three bytes each make 255 in all, the longest file name Linux file systems commonly allow. The
  // label is cut between characters, never inside one.
  for (int i = 0; i < 85; ++i) long_name += "\xE2\x82\xAC";
  fs::create_directories(base / long_name);
  auto wide = grant("ws", base / long_name);
  ASSERT_TRUE(wide) << wide.error();
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xE2\x82\xAC";
  EXPECT_EQ((*wide)["label"], forty);
  // The root path has no last component to take a label from.
  auto root = grant("ws", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["label"], "Workspace");

  // A folder name that is not UTF-8 cannot be stored: nothing is written.
  fs::path key_dir = data.packages() / plugin_fixture::key_by_peer("ws");
  auto before = test_support::read_file(key_dir / ".vorne-state.json");
  // 0xFF cannot occur anywhere in UTF-8.
  fs::create_directories(base / "bad\xff");
  EXPECT_EQ(grant("ws", base / "bad\xff").error(), "encode plugin state: path contains invalid UTF-8 characters");
  // The state file is byte for byte the same, so the failed grant also took up no handle.
  EXPECT_EQ(test_support::read_file(key_dir / ".vorne-state.json"), before);

  // "one", the long name and "/" are three grants already. The thirteen made here, d3 to d15,
  // bring the count to the limit of 16.
  for (int i = 3; i < 16; ++i) {
    fs::create_directories(base / ("d" + std::to_string(i)));
    ASSERT_TRUE(grant("ws", base / ("d" + std::to_string(i))));
  }
  fs::create_directories(base / "d16");
  EXPECT_EQ(grant("ws", base / "d16").error(), "plugin workspace handle quota exceeded");
  // The quota applies to new folders only. d3 already has a handle, so it is given back even when
  // the list is full.
  EXPECT_TRUE(grant("ws", base / "d3"));
  auto listed = broker("ws", "workspace.listHandles", nullptr);
  EXPECT_EQ(json::parse(listed.substr(3)).size(), 16u);
}

TEST(PluginWorkspaceGrant, RevokeRemovesAndReportsTheRest) {
  plugin_fixture::DataDir data;
  install("rv", {"workspace.read"});
  auto base = test_support::fresh_dir("revoke");
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  auto a = grant("rv", base / "a");
  auto b = grant("rv", base / "b");
  ASSERT_TRUE(a && b);
  auto lines = audit_lines(data);
  // An id that is not well formed is turned away before anything is written to the audit log.
  EXPECT_EQ(call("plugin_workspace_revoke", {{"pluginId", "Bad Id"}, {"handle", (*a)["id"]}}).error(), "invalid plugin id");
  EXPECT_EQ(audit_lines(data), lines);
  std::string upper = (*a)["id"];
  // The cast keeps a negative char out of toupper, for which the result would be undefined.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Upper case is accepted as a well-formed handle but matches none, as handles are compared
  // exactly.
  EXPECT_EQ(call("plugin_workspace_revoke", {{"pluginId", "rv"}, {"handle", upper}}).error(),
            "workspace handle is unknown or revoked");
  // "g" is not a hexadecimal digit, so this one fails on its form before any lookup.
  EXPECT_EQ(call("plugin_workspace_revoke", {{"pluginId", "rv"}, {"handle", "g" + upper.substr(1)}}).error(),
            "valid workspace handle is required");
  auto rest = call("plugin_workspace_revoke", {{"pluginId", "rv"}, {"handle", (*a)["id"]}});
  ASSERT_TRUE(rest) << rest.error();
  // The reply lists the grants that remain, which here is b just as it was first returned.
  EXPECT_EQ(*rest, json::array({*b}));
  EXPECT_EQ(call("plugin_workspace_revoke", {{"pluginId", "rv"}, {"handle", (*a)["id"]}}).error(),
            "workspace handle is unknown or revoked");
  // The plug-in can give up a handle by itself through the broker, with a plain confirmation
  // instead of the list.
  EXPECT_EQ(broker("rv", "workspace.revoke", {{"handle", (*b)["id"]}}), R"(OK {"ok":true})");
  EXPECT_EQ(broker("rv", "workspace.listHandles", nullptr), "OK []");
}

TEST(PluginWorkspaceFiles, PathsStayInsideTheGrantWithoutLinks) {
  plugin_fixture::DataDir data;
  install("files", {"workspace.read", "workspace.write"});
  auto base = test_support::fresh_dir("files");
  auto root = base / "root";
  auto secret = test_support::fresh_dir("secret");
  test_support::write_file(secret / "s.txt", "SECRET");
  test_support::write_file(root / "a/b", "inside");
  test_support::write_file(root / "a/link-target.txt", "ok");
  auto g = grant("files", root, "readwrite");
  ASSERT_TRUE(g) << g.error();
  std::string h = (*g)["id"];
  auto read = [&](const std::string& path) { return broker("files", "workspace.readText", {{"handle", h}, {"path", path}}); };

  // A dot or a doubled slash in the middle of a path is dropped, while a leading "./" is refused
  // below.
  EXPECT_EQ(read("a/./b"), R"(OK "inside")");
  EXPECT_EQ(read("a//b"), R"(OK "inside")");
  for (const char* bad : {"./a", "../a", "a/../b", "/etc/passwd"})
    EXPECT_EQ(read(bad), "workspace path must be relative and cannot traverse") << bad;
  EXPECT_EQ(read("a\\b"), "workspace path is invalid");
  // One character over what is evidently accepted would not show the exact limit; this only shows
  // that 513 is refused.
  EXPECT_EQ(read(std::string(513, 'a')), "workspace path is invalid");
  EXPECT_EQ(broker("files", "workspace.readText", {{"handle", h}}), "workspace path is required");

  // A link as any component, last one included, inside or out.
  fs::create_directory_symlink(secret, root / "out");
  fs::create_symlink("link-target.txt", root / "a/alias.txt");
  EXPECT_EQ(read("out/s.txt"), "workspace paths cannot cross symlinks");
  EXPECT_EQ(read("a/alias.txt"), "workspace paths cannot cross symlinks");
  EXPECT_EQ(broker("files", "workspace.writeText", {{"handle", h}, {"path", "out/new.txt"}, {"contents", "x"}}),
            "workspace paths cannot cross symlinks");
  EXPECT_EQ(broker("files", "workspace.writeText", {{"handle", h}, {"path", "a/alias.txt"}, {"contents", "x"}}),
            "workspace paths cannot cross symlinks");
  // The messages alone do not prove that nothing was written, so the secret folder is looked at
  // directly.
  EXPECT_EQ(test_support::read_file(secret / "s.txt"), "SECRET");
  EXPECT_EQ(broker("files", "workspace.listFiles", {{"handle", h}, {"path", "out"}}), "workspace paths cannot cross symlinks");
  EXPECT_FALSE(fs::exists(secret / "new.txt"));

  // Writes: the mode of an existing file stays, a new file needs its folder, a folder is no target.
  fs::permissions(root / "a/b", fs::perms(0600));
  EXPECT_EQ(broker("files", "workspace.writeText", {{"handle", h}, {"path", "a/b"}, {"contents", "changed"}}), R"(OK {"ok":true})");
  EXPECT_EQ(test_support::read_file(root / "a/b"), "changed");
  // The mask leaves out the file type. The content was replaced, and the owner-only mode had to
  // survive that.
  EXPECT_EQ(fs::status(root / "a/b").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(broker("files", "workspace.writeText", {{"handle", h}, {"path", "nope/x.txt"}, {"contents", "x"}}),
            "inspect workspace path: No such file or directory (os error 2)");
  EXPECT_EQ(broker("files", "workspace.writeText", {{"handle", h}, {"path", "a"}, {"contents", "x"}}),
            "workspace write target must be a regular file");
  EXPECT_EQ(broker("files", "workspace.writeText", {{"handle", h}, {"path", "a/c"}}), "workspace text contents are required");

  // The granted folder itself replaced by a link elsewhere.
  fs::rename(root, base / "moved");
  fs::create_directory_symlink(secret, root);
  EXPECT_EQ(broker("files", "workspace.readText", {{"handle", h}, {"path", "s.txt"}}), "workspace path escaped its granted root");
  EXPECT_EQ(broker("files", "workspace.listFiles", {{"handle", h}}), "workspace path escaped its granted root");
}

TEST(PluginWorkspaceFiles, ReadsListingsAndSizes) {
  plugin_fixture::DataDir data;
  install("lister", {"workspace.read"});
  auto root = test_support::fresh_dir("listing");
  test_support::write_file(root / "b.txt", "bb");
  // Two names that differ only in case, to show that the order goes by byte and "A" comes first.
  fs::create_directories(root / "A");
  fs::create_directories(root / "a");
  // Neither the link nor the pipe made next appears in the listing below; it holds folders and
  // regular files only.
  fs::create_symlink("b.txt", root / "link");
  ::mkfifo((root / "pipe").c_str(), 0600);
  // Exactly 256 KiB, which may still be read; the next file is one byte larger.
  test_support::write_file(root / "exact", std::string(262144, 'x'));
  test_support::write_file(root / "over", std::string(262145, 'x'));
  test_support::write_file(root / "latin1", "caf\xe9");
  auto g = grant("lister", root);
  ASSERT_TRUE(g);
  std::string h = (*g)["id"];
  auto list = broker("lister", "workspace.listFiles", {{"handle", h}});
  EXPECT_EQ(list, R"(OK [{"kind":"directory","name":"A","size":0},{"kind":"directory","name":"a","size":0},)"
                  R"({"kind":"file","name":"b.txt","size":2},{"kind":"file","name":"exact","size":262144},)"
                  R"({"kind":"file","name":"latin1","size":4},{"kind":"file","name":"over","size":262145}])");
  auto read = [&](const std::string& path) { return broker("lister", "workspace.readText", {{"handle", h}, {"path", path}}); };
  // Five more than the file: "OK " and the two quotes around the string.
  EXPECT_EQ(read("exact").size(), 262144u + 5);
  EXPECT_EQ(read("over"), "workspace text reads require a regular file under 256 KiB");
  // Opening a pipe that has no writer normally blocks, so this must come back with an error
  // instead of hanging.
  EXPECT_EQ(read("pipe"), "workspace text reads require a regular file under 256 KiB");
  EXPECT_EQ(read("latin1"), "read workspace text: stream did not contain valid UTF-8");
  EXPECT_EQ(broker("lister", "workspace.listFiles", {{"handle", h}, {"path", "b.txt"}}), "workspace list target must be a directory");
  // The missing permission is reported although the handle is valid and belongs to this plug-in.
  EXPECT_EQ(broker("lister", "workspace.writeText", {{"handle", h}, {"path", "n"}, {"contents", "x"}}),
            "permission denied: workspace.write");

  auto many = test_support::fresh_dir("many");
  // Together with the folders below this makes 600 entries, and the listing stops at 500.
  for (int i = 0; i < 300; ++i) test_support::write_file(many / ("f" + std::to_string(i)), "");
  for (int i = 0; i < 300; ++i) fs::create_directories(many / ("D" + std::to_string(i)));
  auto gm = grant("lister", many);
  ASSERT_TRUE(gm);
  auto entries = json::parse(broker("lister", "workspace.listFiles", {{"handle", (*gm)["id"]}}).substr(3));
  ASSERT_EQ(entries.size(), 500u);
  for (size_t i = 1; i < entries.size(); ++i) {
    auto key = [&](size_t k) { return std::pair(entries[k]["kind"].get<std::string>(), entries[k]["name"].get<std::string>()); };
    // Strictly less, so the entries are sorted and none appears twice. "directory" sorts before
    // "file", and within a kind the name decides.
    EXPECT_LT(key(i - 1), key(i));
  }
}

// A folder flipped between a real folder and a link to a secret while a plug-in reads through it
// never yields the secret.
TEST(PluginWorkspaceFiles, ARacingLinkNeverLeaksTheSecret) {
  plugin_fixture::DataDir data;
  install("race", {"workspace.read"});
  auto root = test_support::fresh_dir("race");
  auto secret = test_support::fresh_dir("race-secret");
  test_support::write_file(secret / "f.txt", "SECRET");
  test_support::write_file(root / "real/f.txt", "public");
  auto g = grant("race", root);
  ASSERT_TRUE(g);
  std::atomic<bool> stop = false;
  // The swap needs both names to exist: sub starts as the real folder and alt as the link.
  fs::rename(root / "real", root / "sub");
  fs::create_directory_symlink(secret, root / "alt");
  // RENAME_EXCHANGE swaps the two names in one step, so a read never finds sub missing and has no
  // excuse for another error.
  std::thread racer([&] {
    // "sub" is at every moment either the real folder or the link.
    while (!stop) ::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "alt").c_str(), RENAME_EXCHANGE);
  });
  int secrets = 0, reads = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    // The path is the same each time; only the swap in the other thread decides what it meets.
    auto r = broker("race", "workspace.readText", {{"handle", (*g)["id"]}, {"path", "sub/f.txt"}});
    if (r.find("SECRET") != std::string::npos) ++secrets;
    if (r == R"(OK "public")") ++reads;
    if (r == "workspace paths cannot cross symlinks") ++refused;
  }
  stop = true;
  // Joined before the checks, since destroying a thread that is still running would end the whole
  // test program.
  racer.join();
  EXPECT_EQ(secrets, 0);
  // Every one of the 2000 calls must be a clean read or the symlink refusal. Any other text, such
  // as a different error, makes the sum fall short.
  EXPECT_EQ(reads + refused, 2000) << reads << " public, " << refused << " refused";
}
