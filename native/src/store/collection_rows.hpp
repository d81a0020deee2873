#pragma once
// A collection opened as a database, read one window of rows at a time. The notes of the
// collection are filtered, sorted, grouped and counted here, so that the page only ever holds
// the rows it shows, whatever the size of the collection.
//
//   "collection_rows" {collectionId, view, offset, limit} ->
//     {total, offset, rows: [{id, title, kind, updatedAt, excerpt, values: {propertyId: value}}],
//      groups: [{key, count}] or null, days: {"YYYY-MM-DD": count} or null}
//
// `view` holds the saved view's `filters`, `sort` and `groupBy` (the page's own rules for them:
// filters combine with AND and ignore deleted properties, the sort is stable over the notes
// newest first, unset selects sort last) and what part of it is wanted:
//   group   only the rows of one board column (an option id, or "__none__" for the rest);
//   from/to only the rows whose date (the groupBy property) falls on these days, inclusive;
//   perDay  at most this many rows of each such day (the first ones in the view's order).
// `groups` counts the rows of each column of a select or status grouping (options in order,
// then "__none__"); `days` counts the rows of each day between from and to. `total` is the
// number of rows wanted, of which `rows` is the window [offset, offset + limit).
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/result.hpp"

namespace collection_rows {

inline constexpr uint64_t LIMIT_MAX = 500;
inline constexpr const char* NO_GROUP = "__none__";

struct Query {
  std::string collection_id;
  nlohmann::json view = nlohmann::json::object();
  uint64_t offset = 0;
  uint64_t limit = 100;
};

// Reads pages from one connection. The order of a view is kept between calls until the
// database changes (here or on any other connection) or another view is asked for, so that
// scrolling costs only the page itself. Not thread-safe: one caller at a time.
class Reader {
 public:
  explicit Reader(db::Connection& conn);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<nlohmann::ordered_json> page(const Query& q);

 private:
  struct State;
  db::Connection& conn_;
  std::unique_ptr<State> state_;
};

void register_commands();

}  // namespace collection_rows
