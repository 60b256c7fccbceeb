// The catalogue copy: products and categories as the pull leaves them, the
// register's product search, and the conversion of server records into rows.
//
// ApplyPull compares before it writes: most pulls bring products that did
// not change, and skipping their writes keeps a 50,000-product refresh to a
// read pass over the table.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "offline/store/store.h"
#include "offline/store/store_sql.h"

namespace mv {
namespace {

constexpr std::string_view kProductCols =
    "site_id, id, name, code, short_code, category_id, subcategory_id, price, created_at, "
    "json, qty, created_ms, updated_ms, image";

const std::string kSelectProduct =
    "SELECT " + std::string(kProductCols) + " FROM products WHERE site_id = ? AND id = ?";

constexpr std::string_view kSearchWhere =
    " WHERE site_id = ? AND (? = '' OR name LIKE '%' || ? || '%' ESCAPE '\\' "
    "OR code LIKE '%' || ? || '%' ESCAPE '\\' OR short_code = ?) "
    "AND (? = '' OR category_id = ? OR subcategory_id = ?)";

constexpr int64_t kMs2000 = 946684800000;

// Batches of fewer rows look each one up; larger ones compare along the table.
constexpr size_t kBulkCompareMin = 256;

ProductRow readProduct(const Stmt& s) {
  ProductRow r;
  r.SiteID = s.Text(0);
  r.ID = s.Text(1);
  r.Name = s.Text(2);
  r.Code = s.Text(3);
  r.ShortCode = s.Text(4);
  r.CategoryID = s.Text(5);
  r.SubcategoryID = s.Text(6);
  r.Price = s.Int(7);
  r.CreatedAt = s.Text(8);
  r.Json = s.Text(9);
  r.Qty = s.Int(10);
  r.CreatedMs = s.Int(11);
  r.UpdatedMs = s.Int(12);
  r.Image = s.Text(13);
  return r;
}

std::string_view sortSQL(std::string_view sort) {
  if (sort == "name") return "name ASC, id ASC";
  if (sort == "oldest") return "created_ms ASC, id ASC";
  if (sort == "updated") return "updated_ms DESC, created_ms DESC, id DESC";
  if (sort == "price_asc") return "price ASC, id ASC";
  if (sort == "price_desc") return "price DESC, id DESC";
  if (sort == "stock_asc") return "qty ASC, id ASC";
  if (sort == "stock_desc") return "qty DESC, id DESC";
  return "created_ms DESC, id DESC";
}

std::string_view statusSQL(std::string_view status) {
  if (status == "in_stock") return " AND qty > 0";
  if (status == "out_of_stock") return " AND qty <= 0";
  return "";
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// One UTF-8 code point at s[i]: its value and length; an invalid byte reads
// as itself with length 1 so that nothing is lost.
char32_t decode(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  *len = n;
  return cp;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// ---- free functions ----

int64_t msOf(std::string_view t) {
  int y, mo, d, h, mi, sec;
  if (!digits(t, 0, 4, &y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, &mo) ||
      t[7] != '-' || !digits(t, 8, 2, &d) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, &h) || t[13] != ':' || !digits(t, 14, 2, &mi) || t[16] != ':' ||
      !digits(t, 17, 2, &sec)) {
    return 0;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return 0;
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      frac += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return 0;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(t, i + 1, 2, &oh) || i + 3 >= t.size() || t[i + 3] != ':' ||
        !digits(t, i + 4, 2, &om) || oh > 23 || om > 59) {
      return 0;
    }
    offset = (oh * 60 + om) * 60000LL * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return 0;
  }
  if (i != t.size()) return 0;
  int64_t ms =
      ((daysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60000LL + sec * 1000LL + frac - offset;
  return ms < kMs2000 ? 0 : ms;
}

std::optional<ProductRow> ProductRowOf(std::string_view site, const Obj& rec,
                                       std::string_view text) {
  // One walk over the record's members rather than a look-up per column (a
  // full pull makes tens of thousands of rows): an object's keys are unique,
  // so each column meets its member at most once.
  ProductRow r;
  for (const auto& m : rec) {
    const std::string_view k(m.key().data(), m.key().size());
    const Val& v = m.value();
    if (k == "id") {
      r.ID = vStr(v);
    } else if (k == "name") {
      r.Name = vStr(v);
    } else if (k == "code") {
      r.Code = vStr(v);
    } else if (k == "shortCode") {
      r.ShortCode = vStr(v);
    } else if (k == "categoryId") {
      r.CategoryID = vStr(v);
    } else if (k == "subcategoryId") {
      r.SubcategoryID = vStr(v);
    } else if (k == "price") {
      r.Price = vInt(v);
    } else if (k == "createdAt") {
      r.CreatedAt = vStr(v);
    } else if (k == "quantity") {
      r.Qty = vInt(v);
    } else if (k == "updatedAt") {
      r.UpdatedMs = msOf(vStr(v));
    } else if (k == "image") {
      r.Image = vStr(v);
    }
  }
  if (r.ID.empty()) return std::nullopt;
  r.SiteID = site;
  // The server's text in the stored form is kept rather than written anew
  // into a buffer grown as it goes; the bytes stored are the same either way.
  r.Json = !text.empty() && IsCanonical(text) ? std::string(text) : Text(rec);
  r.CreatedMs = msOf(r.CreatedAt);
  return r;
}

std::string NormalizeSearch(std::string_view text) {
  // Trim by code points at both ends.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n;
    if (!isSpace(decode(text, begin, &n))) break;
    begin += n;
  }
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    size_t n;
    char32_t c = decode(text, i, &n);
    i += n;
    if (!isSpace(c)) end = i;
  }
  std::string out;
  int kept = 0;
  for (size_t i = begin; i < end && kept < 100; ++kept) {
    size_t n;
    char32_t c = decode(text, i, &n);
    if (c >= 0x06F0 && c <= 0x06F9) {
      out += static_cast<char>('0' + (c - 0x06F0));
    } else if (c >= 0x0660 && c <= 0x0669) {
      out += static_cast<char>('0' + (c - 0x0660));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string LikeEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string catsJoin(const Arr& categories) {
  std::string out;
  for (const Val& c : categories) {
    out += Text(c);
    out += '\n';
  }
  return out;
}

namespace {

// The text catsText gives once replaceCats has stored the list: a repeated
// id keeps its last record at its last position (INSERT OR REPLACE), and
// records without an id share the empty one. Comparing the list as sent
// with the rows stored would never match such a list, and every quiet pull
// would report its categories changed.
std::string catsStoredText(const Arr& categories) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < categories.size(); ++i) {
    last[jStr(categories[i].if_object(), "id")] = i;
  }
  if (last.size() == categories.size()) return catsJoin(categories);
  std::vector<size_t> kept;
  for (const auto& [id, i] : last) kept.push_back(i);
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (size_t i : kept) {
    out += Text(categories[i]);
    out += '\n';
  }
  return out;
}

}  // namespace

// ---- reads ----

std::optional<ProductRow> Store::Product(std::string_view site, std::string_view id) {
  MutexLock l(readMu_);
  Stmt s(readStmt(kSelectProduct));
  if (!s) return std::nullopt;
  s.Bind(site, id);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return readProduct(s);
}

ProductPage Store::SearchBy(std::string_view site, std::string_view q, std::string_view category,
                            std::string_view status, std::string_view sort, int64_t limit,
                            int64_t offset) {
  if (offset < 0) offset = 0;
  const int64_t end = limit < 0 ? INT64_MAX : offset + std::min(limit, INT64_MAX - offset);
  MutexLock l(mu_);
  // A pattern over SQLite's limit makes the statement fail; only SQL can say
  // so the same way.
  const bool fits = db_ && static_cast<int64_t>(LikeEscape(q).size()) + 2 <=
                               sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (ProductIndex* idx = fits ? searchIndexLocked(site) : nullptr) {
    IndexPage hits = idx->Search(q, category, status, sort, offset, end);
    ProductPage page;
    page.Total = hits.Total;
    if (rowsByRowid(hits.Rowids, &page.Rows)) return page;
    page.Rows.clear();
    // A row gone from under the index: it is out of step, so the table answers.
    searchIdx_.clear();
  }
  return searchSqlLocked(site, q, category, status, sort, limit, offset);
}

namespace {

void onWrite(void* self, int, const char*, const char* table, sqlite3_int64) {
  if (std::string_view(table) == "products") {
    static_cast<std::atomic<uint64_t>*>(self)->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

bool Store::productsStampLocked(uint64_t* writes, int64_t* dataVersion) {
  if (!db_) return false;
  if (!writeHook_) {
    sqlite3_update_hook(db_, &onWrite, &productWrites_);
    writeHook_ = true;
  }
  Stmt v(stmt("PRAGMA data_version", nullptr));
  if (!v || v.Step() != SQLITE_ROW) return false;
  *dataVersion = v.Int(0);
  *writes = productWrites_.load(std::memory_order_relaxed);
  return true;
}

ProductIndex* Store::searchIndexLocked(std::string_view site) {
  uint64_t writes;
  int64_t version;
  if (!productsStampLocked(&writes, &version)) return nullptr;
  if (version != searchDataVersion_ || writes != searchWrites_) {
    searchIdx_.clear();
    searchDataVersion_ = version;
    searchWrites_ = writes;
  }
  auto it = searchIdx_.find(site);
  if (it != searchIdx_.end()) return it->second.get();
  std::unique_ptr<ProductIndex> idx;
  {
    // Text compared in another encoding than UTF-8 is not the bytes the
    // index would hold; nor is a value of another type than its column's.
    Stmt e(stmt("PRAGMA encoding", nullptr));
    if (!e || e.Step() != SQLITE_ROW) return nullptr;
    const bool utf8 = e.View(0) == "UTF-8";
    Stmt s(
        stmt("SELECT rowid, id, name, code, short_code, category_id, subcategory_id, "
             "created_ms, updated_ms, price, qty FROM products NOT INDEXED WHERE site_id = ?",
             nullptr));
    if (!s) return nullptr;
    s.Bind(site);
    if (utf8) idx = std::make_unique<ProductIndex>();
    int rc = SQLITE_DONE;
    while (idx && (rc = s.Step()) == SQLITE_ROW) {
      for (int c = 1; c <= 10; ++c) {
        if (sqlite3_column_type(s.raw(), c) != (c <= 6 ? SQLITE_TEXT : SQLITE_INTEGER)) {
          idx.reset();
          break;
        }
      }
      if (idx && !idx->Add(IndexedProduct{s.Int(0), s.View(1), s.View(2), s.View(3), s.View(4),
                                          s.View(5), s.View(6), s.Int(7), s.Int(8), s.Int(9),
                                          s.Int(10)})) {
        idx.reset();
      }
    }
    if (idx && rc != SQLITE_DONE) return nullptr;  // not kept: the next search tries again
    if (idx) idx->Done();
  }
  return searchIdx_.emplace(std::string(site), std::move(idx)).first->second.get();
}

size_t Store::SearchIndexBytesForTesting(std::string_view site) {
  MutexLock l(mu_);
  auto it = searchIdx_.find(site);
  return it != searchIdx_.end() && it->second ? it->second->Bytes() : 0;
}

bool Store::rowsByRowid(const std::vector<int64_t>& rowids, std::vector<ProductRow>* out) {
  Stmt r(stmt("SELECT " + std::string(kProductCols) + " FROM products WHERE rowid = ?", nullptr));
  if (!r) return false;
  bool all = true;
  for (int64_t rowid : rowids) {
    r.Bind(rowid);
    if (r.Step() == SQLITE_ROW) {
      out->push_back(readProduct(r));
    } else {
      all = false;
    }
    sqlite3_reset(r.raw());
  }
  return all;
}

ProductPage Store::searchSqlLocked(std::string_view site, std::string_view q,
                                   std::string_view category, std::string_view status,
                                   std::string_view sort, int64_t limit, int64_t offset) {
  // Only for what the index cannot hold; a deep page costs SQLite a sort of
  // whole records, which is slow on a large shop but exact.
  ProductPage page;
  std::string like = LikeEscape(q);
  std::string_view shortCode = !q.empty() && q[0] == '#' ? q.substr(1) : q;
  std::string where = std::string(kSearchWhere) + std::string(statusSQL(status));
  {
    Stmt c(stmt("SELECT COUNT(*) FROM products" + where, nullptr));
    if (!c) return page;
    c.Bind(site, q, like, like, shortCode, category, category, category);
    if (c.Step() == SQLITE_ROW) page.Total = c.Int(0);
  }
  Stmt s(stmt("SELECT " + std::string(kProductCols) + " FROM products" + where + " ORDER BY " +
                  std::string(sortSQL(sort)) + " LIMIT ? OFFSET ?",
              nullptr));
  if (!s) return page;
  s.Bind(site, q, like, like, shortCode, category, category, category, limit, offset);
  while (s.Step() == SQLITE_ROW) page.Rows.push_back(readProduct(s));
  return page;
}

int64_t Store::ProductTotal(std::string_view site) {
  MutexLock l(mu_);
  Stmt s(stmt("SELECT COUNT(*) FROM products WHERE site_id = ?", nullptr));
  if (!s) return 0;
  s.Bind(site);
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

std::vector<std::string> Store::ImageURLs(std::string_view site) {
  MutexLock l(mu_);
  return textList(
      "SELECT DISTINCT image FROM products WHERE site_id = ? AND image <> '' "
      "ORDER BY created_ms DESC",
      site, 0, false);
}

std::vector<std::string> Store::Categories(std::string_view site) {
  MutexLock l(mu_);
  return textList("SELECT json FROM categories WHERE site_id = ? ORDER BY pos", site, 0, false);
}

std::string Store::catsText(std::string_view site) {
  std::string out;
  for (const std::string& c :
       textList("SELECT json FROM categories WHERE site_id = ? ORDER BY pos", site, 0, false)) {
    out += c;
    out += '\n';
  }
  return out;
}

// ---- writes ----

Status Store::replaceCats(std::string_view site, const Arr& categories) {
  Status err;
  {
    Stmt d(stmt("DELETE FROM categories WHERE site_id = ?", &err));
    if (!d) return err;
    err = d.Bind(site).Run();
    if (!err.ok()) return err;
  }
  Stmt ins(
      stmt("INSERT OR REPLACE INTO categories(site_id, id, pos, json) VALUES(?, ?, ?, ?)", &err));
  if (!ins) return err;
  int64_t pos = 0;
  for (const Val& c : categories) {
    std::string id = jStr(c.if_object(), "id");
    std::string json = Text(c);
    err = ins.Bind(site, id, pos++, json).Run();
    sqlite3_reset(ins.raw());
    if (!err.ok()) return err;
  }
  return Status();
}

Status Store::ReplaceCategories(std::string_view site, const Arr& categories) {
  MutexLock l(mu_);
  Status s = beginLocked();
  if (!s.ok()) return s;
  s = replaceCats(site, categories);
  if (s.ok()) s = commitLocked();
  if (!s.ok()) rollbackLocked();
  return s;
}

namespace {

// A pull's rows already in hand, as one batch.
class RowsInHand : public PullRows {
 public:
  explicit RowsInHand(const std::vector<ProductRow>& rows) : rows_(rows) {}
  Result<PullBatch> Next() override {
    if (given_) return PullBatch{};
    given_ = true;
    return PullBatch{std::span<const ProductRow>(rows_), {}};
  }

 private:
  const std::vector<ProductRow>& rows_;
  bool given_ = false;
};

// How a pulled row compares with what is stored.
enum : uint8_t { kUnknown, kNew, kOther, kSameJson, kSame };

// The columns compareWith reads, for both the scan and the look-up by key.
constexpr std::string_view kCompareCols =
    "SELECT rowid, site_id, id, json, updated_ms, created_ms, qty, image FROM products";

// Whether a full id list names an id. The ids asked about mostly come in
// the list's own order (the records', or the table's, which the server's
// ids sort in), so the id after the last one found is tried first; the
// index of every listed id is built only when an id is asked out of that
// order, and a hit in it carries on from there.
class Listed {
 public:
  explicit Listed(const std::vector<std::string>& ids) : ids_(ids) {}
  bool Has(std::string_view id) {
    if (next_ < ids_.size() && ids_[next_] == id) {
      ++next_;
      return true;
    }
    if (!at_) {
      at_.emplace();
      at_->reserve(ids_.size());
      for (size_t i = 0; i < ids_.size(); ++i) at_->emplace(ids_[i], i);
    }
    auto it = at_->find(id);
    if (it == at_->end()) return false;
    next_ = it->second + 1;
    return true;
  }

 private:
  const std::vector<std::string>& ids_;
  size_t next_ = 0;  // the index of the id tried first
  std::optional<std::unordered_map<std::string_view, size_t>> at_;
};

uint8_t compareWith(const ProductRow& r, const Stmt& q) {
  if (q.View(3) != r.Json) return kOther;
  return q.Int(4) == r.UpdatedMs && q.Int(5) == r.CreatedMs && q.Int(6) == r.Qty &&
                 q.View(7) == r.Image
             ? kSame
             : kSameJson;
}

}  // namespace

uint64_t RecordHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

PullApplied Store::ApplyPull(std::string_view site, const std::vector<ProductRow>& rows,
                             const std::vector<std::string>* allIDs, const Arr* categories,
                             const KVPairs& pairs, std::optional<uint64_t> marksSeen,
                             const KVWrites& kvWrites) {
  RowsInHand source(rows);
  return ApplyPull(site, source, allIDs, categories, pairs, marksSeen, kvWrites);
}

PullApplied Store::ApplyPull(std::string_view site, PullRows& rows,
                             const std::vector<std::string>* allIDs, const Arr* categories,
                             const KVPairs& pairs, std::optional<uint64_t> marksSeen,
                             const KVWrites& kvWrites) {
  MutexLock l(mu_);
  execLocked(kPullCacheSize).IgnoreError();
  PullApplied out = pullLocked(site, rows, allIDs, categories, pairs, marksSeen, kvWrites);
  // Lowering the cap frees the pages above it at once.
  execLocked(kEverydayCacheSize).IgnoreError();
  return out;
}

PullApplied Store::pullLocked(std::string_view site, PullRows& rows,
                              const std::vector<std::string>* allIDs, const Arr* categories,
                              const KVPairs& pairs, std::optional<uint64_t> marksSeen,
                              const KVWrites& kvWrites) {
  PullApplied out;
  // Checked under the same hold as the transaction below, so no push can
  // store its shift between the check and the write.
  KVPairs kept;
  const KVPairs* use = &pairs;
  if (marksSeen) {
    auto m = marks_.find(std::string(site));
    if ((m == marks_.end() ? 0 : m->second) != *marksSeen) {
      for (const auto& p : pairs)
        if (p.first != "shift") kept.push_back(p);
      use = &kept;
    }
  }
  out.Err = beginLocked();
  if (!out.Err.ok()) return out;
  uint64_t writes;
  int64_t version;
  if (!productsStampLocked(&writes, &version) || writes != rawWrites_ ||
      version != rawDataVersion_) {
    rawHashes_.clear();
  }
  std::unordered_map<uint64_t, uint64_t>& byId = rawHashes_[std::string(site)];
  std::unordered_set<uint64_t> known;
  known.reserve(byId.size());
  for (const auto& [id, raw] : byId) known.insert(raw);
  rows.Known(&known);
  RawChanges rawFrom;
  out.Err = applyPullLocked(site, rows, allIDs, categories, *use, kvWrites, &out, &rawFrom);
  if (!out.Err.ok()) {
    // The rows are as they were; the stamp, moved by the writes, drops the
    // hashes at the next pull, which compares every row again.
    rollbackLocked();
    return out;
  }
  byId.reserve(byId.size() + rawFrom.size());
  for (const auto& [id, raw] : rawFrom) {
    if (raw) {
      byId[id] = *raw;
    } else {
      byId.erase(id);
    }
  }
  if (productsStampLocked(&writes, &version)) {
    rawWrites_ = writes;
    rawDataVersion_ = version;
  } else {
    rawHashes_.clear();
  }
  if (searchIdx_.find(site) != searchIdx_.end()) {
    // A shop that is being searched gets its index back now, in the pull's
    // hold of the lock, rather than on the cashier's next keystroke.
    searchIndexLocked(site);
  }
  return out;
}

Status Store::compareRows(std::string_view site, std::span<const ProductRow> rows,
                          std::vector<uint8_t>& state, int64_t* scanFrom) {
  Status err;
  sqlite3_stmt* byKey = stmt(std::string(kCompareCols) + " WHERE site_id = ? AND id = ?", &err);
  if (!byKey) return err;
  // A large batch is compared along the table: rows usually come in the
  // order they were first stored, so the stored row after the last one
  // matched is tried first, and only a row that is not there is looked up
  // by its key. A run of such rows (another order) stops trying the scan
  // but for a probe now and then.
  const bool along = rows.size() >= kBulkCompareMin;
  sqlite3_stmt* scanRaw =
      along ? stmt(std::string(kCompareCols) + " NOT INDEXED WHERE rowid >= ?", &err) : nullptr;
  if (along && !scanRaw) return err;
  Stmt scan(scanRaw);
  bool positioned = false;
  int rc = SQLITE_DONE;  // the scan's last step
  size_t misses = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ProductRow& r = rows[i];
    if (along && (misses < 8 || i % 64 == 0)) {
      if (!positioned) {
        sqlite3_reset(scan.raw());
        scan.Bind(*scanFrom);
        rc = scan.Step();
        positioned = true;
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return scan.Error(rc);
      if (rc == SQLITE_ROW && scan.View(2) == r.ID && scan.View(1) == site) {
        state[i] = compareWith(r, scan);
        *scanFrom = scan.Int(0) + 1;
        rc = scan.Step();
        misses = 0;
        continue;
      }
      ++misses;
    }
    Stmt q(byKey);
    q.Bind(site, r.ID);
    int found = q.Step();
    if (found == SQLITE_ROW) {
      state[i] = compareWith(r, q);
      if (along) {
        *scanFrom = q.Int(0) + 1;
        positioned = false;
      }
    } else if (found == SQLITE_DONE) {
      state[i] = kNew;
    } else {
      return q.Error(found);
    }
  }
  return Status();
}

Status Store::applyPullLocked(std::string_view site, PullRows& source,
                              const std::vector<std::string>* allIDs, const Arr* categories,
                              const KVPairs& pairs, const KVWrites& kvWrites, PullApplied* out,
                              RawChanges* rawFrom) {
  Status err;
  sqlite3_stmt* read = stmt(std::string(kCompareCols) + " WHERE site_id = ? AND id = ?", &err);
  if (!read) return err;
  sqlite3_stmt* write = stmt(
      "INSERT INTO products(site_id, id, name, code, short_code, category_id, "
      "subcategory_id, price, created_at, json, qty, created_ms, updated_ms, image) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(site_id, id) DO UPDATE SET "
      "name = excluded.name, code = excluded.code, short_code = excluded.short_code, "
      "category_id = excluded.category_id, subcategory_id = excluded.subcategory_id, "
      "price = excluded.price, created_at = excluded.created_at, json = excluded.json, "
      "qty = excluded.qty, created_ms = excluded.created_ms, updated_ms = excluded.updated_ms, "
      "image = excluded.image",
      &err);
  if (!write) return err;
  // A row known to be missing needs no conflict handling.
  sqlite3_stmt* insert = stmt(
      "INSERT INTO products(site_id, id, name, code, short_code, category_id, "
      "subcategory_id, price, created_at, json, qty, created_ms, updated_ms, image) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      &err);
  if (!insert) return err;
  // A shop's first pull finds nothing to compare with, and need not look.
  bool shopEmpty;
  {
    Stmt any(stmt("SELECT 1 FROM products WHERE site_id = ? LIMIT 1", &err));
    if (!any) return err;
    int rc = any.Bind(site).Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return any.Error(rc);
    shopEmpty = rc == SQLITE_DONE;
  }
  // The ids this pull wrote, by hash: a row whose id was written earlier in
  // the pull (the list named it twice) is compared with what that write
  // left, looked up again; a hash that only collides costs a look-up. A
  // shop's first pull keeps none: there the insert of such a row fails on
  // the key, and the row is compared then.
  std::unordered_set<uint64_t> written;
  auto restate = [&](const ProductRow& r, uint8_t* st) {
    Stmt q(read);
    q.Bind(site, r.ID);
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
      *st = compareWith(r, q);
    } else if (rc == SQLITE_DONE) {
      *st = kNew;
    } else {
      return q.Error(rc);
    }
    return Status();
  };
  // The row written by the statement; *again is set when an insert met the
  // key of a row already there.
  auto put = [&](sqlite3_stmt* how, const ProductRow& r, bool* again) {
    Stmt w(how);
    w.Bind(site, r.ID, r.Name, r.Code, r.ShortCode, r.CategoryID, r.SubcategoryID, r.Price,
           r.CreatedAt, r.Json, r.Qty, r.CreatedMs, r.UpdatedMs, r.Image);
    Status st = w.Run();
    *again = !st.ok() &&
             sqlite3_extended_errcode(sqlite3_db_handle(how)) == SQLITE_CONSTRAINT_PRIMARYKEY;
    return st;
  };
  // The ids to keep, and those to delete. On a shop's first pull the stored
  // rows are the pull's own, so those the list lacks are known as they are
  // written, without reading the table back.
  static const std::vector<std::string> kNone;
  Listed keep(allIDs ? *allIDs : kNone);
  std::vector<std::string> gone;
  std::vector<uint8_t> state;
  int64_t scanFrom = 0;
  for (;;) {
    Result<PullBatch> batch = source.Next();
    if (!batch.ok()) return batch.status();
    const std::span<const ProductRow> rows = batch->rows;
    if (rows.empty()) break;
    const std::span<const uint64_t> raws = batch->rawHashes;
    // Every comparison of a batch is read before any of its writes: a
    // statement walking the table must not see it change under it.
    state.assign(rows.size(), shopEmpty ? kNew : kUnknown);
    if (!shopEmpty) {
      err = compareRows(site, rows, state, &scanFrom);
      if (!err.ok()) return err;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const ProductRow& r = rows[i];
      const uint64_t idHash = std::hash<std::string_view>{}(r.ID);
      if (!written.empty() && written.count(idHash)) {
        err = restate(r, &state[i]);
        if (!err.ok()) return err;
      }
      std::optional<uint64_t> raw;
      if (raws.size() == rows.size()) raw = raws[i];
      if (state[i] != kSame) {
        bool again;
        err = put(state[i] == kNew ? insert : write, r, &again);
        if (again && shopEmpty) {  // an id the list named twice
          err = restate(r, &state[i]);
          if (err.ok() && state[i] != kSame) err = put(write, r, &again);
        }
        if (!err.ok()) return err;
      }
      if (state[i] == kSame) {
        // Left as stored; its hash, when known, now stands for it too.
        if (raw) rawFrom->emplace_back(idHash, raw);
        continue;
      }
      if (!shopEmpty) written.insert(idHash);
      if (shopEmpty && allIDs && state[i] == kNew && !keep.Has(r.ID)) gone.emplace_back(r.ID);
      rawFrom->emplace_back(idHash, raw);
      if (state[i] != kSameJson) ++out->Changed;
    }
  }

  if (allIDs) {
    // The stored ids are only looked at: copying every one of them to find
    // the few to delete cost more than the look-ups.
    if (!shopEmpty) {
      Stmt ids(stmt("SELECT id FROM products WHERE site_id = ?", &err));
      if (!ids) return err;
      ids.Bind(site);
      int rc;
      while ((rc = ids.Step()) == SQLITE_ROW) {
        if (!keep.Has(ids.View(0))) gone.emplace_back(ids.View(0));
      }
      if (rc != SQLITE_DONE) return ids.Error(rc);
    }
    Stmt del(stmt("DELETE FROM products WHERE site_id = ? AND id = ?", &err));
    if (!del) return err;
    for (const std::string& id : gone) {
      err = del.Bind(site, id).Run();
      sqlite3_reset(del.raw());
      if (!err.ok()) return err;
      rawFrom->emplace_back(std::hash<std::string_view>{}(id), std::nullopt);
      ++out->Deleted;
    }
  }

  if (categories && catsText(site) != catsStoredText(*categories)) {
    err = replaceCats(site, *categories);
    if (!err.ok()) return err;
    out->CategoriesChanged = true;
  }

  for (const auto& [k, v] : pairs) {
    err = putLocked(site, k, v);
    if (!err.ok()) return err;
  }
  for (const KVWrite& w : kvWrites) {
    err = writeLocked(site, w);
    if (!err.ok()) return err;
  }
  return commitLocked();
}

}  // namespace mv
