// Shared by the benchmark programs: scratch folders and bare SQL for the
// baselines. A benchmark that cannot set itself up has nothing to measure, so
// failures abort.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mvbench {

// A new empty folder under the system's temporary folder, named tag-XXXXXX.
inline std::string TempDir(const std::string& tag) {
  std::string t = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

// Runs sql on db; aborts with the database's message on failure.
inline void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "");
    std::abort();
  }
}

}  // namespace mvbench
