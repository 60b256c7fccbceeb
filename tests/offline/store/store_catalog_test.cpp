// The catalogue copy on a real file: server records into rows, the search
// the register uses, and ApplyPull's compare-before-write, deletions,
// categories and kv in one transaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "offline/store/store_fixture.h"

namespace mv {
namespace {

using namespace mv::testing;
using ::testing::ElementsAre;

// Follows catalogue data from server text to stored rows and back. The first tests call the
// conversion and search-text helpers alone, with no database. The CatalogTest ones fill a store on
// a temporary file through ApplyPull and read it back with SearchBy, Product, Categories and Get.
// Where the file itself matters, a RawDB opens the same path beside the store. Search text has to
// go through NormalizeSearch before it reaches SearchBy, which matches what it is given.
TEST(MsOfTest, ReadsRfc3339AndRejectsTheRest) {
  // The result is UTC milliseconds, with 0 for text that is refused. The offset is taken off, so
  // 15:30 at +03:30 and 08:00 at -04:00 both give 12:00Z. A fraction counts down to the
  // millisecond: .123456 adds 123.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"2024-03-01T12:00:00Z", 1709294400000},
      {"2024-03-01T12:00:00.123456Z", 1709294400123},
      {"2024-03-01T15:30:00+03:30", 1709294400000},
      {"2024-03-01T08:00:00-04:00", 1709294400000},
      {"2000-01-01T00:00:00Z", 946684800000},
      {"1999-12-31T23:59:59Z", 0},  // before 2000
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", 0},  // no such day
      {"2024-03-01T12:00:00", 0},   // zone required
      {"2024-03-01 12:00:00Z", 0},
      {"2024-03-01T12:00Z", 0},
      {"2024-03-01T12:00:00.Z", 0},
      {"2024-03-01T24:00:00Z", 0},
      {"2024-03-01T12:00:00Zjunk", 0},
      {"1709294400000", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(msOf(c.text), c.want) << c.text;
}

TEST(ProductRowOfTest, MapsServerRecords) {
  // The id comes as a number and the price as a string with a fraction. The row holds the id as
  // text and the price as a whole number, so "1250.9" becomes 1250. Negative stock is kept as it
  // is.
  auto rec = ParseJ(R"({"id":17,"name":"Tea","code":"T-1","shortCode":"A1","categoryId":"c1",
    "subcategoryId":"c2","price":"1250.9","createdAt":"2024-03-01T12:00:00Z",
    "updatedAt":"2024-03-02T12:00:00Z","quantity":-3,"image":"/i/t.png"})");
  ASSERT_TRUE(rec);
  auto r = ProductRowOf("site", *rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SiteID, "site");
  EXPECT_EQ(r->ID, "17");
  EXPECT_EQ(r->ShortCode, "A1");
  EXPECT_EQ(r->SubcategoryID, "c2");
  EXPECT_EQ(r->Price, 1250);
  EXPECT_EQ(r->Qty, -3);
  EXPECT_EQ(r->CreatedAt, "2024-03-01T12:00:00Z");
  EXPECT_EQ(r->CreatedMs, 1709294400000);
  // One day after CreatedMs, that is 86400000 more.
  EXPECT_EQ(r->UpdatedMs, 1709380800000);
  EXPECT_EQ(r->Image, "/i/t.png");
  // The row carries the whole record as text; a difference in this text is what ApplyPull counts
  // as a change.
  EXPECT_EQ(r->Json, Text(*rec));

  // Rows are keyed by id, so a record with a missing or empty id gives no row. A date that msOf
  // refuses does not cost the row: only its milliseconds become 0.
  EXPECT_FALSE(ProductRowOf("site", *ParseJ(R"({"name":"no id"})")));
  EXPECT_FALSE(ProductRowOf("site", *ParseJ(R"({"id":""})")));
  EXPECT_EQ(
      ProductRowOf("site", *ParseJ(R"({"id":"x","createdAt":"1999-12-31T23:59:59Z"})"))->CreatedMs,
      0);
}

// With the record's text given, its json is the same bytes as without: the
// text itself when it is already in the stored form, else the record written.
TEST(ProductRowOfTest, RecordTextGivesTheSameJson) {
  const char* texts[] = {
      R"({"code":"T-1","id":"17","name":"Tea \u003cb\u003e","price":1250.5,"tags":["a"]})",
      R"({"id":"17","code":"T-1"})",                 // keys out of order
      R"({"id": "17"})",                             // white space
      R"({"id":"17","price":1.50})",                 // another number form
      R"({"id":"17","name":"\u0054ea"})",            // another escape
      R"({"id":"17","name":"<b>"})",                 // a character the store escapes
  };
  for (const char* t : texts) {
    std::optional<Obj> rec = ParseJ(t);
    ASSERT_TRUE(rec) << t;
    std::optional<ProductRow> given = ProductRowOf("site", *rec, t);
    ASSERT_TRUE(given) << t;
    EXPECT_EQ(*given, *ProductRowOf("site", *rec)) << t;
    EXPECT_EQ(given->Json, Text(*rec)) << t;
  }
}

TEST(NormalizeSearchTest, TrimsCutsAndMakesDigitsAscii) {
  // The limit of 100 counts code points, not bytes. The Persian text is 300 bytes long and keeps
  // 200 of them; a cut at 100 bytes would keep only 50 letters.
  std::string longText(150, 'a');
  std::string persian150;
  for (int i = 0; i < 150; ++i) persian150 += "\xD8\xB3";  // U+0633
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  tea \t\n", "tea"},
      {"\xDB\xB1\xDB\xB2\xDB\xB3", "123"},  // Persian ۱۲۳
      {"\xD9\xA4\xD9\xA5", "45"},           // Arabic-Indic ٤٥
      {"\xE3\x80\x80x\xC2\xA0", "x"},       // ideographic and no-break spaces
      {longText, std::string(100, 'a')},
      {persian150, persian150.substr(0, 200)},  // 100 code points, 2 bytes each
      {"a b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSearch(c.in), c.want) << c.in;
}

// The backslash has to be escaped along with % and _, or one typed by the user would change the
// meaning of the character after it. SQLite's LIKE has no escape character unless the query names
// one with ESCAPE.
TEST(LikeEscapeTest, EscapesWildcardsAndBackslash) {
  EXPECT_EQ(LikeEscape(R"(10%_a\b)"), R"(10\%\_a\\b)");
  EXPECT_EQ(LikeEscape("plain"), "plain");
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = MustOpenAt(tmp_ / "m.db");
    ASSERT_TRUE(s_);
  }
  // Only id and name go into Json. A test that then changes Qty or Price leaves the record text as
  // it was, which is how it gets a row that is written but not counted. Both are pasted in without
  // escaping, so they must hold no quote or backslash.
  static ProductRow P(const std::string& id, const std::string& name, int64_t price = 0,
                      int64_t qty = 0, int64_t created = 0) {
    ProductRow r;
    r.SiteID = "s1";
    r.ID = id;
    r.Name = name;
    r.Price = price;
    r.Qty = qty;
    r.CreatedMs = created;
    r.Json = R"({"id":")" + id + R"(","name":")" + name + "\"}";
    return r;
  }
  // Null for the id list and the categories means that nothing is deleted and the categories stay.
  // A failed ASSERT here returns from Load only; the calling test goes on.
  void Load(const std::vector<ProductRow>& rows) {
    PullApplied a = s_->ApplyPull("s1", rows, nullptr, nullptr, {});
    ASSERT_TRUE(a.Err.ok()) << a.Err.message();
  }
  std::vector<std::string> Ids(std::string_view q, std::string_view sort = "",
                               std::string_view status = "", std::string_view cat = "") {
    std::vector<std::string> out;
    // SearchBy takes category, status, sort, while Ids takes sort, status, category, so that tests
    // can leave off what they use least. At most 100 rows come back.
    for (const auto& r : s_->SearchBy("s1", q, cat, status, sort, 100, 0).Rows) {
      out.push_back(r.ID);
    }
    return out;
  }
  // Declared before s_, so the folder is destroyed after the fixture lets go of the store.
  TempFolder tmp_;
  std::shared_ptr<Store> s_;
};

TEST_F(CatalogTest, SearchMatchesNameCodeAndShortCode) {
  ProductRow a = P("a", "Green Tea 10%"), b = P("b", "Tea 100"), c = P("c", "Coffee"),
             d = P("d", "Milk"), e = P("e", "x_y");
  a.Code = "GT-123";
  c.ShortCode = "A1";
  d.Code = "m_ilk";
  // "Tea 100" and "xzy" are decoys: they would match "10%" and "x_y" if % or _ worked as a
  // wildcard. All rows share created_ms 0, so the default order falls to id descending.
  Load({a, b, c, d, e, P("f", "xzy")});
  struct Case {
    std::string q;
    std::vector<std::string> want;  // default order: newest created_ms, then id desc
  } cases[] = {
      {"tea", {"b", "a"}},                                   // ASCII case ignored
      {"10%", {"a"}},                                        // % is literal
      {"x_y", {"e"}},                                        // _ is literal
      {"#A1", {"c"}},                                        // short code after '#'
      {"A1", {"c"}},                                         // short code as typed
      {"a1", {}},                                            // short code is exact
      {NormalizeSearch("\xDB\xB1\xDB\xB2\xDB\xB3"), {"a"}},  // Persian 123 in the code
      {"", {"f", "e", "d", "c", "b", "a"}},
      {"' OR 1=1 --", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.q), c.want) << c.q;

  // Limit 2 at offset 1 skips Coffee and gives Green Tea and Milk. Total counts all matches, not
  // the rows of the page.
  ProductPage page = s_->SearchBy("s1", "", "", "", "name", 2, 1);
  EXPECT_EQ(page.Total, 6);
  ASSERT_EQ(page.Rows.size(), 2u);
  EXPECT_EQ(page.Rows[0].ID, "a");  // Coffee, Green Tea, Milk...
  EXPECT_EQ(page.Rows[1].ID, "d");
}

TEST_F(CatalogTest, LongQueryIsCutBeforeMatching) {
  std::string name(100, 'q');
  Load({P("long", name)});
  std::string q = NormalizeSearch(std::string(150, 'q'));
  EXPECT_EQ(q.size(), 100u);
  EXPECT_THAT(Ids(q), ElementsAre("long"));
  // Without NormalizeSearch the query stays 150 letters long, and a name of 100 cannot contain it.
  EXPECT_TRUE(Ids(std::string(150, 'q')).empty());
}

TEST_F(CatalogTest, SortsFilterByCategoryAndStock) {
  ProductRow a = P("a", "b-name", 5, 3, 30), b = P("b", "a-name", 5, 0, 10),
             c = P("c", "c-name", 9, -2, 20);
  // a and c tie on updated_ms, so created_ms decides between them: a with 30 comes before c with
  // 20.
  a.UpdatedMs = 100;
  c.UpdatedMs = 100;
  b.UpdatedMs = 200;
  a.CategoryID = "cat";
  c.SubcategoryID = "cat";
  Load({a, b, c});
  struct Case {
    const char* sort;
    std::vector<std::string> want;
  } cases[] = {
      {"name", {"b", "a", "c"}},       {"oldest", {"b", "c", "a"}},
      {"updated", {"b", "a", "c"}},    {"price_asc", {"a", "b", "c"}},
      {"price_desc", {"c", "b", "a"}},  // equal prices: id descending
      {"stock_asc", {"c", "b", "a"}},  {"stock_desc", {"a", "b", "c"}},
      {"", {"a", "c", "b"}},           {"bogus; DROP TABLE products", {"a", "c", "b"}},
  };
  // A sort word that is not known gives the default order, newest first. The checks after this
  // loop also need the products table to be still there.
  for (const Case& c : cases) EXPECT_EQ(Ids("", c.sort), c.want) << c.sort;
  EXPECT_THAT(Ids("", "", "in_stock"), ElementsAre("a"));
  // Out of stock means zero or less: b has 0 and c has -2.
  EXPECT_THAT(Ids("", "", "out_of_stock"), ElementsAre("c", "b"));
  // The category filter matches either level: a by its category, c by its subcategory.
  EXPECT_THAT(Ids("", "", "", "cat"), ElementsAre("a", "c"));
  EXPECT_EQ(s_->SearchBy("s1", "", "cat", "in_stock", "", 10, 0).Total, 1);
  EXPECT_EQ(s_->SearchBy("s2", "", "", "", "", 10, 0).Total, 0);
}

// Pages are cut from one order: read page by page, every sort gives the
// whole list once, in the same order as in one page.
TEST_F(CatalogTest, PagesConcatenateToTheWholeOrder) {
  std::vector<ProductRow> rows;
  // The small moduli make many ties: created_ms has only 4 values for 40 rows. Ties are where
  // pages could repeat or lose a row if the id did not settle the order.
  for (int i = 0; i < 40; ++i) {
    std::string name = (i % 2 ? "\xD8\xB3" : "Z") + std::to_string(i % 7);  // Persian and Latin
    rows.push_back(P("p" + std::to_string(i), name, i % 5, i % 3 - 1, i % 4));
    rows.back().UpdatedMs = i % 6;
  }
  Load(rows);
  // SQLite's own ORDER BY is the reference for each sort.
  struct Case {
    const char* sort;
    const char* orderBy;
  } cases[] = {
      {"name", "name ASC, id ASC"},
      {"oldest", "created_ms ASC, id ASC"},
      {"updated", "updated_ms DESC, created_ms DESC, id DESC"},
      {"price_asc", "price ASC, id ASC"},
      {"price_desc", "price DESC, id DESC"},
      {"stock_asc", "qty ASC, id ASC"},
      {"stock_desc", "qty DESC, id DESC"},
      {"", "created_ms DESC, id DESC"},
  };
  RawDB raw(s_->Path());
  for (const Case& c : cases) {
    std::vector<std::string> paged;
    // Offsets run 0, 7, up to 42. The page at 35 has the last 5 rows, and the one at 42 is empty
    // but must still report a Total of 40.
    for (int64_t off = 0; off < 45; off += 7) {
      ProductPage p = s_->SearchBy("s1", "", "", "", c.sort, 7, off);
      EXPECT_EQ(p.Total, 40);
      for (const auto& r : p.Rows) paged.push_back(r.ID);
    }
    // The reference query has no site filter, which works because only s1 has rows here. Ids
    // compare as text, so p10 comes before p2.
    EXPECT_EQ(paged, raw.Column(std::string("SELECT id FROM products ORDER BY ") + c.orderBy))
        << c.sort;
  }
  EXPECT_TRUE(s_->SearchBy("s1", "", "", "", "", 10, 40).Rows.empty());
  EXPECT_EQ(s_->SearchBy("s1", "", "", "", "", 10, 40).Total, 40);
}

TEST_F(CatalogTest, ApplyPullComparesBeforeWriting) {
  std::vector<ProductRow> rows = {P("a", "A"), P("b", "B")};
  PullApplied first = s_->ApplyPull("s1", rows, nullptr, nullptr, {{"cursor", "5"}});
  ASSERT_TRUE(first.Err.ok());
  EXPECT_EQ(first.Changed, 2);
  EXPECT_EQ(s_->Get("s1", "cursor"), "5");

  RawDB raw(s_->Path());
  // SQLite changes data_version when another connection commits to the file. Values compare only
  // within one connection, so the same raw must read it before and after.
  int64_t before = std::stoll(raw.One("PRAGMA data_version"));
  PullApplied again = s_->ApplyPull("s1", rows, nullptr, nullptr, {});
  EXPECT_TRUE(again.Err.ok());
  EXPECT_EQ(again.Changed, 0);
  EXPECT_EQ(std::stoll(raw.One("PRAGMA data_version")), before);  // nothing was written

  rows[0].Qty = 4;  // stock moved, record text the same: written, not counted
  rows[1].Json = R"({"id":"b","name":"B2"})";
  PullApplied third = s_->ApplyPull("s1", rows, nullptr, nullptr, {});
  EXPECT_EQ(third.Changed, 1);
  EXPECT_EQ(s_->Product("s1", "a")->Qty, 4);
  EXPECT_EQ(s_->Product("s1", "b")->Json, rows[1].Json);
  EXPECT_EQ(*s_->Product("s1", "a"), rows[0]);
}

// Large pulls compare in one pass over the stored rows; the outcome must be
// the same as row by row, whatever the order and even with a repeated id.
TEST_F(CatalogTest, LargePullsCountLikeSmallOnes) {
  std::vector<ProductRow> rows;
  for (int i = 0; i < 600; ++i) rows.push_back(P("p" + std::to_string(i), "N"));
  EXPECT_EQ(s_->ApplyPull("s1", rows, nullptr, nullptr, {}).Changed, 600);
  std::reverse(rows.begin(), rows.end());
  EXPECT_EQ(s_->ApplyPull("s1", rows, nullptr, nullptr, {}).Changed, 0);

  // The list is reversed by now, so this is p589 and rows[20] is p579.
  rows[10].Json = R"({"changed":1})";
  rows[20].Qty = 5;  // written, not counted
  rows.push_back(P("new", "N"));
  PullApplied a = s_->ApplyPull("s1", rows, nullptr, nullptr, {});
  // The two are the new text of rows[10] and the added row.
  EXPECT_EQ(a.Changed, 2);
  EXPECT_EQ(s_->Product("s1", rows[20].ID)->Qty, 5);
  EXPECT_EQ(s_->Product("s1", rows[10].ID)->Json, R"({"changed":1})");

  // The same id twice: the later record wins and both count as written.
  ProductRow first = rows[0], second = rows[0];
  first.Json = R"({"v":1})";
  // The second copy goes back to the stored text. Each record has to be compared with what the one
  // before it left: against the rows as they were at the start, the second would look unchanged
  // and {"v":1} would stay.
  second.Json = rows[0].Json;
  rows.push_back(first);
  rows.push_back(second);
  PullApplied d = s_->ApplyPull("s1", rows, nullptr, nullptr, {});
  EXPECT_EQ(d.Changed, 2);
  EXPECT_EQ(s_->Product("s1", rows[0].ID)->Json, rows[0].Json);
}

TEST_F(CatalogTest, ApplyPullDeletesOnlyWhatAFullListLacks) {
  Load({P("a", "A"), P("b", "B"), P("c", "C")});
  ProductRow other = P("a", "other shop");
  other.SiteID = "s2";
  ASSERT_TRUE(s_->ApplyPull("s2", {other}, nullptr, nullptr, {}).Err.ok());

  // No id list means the pull was not a full one, so an empty set of records deletes nothing.
  PullApplied none = s_->ApplyPull("s1", {}, nullptr, nullptr, {});
  EXPECT_EQ(none.Deleted, 0);
  // "zz" is listed but not stored, which is no error; only b is missing from the list.
  std::vector<std::string> ids = {"a", "c", "zz"};
  PullApplied full = s_->ApplyPull("s1", {}, &ids, nullptr, {});
  EXPECT_TRUE(full.Err.ok());
  EXPECT_EQ(full.Deleted, 1);
  EXPECT_FALSE(s_->Product("s1", "b"));
  EXPECT_EQ(s_->ProductTotal("s1"), 2);
  std::vector<std::string> empty;
  // An empty list is not the same as a null one: it says the shop has no products, so a and c both
  // go. The s2 row stays.
  EXPECT_EQ(s_->ApplyPull("s1", {}, &empty, nullptr, {}).Deleted, 2);
  EXPECT_EQ(s_->ProductTotal("s2"), 1);

  // A shop's first pull: the rows its own list lacks (one of them twice)
  // go, and only those; a record sent twice leaves the later one.
  std::vector<ProductRow> first = {P("a", "A"), P("x", "X"), P("x", "X again"), P("b", "B"),
                                   P("a", "A again"), P("b", "B")};
  for (ProductRow& r : first) r.SiteID = "s3";
  std::vector<std::string> listed = {"b", "a"};  // not in the records' order
  PullApplied fresh = s_->ApplyPull("s3", first, &listed, nullptr, {});
  EXPECT_TRUE(fresh.Err.ok());
  // Both records of x, both of a and the first b are writes; the last b equals what is stored by
  // then. Deleted counts rows, so x counts once there.
  EXPECT_EQ(fresh.Changed, 5);
  EXPECT_EQ(fresh.Deleted, 1);
  EXPECT_FALSE(s_->Product("s3", "x"));
  EXPECT_EQ(s_->Product("s3", "a")->Name, "A again");
  EXPECT_EQ(s_->ProductTotal("s3"), 2);
  EXPECT_EQ(s_->ProductTotal("s2"), 1);
}

TEST_F(CatalogTest, ApplyPullReplacesCategoriesOnlyWhenTheirTextDiffers) {
  Arr cats = ParseAny(R"([{"id":"c1","name":"Drinks"},{"id":2,"name":"Food"}])")->as_array();
  PullApplied a = s_->ApplyPull("s1", {}, nullptr, &cats, {});
  EXPECT_TRUE(a.CategoriesChanged);
  EXPECT_THAT(s_->Categories("s1"),
              ElementsAre(R"({"id":"c1","name":"Drinks"})", R"({"id":2,"name":"Food"})"));
  EXPECT_FALSE(s_->ApplyPull("s1", {}, nullptr, &cats, {}).CategoriesChanged);
  EXPECT_FALSE(s_->ApplyPull("s1", {}, nullptr, nullptr, {}).CategoriesChanged);

  // The same records in another order are a change, because each row stores its position.
  Arr swapped{cats[1], cats[0]};
  EXPECT_TRUE(s_->ApplyPull("s1", {}, nullptr, &swapped, {}).CategoriesChanged);
  EXPECT_THAT(s_->Categories("s1"),
              ElementsAre(R"({"id":2,"name":"Food"})", R"({"id":"c1","name":"Drinks"})"));
  // Positions start at 0, and the numeric id 2 is stored under the text "2".
  EXPECT_EQ(RawDB(s_->Path())
                .One("SELECT group_concat(x) FROM (SELECT id || ':' || pos AS x "
                     "FROM categories ORDER BY pos)"),
            "2:0,c1:1");

  ASSERT_TRUE(s_->ReplaceCategories("s1", Arr{}).ok());
  EXPECT_TRUE(s_->Categories("s1").empty());
}

// Rows are keyed by id, so a list that repeats an id, or has records without
// one, is stored collapsed; pulling the same list again is still no change.
TEST_F(CatalogTest, SameCategoryListWithRepeatedOrMissingIdsIsQuietTheSecondTime) {
  // A later record replaces an earlier one with the same id and takes its own place in the list,
  // so c1 ends up after c2. Records without an id share the empty id, and plain values count as
  // such: of 1, 2 and "x" only "x" remains.
  struct Case {
    const char* name;
    const char* list;
    std::vector<std::string> stored;
  } cases[] = {
      {"repeated_id",
       R"([{"id":"c1","n":"a"},{"id":"c2","n":"b"},{"id":"c1","n":"c"}])",
       {R"({"id":"c2","n":"b"})", R"({"id":"c1","n":"c"})"}},
      {"missing_ids",
       R"([{"n":"a"},{"id":"c2","n":"b"},{"n":"c"}])",
       {R"({"id":"c2","n":"b"})", R"({"n":"c"})"}},
      {"empty_and_missing", R"([{"id":"","n":"a"},{"n":"b"}])", {R"({"n":"b"})"}},
      {"plain_values", R"([1,2,"x"])", {R"("x")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arr cats = ParseAny(c.list)->as_array();
    EXPECT_TRUE(s_->ApplyPull("s1", {}, nullptr, &cats, {}).CategoriesChanged);
    EXPECT_EQ(s_->Categories("s1"), c.stored);
    // The comparison has to use the collapsed list. Against the list as sent, these cases would
    // report a change on every pull.
    EXPECT_FALSE(s_->ApplyPull("s1", {}, nullptr, &cats, {}).CategoriesChanged);
    ASSERT_TRUE(s_->ReplaceCategories("s1", Arr{}).ok());
  }
}

TEST_F(CatalogTest, FailedPullLeavesEverythingAsItWas) {
  Load({P("a", "A")});
  ASSERT_TRUE(s_->Put("s1", "cursor", "1").ok());
  // A trigger stands in for a failure in the middle of the transaction.
  RawDB(s_->Path())
      .Exec(
          "CREATE TRIGGER fail BEFORE INSERT ON kv WHEN NEW.k = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  // An empty full list, so the pull deletes the stored a and also the b it has just written.
  std::vector<std::string> ids = {};
  Arr cats = ParseAny(R"([{"id":"c"}])")->as_array();
  PullApplied r = s_->ApplyPull("s1", {P("b", "B")}, &ids, &cats, {{"cursor", "2"}, {"boom", "x"}});
  EXPECT_FALSE(r.Err.ok());
  // The counts still tell what was done before the failure, although all of it was rolled back. A
  // caller has to look at Err before using them.
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(r.Deleted, 2);
  EXPECT_TRUE(s_->Product("s1", "a"));
  EXPECT_FALSE(s_->Product("s1", "b"));
  EXPECT_TRUE(s_->Categories("s1").empty());
  // "cursor" stands before "boom" in the list, yet keeps its old value. A cursor that moved
  // without its rows would make the next pull skip them.
  EXPECT_EQ(s_->Get("s1", "cursor"), "1");
  EXPECT_TRUE(s_->Put("s1", "after", "ok").ok());  // no transaction left open
}

TEST_F(CatalogTest, ImageUrlsDistinctNewestFirst) {
  ProductRow a = P("a", "A", 0, 0, 10), b = P("b", "B", 0, 0, 30), c = P("c", "C", 0, 0, 20),
             d = P("d", "D", 0, 0, 40);
  // /1.png belongs to both a and c but is listed once. d is the newest row but has no image, so it
  // adds no empty entry.
  a.Image = "/1.png";
  b.Image = "/2.png";
  c.Image = "/1.png";
  Load({a, b, c, d});
  EXPECT_THAT(s_->ImageURLs("s1"), ElementsAre("/2.png", "/1.png"));
}

}  // namespace
}  // namespace mv
