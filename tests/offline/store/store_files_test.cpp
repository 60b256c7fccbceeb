// Database files on real SQLite files: names and URIs, the schema and its
// upgrade, setting broken files aside (and leaving busy ones alone), daily
// backups, pruning and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <regex>

#include "offline/store/damaged_files.h"
#include "offline/store/store_fixture.h"

namespace mv {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace mv::testing;

// Noon keeps the calendar day clear of midnight, and tm_isdst = -1 makes mktime work out daylight
// saving for that date itself. A fixed 0 or 1 could move the time by an hour in some zones. The
// backup tests need the local day alone: LocalNoon(2026, 3, 7) must end up as 20260307 in a file
// name.
std::chrono::system_clock::time_point LocalNoon(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Shared ground for the file tests. Stores opened through OpenStore go into a registry that
// belongs to the process, not to the test, so the fixture has to undo that state as well as its
// own.
class StoreFilesTest : public ::testing::Test {
 protected:
  // Runs before tmp_ is destroyed, so the stores are closed while their folder is still in place.
  // The busy timeout, the retry time and the salvage hook outlive a test; without the reset, the
  // short times of LockedFileIsNotSetAside would carry over into whatever runs next in the
  // process.
  void TearDown() override {
    CloseAll();
    SetBusyTimeoutForTesting(10000);
    SetOpenRetryForTesting(std::chrono::seconds(5));
    SetSalvageHookForTesting(nullptr);
  }
  TempFolder tmp_;
};

// Characters outside ASCII letters and digits are dropped, not replaced, so different accounts can
// share a name: "12 34-56" and "123456" both give morvane_123456.db, and an account with nothing
// left gives morvane_.db. Slashes and dots go too, so the account cannot lead into another folder.
TEST(FileNameTest, KeepsAsciiLettersAndDigits) {
  struct Case {
    const char* account;
    const char* want;
  } cases[] = {
      {"12 34-56", "morvane_123456.db"},
      {"+98 912 000", "morvane_98912000.db"},
      {"\xDB\xB0\xDB\xB9", "morvane_.db"},  // Persian digits are not ASCII
      {"", "morvane_.db"},
      {"aZ_9/../x", "morvane_aZ9x.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileName(c.account), c.want) << c.account;
}

TEST(DsnTest, BuildsUriFileNames) {
  struct Case {
    const char* path;
    bool readOnly;
    const char* want;
  } cases[] = {
      {"/data/offline/m.db", false, "file:///data/offline/m.db"},
#ifdef _WIN32
      {"C:\\x\\y.db", false, "file:///C:/x/y.db"},
#else
      {"/a\\b/y.db", false, "file:///a\\b/y.db"},  // an ordinary character here
#endif
      {"/data/m.db", true, "file:///data/m.db?mode=ro"},
      {"/a?b#c%41/m.db", false, "file:///a%3Fb%23c%2541/m.db"},
      {"//server/share/m.db", false, "file:////server/share/m.db"},
#ifndef _WIN32
      {"rel/offline/m.db", false, "file:rel/offline/m.db"},  // to the working folder
      {"m.db", true, "file:m.db?mode=ro"},
      {"a?b#c%/m.db", false, "file:a%3Fb%23c%25/m.db"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(dsn(c.path, c.readOnly), c.want) << c.path;
}

// Left unescaped, this folder name would ask for a file called "shop" in read-only mode. The Put
// shows the store is writable, and the listing of the parent shows that no stray "shop" was made
// beside the real folder.
TEST_F(StoreFilesTest, FolderNamesWithUriCharactersOpenTheRightFile) {
  std::string dir = tmp_ / "shop?mode=ro#x%41\\b";
  auto s = OpenStore(dir, "0912", "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Put("s1", "k", "v").ok());
  EXPECT_TRUE(Exists(dir + "/morvane_0912.db"));
  EXPECT_THAT(Names(tmp_.path()), ElementsAre("shop?mode=ro#x%41\\b"));
}

// The working folder belongs to the whole process, so between the two chdir calls nothing may
// return early. The outcome is kept in opened and asserted only after the folder is restored.
TEST_F(StoreFilesTest, RelativeDataFolderOpensItsStore) {
  // With a null buffer getcwd allocates the result itself, which is why it is released with free
  // below.
  char* was = ::getcwd(nullptr, 0);
  ASSERT_NE(was, nullptr);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  auto s = OpenStore("data/offline", "0912", "data/offline/backup");
  bool opened = s.ok();
  if (opened) {
    EXPECT_TRUE((*s)->Put("s1", "k", "v").ok());
    (*s)->WaitForBackupForTesting();
  }
  // Closed before leaving the folder, while the relative paths still lead to the same files.
  CloseAll();
  EXPECT_EQ(::chdir(was), 0);
  std::free(was);
  ASSERT_TRUE(opened) << s.status().message();
  EXPECT_EQ(RawDB(tmp_ / "data/offline/morvane_0912.db").One("SELECT v FROM kv"), "v");
  EXPECT_EQ(Names(tmp_ / "data/offline/backup").size(), 1u);
}

// Whatever the umask, what the store makes is the user's alone; a folder
// that was there already keeps its mode.
TEST_F(StoreFilesTest, FoldersAndFilesItMakesArePrivate) {
  // The three masks take away nothing, the group and other write bits, and all group and other
  // bits. With mask 0 the private modes can come only from the store itself; with 077 they would
  // come out right even if it did nothing.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    // The mask is printed in decimal, so 022 gives the folder umask18 and 077 gives umask63.
    std::string root = tmp_ / ("umask" + std::to_string(mask));
    std::filesystem::create_directories(root);
    // The mode is set explicitly because create_directories is itself subject to the umask the
    // test was started with. The 0755 check below needs a known start.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    // The umask is process-wide. It stays changed through the backup and the first insert, so
    // files made after the open are covered too, and it is put back before any assertion can leave
    // the test.
    mode_t before = ::umask(mask);
    std::string dir = root + "/Morvane/offline", backups = dir + "/backup";
    auto s = OpenStore(dir, "0912", backups);
    bool opened = s.ok();
    if (opened) {
      (*s)->WaitForBackupForTesting();
      (*s)->InsertOp(Op("a")).IgnoreError();
    }
    ::umask(before);
    ASSERT_TRUE(opened) << s.status().message();
    // A failed stat answers 07777, which matches none of the expected modes, so a missing file
    // fails the check instead of passing unnoticed.
    auto mode = [](const std::string& p) {
      struct stat st;
      return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    EXPECT_EQ(mode(root), 0755u);
    for (const std::string& d : {root + "/Morvane", dir, backups}) EXPECT_EQ(mode(d), 0700u) << d;
    std::string db = dir + "/" + FileName("0912");
    // Checked while the store is still open: SQLite normally removes the -wal and -shm files when
    // the last connection closes.
    for (const std::string& f : {db, db + "-wal", db + "-shm"}) EXPECT_EQ(mode(f), 0600u) << f;
    std::vector<std::string> copies = Names(backups);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(mode(backups + "/" + copies[0]), 0600u);
    CloseAll();
  }
}

TEST_F(StoreFilesTest, NewFileHasTheSchema) {
  auto s = MustOpenAt(tmp_ / "new.db");
  ASSERT_TRUE(s);
  // A second connection reads the file independently of the store. Column order is part of what is
  // checked, since ElementsAre compares position by position.
  RawDB raw(tmp_ / "new.db");
  EXPECT_EQ(raw.One("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  EXPECT_THAT(raw.Column("SELECT name FROM pragma_table_info('outbox')"),
              ElementsAre("client_ref", "site_id", "kind", "data", "shift_ref", "at", "by",
                          "created_at", "status", "attempts", "next_at", "local_number",
                          "server_id", "message", "done_at", "seq", "server_seen"));
  EXPECT_THAT(
      raw.Column("SELECT name FROM pragma_table_info('products')"),
      ElementsAre("site_id", "id", "name", "code", "short_code", "category_id", "subcategory_id",
                  "price", "created_at", "json", "qty", "created_ms", "updated_ms", "image"));
  // Indexes that SQLite makes by itself for primary keys have a NULL sql column, so this filter
  // leaves those created by an explicit statement.
  EXPECT_THAT(raw.Column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                         "NULL ORDER BY name"),
              ElementsAre("cache_path", "outbox_seq", "outbox_site_status", "outbox_status",
                          "products_cat", "products_sc", "products_sub"));
}

TEST_F(StoreFilesTest, OldFileIsUpgradedOnce) {
  std::string path = tmp_ / "old.db";
  {
    RawDB raw(path);
    // A version 1 file: its outbox lacks seq and server_seen, its products lack created_ms,
    // updated_ms and image. Deleting 'b' leaves a gap in the rowids, 1 and 3, which tells
    // numbering by rowid from simply counting the rows.
    raw.Exec(
        "CREATE TABLE products (site_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL "
        "DEFAULT '', code TEXT NOT NULL DEFAULT '', short_code TEXT NOT NULL DEFAULT '', "
        "category_id TEXT NOT NULL DEFAULT '', subcategory_id TEXT NOT NULL DEFAULT '', price "
        "INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT '', json TEXT NOT NULL, "
        "qty INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (site_id, id));"
        "INSERT INTO products(site_id, id, json) VALUES('s1', 'p1', '{}');"
        "CREATE TABLE outbox (client_ref TEXT PRIMARY KEY, site_id TEXT NOT NULL, kind TEXT NOT "
        "NULL, data TEXT NOT NULL, shift_ref TEXT NOT NULL DEFAULT '', at INTEGER NOT NULL, by "
        "TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, status TEXT NOT NULL DEFAULT "
        "'pending', attempts INTEGER NOT NULL DEFAULT 0, next_at INTEGER NOT NULL DEFAULT 0, "
        "local_number TEXT NOT NULL DEFAULT '', server_id TEXT NOT NULL DEFAULT '', message "
        "TEXT NOT NULL DEFAULT '', done_at INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO outbox(client_ref, site_id, kind, data, at, created_at) VALUES"
        "('a', 's1', 'sale', '{}', 1, 1), ('b', 's1', 'sale', '{}', 2, 2), "
        "('c', 's1', 'cash', '{}', 3, 3);"
        "DELETE FROM outbox WHERE client_ref = 'b';"
        "PRAGMA user_version = 1;");
  }
  std::string schemaAfterFirst;
  {
    auto s = MustOpenAt(path);
    ASSERT_TRUE(s);
    auto rows = s->Pending("s1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Seq, 1);  // its rowid
    EXPECT_EQ(rows[1].Seq, 3);
    ASSERT_TRUE(s->InsertOp(Op("d")).ok());
    // New operations continue after the highest number taken over from the old rows: 1 and 3 are
    // in use, so the next is 4 and the gap at 2 is not filled.
    EXPECT_EQ(s->OpByRef("d")->Seq, 4);
    auto p = s->Product("s1", "p1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Image, "");
    RawDB raw(path);
    EXPECT_EQ(raw.One("PRAGMA user_version"), "2");
    // The schema text is kept so that the second open can be compared with it. An upgrade step
    // that ran again and changed a table or index would show up as a difference.
    schemaAfterFirst = raw.One("SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  auto s = MustOpenAt(path);
  ASSERT_TRUE(s);
  RawDB raw(path);
  EXPECT_EQ(raw.One("SELECT group_concat(sql, ';') FROM sqlite_master"), schemaAfterFirst);
  // Opening again must not renumber the operations: the gap from the deleted row is still there.
  EXPECT_EQ(raw.One("SELECT group_concat(seq) FROM outbox ORDER BY rowid"), "1,3,4");
}

// A higher version number is no reason to refuse the file or set it aside. Its rows stay readable
// and the number is written back as 2.
TEST_F(StoreFilesTest, NewerVersionOpensAndIsStampedTwo) {
  std::string path = tmp_ / "v5.db";
  {
    auto s = MustOpenAt(path);
    ASSERT_TRUE(s && s->InsertOp(Op("a")).ok());
  }
  RawDB(path).Exec("PRAGMA user_version = 5");
  auto s = MustOpenAt(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PendingCount(), 1);
  EXPECT_EQ(RawDB(path).One("PRAGMA user_version"), "2");
}

// ---- broken files ----

// A healthy file with pending rows a, c, e (seq 1, 3, 5 between done rows)
// written first, then enough products to fill many pages after them.
void MakeFileWithCatalogue(const std::string& path) {
  auto s = MustOpenAt(path);
  ASSERT_TRUE(s);
  for (const char* ref : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(s->InsertOp(Op(ref)).ok());
  // b becomes done and d a conflict, so a, c and e are left pending. These are the rows the
  // set-aside tests expect back.
  s->MarkDone("b", "srv-b", 5000);
  s->MarkConflict("d", "refused", 5000);
  std::vector<ProductRow> rows;
  // 3000 records with 300 bytes of padding take at least 900,000 bytes, well over 200 pages of
  // 4096. That puts the middle of the file among the products, away from the few outbox rows
  // written first.
  for (int i = 0; i < 3000; ++i) {
    ProductRow r;
    r.ID = "p" + std::to_string(i);
    r.Name = "Product " + std::to_string(i);
    r.Json = R"({"id":"p)" + std::to_string(i) + R"(","pad":")" + std::string(300, 'x') + "\"}";
    rows.push_back(r);
  }
  ASSERT_TRUE(s->ApplyPull("s1", rows, nullptr, nullptr, {}).Err.ok());
}

// One way to ruin a database file and what must survive it. breakFile returns void because gtest's
// ASSERT macros leave the function with a plain return; the caller then has to ask whether one of
// them failed.
struct Breakage {
  const char* name;
  void (*breakFile)(const std::string& path);
  std::vector<std::string> recovered;  // client references, in order
};

const Breakage kBreakages[] = {
    {"garbage",
     [](const std::string& path) {
       // 8192 bytes of a repeating pattern whose first byte is 7, so the file does not begin with
       // SQLite's header and nothing can be read from it.
       std::string junk;
       for (int i = 0; i < 8192; ++i) junk += static_cast<char>((i * 131 + 7) % 251);
       WriteFile(path, junk);
     },
     {}},
    {"truncated",
     [](const std::string& path) {
       MakeFileWithCatalogue(path);
       // Cuts off the second half of the file. The header still describes the full length, while
       // the outbox rows near the start remain.
       ASSERT_EQ(::truncate(path.c_str(), std::filesystem::file_size(path) / 2), 0);
     },
     {"a", "c", "e"}},
    {"corrupted_page",
     [](const std::string& path) {
       MakeFileWithCatalogue(path);
       std::string bytes = ReadFile(path);
       size_t pages = bytes.size() / 4096;
       ASSERT_GT(pages, 20u);
       // Overwrites one page in the middle and leaves the header page alone, so the file still
       // looks like a database until that page is read. pages / 2 counts from zero; with 240 pages
       // the bytes from 491,520 up to 495,616 are replaced.
       for (size_t i = 0; i < 4096; ++i) bytes[(pages / 2) * 4096 + i] = static_cast<char>(i * 7);
       WriteFile(path, bytes);
     },
     {"a", "c", "e"}},
    {"wrong_schema",
     [](const std::string& path) {
       // This file is sound as SQLite but its outbox has just two columns. Row 'a' has no kind,
       // data or status to carry over, so zero recovered operations are expected.
       RawDB raw(path);
       raw.Exec(
           "CREATE TABLE outbox (client_ref TEXT PRIMARY KEY, site_id TEXT);"
           "INSERT INTO outbox VALUES ('a', 's1');");
     },
     {}},
};

// Joins the fixture's folder and clean-up with a Breakage parameter, so the same test body runs
// for each entry of kBreakages.
class SetAsideTest : public StoreFilesTest, public ::testing::WithParamInterface<Breakage> {};

TEST_P(SetAsideTest, BrokenFileIsSetAsideAndPendingOpsCarriedOver) {
  const Breakage& b = GetParam();
  std::string dir = tmp_ / "offline";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + FileName("0912 345");
  b.breakFile(path);
  // A failed ASSERT inside breakFile ends that function alone. Without this check the test would
  // go on with a file that was not broken as intended.
  if (::testing::Test::HasFatalFailure()) return;
  WriteFile(path + "-wal", "");  // a leftover log and index must move with the file
  WriteFile(path + "-shm", "");

  auto s = OpenStore(dir, "0912 345", "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  std::string n = std::to_string(b.recovered.size());
  EXPECT_THAT((*s)->Notice(),
              MatchesRegex("broken database set aside: morvane_0912345\\.db\\.broken-"
                           "[0-9]{8}-[0-9]{6} \\(" +
                           n + " pending ops recovered\\)"));
  // 27 is the length of "broken database set aside: ", so the cut starts at the file name and
  // stops before " (". The regular expression above has already fixed the shape of the text.
  std::string asideName = (*s)->Notice().substr(27, (*s)->Notice().find(" (") - 27);
  EXPECT_TRUE(Exists(dir + "/" + asideName));
  EXPECT_TRUE(Exists(dir + "/" + asideName + "-wal"));
  EXPECT_TRUE(Exists(dir + "/" + asideName + "-shm"));

  std::vector<std::string> refs;
  std::vector<int64_t> seqs;
  for (const OutboxRow& r : (*s)->Pending("s1")) {
    refs.push_back(r.ClientRef);
    seqs.push_back(r.Seq);
    EXPECT_EQ(r.Status, "pending");
    EXPECT_EQ(r.LocalNumber, "L-" + r.ClientRef);
  }
  EXPECT_EQ(refs, b.recovered);
  // The rows are numbered afresh in the new file: a, c and e had seq 1, 3 and 5 and now have 1, 2
  // and 3. Their order is what has to be kept.
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  // Only pending operations move to the new file. The conflict d and the 3000 products stay behind
  // in the file that was set aside.
  EXPECT_EQ((*s)->ConflictCount(), 0);
  EXPECT_EQ((*s)->ProductTotal("s1"), 0);
  EXPECT_TRUE((*s)->InsertOp(Op("new")).ok());
}

// The entry's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique in the list.
INSTANTIATE_TEST_SUITE_P(Files, SetAsideTest, ::testing::ValuesIn(kBreakages),
                         [](const auto& info) { return std::string(info.param.name); });

// A crash leaves the newest sales in the write-ahead log only; they must be
// carried over from the set-aside file's log as well.
TEST_F(StoreFilesTest, SalvageReadsPendingOpsStillInTheLog) {
  std::string dir = tmp_ / "offline";
  std::filesystem::create_directories(dir);
  std::string live = tmp_ / "live.db", path = dir + "/" + FileName("31");
  // Built outside dir, so that the files can be copied into place as a set while the live store
  // still has them open.
  MakeFileWithCatalogue(live);
  {
    auto s = MustOpenAt(live);
    ASSERT_TRUE(s && s->InsertOp(Op("in_log")).ok());
    // The store must stay open until the copy is done: closing the last connection would normally
    // move the log into the main file and delete it. The size check makes sure there is something
    // in the log to recover.
    ASSERT_GT(std::filesystem::file_size(live + "-wal"), 0u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::copy_file(live + suffix, path + suffix);  // as a crash leaves them
    }
  }
  std::string bytes = ReadFile(path);
  size_t pages = bytes.size() / 4096;
  // Damages the main file after the copy and leaves the log untouched. Row in_log can then be
  // found only by reading the two together.
  for (size_t i = 0; i < 4096; ++i) bytes[(pages / 2) * 4096 + i] = static_cast<char>(i * 7);
  WriteFile(path, bytes);

  auto s = OpenStore(dir, "31", "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  std::vector<std::string> refs;
  for (const OutboxRow& r : (*s)->Pending("s1")) refs.push_back(r.ClientRef);
  EXPECT_THAT(refs, ElementsAre("a", "c", "e", "in_log"));
  EXPECT_THAT((*s)->Notice(), ::testing::EndsWith("(4 pending ops recovered)"));
}

// ---- damaged pages, crashes and encodings ----

// A damaged leaf of the outbox loses its own rows only: the rows on the
// pages before and after it are carried over.
TEST_F(StoreFilesTest, SalvageSkipsOnlyTheRowsOfADamagedPage) {
  for (const char* which : {"first", "middle", "last"}) {
    SCOPED_TRACE(which);
    std::string dir = tmp_ / which;
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + FileName("21");
    std::vector<std::string> pending = MakeOutbox(path, 400);
    std::vector<Leaf> leaves = LeavesOf(path, "outbox");
    // With four leaves or more, the first, middle and last are different pages and the middle one
    // has neighbours on both sides.
    ASSERT_GE(leaves.size(), 4u);
    // Picks the leaf by the first letter of the case: with 6 leaves, "first" is index 0, "middle"
    // 3 and "last" 5.
    size_t k = which[0] == 'f' ? 0 : which[0] == 'm' ? leaves.size() / 2 : leaves.size() - 1;
    DamagePage(path, leaves[k].page);
    // The damaged leaf holds the rowids above its left neighbour's maximum, up to and including
    // its own. If the leaves end at 100, 200 and 300 and the second is damaged, 101 to 200 are
    // lost. The first leaf has no left neighbour, hence INT64_MIN.
    int64_t lo = k == 0 ? INT64_MIN : leaves[k - 1].maxRowid, hi = leaves[k].maxRowid;
    std::vector<std::string> want;
    for (const std::string& ref : pending) {
      // The number in a reference counts from 0 and rowids from 1, so a reference ending in 41 is
      // rowid 42.
      int64_t rowid = std::stoll(ref.substr(1)) + 1;  // inserted in order into a new table
      if (rowid <= lo || rowid > hi) want.push_back(ref);
    }
    // At least one pending row must be on the damaged page; otherwise a salvage that lost nothing
    // would prove nothing about skipping.
    ASSERT_LT(want.size(), pending.size());

    auto s = OpenStore(dir, "21", "");
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(PendingRefs(**s), want);
    EXPECT_THAT((*s)->Notice(),
                ::testing::EndsWith("(" + std::to_string(want.size()) + " pending ops recovered)"));
    CloseAll();
  }
}

// KillAt receives just the step and a row count, so the point at which to die is kept in globals.
// They are set inside the child process, and the parent's copies stay at these defaults.
const char* gKillStep = "";
int gKillRows = 0;
// SIGKILL cannot be caught, so no destructor, rollback or exit handler runs and the files stay as
// they were at that moment. A limit of 0 dies at the first call for the step; "row" with 150 dies
// partway through the copying.
void KillAt(const char* step, int rows) {
  if (std::strcmp(step, gKillStep) == 0 && rows >= gKillRows) ::raise(SIGKILL);
}

// The process is killed at each step of a set-aside; the next open carries
// every pending row over exactly once and says so.
TEST_F(StoreFilesTest, SalvageInterruptedByAKillIsFinishedAtTheNextOpen) {
  struct Case {
    const char* step;
    int rows;
  } cases[] = {{"marked", 0},  {"renamed", 0}, {"moved", 0},
               {"created", 0}, {"row", 150},   {"committed", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::string dir = tmp_ / (std::string("kill_") + c.step);
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + FileName("44");
    std::vector<std::string> pending = MakeOutbox(path, 300);
    // The damage is in the table "pad", not in the outbox. The file counts as broken, yet every
    // pending row is readable, so the full list can be expected afterwards.
    DamagePage(path, LeavesOf(path, "pad").at(0).page);
    WriteFile(path + "-wal", "");  // leftovers that must follow the file
    WriteFile(path + "-shm", "");

    // The open runs in a child process, since the kill would otherwise end the test program. If
    // the hook never fires the child exits with 3 or 4, which KilledBySignal does not accept, so a
    // step that is no longer reached fails the test.
    EXPECT_EXIT(
        {
          gKillStep = c.step;
          gKillRows = c.rows;
          SetSalvageHookForTesting(KillAt);
          auto r = OpenStore(dir, "44", "");
          std::_Exit(r.ok() ? 3 : 4);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    auto s = OpenStore(dir, "44", "");
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(PendingRefs(**s), pending);
    EXPECT_THAT((*s)->Notice(),
                MatchesRegex("broken database set aside: morvane_44\\.db\\.broken-[0-9]{8}-[0-9]{6}"
                             "(-[0-9]+)? \\(" +
                             std::to_string(pending.size()) + " pending ops recovered\\)"));
    std::string aside = dir + "/" + (*s)->Notice().substr(27, (*s)->Notice().find(" (") - 27);
    // Wherever the kill came, the finished set-aside must have its log and index under the same
    // name as the database, or the log could no longer be read with its file.
    EXPECT_TRUE(Exists(aside + "-wal"));
    EXPECT_TRUE(Exists(aside + "-shm"));
    EXPECT_FALSE(Exists(path + ".salvage"));

    CloseAll();
    // One more open shows that the work is finished: there is no notice, and the count is
    // unchanged, so no row was carried over a second time.
    auto again = OpenStore(dir, "44", "");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->Notice(), "");
    EXPECT_EQ((*again)->PendingCount(), static_cast<int>(pending.size()));
    CloseAll();
  }
}

// Formats the local time a few seconds from now in the form used after ".broken-", for example
// 20260307-120000.
std::string StampIn(int seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TEST_F(StoreFilesTest, SetAsidesWithinOneSecondKeepEachFile) {
  std::string dir = tmp_ / "offline";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + FileName("66");
  // Files that take the names of this second and the next few.
  std::vector<std::string> taken;
  // Takes the names for the current second and the next two, so an open that runs within that time
  // meets a name already in use and has to choose another.
  for (int i = 0; i < 3; ++i) {
    taken.push_back(path + ".broken-" + StampIn(i));
    WriteFile(taken.back(), "earlier " + std::to_string(i));
  }
  std::vector<std::string> asides;
  for (const char* junk : {"not a database 1", "not a database 2"}) {
    // The marker at the start of the junk is 16 characters long, which is why 16 bytes are
    // compared later to tell which file is which.
    WriteFile(path, std::string(junk) + std::string(5000, 'x'));
    auto s = OpenStore(dir, "66", "");
    ASSERT_TRUE(s.ok()) << s.status().message();
    asides.push_back(dir + "/" + (*s)->Notice().substr(27, (*s)->Notice().find(" (") - 27));
    EXPECT_EQ(ReadFile(asides.back()).substr(0, 16), junk);
    // Needed between the rounds: while a store is registered, OpenStore returns it and would not
    // look at the new junk file.
    CloseAll();
  }
  EXPECT_NE(asides[0], asides[1]);
  EXPECT_EQ(ReadFile(asides[0]).substr(0, 16), "not a database 1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFile(taken[i]), "earlier " + std::to_string(i));
}

// A database made in UTF-16 keeps its text in that form: it is healthy and
// opens as it is, and its text reads as the text it is.
TEST_F(StoreFilesTest, Utf16FileOpensAsItIsAndItsTextReads) {
  std::string dir = tmp_ / "offline";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + FileName("88");
  std::vector<std::string> pending = MakeOutbox(path, 20, "UTF-16le");
  auto s = OpenStore(dir, "88", "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ((*s)->Notice(), "");
  EXPECT_EQ(PendingRefs(**s), pending);
  EXPECT_EQ((*s)->Pending("s1").at(0).By, kPersian);
  ASSERT_TRUE((*s)->Put("s1", "k", kPersian).ok());
  EXPECT_EQ((*s)->Get("s1", "k"), kPersian);
  (*s)->CachePut("s1", "key", "/p", std::string("{\"n\":\"") + kPersian + "\"}", 1);
  EXPECT_EQ((*s)->CacheGet("s1", "key"), std::string("{\"n\":\"") + kPersian + "\"}");
  // SQLite fixes the encoding when a database is created. The store works with the file as it is
  // and does not rebuild it in another encoding.
  EXPECT_EQ(RawDB(path).One("PRAGMA encoding"), "UTF-16le");
}

TEST_F(StoreFilesTest, BrokenUtf16FileGivesReadableRows) {
  std::string dir = tmp_ / "offline";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + FileName("89");
  std::vector<std::string> pending = MakeOutbox(path, 20, "UTF-16le");
  // Breaks the table "pad" and spares the outbox, so all 16 pending rows of the 20 operations can
  // be compared field by field.
  DamagePage(path, LeavesOf(path, "pad").at(0).page);
  auto s = OpenStore(dir, "89", "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_THAT((*s)->Notice(), ::testing::EndsWith("(16 pending ops recovered)"));
  std::vector<OutboxRow> rows = (*s)->Pending("s1");
  ASSERT_EQ(rows.size(), pending.size());
  // Salvage must read the rows as text, not as raw bytes. UTF-16 bytes taken over unchanged would
  // spoil the references and names, and the data would no longer parse as JSON.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ClientRef, pending[i]);
    EXPECT_EQ(rows[i].By, kPersian);
    EXPECT_EQ(rows[i].LocalNumber, "L-" + pending[i]);
    EXPECT_EQ(rows[i].Op().Data.size(), 1u);  // still the JSON object it was
  }
}

// A file locked by another connection is waited for, then reported busy and
// left where it is: it may be a healthy database someone is writing to.
TEST_F(StoreFilesTest, LockedFileIsNotSetAside) {
  // The wait for the lock outlasts the retry time: the retry time counts
  // from the failure, not from the start of the open. The second open comes
  // well within the retry time of the failure even on a loaded machine.
  SetBusyTimeoutForTesting(1500);
  // Shorter than the 1500 ms lock wait. If the retry time were counted from the start of the open,
  // it would already be over when the error came back, and the second open below would wait all
  // over again.
  SetOpenRetryForTesting(std::chrono::milliseconds(1200));
  struct Case {
    const char* name;
    const char* journal;
    const char* lock;
  } cases[] = {
      {"exclusive_rollback_journal", "DELETE", "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);"},
      {"writer_in_wal", "WAL", "BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp_ / c.name;
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + FileName("77");
    RawDB holder(path);
    holder.Exec(std::string("PRAGMA journal_mode = ") + c.journal +
                "; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    // The two locks block in different ways. An exclusive lock on a rollback journal keeps readers
    // out as well; in WAL mode an immediate transaction holds off other writers while reading
    // remains possible.
    holder.Exec(c.lock);

    auto s = OpenStore(dir, "77", "");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().code(), Code::kBusy) << s.status().message();
    for (const std::string& name : Names(dir)) {
      EXPECT_EQ(name.find("broken"), std::string::npos) << name;
    }

    // The lock is gone from here on. If the next open still fails with the same message, that is
    // the remembered error and not a new attempt.
    holder.Exec("COMMIT");
    // Within a few seconds of a failure the error comes back at once,
    // without waiting out the lock again.
    auto soon = OpenStore(dir, "77", "");
    ASSERT_FALSE(soon.ok());
    EXPECT_EQ(soon.status().message(), s.status().message());
    SetOpenRetryForTesting(std::chrono::milliseconds(0));
    auto again = OpenStore(dir, "77", "");  // nothing was registered: tried afresh
    SetOpenRetryForTesting(std::chrono::milliseconds(1200));
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ((*again)->Notice(), "");
    // Both rows of t are there, the one from before the lock and the one committed under it, so
    // the store is using the original file and not a replacement.
    EXPECT_EQ(RawDB(path).One("SELECT COUNT(*) FROM t"), "2");
    CloseAll();
  }
}

TEST_F(StoreFilesTest, FileThatCannotBeOpenedIsNotSetAside) {
  std::string dir = tmp_ / "offline";
  std::string path = dir + "/" + FileName("55");
  // SQLite cannot open a folder as a database. That is an input or output failure and says nothing
  // about damage, so the entry must stay under its own name.
  std::filesystem::create_directories(path);  // a folder where the file should be
  auto s = OpenStore(dir, "55", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().code(), Code::kIO) << s.status().message();
  EXPECT_THAT(Names(dir), ElementsAre(FileName("55")));
  std::filesystem::remove(path);

  if (::geteuid() == 0) return;  // root reads every file
  { MustOpenAt(path); }
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  s = OpenStore(dir, "55", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().code(), Code::kIO) << s.status().message();
  EXPECT_THAT(Names(dir), ElementsAre(FileName("55")));
}

// ---- registry and closing ----

TEST_F(StoreFilesTest, SecondOpenReturnsTheSameStoreWithoutASecondBackup) {
  std::string dir = tmp_ / "offline", backups = tmp_ / "offline/backup";
  auto a = OpenStore(dir, "0912", backups);
  ASSERT_TRUE(a.ok());
  (*a)->WaitForBackupForTesting();
  std::vector<std::string> made = Names(backups);
  ASSERT_EQ(made.size(), 1u);
  // Deleting the only copy makes a second backup visible: the daily backup leaves an existing copy
  // alone, so with the file still there a repeated run would go unnoticed.
  std::filesystem::remove(backups + "/" + made[0]);

  auto b = OpenStore(dir, "0912", backups);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  (*b)->WaitForBackupForTesting();
  EXPECT_TRUE(Names(backups).empty());
}

// At exit, a background task that comes late must not open the database
// again behind the final checkpoint. Runs in a child process: the latch is
// process-wide.
TEST_F(StoreFilesTest, NoOpenAfterCloseAllAtExit) {
  std::string dir = tmp_ / "offline";
  // Expectations that fail in the child do not reach the parent, so both results are folded into
  // the exit code: 0 only if the first open worked and the late one was refused as closed.
  EXPECT_EXIT(
      {
        bool first = OpenStore(dir, "0912", "").ok();
        CloseAllAtExit();
        auto late = OpenStore(dir, "0912", "");
        bool refused = !late.ok() && late.status().code() == Code::kClosed;
        std::exit(first && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreFilesTest, AfterCloseAllCallsAnswerErrorsAndEmptyReads) {
  std::string dir = tmp_ / "offline";
  auto opened = OpenStore(dir, "0912", "");
  ASSERT_TRUE(opened.ok());
  // This reference keeps the object alive after CloseAll. A task holding it must get errors or
  // empty answers, not a dangling pointer.
  std::shared_ptr<Store> s = *opened;  // as a background task would keep it
  ASSERT_TRUE(s->InsertOp(Op("a")).ok());
  ASSERT_TRUE(s->Put("s1", "cursor", "7").ok());
  s->CachePut("s1", "k", "/p", "body", 1);

  CloseAll();
  EXPECT_TRUE(s->Closed());
  // An empty or missing log means that closing has moved everything into the main file, which is
  // then complete by itself.
  EXPECT_TRUE(!Exists(s->Path() + "-wal") || std::filesystem::file_size(s->Path() + "-wal") == 0);

  EXPECT_EQ(s->InsertOp(Op("b")).code(), Code::kClosed);
  EXPECT_EQ(s->Put("s1", "k", "v").code(), Code::kClosed);
  EXPECT_EQ(s->ReplaceCategories("s1", Arr{}).code(), Code::kClosed);
  EXPECT_EQ(s->ApplyPull("s1", {}, nullptr, nullptr, {}).Err.code(), Code::kClosed);
  EXPECT_EQ(s->Get("s1", "cursor"), "");
  EXPECT_FALSE(s->OpByRef("a"));
  EXPECT_TRUE(s->Pending("s1").empty());
  EXPECT_EQ(s->PendingCount(), 0);
  EXPECT_FALSE(s->HasPending("s1"));
  EXPECT_FALSE(s->Product("s1", "p1"));
  EXPECT_FALSE(s->CacheGet("s1", "k"));
  EXPECT_FALSE(s->CacheLatest("s1", "/p"));
  EXPECT_TRUE(s->SearchBy("s1", "", "", "", "", 10, 0).Rows.empty());
  // These calls return nothing, so they are judged by their effects: no backup copy appears, and
  // after the reopen "a" is still pending although MarkDone was called for it.
  s->MarkDone("a", "x", 1);
  s->CachePut("s1", "k2", "/p", "body", 2);
  s->Prune(1);
  s->DailyBackup(tmp_ / "backup", "0912");
  EXPECT_TRUE(!Exists(tmp_ / "backup") || Names(tmp_ / "backup").empty());

  auto reopened = OpenStore(dir, "0912", "");
  ASSERT_TRUE(reopened.ok());
  // Since s still holds the old object, its address cannot be reused, and a different pointer
  // really means a new store.
  EXPECT_NE(reopened->get(), s.get());
  EXPECT_EQ((*reopened)->OpByRef("a")->Status, "pending");
  EXPECT_EQ((*reopened)->Get("s1", "cursor"), "7");
}

// ---- backups ----

TEST_F(StoreFilesTest, DailyBackupMakesOneCompleteCopyADay) {
  auto s = MustOpenAt(tmp_ / "m.db");
  ASSERT_TRUE(s && s->InsertOp(Op("a")).ok());
  // Neither folder of this path exists yet, so the backup has to create both.
  std::string dir = tmp_ / "backup/deeper";
  s->DailyBackup(dir, "09 12", LocalNoon(2026, 3, 7));
  std::string copy = dir + "/morvane_0912-20260307.db";
  ASSERT_TRUE(Exists(copy));
  // The copy is opened alone, without the live store's log, so the row must be in the copy itself.
  EXPECT_EQ(RawDB(copy).One("SELECT client_ref FROM outbox"), "a");
  EXPECT_FALSE(Exists(copy + ".tmp"));

  WriteFile(copy, "kept");  // a second run the same day must not touch it
  s->DailyBackup(dir, "09 12", LocalNoon(2026, 3, 7));
  EXPECT_EQ(ReadFile(copy), "kept");
}

TEST_F(StoreFilesTest, BackupRetentionKeepsFourteenAndIgnoresOtherFiles) {
  auto s = MustOpenAt(tmp_ / "m.db");
  ASSERT_TRUE(s);
  std::string dir = tmp_ / "backup";
  std::filesystem::create_directories(dir);
  for (int d = 1; d <= 14; ++d) {
    char name[64];
    // Makes copies dated 20260101 to 20260114. The backup taken below is the fifteenth, so exactly
    // the oldest has to go.
    std::snprintf(name, sizeof name, "morvane_0912-202601%02d.db", d);
    WriteFile(dir + "/" + name, "old");
  }
  // Names that nearly match: an unfinished copy, a file that was set aside, a copy of the longer
  // account 09123 and an unrelated file. The dated ones are older than any copy of 0912, so a
  // loose match would delete them first.
  const std::vector<std::string> others = {"morvane_0912-20250101.db.tmp",
                                           "morvane_0912.db.broken-20250101-101010",
                                           "morvane_09123-20250101.db", "notes.txt"};
  for (const std::string& o : others) WriteFile(dir + "/" + o, "x");

  s->DailyBackup(dir, "0912", LocalNoon(2026, 2, 1));  // the 15th copy
  std::vector<std::string> names = Names(dir);
  EXPECT_FALSE(Exists(dir + "/morvane_0912-20260101.db"));
  EXPECT_TRUE(Exists(dir + "/morvane_0912-20260102.db"));
  EXPECT_TRUE(Exists(dir + "/morvane_0912-20260201.db"));
  for (const std::string& o : others) EXPECT_TRUE(Exists(dir + "/" + o)) << o;
  // 14 copies and the 4 other files make 18.
  EXPECT_EQ(names.size(), 14u + others.size());
}

// ---- pruning ----

TEST_F(StoreFilesTest, PruneDeletesFinishedRowsOlderThanNinetyDays) {
  auto s = MustOpenAt(tmp_ / "m.db");
  ASSERT_TRUE(s);
  // 90 days of 86,400,000 ms are 7,776,000,000 ms. The limit is strict: a row finished exactly
  // that long ago stays, and one finished a millisecond earlier goes.
  const int64_t T = 1'800'000'000'000, day90 = 7'776'000'000;
  struct Case {
    const char* ref;
    const char* finish;  // how the row leaves pending
    int64_t doneAt;
    bool kept;
  } cases[] = {
      {"done_old", "done", T - day90 - 1, false},
      {"done_edge", "done", T - day90, true},
      {"done_zero", "done", 0, true},
      {"dropped_old", "dropped", T - day90 - 1, false},
      {"seen_old", "seen", T - day90 - 1, false},
      {"conflict_old", "conflict", T - day90 - 1, true},
      {"pending", "", 0, true},
  };
  for (const Case& c : cases) ASSERT_TRUE(s->InsertOp(Op(c.ref)).ok());
  // "conflict" and the empty text match no branch here, so conflict_old is still pending when the
  // conflicts are acknowledged.
  for (const Case& c : cases) {
    std::string f = c.finish;
    if (f == "done") s->MarkDone(c.ref, "srv", c.doneAt);
    if (f == "dropped") s->MarkDropped(c.ref, "no", c.doneAt);
    if (f == "seen") s->MarkConflict(c.ref, "no", c.doneAt);
  }
  // Acknowledging applies to all open conflicts at once, so the order matters: marked any earlier,
  // conflict_old would become seen too and be pruned.
  s->AckConflicts();  // seen_old becomes seen before conflict_old is a conflict
  s->MarkConflict("conflict_old", "no", T - day90 - 1);
  s->Prune(T);
  for (const Case& c : cases) EXPECT_EQ(s->OpByRef(c.ref).has_value(), c.kept) << c.ref;
}

// A till's file grows all day (finished operations stay 90 days). What the
// connections cache of it stays at the everyday cap however much is written
// and read; a pull's transaction has the large cache, and gives it back when
// it ends, committed or not.
TEST(StoreMemoryTest, PageCacheStaysSmallExceptDuringAPull) {
  TempFolder tmp;
  auto s = MustOpenAt(tmp / "m.db");
  ASSERT_TRUE(s);
  const int64_t KiB = 1024, MiB = 1024 * KiB;
  // Comes to 1,152 KiB for both connections. The loop below writes far more than that, so a cache
  // without a limit would pass the cap.
  const int64_t cap = 2 * (512 + 64) * KiB;  // both connections, with SQLite's overhead per page
  const std::string body(256 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {  // 16 MiB written, a quarter of it read back
    s->CachePut("s1", "k" + std::to_string(i), "/p" + std::to_string(i), body, i);
    if (i % 4 == 0) ASSERT_TRUE(s->CacheGet("s1", "k" + std::to_string(i)));
    ASSERT_TRUE(s->InsertOp(Op("r" + std::to_string(i))).ok());
  }
  EXPECT_LT(s->PageCacheBytesForTesting(), cap);

  // Rows handed over in batches; SQLite's memory is read between them,
  // inside the pull's transaction.
  struct Source : PullRows {
    std::vector<ProductRow> batch;
    int left = 40;
    int64_t peak = 0;
    // Gives 40 batches of 250 rows and then an empty batch that ends the pull, 10,000 rows in all.
    // With fail set, the fortieth call returns an error instead, after 9,750 rows have already
    // been handed over inside the transaction.
    Result<PullBatch> Next() override {
      // Measured on entry, when the previous batch has been taken in. The last, empty call
      // therefore still sees the memory after the final rows.
      peak = std::max(peak, SqliteMemoryUsed());
      batch.clear();
      if (left == 0) return PullBatch{};
      if (--left == 0 && fail) return Error(Code::kInvalid, "broken answer");
      for (int i = 0; i < 250; ++i) {
        ProductRow r;
        r.SiteID = "s1";
        r.ID = std::to_string(left) + "-" + std::to_string(i);
        r.Name = std::string(400, 'n');
        r.Json = R"({"id":")" + r.ID + R"("})";
        batch.push_back(r);
      }
      return PullBatch{batch, {}};
    }
    bool fail = false;
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "rolled back" : "committed");
    // SQLite counts its memory for the whole process, so the level before the pull is subtracted
    // from the peak.
    const int64_t before = SqliteMemoryUsed();
    Source src;
    src.fail = fail;
    PullApplied a = s->ApplyPull("s1", src, nullptr, nullptr, {});
    EXPECT_EQ(a.Err.ok(), !fail);
    // 3 MiB is more than twice the everyday cap, so the peak cannot be reached unless the cache
    // was enlarged for the pull.
    EXPECT_GT(src.peak - before, 3 * MiB) << "the pull's pages stay cached while it runs";
    EXPECT_LT(s->PageCacheBytesForTesting(), cap);
  }
  // All 10,000 rows come from the committed round; the failed one neither added nor removed any.
  EXPECT_EQ(s->ProductTotal("s1"), 10000);
  EXPECT_EQ(s->CacheGet("s1", "k63"), body);
}

}  // namespace
}  // namespace mv
