/*
 * Tests the path a plugin manifest takes from text to a checked value. read_manifest turns text
 * into a manifest or an error with line and column, validate_manifest then applies the content
 * rules, and manifest_to_json writes a read manifest back out. Most cases sit in tables that pair
 * an input with its exact message, so a changed word, field order or column breaks a test. The
 * validation cases start from one valid manifest and alter it through small JSON helpers.
 * Permission origins, version tuples and the compact JSON writer are tested by direct calls, and
 * the origin test needs Node to run.
 */
#include "plugins/plugin_manifest.hpp"
#include "plugins/plugin_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

using nlohmann::json;
using plugin_runtime::read_manifest;
using plugin_runtime::validate_manifest;

namespace {

// Must pass validation unaltered, since the first validation case expects no error from it and the
// others blame their error on what they changed. The ui entrypoint has to stay because the
// manifest contributes an app, and apps without entrypoints.ui are refused.
json base_manifest() {
  return json::parse(R"({
    "id": "@acme/notes", "name": "Notes", "version": "1.2.3", "apiVersion": "1",
    "engines": {"vorne": "^0.1.0"}, "publisher": "Acme",
    "entrypoints": {"ui": "ui/index.html"},
    "contributes": {"apps": [{"id": "main", "name": "Notes"}]}
  })");
}

// The validation text of a manifest, "" when it passes; a read failure fails the test.
std::string validate(const json& m) {
  // Dumping to text and reading it again sends each case through the real reader, so the validator
  // sees only what the reader produces. The "READ: " prefix matches no expected text, which is how
  // a read failure shows up as a mismatch.
  auto read = read_manifest(m.dump());
  if (!read) return "READ: " + read.error();
  auto v = validate_manifest(*read);
  return v ? "" : v.error();
}

// Takes the manifest by value, so the caller's copy stays as it was and calls can be nested to
// make two changes. The non-const pointer access creates a missing member, so "/activationEvents"
// works although the base manifest has none. An existing member is replaced whole: setting
// "/entrypoints" to an object with only background also removes ui.
json with(json m, const std::string& pointer, json value) {
  m[json::json_pointer(pointer)] = std::move(value);
  return m;
}

// Gives n well-formed apps with the distinct ids app0, app1 and so on, so a test has to introduce
// a duplicate or a malformed item itself.
json apps(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "app" + std::to_string(i)}, {"name", "A"}});
  return list;
}

}  // namespace

TEST(PluginManifestReader, MessagesNameTheFaultAndWhereTheReaderStopped) {
  // The mandatory members without the outer braces, so that cases can append more. It is 94 bytes
  // long and expected columns depend on that: brace 1, text to 95, comma 96, then the 12 bytes of
  // "apiVersion" with its quotes end at 108. Editing it shifts that column and the 98 of the
  // trailing characters case.
  const std::string required =
      R"("id":"a","name":"A","version":"1.0.0","apiVersion":"1","engines":{"vorne":"1"},"publisher":"P")";
  // The column is that of the byte where reading stopped. A missing field is noticed at the
  // closing brace, so {"id":"a"} gives column 10. Unknown and duplicate keys are noticed at the
  // key's closing quote, before the value is looked at, which is why a second apiVersion holding a
  // number is still reported as a duplicate and not as a wrong type.
  struct Case {
    std::string text;
    std::string message;
  };
  // Reading ends at the first fault: with id null and then id again, the null is reported at
  // column 10 and the duplicate is never reached. Input that ends early is reported at its last
  // byte, as in column 6 for {"id": with nothing after it.
  std::vector<Case> cases = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n  \"name\": \"A\",\n  \"publisher\": \"P\",\n  \"apiVersion\": \"1\",\n  \"engines\": {\n    \"vorne\": \"1\"\n  "
       "},\n  \"version\": \"1.0.0\"\n}",
       "missing field `id` at line 9 column 1"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":null,"id":"b"})", "invalid type: null, expected a string at line 1 column 10"},
      {"{" + required + R"(,"apiVersion":"1"})", "duplicate field `apiVersion` at line 1 column 108"},
      {R"({"description":"x"})",
       "unknown field `description`, expected one of `id`, `name`, `version`, `apiVersion`, `engines`, `publisher`, "
       "`entrypoints`, `activationEvents`, `dependencies`, `contributes`, `permissions` at line 1 column 14"},
      {R"({"ID":"x"})", "unknown field `ID`, expected one of `id`, `name`, `version`, `apiVersion`, `engines`, "
                        "`publisher`, `entrypoints`, `activationEvents`, `dependencies`, `contributes`, `permissions` "
                        "at line 1 column 5"},
      {R"({"engines":{"node":"1"}})", "unknown field `node`, expected `vorne` at line 1 column 18"},
      {R"({"engines":{}})", "missing field `vorne` at line 1 column 13"},
      {R"({"entrypoints":{"main":"x"}})", "unknown field `main`, expected `background` or `ui` at line 1 column 22"},
      {R"({"contributes":{"themes":[]}})",
       "unknown field `themes`, expected one of `apps`, `commands`, `views`, `settings`, `statusItems`, "
       "`fileHandlers`, `aiTools` at line 1 column 24"},
      {"{" + required + R"(,"apiVersion":1})", "duplicate field `apiVersion` at line 1 column 108"},
      {R"({"apiVersion":1})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"engines":"1"})", "invalid type: string \"1\", expected struct PluginEngines at line 1 column 14"},
      {R"({"permissions":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 18"},
      {R"({"dependencies":[]})", "invalid type: sequence, expected a map at line 1 column 16"},
      {R"({"dependencies":{"a":true}})", "invalid type: boolean `true`, expected a string at line 1 column 25"},
      {R"({"activationEvents":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      // Both counted from 1, also before the reader has taken any byte of the line.
      {"[]", "invalid type: sequence, expected struct PluginManifest at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 1"},
      {"\n\n", "EOF while parsing a value at line 3 column 1"},
      {"{\"id\":\n[]}", "invalid type: sequence, expected a string at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{" + required + "} x", "trailing characters at line 1 column 98"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "name":"b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.text);
    // Leaves the test if the text was accepted, because error() may only be asked of a failed
    // read. The message check below is an EXPECT, so one wrong text doesn't hide the others.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(PluginManifestReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  // manifest, contributes and apps are levels 1 to 3; the item's arrays go on from there.
  auto nested = [](int arrays) {
    // The prefix up to and including the apps bracket is 24 bytes, so the n-th added bracket
    // stands at column 24 + n and opens level 3 + n.
    return R"({"contributes":{"apps":[)" + std::string(arrays, '[') + std::string(arrays, ']') + "]}}";
  };
  // 124 arrays reach level 127, which is allowed. The read still fails, but only over the missing
  // id at the end, which shows that the nesting was passed and that an app item need not be an
  // object at this stage.
  auto ok = read_manifest(nested(124));
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().starts_with("missing field `id`")) << ok.error();
  // The 125th array opens level 128 and stands at column 24 + 125 = 149, so the error comes at the
  // opening bracket.
  auto deep = read_manifest(nested(125));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 149");
}

TEST(PluginManifestWriter, WritesDeclaredOrderDefaultsAndSortedFreeFormKeys) {
  // Lists the members in the reverse of the written order, so the expected output can't come from
  // merely keeping the input order. The closing brace is left off so that each case can add
  // members.
  const std::string required =
      R"({"publisher":"P","engines":{"vorne":"1"},"apiVersion":"1","version":"1.0.0","name":"A","id":"a")";
  auto m = read_manifest(required + "}");
  ASSERT_TRUE(m) << m.error();
  // Absent lists and maps are written as empty ones, while an absent entrypoints is left out
  // altogether.
  EXPECT_EQ(plugin_runtime::manifest_to_json(*m).dump(),
            R"({"id":"a","name":"A","version":"1.0.0","apiVersion":"1","engines":{"vorne":"1"},"publisher":"P",)"
            R"("activationEvents":[],"dependencies":{},"contributes":{"apps":[],"commands":[],"views":[],)"
            R"("settings":[],"statusItems":[],"fileHandlers":[],"aiTools":[]},"permissions":[]})");

  // Free-form keys follow other rules than declared fields: a repeated key is no error and the
  // last value wins, so b becomes "3" and width becomes 500. Keys inside an app item come out
  // sorted, with id before name. A null ui counts as not given.
  auto full = read_manifest(required + R"(,"entrypoints":{"ui":null,"background":"b.js"},)" +
                            R"("dependencies":{"b":"1","a":"2","b":"3"},)" +
                            R"("contributes":{"apps":[{"name":"N","id":"x","window":{"width":400,"width":500}}]}})");
  ASSERT_TRUE(full) << full.error();
  auto out = plugin_runtime::manifest_to_json(*full);
  EXPECT_EQ(out["entrypoints"].dump(), R"({"background":"b.js"})");
  EXPECT_EQ(out["dependencies"].dump(), R"({"a":"2","b":"3"})");
  EXPECT_EQ(out["contributes"]["apps"].dump(), R"([{"id":"x","name":"N","window":{"width":500}}])");

  // A null entrypoints reads like an absent one and isn't written.
  auto null_points = read_manifest(required + R"(,"entrypoints":null})");
  ASSERT_TRUE(null_points);
  EXPECT_FALSE(plugin_runtime::manifest_to_json(*null_points).contains("entrypoints"));
  // An empty object differs from null: it is kept and written as {}, and it is the validator, not
  // the reader, that refuses it.
  auto empty_points = read_manifest(required + R"(,"entrypoints":{}})");
  ASSERT_TRUE(empty_points);
  EXPECT_EQ(plugin_runtime::manifest_to_json(*empty_points)["entrypoints"].dump(), "{}");
  EXPECT_EQ(validate_manifest(*empty_points).error(), "manifest.entrypoints must declare background or ui");
}

TEST(PluginManifestValidation, RulesInOrderWithTheirTexts) {
  const json m = base_manifest();
  // Breaks two rules at once, too many apps and a first item that isn't an object. The expected
  // limit message shows that the count is checked before the items are examined.
  json nine_bad = apps(9);
  nine_bad[0] = "not an object";
  // Both items now have the id app0.
  json dup_apps = apps(2);
  dup_apps[1]["id"] = "app0";
  // An empty error means the manifest must pass. Limits are tested from both sides where it
  // matters: a window of 2400 by 320 passes and 2401 doesn't, so both ends belong to the range,
  // while 800.5 lies inside it and is refused for not being whole.
  struct Case {
    json manifest;
    std::string error;
  };
  // Where two entries are bad, the one that sorts first is reported, because json keeps object
  // keys in byte order: A before b among dependencies, beta before zeta in an app. Ids need to be
  // unique only within one kind, so a command may be called main beside the app main. Permissions
  // fail in two ways: a malformed or unknown one, such as an origin with a trailing slash, gets
  // another message than a well-formed one this host doesn't offer.
  std::vector<Case> cases = {
      {m, ""},
      {with(m, "/id", "@scope/name"), ""},
      {with(m, "/id", "plain.id_1-x"), ""},
      {with(m, "/id", "@scope"), "manifest.id is invalid"},
      {with(m, "/id", "@/name"), "manifest.id is invalid"},
      {with(m, "/id", "@a/b/c"), "manifest.id is invalid"},
      {with(m, "/id", "Upper"), "manifest.id is invalid"},
      {with(m, "/id", "-lead"), "manifest.id is invalid"},
      {with(m, "/id", std::string(129, 'a')), "manifest.id is invalid"},
      {with(m, "/name", std::string(121, 'n')), "manifest.name is invalid"},
      {with(m, "/name", "   "), "manifest.name is invalid"},
      {with(m, "/name", "  " + std::string(118, 'n')), ""},
      {with(m, "/version", "1.2.3-beta.01"), ""},
      {with(m, "/version", "0.0.0"), ""},
      {with(m, "/version", "1.02.3"), "manifest.version must be semantic version x.y.z"},
      {with(m, "/version", "1.2"), "manifest.version must be semantic version x.y.z"},
      {with(m, "/version", "1.2.3.4"), "manifest.version must be semantic version x.y.z"},
      {with(m, "/version", "v1.2.3"), "manifest.version must be semantic version x.y.z"},
      {with(m, "/version", "1.2.3+build"), "manifest.version must be semantic version x.y.z"},
      {with(m, "/apiVersion", "1.0"), "manifest.apiVersion must be 1"},
      {with(m, "/publisher", ""), "manifest.publisher is invalid"},
      {with(m, "/engines/vorne", " "), "manifest.engines.vorne is invalid"},
      {with(m, "/entrypoints/ui", "ui//index.html"), ""},
      {with(m, "/entrypoints/ui", "./index.html"), "unsafe package entrypoint: ./index.html"},
      {with(m, "/entrypoints/background", "../x.js"), "unsafe package entrypoint: ../x.js"},
      {with(m, "/entrypoints/background", "/x.js"), "unsafe package entrypoint: /x.js"},
      {with(m, "/entrypoints/background", "a\\x.js"), "unsafe package entrypoint: a\\x.js"},
      {with(m, "/entrypoints/ui", ".vorne-state.json"), "unsafe package entrypoint: .vorne-state.json"},
      {with(m, "/activationEvents", {"onStartup", "onApp:main", "onCommand:x.y"}), ""},
      {with(m, "/activationEvents", {"onApp:"}), "unsupported activation event: onApp:"},
      {with(m, "/dependencies", {{"@vorne/editor", "^1"}}), ""},
      {with(m, "/dependencies", {{"b", "1"}, {"A", "1"}}), "invalid dependency: A"},
      {with(m, "/dependencies", {{"b", " "}}), "invalid dependency: b"},
      {with(m, "/permissions", {"workspace.write"}), "workspace.write requires workspace.read"},
      {with(m, "/permissions", {"workspace.write", "workspace.read"}), ""},
      {with(m, "/permissions", {"clipboard.read"}), "permission is not available in this host build: clipboard.read"},
      {with(m, "/permissions", {"notifications", "notifications"}), "duplicated permission: notifications"},
      {with(m, "/permissions", {"Notifications"}), "unknown or invalid permission: Notifications"},
      {with(m, "/permissions", {"network:https://a.example/"}),
       "unknown or invalid permission: network:https://a.example/"},
      {with(m, "/permissions", {"network:https://a.example"}),
       "permission is not available in this host build: network:https://a.example"},
      {with(m, "/contributes/apps", nine_bad), "manifest contribution limit exceeded"},
      {with(m, "/contributes/apps", dup_apps), "duplicated app contribution: app0"},
      {with(m, "/contributes/apps/0/accent", "Cyan"), "app contribution.accent is not supported"},
      {with(m, "/contributes/apps/0/description", ""), ""},
      {with(m, "/contributes/apps/0/description", std::string(241, 'd')),
       "app contribution.description must be a string of at most 240 characters"},
      {with(m, "/contributes/apps/0/zeta", 1), "app contribution.zeta is not supported"},
      {with(with(m, "/contributes/apps/0/zeta", 1), "/contributes/apps/0/beta", 1),
       "app contribution.beta is not supported"},
      {with(m, "/contributes/apps/0/id", "bad id"), "app contribution.id is invalid"},
      {with(m, "/contributes/apps/0/id", 5), "contribution.id must be a string"},
      {with(m, "/contributes/apps/0/name", " "), "contribution.name must be 1-120 characters"},
      {with(m, "/contributes/apps/0/window", nullptr), "app contribution.window must be an object"},
      {with(m, "/contributes/apps/0/window", json::array()), "app contribution.window must be an object"},
      {with(m, "/contributes/apps/0/window", {{"width", 2400}, {"height", 320}}), ""},
      {with(m, "/contributes/apps/0/window", {{"width", 2401}}),
       "app contribution.window.width must be between 320 and 2400"},
      {with(m, "/contributes/apps/0/window", {{"height", 800.5}}),
       "app contribution.window.height must be between 320 and 2400"},
      {with(m, "/contributes/apps/0/window", {{"title", ""}}), "app contribution.window.title is invalid"},
      {with(m, "/contributes/apps/0/window", {{"x", 1}}), "app contribution.window.x is not supported"},
      {with(m, "/contributes/commands", {{{"id", "c"}, {"title", "T"}, {"app", "nope"}}}),
       "command contribution.app references unknown app nope"},
      {with(m, "/contributes/commands", {{{"id", "c"}, {"title", "T"}, {"app", "main"}, {"keywords", "x"}}}),
       "command contribution.keywords must be an array"},
      {with(m, "/contributes/commands", {{{"id", "c"}, {"title", "T"}, {"app", "main"}, {"keywords", {""}}}}),
       "command contribution.keywords is invalid"},
      {with(m, "/contributes/commands", {{{"id", "main"}, {"title", "T"}, {"app", "main"}}}), ""},
      {with(m, "/contributes/commands",
            {{{"id", "c"}, {"title", "T"}, {"app", "main"}}, {{"id", "c"}, {"title", "U"}, {"app", "main"}}}),
       "duplicated command contribution: c"},
      {with(m, "/contributes/views", {1}), "manifest.contributes.views is not available in this host build"},
      {with(m, "/entrypoints", {{"background", "b.js"}}), "app contributions require entrypoints.ui"},
  };
  // validate gives "" for a pass, so one comparison serves both outcomes. The dumped manifest
  // tells apart cases that share the same message.
  for (const auto& c : cases) EXPECT_EQ(validate(c.manifest), c.error) << c.manifest.dump();
}

// What a browser makes of each origin is the rule: Node's URL decides, no list of our own.
TEST(PluginManifestValidation, NetworkOriginsAsNodeSerializesThem) {
  // Most entries are valid URLs that aren't written the way an origin is serialized: a default
  // port, a capital in the host, a trailing slash or a non-ASCII host all change on the way
  // through URL.
  std::vector<std::string> origins = {"http://a.example:80",  "https://A.example",      "https://a.example/",
                                      "http://[::1]:8080",    "http://bücher.example", "https://a.example",
                                      "http://u:p@a.example", "ftp://a.example",        "https://a.example:8443",
                                      "http://127.0.0.1",     "https://a.example?x",    "http://a.example."};
  json list = origins;
  auto node = test_support::run(
      {"node", "-e",
       "const l=JSON.parse(process.argv[1]);console.log(JSON.stringify(l.map(t=>{try{const u=new URL(t);"
       "return (u.protocol==='http:'||u.protocol==='https:')&&!u.username&&!u.password&&u.origin===t}"
       "catch{return false}})))",
       list.dump()});
  // Stops before the output is parsed, so a failed Node run shows its stderr instead of a JSON
  // parse error.
  ASSERT_EQ(node.exit_code, 0) << node.err;
  auto verdicts = json::parse(node.out);
  // The script maps the list in order, so verdict i belongs to origin i.
  for (size_t i = 0; i < origins.size(); ++i) {
    EXPECT_EQ(plugin_runtime::valid_permission("network:" + origins[i]), verdicts[i].get<bool>()) << origins[i];
  }
  EXPECT_TRUE(verdicts[3].get<bool>());  // the table is not all refusals
}

// Parsing here is looser than the manifest's version rule: a leading plus is accepted, and a
// suffix or a fourth part is dropped, though the validator refuses 1.2.3.4. Fewer than three parts
// give no tuple.
TEST(PluginManifestVersions, TupleForTheDowngradeCheck) {
  using T = std::array<std::uint64_t, 3>;
  // Parts are numbers, so 1.10.0 ranks above 1.9.0, which comparing the texts would get wrong.
  EXPECT_EQ(plugin_runtime::semver_tuple("1.10.0"), (T{1, 10, 0}));
  EXPECT_EQ(plugin_runtime::semver_tuple("+1.2.3-x"), (T{1, 2, 3}));
  EXPECT_EQ(plugin_runtime::semver_tuple("1.2.3.9"), (T{1, 2, 3}));
  EXPECT_FALSE(plugin_runtime::semver_tuple("1.2"));
  // This first part is 2^64, one more than a uint64 holds; it must be refused and not wrap round
  // to 0.
  EXPECT_FALSE(plugin_runtime::semver_tuple("18446744073709551616.0.0"));
}

TEST(PluginJson, CompactWriterMatchesTheLibrarysDump) {
  auto value = json::parse(R"({"z":[1,-2,3.5,1e300,true,null],"a":"q\"\\\/\b\f\n\r\t\u0001\u001f\u007f é €","":{}})");
  std::string out;
  // Appends to out instead of replacing it, so the string has to start empty for the comparison to
  // hold.
  plugin_runtime::append_compact(value, out);
  EXPECT_EQ(out, value.dump());
}
