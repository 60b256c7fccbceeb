// Database files: naming, opening with the connection settings, the open
// check and schema upgrade, setting a broken file aside and carrying its
// pending operations over, daily backups, pruning, and the process-wide
// registry of open stores.
//
// Only a file whose content is damaged is ever set aside. A file that is
// busy, locked, unreadable or fails with an I/O error may be a healthy
// database another process is still writing to; moving it would strand the
// sales written there, so those errors go back to the caller unchanged.
//
// Setting a file aside survives a crash at any step: before anything moves,
// <file>.salvage names the set-aside file; the rows are copied in one
// transaction together with the mark that they were; only then is
// <file>.salvage removed. An open that finds it finishes the job.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "offline/store/store.h"
#include "offline/store/store_sql.h"

namespace mv {
namespace {

constexpr int kSchemaVersion = 2;
constexpr int kReadOnlyBusyMs = 5000;
// The UI thread's reads: a reader waits only while the log is being reset or
// recovered, which is brief; it must not hang the window for seconds.
constexpr int kReaderBusyMs = 200;
constexpr int kBackupsKept = 14;
constexpr int64_t kPruneAgeMs = 7776000000;  // 90 days

std::atomic<int> gBusyMs{10000};
std::atomic<int64_t> gOpenRetryMs{5000};
std::atomic<void (*)(const char*, int)> gSalvageHook{nullptr};

void salvageStep(const char* step, int rows = 0) {
  if (auto* hook = gSalvageHook.load()) hook(step, rows);
}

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

// What every statement of the store expects of a table: its columns, and
// the primary key the upserts and the once-only client reference rest on.
struct TableShape {
  const char* name;
  std::vector<const char*> cols;
  std::vector<const char*> key;
};
const TableShape kShapes[] = {
    {"products",
     {"site_id", "id", "name", "code", "short_code", "category_id", "subcategory_id", "price",
      "created_at", "json", "qty", "created_ms", "updated_ms", "image"},
     {"site_id", "id"}},
    {"categories", {"site_id", "id", "pos", "json"}, {"site_id", "id"}},
    {"kv", {"site_id", "k", "v"}, {"site_id", "k"}},
    {"outbox",
     {"client_ref", "site_id", "kind", "data", "shift_ref", "at", "by", "created_at", "status",
      "attempts", "next_at", "local_number", "server_id", "message", "done_at", "seq",
      "server_seen"},
     {"client_ref"}},
    {"cache", {"site_id", "k", "path", "v", "at"}, {"site_id", "k"}},
};

// A table of one of our names made by something else (CREATE TABLE IF NOT
// EXISTS leaves it as it is) opens, and then every insert into it fails: a
// sale would be refused for as long as the file stays. Such a file is as
// unusable as a damaged one, so it fails the open the same way.
Status checkShapes(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name, \"notnull\", dflt_value IS NOT NULL, pk "
                              "FROM pragma_table_info(?) ORDER BY pk, cid", -1, &raw, nullptr);
  if (rc != SQLITE_OK) return schemaError(sqlError(db, rc), rc);
  Status out;
  for (const TableShape& t : kShapes) {
    std::set<std::string> have;
    std::vector<std::string> key;
    std::vector<std::string> required;  // columns of its own every insert would have to fill
    {
      Stmt q(raw);
      q.Bind(std::string_view(t.name));
      while ((rc = q.Step()) == SQLITE_ROW) {
        std::string name = q.Text(0);
        if (q.Int(3) > 0) key.push_back(name);
        if (q.Int(1) && !q.Int(2) && q.Int(3) == 0) required.push_back(name);
        have.insert(std::move(name));
      }
      if (rc != SQLITE_DONE) {
        out = schemaError(q.Error(rc), rc);
        break;
      }
    }
    std::string problem;
    for (const char* c : t.cols) {
      if (!have.count(c)) problem = std::string("no column ") + c;
    }
    for (const std::string& r : required) {
      if (problem.empty() && std::find_if(t.cols.begin(), t.cols.end(), [&](const char* c) {
                               return r == c;
                             }) == t.cols.end()) {
        problem = "column " + r + " must be given";
      }
    }
    if (problem.empty() && !std::equal(key.begin(), key.end(), t.key.begin(), t.key.end(),
                                       [](const std::string& a, const char* b) { return a == b; })) {
      problem = "another primary key";
    }
    if (!problem.empty()) {
      out = Status(Code::kCorrupt, std::string("table ") + t.name + ": " + problem);
      break;
    }
  }
  sqlite3_finalize(raw);
  return out;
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
Status connect(const std::string& path, bool readOnly, sqlite3** out,
               int readOnlyBusyMs = kReadOnlyBusyMs) {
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
  sqlite3_busy_timeout(db, readOnly ? readOnlyBusyMs : gBusyMs.load());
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

std::string readSmall(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1 << 16))
      out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// mkdir -p. The folders hold the user's sales: each one made here is 0700
// whatever the process's umask; folders that exist are left as they are.
Status makeDirs(const std::string& dir) {
  if (dir.empty()) return Status();
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) {
      ::chmod(part.c_str(), 0700);
    } else if (errno != EEXIST) {
      return Status(Code::kIO, "mkdir " + part + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status(Code::kIO, "mkdir " + dir + ": not a folder");
  }
  return Status();
}

// Makes path an empty file of mode 0600 when it does not exist, so that
// what SQLite writes there (and the -wal and -shm it gives the same mode)
// is the user's alone whatever the umask. An existing file is left alone.
void createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // exists, or cannot be made: the open that follows says why
  ::fchmod(fd, 0600);
  ::close(fd);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// SQLite opens a file it may not write read-only without a word, and then
// makes the -shm beside it with the file's mode: once the file is writable
// again, that read-only -shm still refuses every write. So the file, its log
// and index and the folder they are made in are asked first, and what
// cannot be written is named with the system's reason.
Status checkWritable(const std::string& path) {
  for (const std::string& p : {dirOf(path), path, path + "-wal", path + "-shm"}) {
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
    return Status(Code::kIO, "cannot write " + p + ": " + std::strerror(errno));
  }
  return Status();
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The names in <file>.salvage, one a line; empty when there is none.
std::vector<std::string> readMarker(const std::string& marker) {
  std::vector<std::string> names;
  std::istringstream in(readSmall(marker));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find('/') == std::string::npos) names.push_back(line);
  }
  return names;
}

// Replaces <file>.salvage by the names, on disk before it returns.
Status writeMarker(const std::string& marker, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  std::string tmp = marker + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status(Code::kIO, "open " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), marker.c_str()) != 0) {
    Status s(Code::kIO, "write " + marker + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return s;
  }
  syncDir(dirOf(marker));
  return Status();
}

// path + ".broken-" + the local time, with "-2", "-3", ... when a file of
// that name (or its -wal or -shm) is there already: two set-asides within
// one second must not replace each other.
std::string asideName(const std::string& path) {
  std::string base =
      path + ".broken-" + localStamp(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  std::string name = base;
  for (int n = 2; exists(name) || exists(name + "-wal") || exists(name + "-shm"); ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

// Opens serialises opens, set-asides and CloseAll; the map itself has a lock
// of its own, held only to look up or change it, so that OpenedStore never
// waits behind an open that waits for another process's lock.
Mutex gOpenMu;
Mutex gMapMu MV_ACQUIRED_AFTER(gOpenMu);
bool gExited MV_GUARDED_BY(gOpenMu) = false;  // CloseAllAtExit has run
std::map<std::string, std::shared_ptr<Store>, std::less<>>& registry() MV_REQUIRES(gMapMu) {
  static auto* r = new std::map<std::string, std::shared_ptr<Store>, std::less<>>();
  return *r;
}
// Accounts whose last open failed, for OpenedStore.
std::set<std::string, std::less<>>& failedAccounts() MV_REQUIRES(gMapMu) {
  static auto* f = new std::set<std::string, std::less<>>();
  return *f;
}
// The last failed open of each database file: when, and its error.
struct FailedOpen {
  std::chrono::steady_clock::time_point at;
  Status err;
};
std::map<std::string, FailedOpen, std::less<>>& failedOpens() MV_REQUIRES(gOpenMu) {
  static auto* f = new std::map<std::string, FailedOpen, std::less<>>();
  return *f;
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
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
#endif
  // An absolute path goes after "file://" (an empty authority, so that a
  // path starting "//" stays a path); a relative one after "file:" alone,
  // where SQLite takes it relative to the working folder, as the folders
  // made for it were. SQLite decodes the %XX escapes back.
  std::string out = !p.empty() && p[0] == '/' ? "file://" : "file:";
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
void SetOpenRetryForTesting(std::chrono::milliseconds wait) { gOpenRetryMs.store(wait.count()); }
void SetSalvageHookForTesting(void (*hook)(const char*, int)) { gSalvageHook.store(hook); }

// ---- the store object ----

// Each store's pending versions start at a value of their own, so a reader
// can never mistake a new store's number for an old one's.
static std::atomic<uint64_t> gPendingEpoch{0};

Store::Store(sqlite3* db, sqlite3* reader, std::string path)
    : path_(std::move(path)), db_(db), pendingVersion_((++gPendingEpoch) << 32), reader_(reader) {}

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

namespace {

template <class Cache>
sqlite3_stmt* cachedStmt(sqlite3* db, Cache& cache, std::string_view sql, Status* err) {
  auto it = cache.find(sql);
  if (it != cache.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    if (err) *err = sqlError(db, rc);
    sqlite3_finalize(s);
    return nullptr;
  }
  cache.emplace(std::string(sql), s);
  return s;
}

}  // namespace

sqlite3_stmt* Store::stmt(std::string_view sql, Status* err) {
  if (!db_) {
    if (err) *err = closedError();
    return nullptr;
  }
  return cachedStmt(db_, stmts_, sql, err);
}

sqlite3_stmt* Store::readStmt(std::string_view sql) {
  return reader_ ? cachedStmt(reader_, readStmts_, sql, nullptr) : nullptr;
}

std::optional<std::string> Store::readText(std::string_view sql, std::string_view a,
                                           std::string_view b) {
  MutexLock l(readMu_);
  Stmt s(readStmt(sql));
  if (!s) return std::nullopt;
  s.Bind(a, b);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return s.Text(0);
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
  {
    // First, so that the checkpoint need not wait for a reader.
    MutexLock rl(readMu_);
    for (auto& [sql, s] : readStmts_) sqlite3_finalize(s);
    readStmts_.clear();
    sqlite3_close_v2(reader_);
    reader_ = nullptr;
  }
  searchIdx_.clear();
  if (!db_) return;
  if (checkpoint) execRaw(db_, "PRAGMA wal_checkpoint(TRUNCATE)").IgnoreError();
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

int64_t cacheUsed(sqlite3* db) {
  int now = 0, high = 0;
  if (!db || sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &now, &high, 0) != SQLITE_OK)
    return 0;
  return now;
}

}  // namespace

int64_t Store::PageCacheBytesForTesting() {
  MutexLock l(mu_);
  MutexLock rl(readMu_);
  return cacheUsed(db_) + cacheUsed(reader_);
}

// ---- opening ----

Result<std::shared_ptr<Store>> openAt(const std::string& path) {
  createPrivate(path);
  Status s = checkWritable(path);
  if (!s.ok()) return s;
  sqlite3* db = nullptr;
  s = connect(path, false, &db);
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
  execRaw(db, kEverydayCacheSize).IgnoreError();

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
    st = checkShapes(db);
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
  // The file is in WAL mode now, so the reader never waits for the writer.
  sqlite3* reader = nullptr;
  s = connect(path, true, &reader, kReaderBusyMs);
  if (!s.ok()) return fail(s);
  execRaw(reader, kEverydayCacheSize).IgnoreError();
  return std::shared_ptr<Store>(new Store(db, reader, path));
}

namespace {

// The query over the old outbox, column for column in the order
// readOldPending reads, from whatever columns it has: a column it lacks
// reads as the default our table gives it. Empty when the columns an
// operation cannot be sent without are missing.
std::string oldOutboxQuery(sqlite3* old) {
  std::set<std::string> have;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(old, "SELECT name FROM pragma_table_info('outbox')", -1, &q, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      if (const unsigned char* t = sqlite3_column_text(q, 0)) {
        have.insert(reinterpret_cast<const char*>(t));
      }
    }
  }
  sqlite3_finalize(q);
  const std::pair<const char*, const char*> cols[] = {
      {"status", "'pending'"}, {"client_ref", nullptr}, {"site_id", nullptr},
      {"kind", nullptr},       {"data", nullptr},       {"shift_ref", "''"},
      {"at", "0"},             {"by", "''"},            {"created_at", "0"},
      {"attempts", "0"},       {"local_number", "''"},
  };
  std::string sql = "SELECT rowid";
  for (const auto& [name, dflt] : cols) {
    if (have.count(name)) {
      sql += std::string(", \"") + name + "\"";
    } else if (dflt) {
      sql += std::string(", ") + dflt;
    } else {
      return "";
    }
  }
  return sql + " FROM outbox WHERE rowid >= ? ORDER BY rowid";
}

// Whether a scan of the old outbox can start at rowid `from`: a start on a
// damaged page fails at once, one past it reads (or finds the end).
bool startReads(sqlite3_stmt* q, int64_t from) {
  sqlite3_reset(q);
  sqlite3_bind_int64(q, 1, from);
  int rc = sqlite3_step(q);
  sqlite3_reset(q);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The first start above `bad` (which fails) that reads: galloping up, then
// halving back, so a damaged page costs a few dozen seeks and the rows
// after it are not skipped. nullopt when nothing above it reads.
std::optional<int64_t> nextReadable(sqlite3_stmt* q, int64_t bad) {
  const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t lo = static_cast<uint64_t>(bad), step = 1, hi;
  for (;;) {
    uint64_t room = top - lo;  // modular: right for negative rowids too
    if (room == 0) return std::nullopt;
    hi = step >= room ? top : lo + step;
    if (startReads(q, static_cast<int64_t>(hi))) break;
    if (hi == top) return std::nullopt;
    lo = hi;
    step = step > (std::numeric_limits<uint64_t>::max() >> 1) ? step : step * 2;
  }
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (startReads(q, static_cast<int64_t>(mid))) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return static_cast<int64_t>(hi);
}

// Every pending row of the old outbox that reads, in rowid order. A damaged
// page loses its own rows only: the scan starts again past it.
std::vector<OutboxRow> readOldPending(sqlite3_stmt* q) {
  std::vector<OutboxRow> out;
  int64_t from = std::numeric_limits<int64_t>::min();
  for (;;) {
    Stmt s(q);
    s.Bind(from);
    std::optional<int64_t> last;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      last = s.Int(0);
      if (s.View(1) != "pending") continue;
      // A record cut short by damage reads its missing columns as their
      // defaults, "pending" among them: without its reference, shop, kind
      // and data it is no operation anyone queued.
      bool whole = true;
      for (int col : {2, 3, 4, 5}) whole = whole && sqlite3_column_type(q, col) != SQLITE_NULL;
      if (!whole) continue;
      OutboxRow r;
      r.ClientRef = s.Text(2);
      r.SiteID = s.Text(3);
      r.Kind = s.Text(4);
      r.Data = s.Text(5);
      r.ShiftRef = s.Text(6);
      r.At = s.Int(7);
      r.By = s.Text(8);
      r.CreatedAt = s.Int(9);
      r.Attempts = static_cast<int>(s.Int(10));
      r.LocalNumber = s.Text(11);
      if (r.ClientRef.empty()) continue;
      out.push_back(std::move(r));
    }
    if (rc == SQLITE_DONE) return out;
    // The row after `last` (or the start itself) did not read.
    if (last == std::numeric_limits<int64_t>::max()) return out;
    const int64_t bad = last ? *last + 1 : from;
    std::optional<int64_t> next = nextReadable(q, bad);
    if (!next || *next <= from) return out;
    from = *next;
  }
}

// The pending rows of the file's outbox into *rows; false when its outbox
// cannot be queried at all.
bool readPendingOf(const std::string& path, std::vector<OutboxRow>* rows) {
  sqlite3* old = nullptr;
  bool queried = false;
  if (connect(path, true, &old).ok()) {
    // A truncated file often has index roots past its end, which makes SQLite
    // refuse the whole schema; ignoring that lets the outbox still be read.
    // The connection is read-only, so nothing can be written through it.
    execRaw(old, "PRAGMA writable_schema = ON").IgnoreError();
    sqlite3_stmt* q = nullptr;
    const std::string sql = oldOutboxQuery(old);
    if (!sql.empty() &&
        sqlite3_prepare_v2(old, sql.c_str(), static_cast<int>(sql.size()), &q, nullptr) ==
            SQLITE_OK) {
      *rows = readOldPending(q);
      queried = true;
    }
    sqlite3_finalize(q);
  }
  sqlite3_close_v2(old);
  return queried;
}

// A copy of the file, the user's alone; false when it could not be made whole.
bool copyPrivate(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[1 << 16];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    ok = n > 0 && ::write(out, buf, static_cast<size_t>(n)) == n;
  }
  ::close(in);
  if (out >= 0) ok = ::close(out) == 0 && ok;
  return ok;
}

void putBe32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Whether the file begins as SQLite writes a file: then its header is not
// what keeps the outbox from being read, and no copy is worth making.
bool headerIntact(const std::string& path) {
  unsigned char h[24] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool read = ::read(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h);
  ::close(fd);
  const uint32_t size = h[16] << 8 | h[17];
  const bool pageSize = size == 1 || (size >= 512 && (size & (size - 1)) == 0);
  return read && std::memcmp(h, "SQLite format 3", 16) == 0 && pageSize && h[21] == 64 &&
         h[22] == 32 && h[23] == 32;
}

// The first 100 bytes only say how to read the rest: page size, text
// encoding, journal. When they are overwritten, every page after them is
// still whole, so the outbox is read from a copy whose header is written
// anew, for each page size and encoding SQLite allows; the reading that
// gives the most rows wins (a wrong page size reads the schema but not the
// outbox's pages). (A log beside the file that holds its first page has
// already let SQLite read the file as it is.) The copy is removed; the
// set-aside file is never written.
std::vector<OutboxRow> readWithRebuiltHeader(const std::string& path) {
  std::vector<OutboxRow> best;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 1024 || headerIntact(path)) return best;
  const std::string copy = path + ".reheaded";
  auto clear = [&copy] {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((copy + suffix).c_str());
  };
  clear();
  int fd = copyPrivate(path, copy) ? ::open(copy.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    for (uint32_t size = 512; size <= 65536; size *= 2) {
      for (uint32_t encoding = 1; encoding <= 3; ++encoding) {
        unsigned char h[100] = {};
        std::memcpy(h, "SQLite format 3", 16);
        h[16] = static_cast<unsigned char>((size >> 8) & 0xff);
        h[17] = static_cast<unsigned char>(size == 65536 ? 1 : size & 0xff);
        h[18] = h[19] = 1;
        h[21] = 64, h[22] = 32, h[23] = 32;
        putBe32(h + 24, 1);  // change counter, equal to the one at 92
        putBe32(h + 28, static_cast<uint32_t>(st.st_size / size));
        putBe32(h + 40, 1);
        putBe32(h + 44, 4);
        putBe32(h + 56, encoding);
        putBe32(h + 92, 1);
        putBe32(h + 96, SQLITE_VERSION_NUMBER);
        if (::pwrite(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) break;
        std::vector<OutboxRow> rows;
        if (readPendingOf(copy, &rows) && rows.size() > best.size()) best = std::move(rows);
      }
    }
    ::close(fd);
  }
  clear();
  return best;
}

std::string salvagedKey(const std::string& brokenPath) {
  return "salvaged:" + baseName(brokenPath);
}

}  // namespace

std::optional<int> Store::salvage(const std::string& brokenPath) {
  const std::string key = salvagedKey(brokenPath);
  {
    MutexLock l(mu_);
    if (std::optional<std::string> done =
            textOne("SELECT v FROM kv WHERE site_id = ? AND k = ?", "", key)) {
      return std::atoi(done->c_str());
    }
  }
  std::vector<OutboxRow> rows;
  if (!readPendingOf(brokenPath, &rows)) rows = readWithRebuiltHeader(brokenPath);

  // All rows and the mark in one transaction: a crash keeps all or none, and
  // the next open copies them again from the set-aside file.
  MutexLock l(mu_);
  if (!beginLocked().ok()) return std::nullopt;
  int n = 0;
  for (const OutboxRow& r : rows) {
    if (insertOpLocked(r).ok()) salvageStep("row", ++n);  // a row that fails is skipped
  }
  if (!putLocked("", key, std::to_string(n)).ok() || !commitLocked().ok()) {
    rollbackLocked();
    return std::nullopt;
  }
  salvageStep("committed", n);
  return n;
}

Result<std::shared_ptr<Store>> OpenStore(const std::string& dir, std::string_view account,
                                         const std::string& backupDir) {
  MutexLock l(gOpenMu);
  if (gExited) return Status(Code::kClosed, "databases are closed: the app is exiting");
  if (std::shared_ptr<Store> open = OpenedStore(account)) return open;
  // Remembered per file: a failure says nothing about another folder's file.
  const std::string path = joinPath(dir, FileName(account)), marker = path + ".salvage";
  auto& failed = failedOpens();
  const auto now = std::chrono::steady_clock::now();
  if (auto f = failed.find(path); f != failed.end()) {
    if (now - f->second.at < std::chrono::milliseconds(gOpenRetryMs.load())) return f->second.err;
    failed.erase(f);
  }
  auto failure = [&](Status err) {
    // From when it failed: an open that waited out a lock took seconds.
    failed[path] = FailedOpen{std::chrono::steady_clock::now(), err};
    MutexLock ml(gMapMu);
    failedAccounts().emplace(account);
    return err;
  };

  Status s = makeDirs(dir);
  if (!s.ok()) return failure(s);
  // Set-aside files whose rows may not have been carried over yet.
  std::vector<std::string> asides;
  for (const std::string& name : readMarker(marker)) {
    std::string aside = joinPath(dir, name);
    if (!exists(aside)) continue;  // stopped before the file was moved
    // Stopped between the renames: the log and index follow the file.
    if (!exists(path)) {
      for (const char* suffix : {"-wal", "-shm"}) {
        if (exists(path + suffix) && !exists(aside + suffix)) {
          std::rename((path + suffix).c_str(), (aside + suffix).c_str());
        }
      }
    }
    asides.push_back(aside);
  }
  Result<std::shared_ptr<Store>> opened = openAt(path);
  if (!opened.ok() && opened.status().code() != Code::kCorrupt) return failure(opened.status());
  if (!opened.ok()) {
    std::string aside = asideName(path);
    std::vector<std::string> names;
    for (const std::string& a : asides) names.push_back(baseName(a));
    names.push_back(baseName(aside));
    s = writeMarker(marker, names);
    if (!s.ok()) return failure(s);  // nothing is moved that could not be finished
    salvageStep("marked");
    std::rename(path.c_str(), aside.c_str());
    salvageStep("renamed");
    std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    std::rename((path + "-shm").c_str(), (aside + "-shm").c_str());
    syncDir(dir);
    salvageStep("moved");
    opened = openAt(path);
    if (!opened.ok()) return failure(opened.status());
    salvageStep("created");
    asides.push_back(aside);
  }
  std::string notice;
  for (const std::string& aside : asides) {
    std::optional<int> n = (*opened)->salvage(aside);
    if (!n) return failure(Status(Code::kIO, "could not carry over " + baseName(aside)));
    if (!notice.empty()) notice += "; ";
    notice += "broken database set aside: " + baseName(aside) + " (" + std::to_string(*n) +
              " pending ops recovered)";
  }
  if (!asides.empty()) {
    ::unlink(marker.c_str());
    syncDir(dir);
  }
  std::shared_ptr<Store> store = *opened;
  store->notice_ = notice;
  {
    MutexLock ml(gMapMu);
    registry().emplace(std::string(account), store);
    if (auto f = failedAccounts().find(account); f != failedAccounts().end()) {
      failedAccounts().erase(f);
    }
  }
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

std::shared_ptr<Store> OpenedStore(std::string_view account, bool* failed) {
  MutexLock l(gMapMu);
  auto& reg = registry();
  auto it = reg.find(account);
  if (failed) *failed = it == reg.end() && failedAccounts().count(account) > 0;
  return it == reg.end() ? nullptr : it->second;
}

int64_t SqliteMemoryUsed() {
  sqlite3_int64 now = 0, high = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &high, 0);
  return now;
}

void CloseAll() {
  MutexLock l(gOpenMu);
  std::map<std::string, std::shared_ptr<Store>, std::less<>> open;
  {
    MutexLock ml(gMapMu);
    open.swap(registry());
    failedAccounts().clear();
  }
  failedOpens().clear();
  for (auto& [account, store] : open) {
    MutexLock sl(store->mu_);
    store->closeLocked(true);
  }
}

void CloseAllAtExit() {
  {
    MutexLock l(gOpenMu);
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
    createPrivate(tmp);  // VACUUM INTO fills an empty file and keeps its mode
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
