// Shared by the store tests: a temporary folder per test, direct SQL on a
// file (to arrange old, broken or locked files the store must meet), and a
// quick way to make outbox rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "offline/store/store.h"

namespace mv::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvstore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A raw connection for arranging files behind the store's back.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
    sqlite3_busy_timeout(db_, 2000);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  // Runs statements; failures are test failures unless allowed.
  int Exec(const std::string& sql, bool mayFail = false) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK && !mayFail) ADD_FAILURE() << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    return rc;
  }
  // The first column of every row, as text.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string One(const std::string& sql) {
    auto c = Column(sql);
    return c.empty() ? std::string("<none>") : c[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

inline OutboxRow Op(const std::string& ref, const std::string& site = "s1",
                    int64_t createdAt = 1000) {
  OutboxRow r;
  r.ClientRef = ref;
  r.SiteID = site;
  r.Kind = "sale";
  r.Data = R"({"total":10})";
  r.ShiftRef = "shift-1";
  r.At = createdAt - 1;
  r.By = "Sara";
  r.CreatedAt = createdAt;
  r.LocalNumber = "L-" + ref;
  return r;
}

inline std::shared_ptr<Store> MustOpenAt(const std::string& path) {
  auto r = openAt(path);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : nullptr;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mv::testing
