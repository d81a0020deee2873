/*
 * Sends calls to the plug-in broker and compares the answers, the audit log and the storage files
 * with literal expectations. A test first makes a DataDir, so that installs land in a private
 * folder, then installs a plug-in with the permissions it needs, then calls the broker, mostly
 * through the command layer. Storage is one JSON object per plug-in, in a file named by the hash
 * of its id, and several tests edit that file directly between calls. Calls within a test build on
 * each other's stored keys, so their order matters.
 */
#include "plugins/plugin_broker.hpp"

#include <gtest/gtest.h>

#include "plugins/plugin_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_fixture::manifest;
using test_support::call;

namespace {

// Inspects first because the install wants the fingerprint of the reviewed package, then approves
// just what the manifest asks for. A failed ASSERT leaves this helper only; the calling test goes
// on.
void install(const std::string& id, json permissions) {
  auto dir = plugin_fixture::package(manifest(id, "1.0.0", permissions));
  auto fp = call("plugin_inspect_directory", {{"sourcePath", dir.string()}});
  ASSERT_TRUE(fp) << fp.error();
  auto r = call("plugin_install_directory", {{"sourcePath", dir.string()},
                                             {"expectedFingerprint", (*fp)["fingerprint"]},
                                             {"approvedPermissions", permissions}});
  ASSERT_TRUE(r) << r.error();
}

// Flattens a result to one string: "OK " and compact JSON for success, the bare message for an
// error. Object members come out sorted by name, so the expected texts list them that way.
std::string broker(const std::string& id, const std::string& method, json params) {
  auto r = call("plugin_broker_call", {{"pluginId", id}, {"method", method}, {"params", params}});
  return r ? "OK " + r->dump() : r.error();
}

// The audit lines as python reads them, each also as its raw text.
std::vector<std::pair<std::string, json>> audit(const plugin_fixture::DataDir& data) {
  // Splitting on the line feed leaves an empty last piece, which [:-1] drops; a last record
  // without its line feed would be dropped too and show up as a missing line. json.dumps escapes
  // line breaks, so each pair stays on one output line for getline.
  auto r = test_support::run({"python3", "-c", R"(
import json, sys
for line in open(sys.argv[1], encoding='utf-8').read().split('\n')[:-1]:
    print(json.dumps([line, json.loads(line)]))
)", (data.plugins() / "audit.jsonl").string()});
  std::vector<std::pair<std::string, json>> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto pair = json::parse(line);
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

}  // namespace

TEST(PluginBroker, ChecksRunInOrderAndEveryCallIsAudited) {
  plugin_fixture::DataDir data;
  install("broker", {"storage.plugin", "notifications"});
  install("plain", json::array());
  // 65,536 bytes of params pass, one more does not, before anything else is looked at.
  const std::string frame = R"({"key":"k","value":""})";
  // The frame is the JSON around an empty value, 22 bytes, so 65,514 letters fill it to 65,536.
  // The letter needs no escaping, so one letter is one byte.
  json params = {{"key", "k"}, {"value", std::string(65536 - frame.size(), 'v')}};
  ASSERT_EQ(params.dump().size(), 65536u);
  EXPECT_EQ(broker("broker", "storage.set", params), R"(OK {"ok":true})");
  params["value"] = params["value"].get<std::string>() + "v";
  EXPECT_EQ(broker("broker", "storage.set", params), "broker payload exceeds 64 KiB");
  // The id is not installed, and that is reported before the unknown method "x" is looked at.
  EXPECT_EQ(broker("nobody", "x", nullptr), "read plugin state: No such file or directory (os error 2)");
  EXPECT_EQ(broker("plain", "storage.get", {{"key", "a"}}), "permission denied: storage.plugin");
  EXPECT_EQ(broker("plain", "host.getInfo", nullptr), R"(OK {"apiVersion":"1","platform":"linux","pluginId":"plain"})");
  // The unknown method is named only while the plug-in is enabled. After plugin_set_enabled the
  // same call gets the disabled message, which shows that the state is checked before the method.
  EXPECT_EQ(broker("plain", "host.nope", nullptr), "broker method is not supported");
  ASSERT_TRUE(call("plugin_set_enabled", {{"pluginId", "plain"}, {"enabled", false}}));
  EXPECT_EQ(broker("plain", "host.nope", nullptr), "plugin is disabled or quarantined");

  auto lines = audit(data);
  // Seven broker calls were made above, refused ones included; installing and disabling add no
  // line. The ASSERT also keeps the index into "expected" within range below.
  ASSERT_EQ(lines.size(), 7u);
  std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"broker", "storage.set", true}, {"broker", "storage.set", false}, {"nobody", "x", false},
      {"plain", "storage.get", false}, {"plain", "host.getInfo", true}, {"plain", "host.nope", false},
      {"plain", "host.nope", false}};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& [raw, line] = lines[i];
    EXPECT_EQ(line["pluginId"], std::get<0>(expected[i]));
    EXPECT_EQ(line["method"], std::get<1>(expected[i]));
    EXPECT_EQ(line["ok"], std::get<2>(expected[i]));
    // The parsed members say nothing about the text itself, so the raw line is checked for compact
    // form and for the member order at, method, ok, pluginId.
    EXPECT_TRUE(raw.starts_with(R"({"at":)")) << raw;
    EXPECT_TRUE(raw.ends_with(R"(,"method":")" + std::get<1>(expected[i]) + R"(","ok":)" +
                              (std::get<2>(expected[i]) ? "true" : "false") + R"(,"pluginId":")" +
                              std::get<0>(expected[i]) + "\"}"))
        << raw;
  }
}

TEST(PluginBroker, StorageKeysValuesAndFile) {
  plugin_fixture::DataDir data;
  install("store", {"storage.plugin"});
  // The file name is the sha256 of the id, worked out by sha256sum rather than by the program's
  // own hash.
  fs::path file = data.plugins() / "storage" / (plugin_fixture::key_by_peer("store") + ".json");
  EXPECT_EQ(broker("store", "storage.get", {{"key", "a"}}), "OK null");
  // Reading a key from a store that does not exist yet must not create the file.
  EXPECT_FALSE(fs::exists(file));

  struct Case {
    json params;
    std::string answer;
  };
  // The rows run in order against one store. The two accepted ones leave two keys behind, which
  // the quota count further down includes. A key may have 100 characters but not 101, and a key
  // that is no string counts as absent, not as invalid.
  std::vector<Case> keys = {
      {{{"key", "a:b.c_1-2"}, {"value", {{"z", 1}, {"a", nullptr}}}}, R"(OK {"ok":true})"},
      {{{"key", std::string(100, 'k')}, {"value", nullptr}}, R"(OK {"ok":true})"},
      {{{"key", std::string(101, 'k')}, {"value", 1}}, "storage key is invalid"},
      {{{"key", "a/b"}, {"value", 1}}, "storage key is invalid"},
      {{{"key", "é"}, {"value", 1}}, "storage key is invalid"},
      {{{"key", ""}, {"value", 1}}, "storage key is invalid"},
      {{{"key", 5}, {"value", 1}}, "storage key is required"},
      {json::array({"key"}), "storage key is required"},
      {{{"key", "novalue"}}, "storage value is required"},
  };
  for (const auto& c : keys) EXPECT_EQ(broker("store", "storage.set", c.params), c.answer) << c.params.dump();
  EXPECT_EQ(broker("store", "storage.get", {{"key", "a:b.c_1-2"}}), R"(OK {"a":null,"z":1})");
  // A stored null answers just like a missing key, so the comparison of the file's text below is
  // what proves that the key was written.
  EXPECT_EQ(broker("store", "storage.get", {{"key", std::string(100, 'k')}}), "OK null");
  EXPECT_EQ(test_support::read_file(file),
            R"({"a:b.c_1-2":{"a":null,"z":1},")" + std::string(100, 'k') + R"(":null})");

  // 256 keys fill the store; a 257th leaves the file as it was, a replacement still works.
  for (int i = 0; i < 254; ++i) ASSERT_EQ(broker("store", "storage.set", {{"key", "n" + std::to_string(i)}, {"value", i}}), R"(OK {"ok":true})");
  // The two keys from the table and n0 to n253 make 256. This copy is compared after the refused
  // write.
  auto full = test_support::read_file(file);
  EXPECT_EQ(broker("store", "storage.set", {{"key", "one-more"}, {"value", 1}}), "plugin storage key quota exceeded");
  EXPECT_EQ(test_support::read_file(file), full);
  // Replacing n0 leaves the count at 256, so the quota does not apply.
  EXPECT_EQ(broker("store", "storage.set", {{"key", "n0"}, {"value", "again"}}), R"(OK {"ok":true})");

  // Valid JSON, but the store has to be an object.
  test_support::write_file(file, "[1,2]");
  EXPECT_EQ(broker("store", "storage.get", {{"key", "a"}}), "plugin storage is corrupt");
  // A repeated key in a storage file is accepted and the last value wins, unlike a repeated field
  // in a plug-in's state file.
  test_support::write_file(file, R"({"a":1,"a":2})");
  EXPECT_EQ(broker("store", "storage.get", {{"key", "a"}}), "OK 2");
  // One byte over 1 MiB. Spaces alone are no JSON either, so getting the quota message shows that
  // the size is checked before parsing.
  test_support::write_file(file, std::string(1048577, ' '));
  EXPECT_EQ(broker("store", "storage.set", {{"key", "a"}, {"value", 1}}), "plugin storage exceeds quota");
  // A store that cannot be inspected is an error, never an empty store that the next write saves.
  fs::remove(file);
  // A link to its own name can never be resolved, so looking at the file fails with an error other
  // than "not found".
  fs::create_symlink(file.filename(), file);
  EXPECT_EQ(broker("store", "storage.set", {{"key", "a"}, {"value", 1}}),
            "inspect plugin storage: Too many levels of symbolic links (os error 40)");
  // The link is still there, so the refused write did not replace it with a new store.
  EXPECT_TRUE(fs::is_symlink(file));
  fs::remove(file);
  // Deleting an unknown key from a missing store succeeds and writes an empty object.
  EXPECT_EQ(broker("store", "storage.delete", {{"key", "gone"}}), R"(OK {"ok":true})");
  EXPECT_EQ(test_support::read_file(file), "{}");
}

namespace {

// Arrays nested `levels` deep, built without recursion so any depth can be made.
json nested(int levels) {
  // The root is the first level and the loop adds the rest, so nested(3) is [[[]]]. Each array
  // gets a single element, so the pointer to the innermost one stays valid.
  json root = json::array();
  json* at = &root;
  for (int i = 1; i < levels; ++i) at = &at->emplace_back(json::array());
  return root;
}

// The compact text of nested() for the same number: brackets(2) is "[[]]".
std::string brackets(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(PluginBroker, StorageNeverWritesWhatItCannotReadBack) {
  plugin_fixture::DataDir data;
  install("deep", {"storage.plugin"});
  fs::path file = data.plugins() / "storage" / (plugin_fixture::key_by_peer("deep") + ".json");
  // This key is the witness: it must stay readable through every accepted and refused write that
  // follows.
  ASSERT_EQ(broker("deep", "storage.set", {{"key", "keep"}, {"value", "safe"}}), R"(OK {"ok":true})");

  // A value 127 deep makes a file 128 deep, which used to lock every key away: it reads back now,
  // and the plug-in's other keys stay usable.
  ASSERT_EQ(broker("deep", "storage.set", {{"key", "v"}, {"value", nested(127)}}), R"(OK {"ok":true})");
  EXPECT_EQ(broker("deep", "storage.get", {{"key", "v"}}), "OK " + brackets(127));
  EXPECT_EQ(broker("deep", "storage.set", {{"key", "other"}, {"value", 1}}), R"(OK {"ok":true})");
  EXPECT_EQ(broker("deep", "storage.delete", {{"key", "other"}}), R"(OK {"ok":true})");

  // The deepest value a request can carry still fits the reader; one level more is refused before
  // anything is stored.
  ASSERT_EQ(broker("deep", "storage.set", {{"key", "v"}, {"value", nested(511)}}), R"(OK {"ok":true})");
  // The object around the value is a level too: 511 arrays inside the params, or inside the stored
  // object, make 512, the limit. nested(512) makes 513.
  EXPECT_EQ(broker("deep", "storage.get", {{"key", "v"}}), "OK " + brackets(511));
  const std::string before = test_support::read_file(file);
  EXPECT_EQ(broker("deep", "storage.set", {{"key", "v"}, {"value", nested(512)}}),
            "broker payload nests deeper than 512 levels");
  // A million levels, straight to the broker (the command layer has its own bound): refused the
  // same way, nothing walks the value recursively, and the call is still audited.
  auto huge = plugin_runtime::plugin_broker_call("deep", "storage.set", {{"key", "v"}, {"value", nested(1000000)}});
  // On success there is no error to read, so the test stops here rather than going on to
  // huge.error().
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "broker payload nests deeper than 512 levels");
  auto lines = audit(data);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().second["ok"], false);
  EXPECT_EQ(lines.back().second["method"], "storage.set");
  // Neither the value one level too deep nor the one with a million levels touched the file.
  EXPECT_EQ(test_support::read_file(file), before);
  EXPECT_EQ(broker("deep", "storage.get", {{"key", "keep"}}), R"(OK "safe")");

  // The writer itself refuses an object the reader would refuse, and leaves the file alone.
  json too_deep = json::object({{"keep", "safe"}});
  // One object and 512 arrays make 513 levels. This goes straight to save_storage, because the
  // broker would refuse such a value before the writer saw it.
  too_deep["v"] = nested(512);
  EXPECT_EQ(plugin_runtime::save_storage(file, too_deep).error(), "plugin storage would nest deeper than 512 levels");
  EXPECT_EQ(test_support::read_file(file), before);

  // Files from before: anything up to 512 levels reads, deeper ones are named as such.
  test_support::write_file(file, R"({"keep":"old","v":)" + brackets(511) + "}");
  EXPECT_EQ(broker("deep", "storage.get", {{"key", "keep"}}), R"(OK "old")");
  // The text before the arrays is 18 characters long, so the 512th bracket, which opens level 513,
  // stands at column 530, the one named in the message.
  test_support::write_file(file, R"({"keep":"old","v":)" + brackets(512) + "}");
  EXPECT_EQ(broker("deep", "storage.get", {{"key", "keep"}}),
            "parse plugin storage: recursion limit exceeded at line 1 column 530");
  // An empty file is an error, whereas a missing file reads as an empty store.
  test_support::write_file(file, "");
  EXPECT_EQ(broker("deep", "storage.get", {{"key", "keep"}}),
            "parse plugin storage: EOF while parsing a value at line 1 column 1");
}

TEST(PluginBroker, NotificationsCheckTitleAndBody) {
  plugin_fixture::DataDir data;
  install("notes", {"notifications"});
  struct Case {
    json params;
    std::string answer;
  };
  std::string three_byte_34;
  // The sign takes three bytes in UTF-8, so 34 of them are 102 bytes: over the limit of 100, which
  // therefore counts bytes and not characters.
  for (int i = 0; i < 34; ++i) three_byte_34 += "€";
  // The limits are tested on both sides, 100 and 101 for the title, 500 and 501 for the body. A
  // title of spaces passes untrimmed, and a body that is no string becomes empty instead of being
  // refused.
  std::vector<Case> cases = {
      {{{"title", std::string(100, 't')}, {"body", std::string(500, 'b')}},
       R"(OK {"body":")" + std::string(500, 'b') + R"(","title":")" + std::string(100, 't') + "\"}"},
      {{{"title", "   "}, {"body", 5}}, R"(OK {"body":"","title":"   "})"},
      {{{"title", std::string(101, 't')}}, "notification title is invalid"},
      {{{"title", three_byte_34}}, "notification title is invalid"},
      {{{"title", ""}}, "notification title is invalid"},
      {{{"title", 1}}, "notification title is invalid"},
      {{{"title", "t"}, {"body", std::string(501, 'b')}}, "notification body is too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(broker("notes", "notifications.show", c.params), c.answer) << c.params.dump();
}

TEST(PluginAudit, RotatesPastTwoMebibytes) {
  plugin_fixture::DataDir data;
  install("rotor", json::array());
  auto current = data.plugins() / "audit.jsonl";
  test_support::write_file(current, std::string(2097152, 'x'));  // exactly 2 MiB: kept
  // The size is looked at before the new line is appended: a file of exactly 2 MiB still takes
  // this record and only then is past the limit.
  broker("rotor", "host.getInfo", nullptr);
  EXPECT_FALSE(fs::exists(data.plugins() / "audit.previous.jsonl"));
  EXPECT_GT(fs::file_size(current), 2097152u);
  // Now the file is over the limit, so it is moved aside first and this record starts a new one.
  broker("rotor", "host.getInfo", nullptr);
  EXPECT_TRUE(fs::exists(data.plugins() / "audit.previous.jsonl"));
  auto text = test_support::read_file(current);
  // One line feed means one record: nothing of the old file was carried over.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_TRUE(text.ends_with(R"(,"method":"host.getInfo","ok":true,"pluginId":"rotor"})" "\n")) << text;
}
