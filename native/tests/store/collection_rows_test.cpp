// A collection's rows read a window at a time: filters, sort, board columns, calendar days and
// paging over a small collection of every property type, and the kept order following a change.
#include "store/collection_rows.hpp"

#include <gtest/gtest.h>

#include "store/migrations.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;

// The path is kept beside the connection so that a test can open the same database a second time
// and write to it from there.
struct Fixture {
  std::filesystem::path file;
  db::Connection conn;
};

// Builds a migrated database with one collection of six properties and five notes. The update
// times fall from 6 for A to 2 for E, so the order without a sort, newest first, reads ABCDE, and
// a changed order in a test stands out at once.
Fixture collection() {
  Fixture f;
  f.file = test_support::fresh_dir("collection_rows") / "vorne.db";
  auto conn = db::open(f.file, db::OpenMode::CreateOrOpen);
  EXPECT_TRUE(conn) << conn.error();
  f.conn = std::move(*conn);
  EXPECT_TRUE(migrations::apply(f.conn));
  auto sql = [&](const std::string& q, const std::vector<db::Value>& v = {}) {
    auto r = db::execute(f.conn, q, v);
    EXPECT_TRUE(r) << q << ": " << r.error();
  };
  sql("INSERT INTO collections (id, name, color, created_at, updated_at) VALUES ('C', 'Trips', 'x', 0, 0), ('D', 'Other', 'x', 0, 0)");
  const char* opts = R"([{"id":"o1","name":"Todo","color":"#fff"},{"id":"o2","name":"Doing","color":"#fff"},{"id":"o3","name":"Done","color":"#fff"}])";
  const char* tags = R"([{"id":"t1","name":"Red","color":"#fff"},{"id":"t2","name":"Blue","color":"#fff"}])";
  int pos = 0;
  for (auto [id, type, options] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"status", "status", opts}, {"n", "number", "[]"}, {"due", "date", "[]"}, {"txt", "text", "[]"},
           {"tags", "multi_select", tags}, {"done", "checkbox", "[]"}}) {
    // The first parameter is used twice, so a property's id is also its name, and views can refer
    // to "status" or "n" directly.
    sql("INSERT INTO collection_properties (id, collection_id, name, type, options_json, position, created_at) VALUES (?1, 'C', ?1, ?2, ?3, ?4, 0)",
        {id, type, options, int64_t(pos++)});
  }
  // id, title, updated_at, then values by property; "" is no row.
  struct Note {
    std::string id, title;
    int64_t updated;
    std::string status, n, due, txt, tags, done;
  };
  // The odd values are deliberate input for the cases: D has a status that is no option, and a
  // title starting with an accented letter in UTF-8; E has a blank title and a number that cannot
  // be read; C stores an empty list of tags, whereas D and E have no tags row.
  std::vector<Note> notes = {
      {"A", "Lisbon", 6, "o2", "10", "2026-03-05", "banana", R"(["t1","t2"])", "1"},
      {"B", "porto", 5, "o1", "9", "2026-03-04T23:30", "Apple", R"(["t2"])", ""},
      {"C", "Faro", 4, "", "", "", "", "[]", ""},
      {"D", "\xc3\xa9vora", 3, "gone", "-1", "2026-03-05", "cherry", "", "true"},
      {"E", "  ", 2, "o3", "abc", "2026-04-01", "apple", "", ""},
  };
  for (const auto& n : notes) {
    // The plaintext is the title plus " notes", which is where the excerpt checked further down
    // comes from.
    sql("INSERT INTO notes (id, title, blocks_json, plaintext, kind, location, collection_id, created_at, updated_at) "
        "VALUES (?1, ?2, '[]', ?3, 'note', '', 'C', 0, ?4)",
        {n.id, n.title, n.title + " notes", n.updated});
    for (auto [pid, v] : std::vector<std::pair<std::string, std::string>>{
             {"status", n.status}, {"n", n.n}, {"due", n.due}, {"txt", n.txt}, {"tags", n.tags}, {"done", n.done}}) {
      if (!v.empty()) sql("INSERT INTO note_property_values (note_id, property_id, value) VALUES (?1, ?2, ?3)", {n.id, pid, v});
    }
  }
  // A note of another collection never shows.
  sql("INSERT INTO notes (id, title, blocks_json, plaintext, kind, location, collection_id, created_at, updated_at) "
      "VALUES ('X', 'Elsewhere', '[]', '', 'note', '', 'D', 0, 99)");
  return f;
}

// Joins the ids of the page's rows into one word. This stays readable and unambiguous as long as
// note ids are single letters.
std::string ids(const nlohmann::ordered_json& page) {
  std::string out;
  for (const auto& r : page["rows"]) out += r["id"].get<std::string>();
  return out;
}

// The view is JSON text, and rows is the expected word from ids(). The total counts what the view
// matches before the window is cut: offset 2 with limit 2 gives "CD" and still 5.
struct Case {
  const char* name;
  const char* view;
  uint64_t offset, limit;
  const char* rows;
  uint64_t total;
};

TEST(CollectionRows, FiltersSortsGroupsAndPagesAsTheViewSays) {
  auto f = collection();
  // Declared after the fixture and so destroyed before it, which keeps the connection alive for as
  // long as the reader exists.
  collection_rows::Reader reader(f.conn);
  // Descending is not ascending reversed: C and D, both without a known option, stay in the order
  // CD either way. By number, -1, 9 and 10 follow C and E, where text would put "10" before "9".
  // By title, the accented D sorts as an e ahead of Faro, and the blank E goes last as "Untitled".
  // In March, A and D share the 5th, so one a day drops D, and the total falls to 2 as well.
  const Case cases[] = {
      {"newest first without a view", "{}", 0, 100, "ABCDE", 5},
      {"select by option order, unset and unknown last", R"({"sort":{"propertyId":"status","dir":"asc"}})", 0, 100, "BAECD", 5},
      {"descending keeps equal keys in order", R"({"sort":{"propertyId":"status","dir":"desc"}})", 0, 100, "CDEAB", 5},
      {"numbers as numbers, blank and unreadable first", R"({"sort":{"propertyId":"n","dir":"asc"}})", 0, 100, "CEDBA", 5},
      {"dates and date-times by time", R"({"sort":{"propertyId":"due","dir":"asc"}})", 0, 100, "CBADE", 5},
      {"text by its lower case, equal ones stable", R"({"sort":{"propertyId":"txt","dir":"asc"}})", 0, 100, "CBEAD", 5},
      {"titles by locale, blank as Untitled", R"({"sort":{"propertyId":"__title__","dir":"asc"}})", 0, 100, "DCABE", 5},
      {"a sort on a deleted property keeps the order", R"({"sort":{"propertyId":"gone","dir":"desc"}})", 0, 100, "ABCDE", 5},
      {"select is", R"({"filters":[{"propertyId":"status","op":"is","value":"o2"}]})", 0, 100, "A", 1},
      {"multi-select is holds the option among others", R"({"filters":[{"propertyId":"tags","op":"is","value":"t2"}]})", 0, 100, "AB", 2},
      {"multi-select is_not", R"({"filters":[{"propertyId":"tags","op":"is_not","value":"t1"}]})", 0, 100, "BCDE", 4},
      {"checked reads 1 and true", R"({"filters":[{"propertyId":"done","op":"checked"}]})", 0, 100, "AD", 2},
      {"an empty list is empty", R"({"filters":[{"propertyId":"tags","op":"is_empty"}]})", 0, 100, "CDE", 3},
      {"not empty", R"({"filters":[{"propertyId":"txt","op":"is_not_empty"}]})", 0, 100, "ABDE", 4},
      {"contains reads the display text in any case", R"({"filters":[{"propertyId":"status","op":"contains","value":"DOI"}]})", 0, 100, "A", 1},
      {"a filter on a deleted property is ignored", R"({"filters":[{"propertyId":"gone","op":"is","value":"x"}]})", 0, 100, "ABCDE", 5},
      {"filters combine with AND", R"({"filters":[{"propertyId":"done","op":"checked"},{"propertyId":"status","op":"is","value":"o1"}]})", 0, 100, "", 0},
      {"filter then sort", R"({"filters":[{"propertyId":"done","op":"checked"}],"sort":{"propertyId":"n","dir":"asc"}})", 0, 100, "DA", 2},
      {"a window in the middle", "{}", 2, 2, "CD", 5},
      {"a window past the end", "{}", 9, 2, "", 5},
      {"one board column, the rest", R"({"groupBy":"status","group":"__none__"})", 0, 100, "CD", 2},
      {"one board column, an option", R"({"groupBy":"status","group":"o3"})", 0, 100, "E", 1},
      {"a month of days", R"({"groupBy":"due","from":"2026-03-01","to":"2026-03-31"})", 0, 100, "ABD", 3},
      {"a month of days, one a day", R"({"groupBy":"due","from":"2026-03-01","to":"2026-03-31","perDay":1})", 0, 100, "AB", 2},
  };
  for (const auto& c : cases) {
    auto page = reader.page({"C", json::parse(c.view), c.offset, c.limit});
    // Ends the test at the first failed page, since the checks below dereference it.
    ASSERT_TRUE(page) << c.name << ": " << page.error();
    EXPECT_EQ(ids(*page), c.rows) << c.name;
    EXPECT_EQ((*page)["total"].get<uint64_t>(), c.total) << c.name;
  }
}

TEST(CollectionRows, CountsColumnsAndDaysAndCarriesTheValuesOfTheWindowOnly) {
  auto f = collection();
  collection_rows::Reader reader(f.conn);
  // The window is limited to column o2, but the counts cover the whole board, so the other columns
  // can show their numbers without being loaded.
  auto board = reader.page({"C", json::parse(R"({"groupBy":"status","group":"o2"})"), 0, 10});
  ASSERT_TRUE(board) << board.error();
  // Columns come in option order with the rest at the end. The 2 there are C, which has no status,
  // and D, whose status is no longer an option.
  EXPECT_EQ((*board)["groups"].dump(),
            R"([{"key":"o1","count":1},{"key":"o2","count":1},{"key":"o3","count":1},{"key":"__none__","count":2}])");
  const auto& a = (*board)["rows"][0];
  EXPECT_EQ(a["values"]["status"], "o2");
  // A multi-select value travels as its stored JSON text, not as an array, so the receiver has to
  // parse it.
  EXPECT_EQ(a["values"]["tags"], R"(["t1","t2"])");
  EXPECT_EQ(a["excerpt"], "Lisbon notes");
  EXPECT_EQ(a["kind"], "note");

  auto month = reader.page({"C", json::parse(R"({"groupBy":"due","from":"2026-03-01","to":"2026-03-31","perDay":1})"), 0, 10});
  ASSERT_TRUE(month) << month.error();
  // The day counts ignore perDay: the 5th still reports 2 though the rows hold just A for it. B
  // counts on the 4th despite the time in its value, and E in April falls outside the range.
  EXPECT_EQ((*month)["days"].dump(), R"({"2026-03-04":1,"2026-03-05":2})");
  EXPECT_TRUE((*month)["groups"].is_null());

  // An empty or unknown collection is no error, only no rows.
  auto none = reader.page({"nope", json::object(), 0, 10});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["total"], 0);
}

TEST(CollectionRows, TheKeptOrderFollowsWritesOfAnyConnection) {
  auto f = collection();
  collection_rows::Reader reader(f.conn);
  // By falling number this gives A 10, B 9 and D -1, then C and E, which have no readable number
  // and keep their newest-first order.
  const json by_number = json::parse(R"({"sort":{"propertyId":"n","dir":"desc"}})");
  auto before = reader.page({"C", by_number, 0, 100});
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(ids(*before), "ABDCE");

  // Another connection (the page's own) changes a value and adds a row.
  auto other = db::open(f.file, db::OpenMode::MustExist);
  ASSERT_TRUE(other) << other.error();
  // C had no number so far, so this inserts a row; the conflict clause would cover an existing
  // one. 100 moves C from fourth place to the front, while its update time stays at 4.
  ASSERT_TRUE(db::execute(*other, "INSERT INTO note_property_values (note_id, property_id, value) VALUES ('C', 'n', '100') "
                                  "ON CONFLICT(note_id, property_id) DO UPDATE SET value = excluded.value"));
  ASSERT_TRUE(db::execute(*other, "INSERT INTO notes (id, title, blocks_json, plaintext, kind, location, collection_id, created_at, updated_at) "
                                  "VALUES ('F', 'New', '[]', '', 'note', '', 'C', 0, 7)"));
  // The same reader as before, with nothing telling it of the writes: it must notice by itself
  // that the order it keeps is out of date.
  auto after = reader.page({"C", by_number, 0, 100});
  ASSERT_TRUE(after) << after.error();
  // F has no number and lands among the blanks, ahead of E because its update time 7 is newer than
  // 2.
  EXPECT_EQ(ids(*after), "CABDFE");
  EXPECT_EQ((*after)["total"], 6);

  // And a write on the reader's own connection.
  ASSERT_TRUE(db::execute(f.conn, "DELETE FROM notes WHERE id = 'F'"));
  // Here the change came through the connection the reader was built on, a separate path from a
  // commit made elsewhere. F has to vanish, while C keeps its place from the earlier write.
  auto own = reader.page({"C", by_number, 0, 100});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(ids(*own), "CABDE");
}

}  // namespace
