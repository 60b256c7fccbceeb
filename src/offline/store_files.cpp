// Database files: naming, opening with the connection settings, the open
// check and schema upgrade, setting a broken file aside and carrying its
// pending operations over, daily backups, pruning, and the process-wide
// registry of open stores.
//
// Only a file whose content is damaged is ever set aside. A file that is
// busy, locked, unreadable or fails with an I/O error may be a healthy
// database another process is still writing to; moving it would strand the
// sales written there, so those errors go back to the caller unchanged.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "offline/store.h"
#include "offline/store_sql.h"

namespace mv {
namespace {

constexpr int kSchemaVersion = 2;
constexpr int kReadOnlyBusyMs = 5000;
constexpr int kBackupsKept = 14;
constexpr int64_t kPruneAgeMs = 7776000000;  // 90 days

std::atomic<int> gBusyMs{10000};

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS products ("
    "site_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', "
    "code TEXT NOT NULL DEFAULT '', short_code TEXT NOT NULL DEFAULT '', "
    "category_id TEXT NOT NULL DEFAULT '', subcategory_id TEXT NOT NULL DEFAULT '', "
    "price INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT '', json TEXT NOT NULL, "
    "qty INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL DEFAULT 0, "
    "updated_ms INTEGER NOT NULL DEFAULT 0, image TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (site_id, id))",
    "CREATE INDEX IF NOT EXISTS products_cat ON products(site_id, category_id)",
    "CREATE INDEX IF NOT EXISTS products_sub ON products(site_id, subcategory_id)",
    "CREATE INDEX IF NOT EXISTS products_sc ON products(site_id, short_code)",
    "CREATE TABLE IF NOT EXISTS categories (site_id TEXT NOT NULL, id TEXT NOT NULL, "
    "pos INTEGER NOT NULL DEFAULT 0, json TEXT NOT NULL, PRIMARY KEY (site_id, id))",
    "CREATE TABLE IF NOT EXISTS kv (site_id TEXT NOT NULL, k TEXT NOT NULL, v TEXT NOT NULL, "
    "PRIMARY KEY (site_id, k))",
    "CREATE TABLE IF NOT EXISTS outbox ("
    "client_ref TEXT PRIMARY KEY, site_id TEXT NOT NULL, kind TEXT NOT NULL, "
    "data TEXT NOT NULL, shift_ref TEXT NOT NULL DEFAULT '', at INTEGER NOT NULL, "
    "by TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, "
    "next_at INTEGER NOT NULL DEFAULT 0, local_number TEXT NOT NULL DEFAULT '', "
    "server_id TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', "
    "done_at INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS outbox_site_status ON outbox(site_id, status, created_at)",
    // The sync status counts pending and conflict rows of all shops after
    // every write; without this they scan the whole outbox.
    "CREATE INDEX IF NOT EXISTS outbox_status ON outbox(status)",
    "CREATE TABLE IF NOT EXISTS cache (site_id TEXT NOT NULL, k TEXT NOT NULL, "
    "path TEXT NOT NULL, v TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (site_id, k))",
    "CREATE INDEX IF NOT EXISTS cache_path ON cache(site_id, path, at)",
};

using Cols = std::vector<std::pair<const char*, const char*>>;

const Cols kProductCols = {
    {"qty", "INTEGER NOT NULL DEFAULT 0"},
    {"created_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"updated_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"image", "TEXT NOT NULL DEFAULT ''"},
};
const Cols kOutboxCols = {
    {"seq", "INTEGER NOT NULL DEFAULT 0"},
    {"server_seen", "INTEGER NOT NULL DEFAULT 0"},
};

Status execRaw(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status() : sqlError(db, rc);
}

// Schema statements fail for two kinds of reason: the file's content (a
// damaged page, tables that do not fit the statements) or the surroundings
// (locks, disk, permissions, memory, our own faults). Only the first kind
// makes the file broken; anything not known to be content is returned.
Status schemaError(Status s, int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:  // "no such column", "malformed schema" and the like
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
      return Status(Code::kCorrupt, s.message());
    default:
      return s;
  }
}

Status execSchema(sqlite3* db, const std::string& sql) {
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status() : schemaError(sqlError(db, rc), rc);
}

Status addMissingCols(sqlite3* db, const char* table, const Cols& cols) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &raw, nullptr);
  if (rc != SQLITE_OK) return schemaError(sqlError(db, rc), rc);
  std::set<std::string> have;
  {
    Stmt q(raw);
    q.Bind(std::string_view(table));
    while ((rc = q.Step()) == SQLITE_ROW) have.insert(q.Text(0));
    if (rc != SQLITE_DONE) {
      Status s = schemaError(q.Error(rc), rc);
      sqlite3_finalize(raw);
      return s;
    }
  }
  sqlite3_finalize(raw);
  for (const auto& [name, decl] : cols) {
    if (have.count(name)) continue;
    Status s =
        execSchema(db, std::string("ALTER TABLE ") + table + " ADD COLUMN " + name + " " + decl);
    if (!s.ok()) return s;
  }
  return Status();
}

// Go's %q for the texts SQLite reports: double quotes, escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Opens a connection with the settings every connection of its kind has.
Status connect(const std::string& path, bool readOnly, sqlite3** out) {
  *out = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(dsn(path, readOnly).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status s = sqlError(db, rc);
    sqlite3_close_v2(db);
    return s;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, readOnly ? kReadOnlyBusyMs : gBusyMs.load());
  *out = db;
  return Status();
}

std::string localStamp(std::chrono::system_clock::time_point now, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// mkdir -p with 0755.
Status makeDirs(const std::string& dir) {
  if (dir.empty()) return Status();
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Status(Code::kIO, "mkdir " + part + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status(Code::kIO, "mkdir " + dir + ": not a folder");
  }
  return Status();
}

Mutex gRegistryMu;
bool gExited MV_GUARDED_BY(gRegistryMu) = false;  // CloseAllAtExit has run
std::map<std::string, std::shared_ptr<Store>, std::less<>>& registry() MV_REQUIRES(gRegistryMu) {
  static auto* r = new std::map<std::string, std::shared_ptr<Store>, std::less<>>();
  return *r;
}

}  // namespace

// ---- names ----

std::string FileName(std::string_view account) {
  std::string out = "morvane_";
  for (char c : account) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out + ".db";
}

std::string dsn(std::string_view path, bool readOnly) {
  std::string p(path);
#ifdef _WIN32
  // Only Windows separates folders with back-slashes; elsewhere it is an
  // ordinary character of a name, and replacing it would open another file.
  std::replace(p.begin(), p.end(), '\\', '/');
#endif
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  // "file://" with an empty authority, so that a path starting "//" stays a
  // path; SQLite decodes the %XX escapes back.
  std::string out = "file://";
  for (char c : p) {
    if (c == '?') {
      out += "%3F";
    } else if (c == '#') {
      out += "%23";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  if (readOnly) out += "?mode=ro";
  return out;
}

void SetBusyTimeoutForTesting(int ms) { gBusyMs.store(ms); }

// ---- the store object ----

// Each store's pending versions start at a value of their own, so a reader
// can never mistake a new store's number for an old one's.
static std::atomic<uint64_t> gPendingEpoch{0};

Store::Store(sqlite3* db, std::string path)
    : path_(std::move(path)), db_(db), pendingVersion_((++gPendingEpoch) << 32) {}

Store::~Store() {
  WaitForBackupForTesting();
  MutexLock l(mu_);
  closeLocked(false);
}

void Store::WaitForBackupForTesting() {
  if (backup_.valid()) backup_.wait();
}

bool Store::Closed() const {
  MutexLock l(mu_);
  return db_ == nullptr;
}

Status Store::closedError() const { return Status(Code::kClosed, "database is closed"); }

sqlite3_stmt* Store::stmt(std::string_view sql, Status* err) {
  if (!db_) {
    if (err) *err = closedError();
    return nullptr;
  }
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    if (err) *err = sqlError(db_, rc);
    sqlite3_finalize(s);
    return nullptr;
  }
  stmts_.emplace(std::string(sql), s);
  return s;
}

Status Store::execLocked(std::string_view sql) {
  Status err;
  Stmt s(stmt(sql, &err));
  if (!s) return err;
  return s.Run();
}

Status Store::beginLocked() { return execLocked("BEGIN IMMEDIATE"); }
Status Store::commitLocked() { return execLocked("COMMIT"); }
void Store::rollbackLocked() {
  if (db_ && !sqlite3_get_autocommit(db_)) execLocked("ROLLBACK").IgnoreError();
}

void Store::closeLocked(bool checkpoint) {
  if (!db_) return;
  if (checkpoint) execRaw(db_, "PRAGMA wal_checkpoint(TRUNCATE)").IgnoreError();
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// ---- opening ----

Result<std::shared_ptr<Store>> openAt(const std::string& path) {
  sqlite3* db = nullptr;
  Status s = connect(path, false, &db);
  if (!s.ok()) return s;
  auto fail = [&db](Status st) {
    sqlite3_close_v2(db);
    return st;
  };

  {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &raw, nullptr);
    if (rc != SQLITE_OK) return fail(sqlError(db, rc));
    std::string first;
    {
      Stmt q(raw);
      rc = q.Step();
      if (rc == SQLITE_ROW) first = q.Text(0);
    }
    sqlite3_finalize(raw);
    if (rc != SQLITE_ROW) return fail(sqlError(db, rc));
    if (first != "ok") return fail(Status(Code::kCorrupt, "quick_check: " + first));
  }

  {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &raw, nullptr);
    if (rc != SQLITE_OK) return fail(sqlError(db, rc));
    std::string mode;
    Status readErr;
    {
      Stmt q(raw);
      rc = q.Step();
      if (rc == SQLITE_ROW) {
        mode = q.Text(0);
      } else {
        readErr = q.Error(rc);
      }
    }
    sqlite3_finalize(raw);
    std::string lower = mode;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!readErr.ok() || lower != "wal") {
      Code code = readErr.ok() ? Code::kIO : readErr.code();
      return fail(Status(code, "journal_mode=" + quoted(mode) + ": " +
                                   (readErr.ok() ? "<nil>" : readErr.message())));
    }
  }
  s = execRaw(db, "PRAGMA synchronous = FULL");
  if (!s.ok()) return fail(s);
  // The catalogue of a large shop is tens of megabytes; with SQLite's default
  // 2 MiB page cache every search and pull would read it from the kernel again.
  execRaw(db, "PRAGMA cache_size = -65536").IgnoreError();

  s = execSchema(db, "BEGIN IMMEDIATE");
  if (!s.ok()) return fail(s);
  auto schema = [&db]() -> Status {
    for (const char* sql : kSchema) {
      Status st = execSchema(db, sql);
      if (!st.ok()) return st;
    }
    Status st = addMissingCols(db, "products", kProductCols);
    if (!st.ok()) return st;
    st = addMissingCols(db, "outbox", kOutboxCols);
    if (!st.ok()) return st;
    // Every insert takes MAX(seq) + 1; without an index that reads the whole
    // outbox, and finished rows stay 90 days (tens of thousands at a busy
    // till), which made a sale's insert several times slower.
    st = execSchema(db, "CREATE INDEX IF NOT EXISTS outbox_seq ON outbox(seq)");
    if (!st.ok()) return st;
    st = execSchema(db, "UPDATE outbox SET seq = rowid WHERE seq = 0");
    if (!st.ok()) return st;
    return execSchema(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion));
  };
  s = schema();
  if (!s.ok()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(s);
  }
  s = execSchema(db, "COMMIT");
  if (!s.ok()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(s);
  }
  return std::shared_ptr<Store>(new Store(db, path));
}

int Store::salvage(const std::string& brokenPath) {
  sqlite3* old = nullptr;
  if (!connect(brokenPath, true, &old).ok()) return 0;
  // A truncated file often has index roots past its end, which makes SQLite
  // refuse the whole schema; ignoring that lets the outbox still be read.
  // The connection is read-only, so nothing can be written through it.
  execRaw(old, "PRAGMA writable_schema = ON").IgnoreError();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(old,
                              "SELECT client_ref, site_id, kind, data, shift_ref, at, by, "
                              "created_at, attempts, local_number FROM outbox "
                              "WHERE status = 'pending' ORDER BY rowid",
                              -1, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    sqlite3_close_v2(old);
    return 0;
  }
  int n = 0;
  {
    MutexLock l(mu_);
    Stmt q(raw);
    // A damaged page ends the scan; what was read before it is kept.
    while (q.Step() == SQLITE_ROW) {
      OutboxRow r;
      r.ClientRef = q.Text(0);
      r.SiteID = q.Text(1);
      r.Kind = q.Text(2);
      r.Data = q.Text(3);
      r.ShiftRef = q.Text(4);
      r.At = q.Int(5);
      r.By = q.Text(6);
      r.CreatedAt = q.Int(7);
      r.Attempts = static_cast<int>(q.Int(8));
      r.LocalNumber = q.Text(9);
      if (insertOpLocked(r).ok()) ++n;
    }
  }
  sqlite3_finalize(raw);
  sqlite3_close_v2(old);
  return n;
}

Result<std::shared_ptr<Store>> OpenStore(const std::string& dir, std::string_view account,
                                         const std::string& backupDir) {
  MutexLock l(gRegistryMu);
  if (gExited) return Status(Code::kClosed, "databases are closed: the app is exiting");
  auto& reg = registry();
  if (auto it = reg.find(account); it != reg.end()) return it->second;

  Status s = makeDirs(dir);
  if (!s.ok()) return s;
  std::string path = joinPath(dir, FileName(account));
  Result<std::shared_ptr<Store>> opened = openAt(path);
  if (!opened.ok() && opened.status().code() != Code::kCorrupt) return opened.status();
  if (!opened.ok()) {
    std::string aside =
        path + ".broken-" + localStamp(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    std::rename(path.c_str(), aside.c_str());
    std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    std::rename((path + "-shm").c_str(), (aside + "-shm").c_str());
    opened = openAt(path);
    if (!opened.ok()) return opened.status();
    int n = (*opened)->salvage(aside);
    (*opened)->notice_ = "broken database set aside: " + baseName(aside) + " (" +
                         std::to_string(n) + " pending ops recovered)";
  }
  std::shared_ptr<Store> store = *opened;
  reg.emplace(std::string(account), store);
  if (!backupDir.empty()) {
    Store* raw = store.get();  // the store waits for this task before it goes away
    std::string acct(account);
    try {
      store->backup_ = std::async(std::launch::async, [raw, backupDir, acct] {
        try {
          raw->DailyBackup(backupDir, acct);
        } catch (...) {
        }
      });
    } catch (...) {
      // No thread to spare: today's copy is made at a later start.
    }
  }
  return store;
}

void CloseAll() {
  MutexLock l(gRegistryMu);
  for (auto& [account, store] : registry()) {
    MutexLock sl(store->mu_);
    store->closeLocked(true);
  }
  registry().clear();
}

void CloseAllAtExit() {
  {
    MutexLock l(gRegistryMu);
    gExited = true;
  }
  CloseAll();
}

// ---- backups and pruning ----

void Store::DailyBackup(const std::string& dir, std::string_view account,
                        std::chrono::system_clock::time_point now) {
  if (!makeDirs(dir).ok()) return;
  std::string stem = FileName(account);
  stem.resize(stem.size() - 3);
  std::string target = joinPath(dir, stem + "-" + localStamp(now, "%Y%m%d") + ".db");
  if (exists(target)) return;
  std::string tmp = target + ".tmp";
  ::unlink(tmp.c_str());
  {
    MutexLock l(mu_);
    Status err;
    Stmt v(stmt("VACUUM INTO ?", &err));
    if (!v) return;
    v.Bind(tmp);
    if (!v.Run().ok()) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return;

  std::vector<std::string> copies;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::string prefix = stem + "-";
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() >= prefix.size() + 3 && name.substr(0, prefix.size()) == prefix &&
          name.substr(name.size() - 3) == ".db") {
        copies.emplace_back(name);
      }
    }
    ::closedir(d);
  }
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + kBackupsKept < copies.size(); ++i) {
    ::unlink(joinPath(dir, copies[i]).c_str());
  }
}

void Store::Prune(int64_t nowMs) {
  MutexLock l(mu_);
  Stmt s(
      stmt("DELETE FROM outbox WHERE status IN ('done', 'seen', 'dropped') "
           "AND done_at > 0 AND done_at < ?",
           nullptr));
  if (!s) return;
  s.Bind(nowMs - kPruneAgeMs);
  s.Run().IgnoreError();
}

}  // namespace mv
