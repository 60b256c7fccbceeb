// Broken database files met by OpenStore, one row of the table per way a
// file goes bad on a real machine, each with the outcome it must have: a
// damaged file is set aside whole (with its -wal and -shm) and every pending
// operation that can still be read is carried over in its old order; a file
// that is healthy, or merely not ours, opens as it is. No sale that a store
// once answered as saved may be missing afterwards unless the bytes that
// held it are gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "offline/store/damaged_files.h"
#include "offline/store/store_fixture.h"

namespace mv {
namespace {

using ::testing::MatchesRegex;
using namespace mv::testing;

constexpr size_t kPage = 4096;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The refs whose rows lie on the leaves `lost` selects (rowid = index + 1:
// MakeOutbox inserts them in order into a new table).
std::vector<std::string> RefsOn(const std::vector<std::string>& pending,
                                const std::vector<Leaf>& leaves,
                                const std::function<bool(const Leaf&, size_t)>& lost,
                                bool keepLost) {
  std::vector<std::string> out;
  for (const std::string& ref : pending) {
    int64_t rowid = std::stoll(ref.substr(1)) + 1;
    size_t k = 0;
    while (k + 1 < leaves.size() && rowid > leaves[k].maxRowid) ++k;
    if (lost(leaves[k], k) == keepLost) out.push_back(ref);
  }
  return out;
}

// Whether the files hold the same bytes, but for the header fields that
// switching the journal to WAL changes: the open tries that before it finds
// tables that do not fit.
bool SameButJournalMode(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    bool mode = i == 18 || i == 19 || (i >= 24 && i < 28) || (i >= 92 && i < 100);
    if (a[i] != b[i] && !mode) return false;
  }
  return true;
}

// What a case leaves on disk and what opening it must give.
struct Made {
  std::vector<std::string> must;  // pending refs that must be there, in this order
  std::vector<std::string> may;   // refs that may be there as well (a half-kept page)
  bool ours = true;               // rows made by MakeOutbox, whose content is known
};

enum class Outcome { kSetAside, kOpensAsItIs };

struct Case {
  const char* name;
  Outcome outcome;
  Made (*make)(const std::string& path);
};

// Cuts the file to `bytes`.
void Cut(const std::string& path, size_t bytes) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
}

// The outbox of 400 operations, its leaves, and the one at `which` (0 first,
// 1 middle, 2 last).
struct Spread {
  std::vector<std::string> pending;
  std::vector<Leaf> leaves;
};
Spread MakeSpread(const std::string& path) {
  Spread s;
  s.pending = MakeOutbox(path, 400);
  s.leaves = LeavesOf(path, "outbox");
  EXPECT_GE(s.leaves.size(), 6u);
  return s;
}
size_t Pick(const Spread& s, int which) {
  return which == 0 ? 0 : which == 1 ? s.leaves.size() / 2 : s.leaves.size() - 1;
}

Made DamagedLeaf(const std::string& path, int which) {
  Spread s = MakeSpread(path);
  if (s.leaves.size() < 6) return {};
  size_t k = Pick(s, which);
  DamagePage(path, s.leaves[k].page);
  return {RefsOn(s.pending, s.leaves, [k](const Leaf&, size_t i) { return i == k; }, false), {}};
}

// Cut through the outbox: the leaves wholly before the cut keep their rows;
// with `into` bytes of the cut leaf kept, its rows may or may not read.
Made CutOutbox(const std::string& path, size_t into) {
  Spread s = MakeSpread(path);
  if (s.leaves.size() < 6) return {};
  const uint32_t cutPage = s.leaves[Pick(s, 1)].page;
  Cut(path, (cutPage - 1) * kPage + into);
  auto gone = [cutPage](const Leaf& l, size_t) { return l.page >= cutPage; };
  Made m{RefsOn(s.pending, s.leaves, gone, false), {}};
  if (into > 0) {
    auto cut = [cutPage](const Leaf& l, size_t) { return l.page == cutPage; };
    m.may = RefsOn(s.pending, s.leaves, cut, true);
  }
  return m;
}

// A table of the same name with columns of its own, holding rows.
Made ForeignTable(const std::string& path, const std::string& sql, bool carried) {
  RawDB(path).Exec(sql);
  Made m;
  m.ours = false;
  if (carried) m.must = {"p1", "p3"};
  return m;
}

// The pending refs kept in the file's log as well as in the file itself.
Made WithLiveLog(const std::string& path, std::vector<std::string>* pending) {
  *pending = MakeOutbox(path, 60);
  std::string live = path + ".live";
  std::filesystem::copy_file(path, live);
  {
    auto s = MustOpenAt(live);
    EXPECT_TRUE(s && s->InsertOp(Op("in_log")).ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::copy_file(live + suffix, path + suffix,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(live + suffix);
  pending->push_back("in_log");
  return {*pending, {}, false};
}

const Case kCases[] = {
    {"random_bytes", Outcome::kSetAside,
     [](const std::string& path) {
       WriteFile(path, RandomBytes(64 * 1024, 1));
       return Made{};
     }},
    {"random_bytes_behind_the_magic", Outcome::kSetAside,
     [](const std::string& path) {
       WriteFile(path, std::string("SQLite format 3", 16) + RandomBytes(64 * 1024, 2));
       return Made{};
     }},
    // The first 100 bytes say what the file is; the outbox's pages after
    // them are whole.
    {"header_smashed", Outcome::kSetAside,
     [](const std::string& path) {
       std::vector<std::string> pending = MakeOutbox(path, 200);
       std::string bytes = ReadFile(path);
       std::string junk = RandomBytes(100, 3);
       bytes.replace(0, 100, junk);
       WriteFile(path, bytes);
       return Made{pending};
     }},
    // The log holds a newer first page: SQLite reads the header from there,
    // and the next checkpoint writes it back.
    {"header_smashed_behind_a_live_log", Outcome::kOpensAsItIs,
     [](const std::string& path) {
       std::vector<std::string> pending;
       Made m = WithLiveLog(path, &pending);
       std::string bytes = ReadFile(path);
       bytes.replace(0, 100, RandomBytes(100, 7));
       WriteFile(path, bytes);
       return m;
     }},
    {"truncated_inside_the_header", Outcome::kSetAside,
     [](const std::string& path) {
       MakeOutbox(path, 200);
       Cut(path, 50);
       return Made{};
     }},
    {"truncated_to_the_first_page", Outcome::kSetAside,
     [](const std::string& path) {
       MakeOutbox(path, 200);
       Cut(path, kPage);
       return Made{};
     }},
    {"truncated_at_a_page_inside_the_outbox", Outcome::kSetAside,
     [](const std::string& path) { return CutOutbox(path, 0); }},
    {"truncated_inside_a_page_of_the_outbox", Outcome::kSetAside,
     [](const std::string& path) { return CutOutbox(path, 1500); }},
    {"truncated_after_the_outbox", Outcome::kSetAside,
     [](const std::string& path) {
       Spread s = MakeSpread(path);
       uint32_t last = 0;
       for (const Leaf& l : s.leaves) last = std::max(last, l.page);
       RawDB raw(path);
       uint32_t root = std::stoul(raw.One("SELECT rootpage FROM sqlite_master WHERE name = 'outbox'"));
       Cut(path, std::max(last, root) * kPage);
       return Made{s.pending};
     }},
    {"damaged_first_page_of_the_outbox", Outcome::kSetAside,
     [](const std::string& path) { return DamagedLeaf(path, 0); }},
    {"damaged_middle_page_of_the_outbox", Outcome::kSetAside,
     [](const std::string& path) { return DamagedLeaf(path, 1); }},
    {"damaged_last_page_of_the_outbox", Outcome::kSetAside,
     [](const std::string& path) { return DamagedLeaf(path, 2); }},
    // A crash left the newest sale in the log only; the file is damaged
    // elsewhere.
    {"damaged_page_with_a_live_log", Outcome::kSetAside,
     [](const std::string& path) {
       std::vector<std::string> pending;
       Made m = WithLiveLog(path, &pending);
       DamagePage(path, LeavesOf(path, "pad").at(0).page);
       return m;
     }},
    {"zero_length", Outcome::kOpensAsItIs,
     [](const std::string& path) {
       WriteFile(path, "");
       return Made{};
     }},
    {"another_schema", Outcome::kOpensAsItIs,
     [](const std::string& path) {
       RawDB(path).Exec(
           "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
           "INSERT INTO customers(name) VALUES ('a'), ('b'), ('c');"
           "CREATE INDEX customers_name ON customers(name);"
           "CREATE VIEW names AS SELECT name FROM customers;");
       return Made{};
     }},
    {"outbox_of_other_columns", Outcome::kSetAside,
     [](const std::string& path) {
       return ForeignTable(path,
                           "CREATE TABLE outbox (id INTEGER PRIMARY KEY, payload TEXT);"
                           "INSERT INTO outbox(payload) VALUES ('x'), ('y');",
                           false);
     }},
    // What the open step checks (the indexed columns) is there; the columns
    // every insert writes are not.
    {"outbox_missing_columns", Outcome::kSetAside,
     [](const std::string& path) {
       return ForeignTable(
           path,
           "CREATE TABLE outbox (client_ref TEXT PRIMARY KEY, site_id TEXT NOT NULL, "
           "kind TEXT NOT NULL, data TEXT NOT NULL, at INTEGER NOT NULL, "
           "created_at INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending');"
           "INSERT INTO outbox VALUES ('p1', 's1', 'sale', '{}', 1, 1, 'pending'),"
           "('d2', 's1', 'sale', '{}', 2, 2, 'done'), ('p3', 's1', 'cash', '{}', 3, 3, 'pending');",
           true);
     }},
    {"outbox_with_a_required_column_of_its_own", Outcome::kSetAside,
     [](const std::string& path) {
       return ForeignTable(
           path,
           "CREATE TABLE outbox (client_ref TEXT PRIMARY KEY, site_id TEXT NOT NULL, "
           "kind TEXT NOT NULL, data TEXT NOT NULL, shift_ref TEXT NOT NULL DEFAULT '', "
           "at INTEGER NOT NULL, by TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, "
           "status TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, "
           "next_at INTEGER NOT NULL DEFAULT 0, local_number TEXT NOT NULL DEFAULT '', "
           "server_id TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', "
           "done_at INTEGER NOT NULL DEFAULT 0, till TEXT NOT NULL);"
           "INSERT INTO outbox(client_ref, site_id, kind, data, at, created_at, till) VALUES "
           "('p1', 's1', 'sale', '{}', 1, 1, 'A'), ('p3', 's1', 'sale', '{}', 3, 3, 'A');",
           true);
     }},
    {"kv_of_other_columns", Outcome::kSetAside,
     [](const std::string& path) {
       return ForeignTable(path,
                           "CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT);"
                           "INSERT INTO kv VALUES ('a', 'b');",
                           false);
     }},
    {"garbage_log_and_index", Outcome::kOpensAsItIs,
     [](const std::string& path) {
       std::vector<std::string> pending = MakeOutbox(path, 60);
       WriteFile(path + "-wal", RandomBytes(64 * 1024, 4));
       WriteFile(path + "-shm", RandomBytes(32 * 1024, 5));
       return Made{pending};
     }},
    // The index is rebuilt from the log; the log's sale is kept.
    {"garbage_index_beside_a_live_log", Outcome::kOpensAsItIs,
     [](const std::string& path) {
       std::vector<std::string> pending;
       Made m = WithLiveLog(path, &pending);
       WriteFile(path + "-shm", RandomBytes(32 * 1024, 6));
       return m;
     }},
    {"utf16le", Outcome::kOpensAsItIs,
     [](const std::string& path) { return Made{MakeOutbox(path, 40, "UTF-16le")}; }},
    {"utf16be", Outcome::kOpensAsItIs,
     [](const std::string& path) { return Made{MakeOutbox(path, 40, "UTF-16be")}; }},
};

class BrokenFileTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { CloseAll(); }
  TempFolder tmp_;
};

TEST_P(BrokenFileTest, OpensWithEveryReadablePendingOperation) {
  const Case& c = GetParam();
  const std::string dir = tmp_ / "offline", account = "0912 345";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + FileName(account);
  Made made = c.make(path);
  if (HasFatalFailure()) return;
  const bool setAside = c.outcome == Outcome::kSetAside;
  std::string before = ReadFile(path);
  if (setAside) {
    // Left by the process that wrote the file: they belong to it.
    if (!Exists(path + "-wal")) WriteFile(path + "-wal", "");
    if (!Exists(path + "-shm")) WriteFile(path + "-shm", "");
  }
  std::string walBefore = ReadFile(path + "-wal");

  auto s = OpenStore(dir, account, "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  std::vector<std::string> got = PendingRefs(**s);
  if (made.ours) {
    for (const OutboxRow& r : (*s)->Pending("s1")) {
      SCOPED_TRACE(r.ClientRef);
      EXPECT_EQ(r.By, kPersian);
      EXPECT_EQ(r.LocalNumber, "L-" + r.ClientRef);
      EXPECT_EQ(r.Op().Data.size(), 1u) << r.Data;
    }
  }
  // Every required ref, in order, and nothing but the refs allowed.
  std::vector<std::string> allowed = made.must;
  allowed.insert(allowed.end(), made.may.begin(), made.may.end());
  std::vector<std::string> required;
  for (const std::string& ref : got) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), ref), allowed.end()) << ref;
    if (std::find(made.must.begin(), made.must.end(), ref) != made.must.end()) {
      required.push_back(ref);
    }
  }
  EXPECT_EQ(required, made.must);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                             [&](const std::string& a, const std::string& b) {
                               auto at = [&](const std::string& r) {
                                 auto i = std::find(made.must.begin(), made.must.end(), r);
                                 if (i != made.must.end()) return i - made.must.begin();
                                 return std::find(made.may.begin(), made.may.end(), r) -
                                        made.may.begin() + 100000;
                               };
                               return at(a) < at(b);
                             }) ||
              !made.may.empty());

  if (setAside) {
    ASSERT_NE((*s)->Notice().find(" ("), std::string::npos) << "not set aside";
    EXPECT_THAT((*s)->Notice(),
                MatchesRegex("broken database set aside: morvane_0912345\\.db\\.broken-"
                             "[0-9]{8}-[0-9]{6} \\(" +
                             std::to_string(got.size()) + " pending ops recovered\\)"));
    std::string aside = dir + "/" + (*s)->Notice().substr(27, (*s)->Notice().find(" (") - 27);
    EXPECT_TRUE(SameButJournalMode(ReadFile(aside), before))
        << "the set-aside file is not the file as it was";
    EXPECT_TRUE(Exists(aside + "-wal"));
    EXPECT_TRUE(Exists(aside + "-shm"));
    EXPECT_TRUE(ReadFile(aside + "-wal") == walBefore) << "the log is not the log as it was";
    std::vector<int64_t> seqs;
    for (const OutboxRow& r : (*s)->Pending("s1")) seqs.push_back(r.Seq);
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  } else {
    EXPECT_EQ((*s)->Notice(), "");
    for (const std::string& name : Names(dir)) {
      EXPECT_EQ(name.find("broken"), std::string::npos) << name;
    }
  }

  // The store works, the file is sound, and the next start finds it so.
  ASSERT_TRUE((*s)->InsertOp(Op("after")).ok());
  ASSERT_TRUE((*s)->Put("s1", "k", "v").ok());
  EXPECT_EQ(RawDB(path).One("PRAGMA integrity_check"), "ok");
  const int pending = (*s)->PendingCount();
  CloseAll();
  auto again = OpenStore(dir, account, "");
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)->Notice(), "");
  EXPECT_EQ((*again)->PendingCount(), pending);
  RecordProperty("carried", static_cast<int>(got.size()));
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenFileTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that is not ours but sound keeps what it holds: our tables are added
// beside its own.
TEST(ForeignDatabaseTest, KeepsItsOwnTablesAndRows) {
  TempFolder tmp;
  std::string path = tmp / FileName("1");
  RawDB(path).Exec(
      "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "INSERT INTO customers(name) VALUES ('a'), ('b'), ('c');");
  auto s = OpenStore(tmp.path(), "1", "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  RawDB raw(path);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM customers"), "3");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                    "('products', 'categories', 'kv', 'outbox', 'cache')"),
            "5");
  EXPECT_EQ(raw.One("PRAGMA user_version"), "2");
  CloseAll();
}

}  // namespace
}  // namespace mv
