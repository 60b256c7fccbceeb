// Shared by the store tests that damage files: a healthy outbox spread over
// many pages, the leaves that hold it, and a page overwritten in place, so a
// test knows which rows a damaged file can still give back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "offline/store/store_fixture.h"

namespace mv::testing {

inline const char* const kPersian = "\xD8\xB3\xD8\xA7\xD8\xB1\xD8\xA7";  // a name in Persian

inline std::string RefOf(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "r%04d", i);
  return buf;
}

// A healthy file of the given text encoding whose outbox holds n operations
// over many pages (every fifth one done), then a table `pad` of 200 rows
// that can be damaged without touching the outbox. The pending refs, in
// order.
inline std::vector<std::string> MakeOutbox(const std::string& path, int n,
                                    const char* encoding = "UTF-8") {
  RawDB(path).Exec(std::string("PRAGMA encoding = '") + encoding + "'; CREATE TABLE pad(x)");
  std::vector<std::string> pending;
  auto s = MustOpenAt(path);
  if (!s) return pending;
  for (int i = 0; i < n; ++i) {
    OutboxRow r = Op(RefOf(i));
    r.By = kPersian;
    r.Data = R"({"note":")" + std::string(kPersian) + std::string(150, 'x') + "\"}";
    EXPECT_TRUE(s->InsertOp(r).ok());
    if (i % 5 == 4) {
      s->MarkDone(r.ClientRef, "srv", 5000);
    } else {
      pending.push_back(r.ClientRef);
    }
  }
  RawDB(path).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO pad SELECT randomblob(300) FROM n");
  return pending;
}

inline uint32_t Be(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The leaves of a table whose root page has leaves for children: each one's
// page and the highest rowid it holds (the last one's up to INT64_MAX).
struct Leaf {
  uint32_t page;
  int64_t maxRowid;
};
inline std::vector<Leaf> LeavesOf(const std::string& path, const std::string& table) {
  RawDB raw(path);
  uint32_t root =
      std::stoul(raw.One("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'"));
  size_t pageSize = std::stoul(raw.One("PRAGMA page_size"));
  std::string b = ReadFile(path);
  size_t page = (root - 1) * pageSize, head = page + (root == 1 ? 100 : 0);
  std::vector<Leaf> out;
  if (static_cast<unsigned char>(b[head]) != 0x05) return out;  // not an interior table page
  for (uint32_t i = 0, cells = Be(b, head + 3, 2); i < cells; ++i) {
    size_t cell = page + Be(b, head + 12 + 2 * i, 2);
    int64_t key = 0;
    for (size_t k = cell + 4;; ++k) {
      unsigned char c = static_cast<unsigned char>(b[k]);
      key = (key << 7) | (c & 0x7f);
      if (!(c & 0x80)) break;
    }
    out.push_back({Be(b, cell, 4), key});
  }
  out.push_back({Be(b, head + 8, 4), INT64_MAX});
  return out;
}

inline void DamagePage(const std::string& path, uint32_t page) {
  std::string bytes = ReadFile(path);
  size_t pageSize = 4096;
  ASSERT_LE(page * pageSize, bytes.size());
  for (size_t i = 0; i < pageSize; ++i) bytes[(page - 1) * pageSize + i] = static_cast<char>(i * 7);
  WriteFile(path, bytes);
}

inline std::vector<std::string> PendingRefs(Store& s) {
  std::vector<std::string> refs;
  for (const OutboxRow& r : s.Pending("s1")) refs.push_back(r.ClientRef);
  return refs;
}

}  // namespace mv::testing
