// The outbox (operations waiting for the server) and the kv table (small
// per-shop values). Apart from MarkResults and PutAll, none of these opens a
// transaction: each statement runs alone on the store's connection under the
// store's mutex. MarkResults records a whole push answer in one transaction:
// a commit per row (each one a sync to disk) made marking the slowest part of
// a push, and a row marked done while the shift it opened is not yet stored
// would leave the register closed in between, or for good after a crash.

#include <charconv>

#include "offline/store/store.h"
#include "offline/store/store_sql.h"

namespace mv {
namespace {

// readOp reads these columns by position, so a column added, dropped or moved here needs the same
// change there. insertOpLocked spells out its own list.
constexpr std::string_view kOpCols =
    "client_ref, site_id, kind, data, shift_ref, at, by, created_at, status, attempts, "
    "next_at, local_number, server_id, message, done_at, seq, server_seen";

// SQL texts are built once; the statement cache keys on their content.
const std::string kSelectByRef =
    "SELECT " + std::string(kOpCols) + " FROM outbox WHERE client_ref = ?";
// Rows come in the order they were queued; created_at only breaks ties in seq. next_at is not
// tested, so rows still waiting for their retry time are returned too.
const std::string kSelectPending = "SELECT " + std::string(kOpCols) +
                                   " FROM outbox WHERE site_id = ? AND status = 'pending' "
                                   "ORDER BY seq, created_at";
// Covers every site and has no placeholder, so scanOps binds nothing for it. At most the 20 newest
// rows come back, while ConflictCount counts them all.
const std::string kSelectConflicts = "SELECT " + std::string(kOpCols) +
                                     " FROM outbox WHERE status = 'conflict' "
                                     "ORDER BY created_at DESC LIMIT 20";

// The status test lets the first outcome stand: a repeated or late answer matches no row, changes
// nothing and still counts as success. This statement and the next two take text, time and ref in
// that order, which mark and markLocked rely on.
constexpr std::string_view kMarkDone =
    "UPDATE outbox SET status = 'done', server_id = ?, done_at = ? "
    "WHERE client_ref = ? AND status = 'pending'";
constexpr std::string_view kMarkConflict =
    "UPDATE outbox SET status = 'conflict', message = ?, done_at = ? "
    "WHERE client_ref = ? AND status = 'pending'";
constexpr std::string_view kMarkDropped =
    "UPDATE outbox SET status = 'dropped', message = ?, done_at = ? "
    "WHERE client_ref = ? AND status = 'pending'";
// The row stays pending. There is no text parameter, so the time is bound first, unlike in the
// three statements above.
constexpr std::string_view kMarkRetry =
    "UPDATE outbox SET attempts = attempts + 1, next_at = ? "
    "WHERE client_ref = ? AND status = 'pending'";

OutboxRow readOp(const Stmt& s) {
  OutboxRow r;
  r.ClientRef = s.Text(0);
  r.SiteID = s.Text(1);
  r.Kind = s.Text(2);
  r.Data = s.Text(3);
  r.ShiftRef = s.Text(4);
  r.At = s.Int(5);
  r.By = s.Text(6);
  r.CreatedAt = s.Int(7);
  r.Status = s.Text(8);
  r.Attempts = static_cast<int>(s.Int(9));
  r.Next = s.Int(10);
  r.LocalNumber = s.Text(11);
  r.ServerID = s.Text(12);
  r.Message = s.Text(13);
  r.DoneAt = s.Int(14);
  r.Seq = s.Int(15);
  r.ServerSeen = s.Int(16);
  return r;
}

}  // namespace

// The whole text must be one number that fits 64 bits, otherwise the result is 0: "+12" gives 12
// and "-3" gives -3, but "12a", "+" and empty text give 0. A caller cannot tell a stored 0 from
// unreadable text.
int64_t kvNumber(std::string_view text) {
  int64_t n = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;  // from_chars takes "-" but not "+"
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || p != e || b == e) return 0;
  return n;
}

// A missing key, an empty value and a failed read all come back as an empty string.
std::string Store::Get(std::string_view site, std::string_view key) {
  MutexLock l(mu_);
  std::optional<std::string> v = textOne("SELECT v FROM kv WHERE site_id = ? AND k = ?", site, key);
  return v ? std::move(*v) : std::string();
}

Status Store::Put(std::string_view site, std::string_view key, std::string_view value) {
  MutexLock l(mu_);
  return putLocked(site, key, value);
}

// The caller holds mu_. No lock or transaction is taken here, so the same upsert serves Put on its
// own and recordLocked inside its transaction.
Status Store::putLocked(std::string_view site, std::string_view key, std::string_view value) {
  Status err;
  Stmt s(
      stmt("INSERT INTO kv(site_id, k, v) VALUES(?, ?, ?) "
           "ON CONFLICT(site_id, k) DO UPDATE SET v = excluded.v",
           &err));
  if (!s) return err;
  return s.Bind(site, key, value).Run();
}

// With Raise set, a stored number can only grow: over a stored 7, writing 5 changes nothing and
// still returns success, while 9 replaces it. A key not yet stored is inserted whatever its value.
// The casts matter because as text "10" sorts below "9".
Status Store::writeLocked(std::string_view site, const KVWrite& w) {
  if (!w.Raise) return putLocked(site, w.Key, w.Value);
  Status err;
  // CAST reads text that is not a number as 0, as the readers of these
  // numbers do.
  Stmt s(
      stmt("INSERT INTO kv(site_id, k, v) VALUES(?, ?, ?) "
           "ON CONFLICT(site_id, k) DO UPDATE SET v = excluded.v "
           "WHERE CAST(kv.v AS INTEGER) < CAST(excluded.v AS INTEGER)",
           &err));
  if (!s) return err;
  return s.Bind(site, w.Key, w.Value).Run();
}

// Either all the writes are stored or none. The site's mark count is not raised, so a PutMarked
// relying on an earlier count still goes through.
Status Store::PutAll(std::string_view site, const KVWrites& writes) {
  if (writes.empty()) return Status();
  MutexLock l(mu_);
  return recordLocked({}, site, writes);
}

std::vector<std::string> Store::Snapshot(std::string_view site,
                                         const std::vector<std::string_view>& keys,
                                         std::optional<uint64_t>* version,
                                         std::vector<OutboxRow>* pending) {
  MutexLock l(mu_);
  // One connection, and every write of it holds mu_ to its commit: what is
  // read here under one hold is one state of the database.
  if (version) *version = db_ ? std::optional<uint64_t>(pendingVersion_.load()) : std::nullopt;
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view k : keys) {
    std::optional<std::string> v =
        textOne("SELECT v FROM kv WHERE site_id = ? AND k = ?", site, k);
    // Missing keys still take a slot, so the result at index i always belongs to keys[i].
    out.push_back(v ? std::move(*v) : std::string());
  }
  if (pending) *pending = scanOps(kSelectPending, site);
  return out;
}

Status Store::InsertOp(const OutboxRow& row) {
  MutexLock l(mu_);
  return insertOpLocked(row);
}

Status Store::insertOpLocked(const OutboxRow& r) {
  // Raised before the insert and kept even if that fails: the version may change without a new
  // row, but a row added here never arrives without a change.
  pendingVersion_.fetch_add(1);
  Status err;
  // seq is taken inside the statement: on the single connection two inserts
  // cannot interleave, so numbers never repeat and always grow.
  Stmt s(
      stmt("INSERT INTO outbox(client_ref, site_id, kind, data, shift_ref, at, by, "
           "created_at, status, attempts, next_at, local_number, server_id, message, "
           "done_at, seq, server_seen) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
           "(SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox), ?)",
           &err));
  if (!s) return err;
  // The string_view on the first branch makes the whole expression a view. With a bare literal it
  // would be a temporary std::string, and status would dangle by the time it is bound.
  std::string_view status = r.Status.empty() ? std::string_view("pending") : r.Status;
  // r.Seq is not bound, since the statement computes it: 1 for an empty table, 42 when the highest
  // is 41. ServerSeen therefore directly follows DoneAt.
  return s
      .Bind(r.ClientRef, r.SiteID, r.Kind, r.Data, r.ShiftRef, r.At, r.By, r.CreatedAt, status,
            r.Attempts, r.Next, r.LocalNumber, r.ServerID, r.Message, r.DoneAt, r.ServerSeen)
      .Run();
}

// A failed read gives nullopt just as an unknown ref does.
std::optional<OutboxRow> Store::OpByRef(std::string_view clientRef) {
  MutexLock l(mu_);
  Stmt s(stmt(kSelectByRef, nullptr));
  if (!s) return std::nullopt;
  s.Bind(clientRef);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return readOp(s);
}

// The caller holds mu_. A step that fails ends the loop like the last row does, so the result
// holds whatever was read up to then.
std::vector<OutboxRow> Store::scanOps(std::string_view sql, std::string_view site) {
  std::vector<OutboxRow> out;
  Stmt s(stmt(sql, nullptr));
  if (!s) return out;
  if (sqlite3_bind_parameter_count(s.raw()) > 0) s.Bind(site);
  while (s.Step() == SQLITE_ROW) out.push_back(readOp(s));
  return out;
}

// Uses the reader connection under readMu_, so it does not wait for work done under mu_. With no
// reader the answer is false; once there is one, any failure answers true, so an unreadable outbox
// is not taken for an empty one.
bool Store::HasPending(std::string_view site) {
  MutexLock l(readMu_);
  if (!reader_) return false;
  Stmt s(readStmt("SELECT EXISTS(SELECT 1 FROM outbox WHERE site_id = ? AND status = 'pending')"));
  if (!s) return true;
  s.Bind(site);
  return s.Step() != SQLITE_ROW || s.Int(0) != 0;
}

std::vector<OutboxRow> Store::Pending(std::string_view site) {
  MutexLock l(mu_);
  return scanOps(kSelectPending, site);
}

std::vector<PendingOp> Store::PendingOps(std::string_view site) {
  // Pending takes and releases mu_ itself, so the lock must not be held here; the conversion below
  // runs without it.
  std::vector<OutboxRow> rows = Pending(site);
  std::vector<PendingOp> out;
  out.reserve(rows.size());
  for (const OutboxRow& r : rows) out.push_back(r.Op());
  return out;
}

std::vector<std::string> Store::PendingSites() {
  MutexLock l(mu_);
  // The statement has no placeholder, so textList ignores the last three arguments.
  return textList("SELECT DISTINCT site_id FROM outbox WHERE status = 'pending'", {}, 0, false);
}

// The caller holds mu_. A failure reads as 0, the same as no rows.
int Store::count(std::string_view sql) {
  Stmt s(stmt(sql, nullptr));
  if (!s || s.Step() != SQLITE_ROW) return 0;
  return static_cast<int>(s.Int(0));
}

int Store::PendingCount() {
  MutexLock l(mu_);
  return count("SELECT COUNT(*) FROM outbox WHERE status = 'pending'");
}

int Store::ConflictCount() {
  MutexLock l(mu_);
  return count("SELECT COUNT(*) FROM outbox WHERE status = 'conflict'");
}

std::vector<OutboxRow> Store::Conflicts() {
  MutexLock l(mu_);
  return scanOps(kSelectConflicts, {});
}

// Fits the statements that take text, time and ref, not kMarkRetry. Errors are dropped: if the
// update fails, the row simply stays pending.
void Store::mark(std::string_view sql, std::string_view a, int64_t b, std::string_view ref) {
  pendingVersion_.fetch_add(1);
  Stmt s(stmt(sql, nullptr));
  if (!s) return;
  s.Bind(a, b, ref).Run().IgnoreError();
}

Status Store::markLocked(const RowMark& m) {
  const bool retry = m.kind == RowMark::Kind::kRetry;
  const std::string_view sql = m.kind == RowMark::Kind::kDone       ? kMarkDone
                               : m.kind == RowMark::Kind::kConflict ? kMarkConflict
                               : m.kind == RowMark::Kind::kDropped  ? kMarkDropped
                                                                    : kMarkRetry;
  Status err;
  Stmt s(stmt(sql, &err));
  if (!s) return err;
  // For a retry, At is the time of the next attempt and Text is unused. Otherwise At is the
  // finishing time, and Text is the server id for done or the message for conflict and dropped.
  if (retry) {
    s.Bind(m.At, m.ClientRef);
  } else {
    s.Bind(m.Text, m.At, m.ClientRef);
  }
  return s.Run();
}

// The caller holds mu_. The first failing mark or write skips everything after it, and its status
// is what the caller gets.
Status Store::recordLocked(const std::vector<RowMark>& marks, std::string_view site,
                           const KVWrites& writes) {
  if (!marks.empty()) pendingVersion_.fetch_add(1);
  Status s = beginLocked();
  if (!s.ok()) return s;
  for (const RowMark& m : marks) {
    s = markLocked(m);
    if (!s.ok()) break;
  }
  for (size_t i = 0; s.ok() && i < writes.size(); ++i) s = writeLocked(site, writes[i]);
  if (s.ok()) s = commitLocked();
  // Also reached when the commit itself fails, since SQLite can leave the transaction open then
  // and the next begin would fail.
  if (!s.ok()) rollbackLocked();
  return s;
}

Status Store::MarkResults(const std::vector<RowMark>& marks, std::string_view site,
                          const KVWrites& writes) {
  if (marks.empty() && writes.empty()) return Status();
  MutexLock l(mu_);
  Status s = recordLocked(marks, site, writes);
  // Counted only after the commit, so a rolled back answer does not make PutMarked discard its
  // writes.
  if (s.ok() && !site.empty()) ++marks_[std::string(site)];
  return s;
}

// Gives the number to pass to PutMarked as marksSeen. A site never marked reads as 0, matching the
// entry PutMarked creates for it.
uint64_t Store::MarkCount(std::string_view site) {
  MutexLock l(mu_);
  auto it = marks_.find(std::string(site));
  return it == marks_.end() ? 0 : it->second;
}

Status Store::PutMarked(std::string_view site, const KVWrites& writes,
                        std::optional<uint64_t> marksSeen) {
  if (writes.empty()) return Status();
  MutexLock l(mu_);
  // Checked under the hold that writes, as ApplyPull checks: a push storing
  // its shift between the check and the write would be overwritten.
  uint64_t& count = marks_[std::string(site)];
  // If 3 was seen and a push has since made it 4, the writes are skipped and the status is still
  // success. Without marksSeen they are always attempted.
  if (marksSeen && count != *marksSeen) return Status();
  Status s = recordLocked({}, site, writes);
  // Its own write counts too, so a second call with the same marksSeen is skipped.
  if (s.ok()) ++count;
  return s;
}

void Store::MarkDone(std::string_view clientRef, std::string_view serverID, int64_t doneAt) {
  MutexLock l(mu_);
  mark(kMarkDone, serverID, doneAt, clientRef);
}

void Store::MarkConflict(std::string_view clientRef, std::string_view message, int64_t doneAt) {
  MutexLock l(mu_);
  mark(kMarkConflict, message, doneAt, clientRef);
}

void Store::MarkDropped(std::string_view clientRef, std::string_view message, int64_t doneAt) {
  MutexLock l(mu_);
  mark(kMarkDropped, message, doneAt, clientRef);
}

void Store::MarkRetry(std::string_view clientRef, int64_t nextAt) {
  MutexLock l(mu_);
  // Binds for itself because mark expects a text value first.
  Stmt s(stmt(kMarkRetry, nullptr));
  if (!s) return;
  s.Bind(nextAt, clientRef).Run().IgnoreError();
}

void Store::AckConflicts() {
  MutexLock l(mu_);
  // Acknowledged rows of every site leave Conflicts and ConflictCount but stay in the table with
  // their message.
  execLocked("UPDATE outbox SET status = 'seen' WHERE status = 'conflict'").IgnoreError();
}

// ---- shared readers ----

std::optional<std::string> Store::textOne(std::string_view sql, std::string_view a,
                                          std::string_view b) {
  Stmt s(stmt(sql, nullptr));
  if (!s) return std::nullopt;
  s.Bind(a, b);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return s.Text(0);
}

std::vector<std::string> Store::textList(std::string_view sql, std::string_view site, int64_t limit,
                                         bool withLimit) {
  std::vector<std::string> out;
  Stmt s(stmt(sql, nullptr));
  if (!s) return out;
  // Binding follows the statement: nothing without placeholders, otherwise the site, then the
  // limit if withLimit is set. A statement passed with withLimit needs its limit placeholder
  // second.
  if (sqlite3_bind_parameter_count(s.raw()) > 0) {
    if (withLimit) {
      s.Bind(site, limit);
    } else {
      s.Bind(site);
    }
  }
  while (s.Step() == SQLITE_ROW) out.push_back(s.Text(0));
  return out;
}

}  // namespace mv
