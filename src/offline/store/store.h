// The local store: one SQLite database per signed-in account, holding the
// catalogue copy, the outbox of operations waiting for the server, small
// per-shop values and the cached answers of panel reads.
//
// A Store owns one read-write connection, guarded by its mutex: every write
// and most reads of every caller run one after another, and a transaction
// holds the mutex for its whole length, so nothing else runs on it in
// between. The few reads the UI thread makes (HasPending, CacheGet,
// CacheLatest, Product) go through a second, read-only connection with a
// mutex of its own: the write-ahead log lets them read the last committed
// state beside a pull's transaction or a backup, which the UI thread must
// never wait for. Stores are opened through OpenStore, which keeps one per
// account for the life of the process. After CloseAll every call on a store
// answers an error (writes) or an empty read, because background tasks may
// still hold it at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "offline/base/json.h"
#include "offline/base/mutex.h"
#include "offline/base/status.h"
#include "offline/store/outbox_row.h"
#include "offline/store/product_index.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mv {

// One row of the products table, a field per column, in column order.
struct ProductRow {
  std::string SiteID;
  std::string ID;
  std::string Name;
  std::string Code;
  std::string ShortCode;
  std::string CategoryID;
  std::string SubcategoryID;
  int64_t Price = 0;
  std::string CreatedAt;  // as the server gave it
  std::string Json;       // the whole record as the server gave it
  int64_t Qty = 0;
  int64_t CreatedMs = 0;
  int64_t UpdatedMs = 0;
  std::string Image;
  bool operator==(const ProductRow&) const = default;
};

// One page of a product search and the number of matches over all pages.
struct ProductPage {
  std::vector<ProductRow> Rows;
  int64_t Total = 0;
};

// What ApplyPull changed. On failure Err holds the error, the counts are
// those reached before it, and nothing of the pull was kept.
struct PullApplied {
  int Changed = 0;  // new rows, and rows whose json differed
  int Deleted = 0;  // rows missing from a full id list
  bool CategoriesChanged = false;
  Status Err;
};

// A batch of a pull's rows, in the pull's order. rawHashes, when not empty,
// holds for each row the RecordHash of the record's text as the server sent
// it.
struct PullBatch {
  std::span<const ProductRow> rows;
  std::span<const uint64_t> rawHashes;
};

// Hands ApplyPull the rows of one pull in the pull's order, a batch at a
// time, so that a large pull need not hold all of its rows at once.
class PullRows {
 public:
  virtual ~PullRows() = default;
  // The next batch, valid until the next call; no rows when there are no
  // more. An error ends the pull, which is then rolled back.
  virtual Result<PullBatch> Next() = 0;
  // Called once before the first Next with the RecordHash of each record
  // text the shop's stored rows were last written or found equal from; the
  // set stays as it is until the pull ends. A record whose text has one of
  // them would leave its row as stored, so the source may leave it out.
  virtual void Known(const std::unordered_set<uint64_t>* hashes) { (void)hashes; }
};

// The hash of a product record's text that PullBatch::rawHashes holds.
uint64_t RecordHash(std::string_view text);

// What the server's answer means for one pushed row, as MarkResults records
// it: the effect of MarkDone, MarkConflict, MarkDropped or MarkRetry.
struct RowMark {
  enum class Kind { kDone, kConflict, kDropped, kRetry };
  Kind kind = Kind::kRetry;
  std::string ClientRef;
  std::string Text;  // the server's identifier (done) or message (conflict, dropped)
  int64_t At = 0;    // done_at, or next_at for a retry
};

// Key-value pairs in the order they are written.
using KVPairs = std::vector<std::pair<std::string, std::string>>;

// A kv write made together with others: Value under Key or, with Raise, only
// when Value is above the stored value as a whole number (missing or not a
// number counts as 0), so that a number kept there never goes down.
struct KVWrite {
  std::string Key;
  std::string Value;
  bool Raise = false;
};
using KVWrites = std::vector<KVWrite>;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Full path of the database file. Constant.
  const std::string& Path() const { return path_; }
  // Empty, or the notice that a broken file was set aside (names the file and
  // how many pending operations were carried over). Constant once returned by
  // OpenStore.
  const std::string& Notice() const { return notice_; }
  // True once CloseAll (or destruction) has closed the connection.
  bool Closed() const MV_EXCLUDES(mu_);

  // --- kv: small per-shop values ---

  // The value under (site, key); empty when missing, on failure or closed.
  std::string Get(std::string_view site, std::string_view key) MV_EXCLUDES(mu_);
  // Stores value under (site, key), replacing any earlier one.
  Status Put(std::string_view site, std::string_view key, std::string_view value) MV_EXCLUDES(mu_);
  // The writes of the shop in order, in one transaction: all or none.
  Status PutAll(std::string_view site, const KVWrites& writes) MV_EXCLUDES(mu_);
  // The values under `keys` (empty when missing), the pending version
  // (nullopt once closed) and, when `pending` is given, the shop's pending
  // rows, read under one hold of the store's lock: no write of this store
  // falls between them.
  std::vector<std::string> Snapshot(std::string_view site, const std::vector<std::string_view>& keys,
                                    std::optional<uint64_t>* version,
                                    std::vector<OutboxRow>* pending) MV_EXCLUDES(mu_);

  // --- outbox: queued operations ---

  // Queues the row: every column from the row except seq, which becomes one
  // above the highest of all shops; an empty Status becomes "pending". An
  // existing client reference fails with the database's constraint error.
  Status InsertOp(const OutboxRow& row) MV_EXCLUDES(mu_);
  // The row with that client reference, whatever its status; nullopt when
  // there is none, on failure or closed.
  std::optional<OutboxRow> OpByRef(std::string_view clientRef) MV_EXCLUDES(mu_);
  // A number that moves (under the store's lock) whenever the pending rows
  // may have changed: a row queued, or marked done, conflict or dropped. No
  // two stores of the process share a value. Whoever keeps something
  // computed from Pending() reads it before reading the rows, and may reuse
  // the result while the number stays put.
  uint64_t PendingVersion() const { return pendingVersion_.load(); }
  // Whether the shop has a pending row, on the read-only connection; true
  // when that cannot be read (a write then waits its turn instead of
  // overtaking the queue), false once closed.
  bool HasPending(std::string_view site) MV_EXCLUDES(readMu_);
  // The shop's pending rows by seq, then created_at; empty on failure.
  std::vector<OutboxRow> Pending(std::string_view site) MV_EXCLUDES(mu_);
  // Pending converted with OutboxRow::Op, same order.
  std::vector<PendingOp> PendingOps(std::string_view site) MV_EXCLUDES(mu_);
  // The shops that have pending rows; empty on failure.
  std::vector<std::string> PendingSites() MV_EXCLUDES(mu_);
  // Pending rows of all shops; 0 on failure.
  int PendingCount() MV_EXCLUDES(mu_);
  // Conflict rows of all shops; 0 on failure.
  int ConflictCount() MV_EXCLUDES(mu_);
  // Conflict rows of all shops, newest created_at first, at most 20.
  std::vector<OutboxRow> Conflicts() MV_EXCLUDES(mu_);
  // pending -> done with the server's identifier; other rows are left alone.
  void MarkDone(std::string_view clientRef, std::string_view serverID, int64_t doneAt)
      MV_EXCLUDES(mu_);
  // pending -> conflict with the server's message; other rows are left alone.
  void MarkConflict(std::string_view clientRef, std::string_view message, int64_t doneAt)
      MV_EXCLUDES(mu_);
  // pending -> dropped with the server's message; other rows are left alone.
  void MarkDropped(std::string_view clientRef, std::string_view message, int64_t doneAt)
      MV_EXCLUDES(mu_);
  // A pending row: one more attempt, next try not before nextAt.
  void MarkRetry(std::string_view clientRef, int64_t nextAt) MV_EXCLUDES(mu_);
  // The marks in order, each as its Mark* method would make it, then the
  // writes of `site`, in one transaction: all of them or, with an error,
  // none. With a site, a commit moves that shop's MarkCount.
  Status MarkResults(const std::vector<RowMark>& marks, std::string_view site = {},
                     const KVWrites& writes = {}) MV_EXCLUDES(mu_);
  // How many MarkResults and PutMarked of the shop have committed since the
  // store opened.
  uint64_t MarkCount(std::string_view site) MV_EXCLUDES(mu_);
  // The writes of `site` in one transaction, counted like MarkResults: a
  // pull asked for before them then leaves its older shift out. For a
  // server shift learnt outside a push (a shift read, a register write sent
  // to the server directly). With marksSeen (the shop's MarkCount read
  // before the server was asked) no longer the MarkCount, a newer shift has
  // been stored since: nothing is written, and the answer is ok.
  Status PutMarked(std::string_view site, const KVWrites& writes,
                   std::optional<uint64_t> marksSeen = std::nullopt) MV_EXCLUDES(mu_);
  // Every conflict row of every shop becomes seen.
  void AckConflicts() MV_EXCLUDES(mu_);

  // --- catalogue ---

  // The product (site, id), on the read-only connection; nullopt when
  // missing, on failure or closed.
  std::optional<ProductRow> Product(std::string_view site, std::string_view id)
      MV_EXCLUDES(readMu_);
  // Products of the shop whose name or code contains q (ASCII case ignored),
  // or whose short code is q or q without one leading '#', in the category
  // or subcategory when given; status "in_stock" / "out_of_stock" filters by
  // qty; sort is one of name, oldest, updated, price_asc, price_desc,
  // stock_asc, stock_desc, else newest first. Pass q through NormalizeSearch.
  ProductPage SearchBy(std::string_view site, std::string_view q, std::string_view category,
                       std::string_view status, std::string_view sort, int64_t limit,
                       int64_t offset) MV_EXCLUDES(mu_);
  // Bytes of the shop's search index; 0 when it has none (yet).
  size_t SearchIndexBytesForTesting(std::string_view site) MV_EXCLUDES(mu_);
  // Number of the shop's products; 0 on failure.
  int64_t ProductTotal(std::string_view site) MV_EXCLUDES(mu_);
  // Distinct non-empty image addresses, newest product first.
  std::vector<std::string> ImageURLs(std::string_view site) MV_EXCLUDES(mu_);
  // The shop's category records (JSON texts) in the server's order.
  std::vector<std::string> Categories(std::string_view site) MV_EXCLUDES(mu_);
  // Replaces the shop's categories by the list, in one transaction.
  Status ReplaceCategories(std::string_view site, const Arr& categories) MV_EXCLUDES(mu_);
  // Applies one pull in one transaction: writes the rows that differ from the
  // stored ones; when allIDs is given (even empty) deletes the shop's
  // products not in it; when categories is given replaces them if their text
  // differs; writes the pairs into kv. All or nothing. With marksSeen (the
  // shop's MarkCount read when the pull was asked for) no longer the shop's
  // MarkCount, a push or PutMarked has stored a newer shift since, and the
  // pair `shift` is left out. kvWrites (such as a raised server time) come
  // last.
  PullApplied ApplyPull(std::string_view site, const std::vector<ProductRow>& rows,
                        const std::vector<std::string>* allIDs, const Arr* categories,
                        const KVPairs& pairs, std::optional<uint64_t> marksSeen = std::nullopt,
                        const KVWrites& kvWrites = {}) MV_EXCLUDES(mu_);
  // The same with the rows taken from the source as the merge goes; the
  // source's error rolls the pull back and is returned.
  PullApplied ApplyPull(std::string_view site, PullRows& rows,
                        const std::vector<std::string>* allIDs, const Arr* categories,
                        const KVPairs& pairs, std::optional<uint64_t> marksSeen = std::nullopt,
                        const KVWrites& kvWrites = {}) MV_EXCLUDES(mu_);

  // --- cache: bodies of panel reads ---

  // Stores the body under (site, key) for path and keeps the path's 30 newest
  // entries. Failures are ignored.
  void CachePut(std::string_view site, std::string_view key, std::string_view path,
                std::string_view body, int64_t at) MV_EXCLUDES(mu_);
  // The body under (site, key), on the read-only connection; nullopt when
  // missing.
  std::optional<std::string> CacheGet(std::string_view site, std::string_view key)
      MV_EXCLUDES(readMu_);
  // When (site, key) was stored, ms; 0 when missing.
  int64_t CacheAt(std::string_view site, std::string_view key) MV_EXCLUDES(mu_);
  // The newest body stored for the path under any key, on the read-only
  // connection; nullopt when none.
  std::optional<std::string> CacheLatest(std::string_view site, std::string_view path)
      MV_EXCLUDES(readMu_);
  // The shop's newest cache keys / bodies, at most limit.
  std::vector<std::string> CacheKeys(std::string_view site, int64_t limit) MV_EXCLUDES(mu_);
  std::vector<std::string> CacheBodies(std::string_view site, int64_t limit) MV_EXCLUDES(mu_);

  // --- files ---

  // Makes the backup copy dir/<stem>-YYYYMMDD.db for the local date of `now`
  // unless it exists, then keeps the 14 newest copies. Failures are dropped.
  void DailyBackup(const std::string& dir, std::string_view account,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now())
      MV_EXCLUDES(mu_);
  // Deletes done, seen and dropped rows finished more than 90 days before
  // nowMs. Errors are ignored.
  void Prune(int64_t nowMs) MV_EXCLUDES(mu_);

  // Bytes the page caches of both connections hold now.
  int64_t PageCacheBytesForTesting() MV_EXCLUDES(mu_, readMu_);

  // Waits until the backup that OpenStore started has ended (if any).
  void WaitForBackupForTesting();

 private:
  friend Result<std::shared_ptr<Store>> openAt(const std::string& path);
  friend Result<std::shared_ptr<Store>> OpenStore(const std::string& dir, std::string_view account,
                                                  const std::string& backupDir);
  friend void CloseAll();
  friend void CloseAllAtExit();

  Store(sqlite3* db, sqlite3* reader, std::string path);

  // The cached prepared statement for sql (prepared on first use); nullptr
  // when closed or when it does not prepare (the error is in *err).
  sqlite3_stmt* stmt(std::string_view sql, Status* err) MV_REQUIRES(mu_);
  // Runs one statement without parameters or rows.
  Status execLocked(std::string_view sql) MV_REQUIRES(mu_);
  // BEGIN IMMEDIATE / COMMIT / ROLLBACK; the caller holds mu_ throughout.
  Status beginLocked() MV_REQUIRES(mu_);
  Status commitLocked() MV_REQUIRES(mu_);
  void rollbackLocked() MV_REQUIRES(mu_);
  // The cached statement of the read-only connection; nullptr once closed.
  sqlite3_stmt* readStmt(std::string_view sql) MV_REQUIRES(readMu_);
  std::optional<std::string> readText(std::string_view sql, std::string_view a, std::string_view b)
      MV_EXCLUDES(readMu_);
  Status closedError() const;
  // Checkpoints (optionally) and closes the connection; idempotent.
  void closeLocked(bool checkpoint) MV_REQUIRES(mu_);
  Status putLocked(std::string_view site, std::string_view key, std::string_view value)
      MV_REQUIRES(mu_);
  Status writeLocked(std::string_view site, const KVWrite& w) MV_REQUIRES(mu_);
  // The marks and writes in one transaction (see MarkResults).
  Status recordLocked(const std::vector<RowMark>& marks, std::string_view site,
                      const KVWrites& writes) MV_REQUIRES(mu_);
  Status insertOpLocked(const OutboxRow& row) MV_REQUIRES(mu_);
  std::vector<OutboxRow> scanOps(std::string_view sql, std::string_view site) MV_REQUIRES(mu_);
  int count(std::string_view sql) MV_REQUIRES(mu_);
  void mark(std::string_view sql, std::string_view a, int64_t b, std::string_view ref)
      MV_REQUIRES(mu_);
  Status markLocked(const RowMark& m) MV_REQUIRES(mu_);
  // ApplyPull under the store's lock: its transaction, begun and ended.
  PullApplied pullLocked(std::string_view site, PullRows& rows,
                         const std::vector<std::string>* allIDs, const Arr* categories,
                         const KVPairs& pairs, std::optional<uint64_t> marksSeen,
                         const KVWrites& kvWrites) MV_REQUIRES(mu_);
  // The body of ApplyPull inside its transaction; commits at the end.
  // rawFrom gets the record hash each row that was written or found equal
  // now derives from (nullopt: not known); applied only once committed.
  using RawChanges = std::vector<std::pair<uint64_t, std::optional<uint64_t>>>;
  Status applyPullLocked(std::string_view site, PullRows& rows,
                         const std::vector<std::string>* allIDs, const Arr* categories,
                         const KVPairs& pairs, const KVWrites& kvWrites, PullApplied* out,
                         RawChanges* rawFrom) MV_REQUIRES(mu_);
  // Installs the update hook that counts product writes when missing; the
  // count and the file's data_version, false when it cannot be read.
  bool productsStampLocked(uint64_t* writes, int64_t* dataVersion) MV_REQUIRES(mu_);
  // How each row of a batch compares with the stored one, into state (see
  // applyPullLocked). *scanFrom is the rowid the next in-order row is looked
  // for at, kept from batch to batch.
  Status compareRows(std::string_view site, std::span<const ProductRow> rows,
                     std::vector<uint8_t>& state, int64_t* scanFrom) MV_REQUIRES(mu_);
  Status replaceCats(std::string_view site, const Arr& categories) MV_REQUIRES(mu_);
  // The shop's search index, built from the table when missing or when the
  // products may have changed since; nullptr when the shop must be searched
  // in SQL.
  ProductIndex* searchIndexLocked(std::string_view site) MV_REQUIRES(mu_);
  // SearchBy in SQL alone.
  ProductPage searchSqlLocked(std::string_view site, std::string_view q, std::string_view category,
                              std::string_view status, std::string_view sort, int64_t limit,
                              int64_t offset) MV_REQUIRES(mu_);
  // The rows by rowid, in that order, leaving out missing ones; false when
  // one was missing.
  bool rowsByRowid(const std::vector<int64_t>& rowids, std::vector<ProductRow>* out)
      MV_REQUIRES(mu_);
  std::string catsText(std::string_view site) MV_REQUIRES(mu_);
  std::vector<std::string> textList(std::string_view sql, std::string_view site, int64_t limit,
                                    bool withLimit) MV_REQUIRES(mu_);
  std::optional<std::string> textOne(std::string_view sql, std::string_view a, std::string_view b)
      MV_REQUIRES(mu_);
  // Copies the pending rows of a set-aside file into this store, with the
  // mark that it was done, in one transaction; the number copied, or the
  // number recorded when an earlier run completed it. nullopt when the copy
  // could not be committed (nothing was kept; a later start tries again).
  std::optional<int> salvage(const std::string& brokenPath) MV_EXCLUDES(mu_);

  // Constant after construction, apart from notice_, which OpenStore sets
  // before anyone else can see the store.
  const std::string path_;
  std::string notice_;
  // Set once by OpenStore before the store is returned to anyone.
  std::future<void> backup_;

  mutable Mutex mu_;
  sqlite3* db_ MV_GUARDED_BY(mu_) = nullptr;  // nullptr once closed
  // See PendingVersion; moved only with mu_ held, read without it.
  std::atomic<uint64_t> pendingVersion_;
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // MarkCount by shop.
  std::unordered_map<std::string, uint64_t> marks_ MV_GUARDED_BY(mu_);
  using StmtCache = std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>>;
  // Prepared statements by their SQL text, finalized on close.
  StmtCache stmts_ MV_GUARDED_BY(mu_);

  // The shops' search indexes (a null one: that shop is searched in SQL),
  // valid while the connection's product writes (counted by its update
  // hook, which fires inside the writing statement, so even a write that is
  // rolled back drops them) and the file's data_version (moved by other
  // connections' commits) stay at the values they were built at.
  std::unordered_map<std::string, std::unique_ptr<ProductIndex>, SqlHash, std::equal_to<>>
      searchIdx_ MV_GUARDED_BY(mu_);
  uint64_t searchWrites_ MV_GUARDED_BY(mu_) = 0;
  int64_t searchDataVersion_ MV_GUARDED_BY(mu_) = -1;
  bool writeHook_ MV_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> productWrites_{0};

  // By shop, for each stored row (keyed by the hash of its id), the
  // RecordHash of the server's text it was last written or found equal
  // from, so that a pull can leave out the records sent again unchanged
  // without decoding them. Kept up to date by ApplyPull after each commit,
  // and valid only while no other write touched the products (the same
  // stamp as the search indexes'); rows missing from it are compared as
  // usual. Two ids whose hashes meet share one entry, which can only make a
  // record be compared that could have been left out.
  std::unordered_map<std::string, std::unordered_map<uint64_t, uint64_t>, SqlHash,
                     std::equal_to<>>
      rawHashes_ MV_GUARDED_BY(mu_);
  uint64_t rawWrites_ MV_GUARDED_BY(mu_) = 0;
  int64_t rawDataVersion_ MV_GUARDED_BY(mu_) = -1;

  // The read-only connection and its statements; closed with db_.
  mutable Mutex readMu_ MV_ACQUIRED_AFTER(mu_);
  sqlite3* reader_ MV_GUARDED_BY(readMu_) = nullptr;
  StmtCache readStmts_ MV_GUARDED_BY(readMu_);
};

// "morvane_" + the account's ASCII letters and digits, in order + ".db".
std::string FileName(std::string_view account);

// The SQLite URI file name for path: back-slashes become slashes (Windows
// only: elsewhere they are part of a name), a leading slash is added to a
// Windows path (elsewhere a relative path stays relative, to the working
// folder), and '?', '#', '%' are percent-encoded so that
// no folder name can change which file opens; "mode=ro" when readOnly. The
// other connection settings (busy time-out, WAL, synchronous FULL) are
// applied on open, transactions begin IMMEDIATE.
std::string dsn(std::string_view path, bool readOnly);

// The open store of the account (registered under the account exactly as
// given), opening dir/FileName(account) on first use. A file that is broken
// (fails quick_check, is not a database, or its schema cannot be brought up
// to date) is set aside as <file>.broken-YYYYMMDD-HHMMSS (a "-N" added when
// that name is taken) with its -wal and -shm, a fresh file takes its place
// with its pending operations, and Notice() says so; a set-aside that a
// crash interrupted is finished at the next open. A file that is busy,
// locked, unreadable or fails with an I/O error is not touched: the error is
// returned, nothing is registered, and for a few seconds (steady clock) the
// same error is returned again at once instead of waiting out the lock once
// more. Folders it makes are 0700, files 0600. With a non-empty backupDir
// the first open starts DailyBackup in the background.
Result<std::shared_ptr<Store>> OpenStore(const std::string& dir, std::string_view account,
                                         const std::string& backupDir);

// The store OpenStore has open for the account; nullptr when it has none,
// and then *failed (when given) tells whether its last open failed. Never
// opens and never waits for an open, so the UI thread may call it.
std::shared_ptr<Store> OpenedStore(std::string_view account, bool* failed = nullptr);

// Opens, checks and brings one file to the current schema, without the
// registry, set-aside or backup. Corrupt files fail with Code::kCorrupt.
Result<std::shared_ptr<Store>> openAt(const std::string& path);

// Checkpoints and closes every registered store and empties the registry.
// Stores still held elsewhere answer errors and empty reads from then on.
void CloseAll();
// CloseAll for the end of the process: every later OpenStore fails with
// Code::kClosed, so background tasks still running at exit cannot open a
// database again behind the final checkpoint.
void CloseAllAtExit();

// Bytes SQLite holds now for every connection of the process (page caches,
// statements, schemas); for memory diagnostics.
int64_t SqliteMemoryUsed();

// Busy time-out of read-write connections opened from now on, in ms (10000
// unless changed): lets tests meet a locked file without waiting 10 s.
void SetBusyTimeoutForTesting(int ms);
// How long OpenStore answers a failed open's error before trying again
// (5 s unless changed).
void SetOpenRetryForTesting(std::chrono::milliseconds wait);
// Called at each step of setting a broken file aside and carrying its rows
// over ("marked", "renamed", "moved", "created", "row" after each row copied
// with the count so far, "committed"), so a test can stop the process there.
void SetSalvageHookForTesting(void (*hook)(const char* step, int rows));

// The row for a server product record of the shop; nullopt when the record
// has no id. text, when given, is the JSON text the record was decoded from;
// it becomes the row's json as it is when it is already the form Text writes.
std::optional<ProductRow> ProductRowOf(std::string_view site, const Obj& record,
                                       std::string_view text = {});
// An RFC 3339 date-time (fractional seconds allowed, offset or Z required)
// in ms since 1970 UTC; 0 for anything else and for times before 2000.
int64_t msOf(std::string_view text);
// Search text trimmed, cut to 100 code points, Persian and Arabic-Indic
// digits made ASCII.
std::string NormalizeSearch(std::string_view text);
// A back-slash put before every back-slash, '%' and '_' (LIKE ... ESCAPE '\').
std::string LikeEscape(std::string_view text);
// Each category record as JSON text followed by a line feed.
std::string catsJoin(const Arr& categories);
// The decimal whole number in `text` (optional sign, nothing else); 0 for
// anything else, as numbers kept in the kv table are read.
int64_t kvNumber(std::string_view text);

}  // namespace mv
