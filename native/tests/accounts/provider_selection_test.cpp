// The model selection text: its component encoding and the lookup among enabled providers,
// on a table written by the sqlite3 shell.
#include "accounts/provider_selection.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using provider_selection::decode_component;
using provider_selection::encode_component;
using provider_selection::resolve;

const char* UNAVAILABLE = "The selected provider/model is unavailable. Enable it or choose another model.";
const char* AMBIGUOUS = "This model belongs to multiple providers. Choose its provider explicitly.";
const char* CHOOSE = "Choose an available provider and model";

// The rows argument is SQL text that runs right after CREATE TABLE. Columns an INSERT leaves out
// take the defaults, so a row without "enabled" is an enabled provider.
db::Connection providers_db(const std::string& rows) {
  auto file = test_support::fresh_dir("sel") / "vorne.db";
  auto r = test_support::run({"sqlite3", "-batch", file.string()},
                             "CREATE TABLE providers (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL DEFAULT '',"
                             " kind TEXT NOT NULL, models_json TEXT NOT NULL DEFAULT '[]',"
                             " enabled INTEGER NOT NULL DEFAULT 1);" +
                                 rows);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto conn = db::open(file, db::OpenMode::MustExist);
  EXPECT_TRUE(conn) << conn.error();
  return std::move(*conn);
}

// Folds success and failure into one string so that a table row needs a single expected value,
// such as "p1|anthropic|m1" or "error: " and the message.
std::string outcome(db::Connection& conn, const std::string& selection) {
  auto r = resolve(conn, selection);
  if (!r) return "error: " + r.error();
  return r->id + "|" + r->kind + "|" + r->model;
}

}  // namespace

TEST(ProviderSelection, ComponentsRoundTripThroughPercentEncoding) {
  EXPECT_EQ(encode_component("a b/c"), "a%20b%2Fc");
  // Escaping works on UTF-8 bytes, not characters: é is the two bytes C3 A9 and gives two escapes,
  // with upper-case hex digits.
  EXPECT_EQ(encode_component("é"), "%C3%A9");
  // These are the characters that JavaScript's encodeURIComponent also leaves alone.
  EXPECT_EQ(encode_component("A-z_0.9~!'()*"), "A-z_0.9~!'()*");
  EXPECT_EQ(encode_component("%:+"), "%25%3A%2B");
  EXPECT_EQ(encode_component(""), "");

  // Two failures are told apart. A broken escape, or bytes that are not UTF-8 such as %FF, is an
  // encoding error. Text that decodes well but is empty or holds a control character is an invalid
  // selection; %C2%85 is the control character U+0085. A plus sign stays a plus and never becomes
  // a space.
  struct Case {
    const char* in;
    const char* out;  // or the error text
    bool ok;
  } cases[] = {
      {"%2f", "/", true},           {"%2F", "/", true},
      {"a+b", "a+b", true},         {"%C3%A9", "é", true},
      {"%", "Invalid model selection encoding", false},
      {"%4", "Invalid model selection encoding", false},
      {"a%4", "Invalid model selection encoding", false},
      {"%G1", "Invalid model selection encoding", false},
      {"%FF", "Invalid model selection encoding", false},
      {"", "Invalid model selection", false},
      {"%0A", "Invalid model selection", false},
      {"%7F", "Invalid model selection", false},
      {"%C2%85", "Invalid model selection", false},
      {"a\tb", "Invalid model selection", false},
  };
  for (auto& c : cases) {
    auto r = decode_component(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
  // A failed decode becomes "?", which equals none of these ids, so it shows up as a mismatch.
  for (std::string id : {"gpt-4o", "a b/c%d", "modèle/研究", "x:y?z#w&v=1"})
    EXPECT_EQ(decode_component(encode_component(id)).value_or("?"), id);
}

TEST(ProviderSelection, ResolvesAmongEnabledProviders) {
  // "m1" is listed by both p1 and p2, which makes the bare id ambiguous. In "broken", one entry
  // without an id makes the valid m4 unavailable too, and "notlist" holds an object where an array
  // is expected.
  auto conn = providers_db(
      "INSERT INTO providers (id, kind, models_json, enabled) VALUES"
      " ('p1', 'anthropic', '[{\"id\":\"m1\"},{\"id\":\"a/b\",\"label\":\"x\"}]', 1),"
      " ('p2', 'codex_cli', '[{\"id\":\"m1\"},{\"id\":\"m2\"},{\"id\":\"a%20b\"}]', 1),"
      " ('off', 'anthropic', '[{\"id\":\"m3\"}]', 0),"
      " ('broken', 'anthropic', '[{\"id\":\"m4\"},{\"name\":\"no id\"}]', 1),"
      " ('notlist', 'anthropic', '{\"id\":\"m5\"}', 1),"
      " ('Provider:p1', 'anthropic', '[{\"id\":\"Provider:p1/m1\"}]', 1);");
  // A selection is either "provider:<id>/<model>" with both parts encoded, or a bare model id. The
  // prefix and the provider id are case-sensitive, so "Provider:p1/m1" is a bare id. A slash
  // inside a model id must be written %2F, since a second plain slash is refused. Disabled
  // providers count as absent even when named outright.
  struct Case {
    std::string selection;
    std::string expected;
  } cases[] = {
      {"provider:p1/m1", "p1|anthropic|m1"},
      {"m1", std::string("error: ") + AMBIGUOUS},
      {"m2", "p2|codex_cli|m2"},
      {"provider:p1/a%2Fb", "p1|anthropic|a/b"},
      {"a%20b", "p2|codex_cli|a%20b"},  // a bare id is taken literally
      {"Provider:p1/m1", "Provider:p1|anthropic|Provider:p1/m1"},
      {"provider:off/m3", std::string("error: ") + UNAVAILABLE},
      {"m3", std::string("error: ") + UNAVAILABLE},
      {"m4", std::string("error: ") + UNAVAILABLE},
      {"m5", std::string("error: ") + UNAVAILABLE},
      {"provider:p2/m9", std::string("error: ") + UNAVAILABLE},
      {"provider:P1/m1", std::string("error: ") + UNAVAILABLE},
      {"provider:p1", "error: Invalid model selection"},
      {"provider:p1/m1/x", "error: Invalid model selection"},
      {"provider:/m1", "error: Invalid model selection"},
      {"provider:p1/%ZZ", "error: Invalid model selection encoding"},
      {"", std::string("error: ") + CHOOSE},
      {"m1\n", std::string("error: ") + CHOOSE},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(conn, c.selection), c.expected) << c.selection;
}

TEST(ProviderSelection, SelectionLengthIsBoundedAt4096Bytes) {
  std::string at_limit(4096, 'm');
  auto conn = providers_db("INSERT INTO providers (id, kind, models_json) VALUES ('p', 'anthropic', '[{\"id\":\"" +
                           at_limit + "\"}]');");
  EXPECT_EQ(outcome(conn, at_limit), "p|anthropic|" + at_limit);
  // One byte more gives the "choose" error and not "unavailable", so the length is checked before
  // the lookup.
  EXPECT_EQ(outcome(conn, at_limit + "m"), std::string("error: ") + CHOOSE);
}

TEST(ProviderSelection, DatabaseProblemsAreReportedNotSkipped) {
  // Opening with CreateOrOpen gives a database without tables, so the query itself fails and
  // SQLite's message comes back after "Read providers: ".
  auto file = test_support::fresh_dir("sel") / "empty.db";
  auto conn = db::open(file, db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(conn);
  auto r = resolve(*conn, "m1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Read providers: no such table: providers");

  // A NULL where a text must be fails the whole lookup, even if another row would match.
  auto loose = test_support::fresh_dir("sel") / "loose.db";
  // This table is made by hand because the one from providers_db declares kind NOT NULL and would
  // reject the second row.
  test_support::run({"sqlite3", "-batch", loose.string()},
                    "CREATE TABLE providers (id TEXT, kind TEXT, models_json TEXT, enabled INTEGER);"
                    "INSERT INTO providers VALUES ('p1', 'anthropic', '[{\"id\":\"m1\"}]', 1),"
                    " ('p2', NULL, '[]', 1);");
  auto c2 = db::open(loose, db::OpenMode::MustExist);
  ASSERT_TRUE(c2);
  auto bad = resolve(*c2, "m1");
  ASSERT_FALSE(bad);
  // The index counts from zero in the order id, kind, so 1 is the kind column.
  EXPECT_EQ(bad.error(), "Invalid column type Null at index: 1, name: kind");
}
