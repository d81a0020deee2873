#pragma once
// The SQL text of every migration file, compiled in byte for byte, in file-name order.
#include <span>
#include <string_view>

namespace migrations_table {
struct Entry {
  const char* file_name;
  std::string_view sql;
};
std::span<const Entry> all();
}  // namespace migrations_table
