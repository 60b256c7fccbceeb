// The cache table: bodies of panel reads, kept per shop and path, the 30
// newest entries of each path.
//
// CachePut runs its upsert and the pruning of the path in one transaction:
// one commit (and one sync of the log) instead of two for a body that can be
// several megabytes, and no moment where a 31st entry is visible.

#include "offline/store/store.h"
#include "offline/store/store_sql.h"

namespace mv {
namespace {

constexpr int64_t kPerPath = 30;

}  // namespace

void Store::CachePut(std::string_view site, std::string_view key, std::string_view path,
                     std::string_view body, int64_t at) {
  MutexLock l(mu_);
  if (!beginLocked().ok()) return;
  Status err;
  {
    Stmt up(
        stmt("INSERT INTO cache(site_id, k, path, v, at) VALUES(?, ?, ?, ?, ?) "
             "ON CONFLICT(site_id, k) DO UPDATE SET v = excluded.v, at = excluded.at, "
             "path = excluded.path",
             &err));
    if (!up || !up.Bind(site, key, path, body, at).Run().ok()) {
      rollbackLocked();
      return;
    }
  }
  {
    Stmt prune(
        stmt("DELETE FROM cache WHERE site_id = ? AND path = ? AND k NOT IN "
             "(SELECT k FROM cache WHERE site_id = ? AND path = ? ORDER BY at DESC "
             "LIMIT ?)",
             &err));
    // A failed prune leaves a few entries too many until the next put.
    if (prune) prune.Bind(site, path, site, path, kPerPath).Run().IgnoreError();
  }
  if (!commitLocked().ok()) rollbackLocked();
}

std::optional<std::string> Store::CacheGet(std::string_view site, std::string_view key) {
  return readText("SELECT v FROM cache WHERE site_id = ? AND k = ?", site, key);
}

int64_t Store::CacheAt(std::string_view site, std::string_view key) {
  MutexLock l(mu_);
  Stmt s(stmt("SELECT at FROM cache WHERE site_id = ? AND k = ?", nullptr));
  if (!s) return 0;
  s.Bind(site, key);
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

std::optional<std::string> Store::CacheLatest(std::string_view site, std::string_view path) {
  return readText("SELECT v FROM cache WHERE site_id = ? AND path = ? ORDER BY at DESC LIMIT 1",
                  site, path);
}

std::vector<std::string> Store::CacheKeys(std::string_view site, int64_t limit) {
  MutexLock l(mu_);
  return textList("SELECT k FROM cache WHERE site_id = ? ORDER BY at DESC LIMIT ?", site, limit,
                  true);
}

std::vector<std::string> Store::CacheBodies(std::string_view site, int64_t limit) {
  MutexLock l(mu_);
  return textList("SELECT v FROM cache WHERE site_id = ? ORDER BY at DESC LIMIT ?", site, limit,
                  true);
}

}  // namespace mv
