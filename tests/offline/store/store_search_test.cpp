// The register's search against SQLite itself: over generated catalogues
// with Persian and Latin names, LIKE's special characters, odd bytes, ties
// in every sort key and several shops, SearchBy must give the rows, order and
// total of the plain statement (the search condition with LIKE ... ESCAPE,
// ORDER BY, LIMIT and OFFSET), also after the table changed under it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "offline/store/store_fixture.h"

namespace mv {
namespace {

using namespace mv::testing;

constexpr const char* kWhere =
    " WHERE site_id = ? AND (? = '' OR name LIKE '%' || ? || '%' ESCAPE '\\' "
    "OR code LIKE '%' || ? || '%' ESCAPE '\\' OR short_code = ?) "
    "AND (? = '' OR category_id = ? OR subcategory_id = ?)";

std::string orderOf(const std::string& sort) {
  if (sort == "name") return "name ASC, id ASC";
  if (sort == "oldest") return "created_ms ASC, id ASC";
  if (sort == "updated") return "updated_ms DESC, created_ms DESC, id DESC";
  if (sort == "price_asc") return "price ASC, id ASC";
  if (sort == "price_desc") return "price DESC, id DESC";
  if (sort == "stock_asc") return "qty ASC, id ASC";
  if (sort == "stock_desc") return "qty DESC, id DESC";
  return "created_ms DESC, id DESC";
}

struct Query {
  std::string q, category, status, sort;
  int64_t limit = 50, offset = 0;
};

std::string describe(const Query& c) {
  std::string hex;
  for (unsigned char ch : c.q) {
    static const char* d = "0123456789abcdef";
    hex += d[ch >> 4];
    hex += d[ch & 15];
  }
  return "q=" + hex + " cat=" + c.category + " status=" + c.status + " sort=" + c.sort +
         " limit=" + std::to_string(c.limit) + " offset=" + std::to_string(c.offset);
}

// The statements the search is specified by, on a connection of their own.
class Reference {
 public:
  explicit Reference(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Reference() { sqlite3_close_v2(db_); }
  ProductPage Search(const std::string& site, const Query& c) {
    const std::string status = c.status == "in_stock"       ? " AND qty > 0"
                               : c.status == "out_of_stock" ? " AND qty <= 0"
                                                            : "";
    ProductPage out;
    std::vector<std::string> ids =
        run("SELECT id FROM products" + std::string(kWhere) + status + " ORDER BY " +
                orderOf(c.sort) + " LIMIT ? OFFSET ?",
            site, c, true);
    for (auto& id : ids) {
      ProductRow r;
      r.ID = id;
      out.Rows.push_back(r);
    }
    out.Total = std::stoll(run("SELECT COUNT(*) FROM products" + std::string(kWhere) + status,
                               site, c, false)
                               .at(0));
    return out;
  }

 private:
  std::vector<std::string> run(const std::string& sql, const std::string& site, const Query& c,
                               bool paged) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_);
      return {"0"};
    }
    const std::string like = LikeEscape(c.q);
    const std::string sc = !c.q.empty() && c.q[0] == '#' ? c.q.substr(1) : c.q;
    int i = 0;
    for (const std::string* v : {&site, &c.q, &like, &like, &sc, &c.category, &c.category,
                                 &c.category}) {
      sqlite3_bind_text64(s, ++i, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (paged) {
      sqlite3_bind_int64(s, ++i, c.limit);
      sqlite3_bind_int64(s, ++i, c.offset);
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      const char* t = static_cast<const char*>(sqlite3_column_blob(s, 0));
      out.emplace_back(t ? t : "", sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }
  sqlite3* db_ = nullptr;
};

// Pieces of names and codes: Persian and Latin words in several cases, the
// LIKE wildcards and escape, digits of three scripts, letters LIKE does not
// fold, and bytes LIKE reads otherwise than a byte search would (invalid
// UTF-8, U+FFFF, a NUL).
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "شیر",    "نان",  "پنیر", "چای",  "Tea",      "tea",          "TEA",          "Milk",
      "milk",   "10%",  "100",  "a_b",  "axb",      "a\\b",         "%",            "_",
      "\\",     "۱۲۳",  "123",  "١٢",   "é",        "É",            "ß",            "Straße",
      "\xFF",   "\xC3", "\xE0\x80\x80",  "\xEF\xBF\xBF", "\xEF\xBF\xBD", std::string("x\0y", 3),
      "گرم",   " ",    "#A1",  "Z"};
  return p;
}

std::vector<ProductRow> generate(std::mt19937& rng, const std::string& site, int n) {
  auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> shortCodes = {"A1", "a1", "#A1", "B2", "", "12", "۱۲", "A1 ", "%"};
  const std::vector<std::string> cats = {"", "c0", "c1", "c2", "c3"};
  const std::vector<std::string> subs = {"", "s0", "s1", "c1"};
  std::vector<ProductRow> rows;
  for (int i = 0; i < n; ++i) {
    ProductRow r;
    r.SiteID = site;
    r.ID = "p" + std::to_string(rng() % (n * 4));  // repeated ids rewrite the row
    int parts = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < parts; ++k) r.Name += (k ? " " : "") + pick(pieces());
    switch (rng() % 5) {
      case 0: r.Code = "A" + std::to_string(rng() % 2000); break;
      case 1: r.Code = "a" + std::to_string(rng() % 2000); break;
      case 2: r.Code = pick(pieces()) + std::to_string(rng() % 10); break;
      default: break;
    }
    r.ShortCode = pick(shortCodes);
    r.CategoryID = pick(cats);
    r.SubcategoryID = pick(subs);
    r.Price = rng() % 6;
    r.Qty = static_cast<int64_t>(rng() % 6) - 2;
    r.CreatedMs = rng() % 5;
    r.UpdatedMs = rng() % 4;
    r.Json = "{\"n\":" + std::to_string(rng()) + "}";
    rows.push_back(r);
  }
  return rows;
}

std::vector<Query> queries(std::mt19937& rng, const std::vector<ProductRow>& rows, int n) {
  std::vector<std::string> texts = {"",   "a",   "A",  "ab",  "Tea",  "tEA",  "ش",   "شی",
                                    "پنیر", "%",   "_",  "\\",  "10%",  "a_b",  "\\%", "#A1",
                                    "A1",  "#",   "##A1", "a1", "۱۲",   "١٢٣",  "é",  "É",
                                    "ss",  "\xFF", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "x",
                                    std::string("x\0y", 3), "  milk ", "A1 ", "گرم", "zzz"};
  // Parts of stored names and codes, cut at any byte.
  for (int i = 0; i < 40; ++i) {
    const ProductRow& r = rows[rng() % rows.size()];
    const std::string& from = i % 3 ? r.Name : r.Code;
    if (from.empty()) continue;
    size_t at = rng() % from.size();
    texts.push_back(from.substr(at, 1 + rng() % 6));
  }
  const std::vector<std::string> cats = {"", "", "c1", "s0", "c9"};
  const std::vector<std::string> statuses = {"", "", "in_stock", "out_of_stock", "other"};
  const std::vector<std::string> sorts = {"name",      "oldest",    "updated",    "price_asc",
                                          "price_desc", "stock_asc", "stock_desc", "",
                                          "bogus"};
  const int64_t limits[] = {50, 7, 1, -1, 0};
  std::vector<Query> out;
  for (int i = 0; i < n; ++i) {
    Query c;
    c.q = texts[rng() % texts.size()];
    if (rng() % 2) c.q = NormalizeSearch(c.q);
    c.category = cats[rng() % cats.size()];
    c.status = statuses[rng() % statuses.size()];
    c.sort = sorts[rng() % sorts.size()];
    c.limit = limits[rng() % 5];
    c.offset = rng() % 4 == 0 ? static_cast<int64_t>(rng() % 400) : rng() % 3;
    out.push_back(c);
  }
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openAt(tmp_.path() + "/t.db");
    ASSERT_TRUE(s.ok()) << s.status().message();
    s_ = *s;
  }
  void Load(const std::string& site, const std::vector<ProductRow>& rows,
            const std::vector<std::string>* all = nullptr) {
    PullApplied a = s_->ApplyPull(site, rows, all, nullptr, {});
    ASSERT_TRUE(a.Err.ok()) << a.Err.message();
  }
  // Every query against the reference; the number that disagreed.
  int Compare(const std::vector<Query>& qs) {
    Reference ref(s_->Path());
    int bad = 0;
    for (const Query& c : qs) {
      ProductPage got = s_->SearchBy("s1", c.q, c.category, c.status, c.sort, c.limit, c.offset);
      ProductPage want = ref.Search("s1", c);
      std::vector<std::string> g, w;
      for (const auto& r : got.Rows) g.push_back(r.ID);
      for (const auto& r : want.Rows) w.push_back(r.ID);
      for (const auto& r : got.Rows) EXPECT_EQ(r.SiteID, "s1");
      if (g != w || got.Total != want.Total) {
        ++bad;
        ADD_FAILURE() << describe(c) << ": total " << got.Total << " want " << want.Total
                      << ", rows " << g.size() << " want " << w.size();
      }
    }
    return bad;
  }
  TempFolder tmp_;
  std::shared_ptr<Store> s_;
};

TEST_F(SearchTest, AgreesWithTheStatementOnGeneratedCatalogues) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<std::string> none;
    Load("s1", {}, &none);
    Load("s2", generate(rng, "s2", 300));
    auto rows = generate(rng, "s1", 3000);
    Load("s1", rows);
    EXPECT_EQ(Compare(queries(rng, rows, 400)), 0);
  }
}

TEST_F(SearchTest, FollowsEveryChangeOfTheTable) {
  std::mt19937 rng(7);
  auto rows = generate(rng, "s1", 1500);
  Load("s1", rows);
  auto qs = queries(rng, rows, 60);
  ASSERT_EQ(Compare(qs), 0);

  // A pull that only rewrites the stored products (same ids, so the same
  // rows): nothing of the old index may answer.
  std::vector<ProductRow> renamed = generate(rng, "s1", static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) renamed[i].ID = rows[i].ID;
  Load("s1", renamed);
  EXPECT_EQ(Compare(qs), 0);

  // A pull that renames, adds and deletes.
  auto next = generate(rng, "s1", 1500);
  std::vector<std::string> all;
  for (const auto& r : next) all.push_back(r.ID);
  Load("s1", next, &all);
  EXPECT_EQ(Compare(qs), 0);

  // A pull that fails after writing its rows leaves the search as the table
  // is: as it was before.
  RawDB(s_->Path())
      .Exec(
          "CREATE TRIGGER fail BEFORE INSERT ON kv WHEN NEW.k = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  auto failed = generate(rng, "s1", 800);
  std::vector<std::string> fewer(all.begin(), all.begin() + 100);
  EXPECT_FALSE(s_->ApplyPull("s1", failed, &fewer, nullptr, {{"boom", "x"}}).Err.ok());
  EXPECT_EQ(Compare(qs), 0);

  // Another connection's commit.
  RawDB(s_->Path()).Exec("UPDATE products SET name = 'Tea ' || name WHERE rowid % 3 = 0");
  EXPECT_EQ(Compare(qs), 0);

  // Values of another type than their column's (left by some other writer).
  RawDB(s_->Path())
      .Exec("UPDATE products SET qty = 'lots' WHERE rowid % 7 = 0; "
            "UPDATE products SET price = 1.5 WHERE rowid % 11 = 0");
  EXPECT_EQ(Compare(qs), 0);
}

// The search's own memory for the shop, once built, is reported; an empty
// shop answers from an empty index.
TEST_F(SearchTest, EmptyShopAndIndexSize) {
  EXPECT_EQ(s_->SearchBy("s1", "a", "", "", "", 10, 0).Total, 0);
  EXPECT_EQ(s_->SearchBy("s1", "", "", "", "", 10, 0).Total, 0);
  std::mt19937 rng(9);
  Load("s1", generate(rng, "s1", 200));
  EXPECT_GT(s_->SearchBy("s1", "", "", "", "", 10, 0).Total, 0);
  EXPECT_GT(s_->SearchIndexBytesForTesting("s1"), 0u);
}

}  // namespace
}  // namespace mv
