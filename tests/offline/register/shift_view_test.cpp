/*
 * Checks how a shop's queued outbox rows are laid over the shift last known from the server. Tests
 * put rows into a real store with Queue, set the server's shift or last number, and then read the
 * result through ledger, withLocal or vatFields. The main measure is Rebuilt, a fold of everything
 * read anew, which the cached ledger must match after each change. Show turns a view into text so
 * that the current and the closed shift are compared together.
 */
#include "offline/register/shift_view.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "offline/store/store_fixture.h"

namespace mv {
namespace {

using testing::MustOpenAt;
using testing::TempFolder;

const std::string kSite = "aaaaaaaaaaaaaaaaaaaaaaaa";

class ShiftViewTest : public ::testing::Test {
 protected:
  void SetUp() override { st = MustOpenAt(dir / "shop.db"); }

  void Queue(const std::string& ref, const std::string& kind, const std::string& data,
             const std::string& site = kSite) {
    OutboxRow r;
    r.ClientRef = ref;
    r.SiteID = site;
    r.Kind = kind;
    r.Data = data;
    // The clock moves before each row, so no two rows share a time and their times follow the
    // order of insertion.
    r.At = r.CreatedAt = ++clock;
    r.By = "Sara";
    ASSERT_TRUE(st->InsertOp(r).ok());
  }

  // What the ledger must give: the fold of a fresh reading of everything.
  std::string Rebuilt() {
    // All three inputs are read from the store again and folded from the start, so nothing the
    // ledger has kept can affect the expected value.
    ShiftView v =
        ApplyLedger(serverShift(*st, kSite), st->PendingOps(kSite), lastNumber(*st, kSite));
    return Show(v);
  }
  static std::string Show(const ShiftView& v) {
    return (v.current ? Text(*v.current) : "none") + " | " + (v.closed ? Text(*v.closed) : "none");
  }

  // Members are destroyed in reverse order, so the test lets go of its store before the folder
  // goes away. Keep the folder declared first.
  TempFolder dir;
  std::shared_ptr<Store> st;
  int64_t clock = 1000;
};

TEST_F(ShiftViewTest, RememberedServerShiftAndNumber) {
  EXPECT_FALSE(serverShift(*st, kSite));
  EXPECT_EQ(lastNumber(*st, kSite), 0);

  Val shift = *ParseAny(R"({"id":"s1","number":12,"status":"open"})");
  // Saving a shift also notes its number, which is why 12 is found below without a call to
  // noteNumber.
  saveServerShift(*st, kSite, &shift);
  EXPECT_EQ(Text(*serverShift(*st, kSite)), R"({"id":"s1","number":12,"status":"open"})");
  EXPECT_EQ(lastNumber(*st, kSite), 12);

  noteNumber(*st, kSite, 9);  // never goes down
  EXPECT_EQ(lastNumber(*st, kSite), 12);
  noteNumber(*st, kSite, 40);
  EXPECT_EQ(st->Get(kSite, "last_number"), "40");

  // A value that is not an object is stored as "null", the same as a null pointer, so both mean
  // that no shift is open.
  Val notObject = *ParseAny("[1]");
  saveServerShift(*st, kSite, &notObject);
  EXPECT_EQ(st->Get(kSite, "shift"), "null");
  EXPECT_FALSE(serverShift(*st, kSite));
  saveServerShift(*st, kSite, nullptr);
  EXPECT_EQ(st->Get(kSite, "shift"), "null");

  // Text that does not parse is read as no shift, not as an error.
  ASSERT_TRUE(st->Put(kSite, "shift", "{broken").ok());
  EXPECT_FALSE(serverShift(*st, kSite));
  EXPECT_EQ(lastNumber(*st, "bbbbbbbbbbbbbbbbbbbbbbbb"), 0);  // per shop
}

TEST(KvNumberTest, OnlyWholeDecimalNumbers) {
  // One sign and then digits only; anything else gives 0. The last case does not fit in 64 bits
  // and also gives 0 instead of the largest value.
  struct Case {
    const char* text;
    int64_t n;
  } cases[] = {{"45", 45}, {"-3", -3}, {"+7", 7}, {"", 0},  {"4.5", 0},
               {" 4", 0},  {"4x", 0},  {"+", 0},  {"-", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(kvNumber(c.text), c.n) << c.text;
  // A server id is 24 lowercase hex digits: the second text fails for its capitals, the third for
  // having only 23.
  EXPECT_TRUE(isServerID("0123456789abcdef01234567"));
  EXPECT_FALSE(isServerID("0123456789ABCDEF01234567"));
  EXPECT_FALSE(isServerID("0123456789abcdef0123456"));
}

TEST_F(ShiftViewTest, VatFieldsFromTheStoredSettings) {
  Obj base = *ParseJ(R"({"success":true})");
  // Without stored settings the answer gets no VAT fields at all, not even a false one.
  EXPECT_EQ(Text(vatFields(*st, kSite, base)), R"({"success":true})");
  // Each field is treated in its own way: the text "true" becomes a boolean, the rate keeps its
  // type, and the number 1234 becomes text.
  ASSERT_TRUE(st->Put(kSite, "vat", R"({"enabled":"true","rate":"5","trn":1234})").ok());
  EXPECT_EQ(Text(vatFields(*st, kSite, base)),
            R"({"success":true,"vat_enabled":true,"vat_rate":"5","vat_trn":"1234"})");
  // The number 1 does not count as true, and the missing rate and trn become 0 and an empty text.
  ASSERT_TRUE(st->Put(kSite, "vat", R"({"enabled":1})").ok());
  EXPECT_EQ(Text(vatFields(*st, kSite, base)),
            R"({"success":true,"vat_enabled":false,"vat_rate":0,"vat_trn":""})");
}

TEST_F(ShiftViewTest, WithLocalPutsLocalShiftsFirstAndReplacesTheServersOpenOne) {
  Val server = *ParseAny(R"({"id":"srv-open","number":8,"status":"open","opening":1})");
  saveServerShift(*st, kSite, &server);
  // The cash and the close act on the server's shift 8 and finish it; the opening then starts o2
  // with number 8 + 1 = 9.
  Queue("c1", "cash", R"({"amount":5,"type":"in"})");
  Queue("x1", "shift_close", R"({"counted":6})");
  Queue("o2", "shift_open", R"({"opening":2})");

  Obj answer = *ParseJ(R"({"success":true,"total":1,"page":1,
      "shifts":[{"id":"older","number":7},"junk",{"id":"other","number":6}]})");
  Obj out = withLocal(*st, kSite, answer);
  const Arr& s = *jArr(out, "shifts");
  // The two local shifts come before the server's "older" and "other", and the element "junk",
  // which is not an object, is dropped.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(jStr(s[0].as_object(), "id"), "o2");
  EXPECT_EQ(jInt(s[0].as_object(), "number"), 9);
  EXPECT_EQ(jStr(s[1].as_object(), "id"), "srv-open");
  EXPECT_EQ(jStr(s[1].as_object(), "status"), "closed");
  EXPECT_EQ(jStr(s[2].as_object(), "id"), "older");
  // The total matches the four shifts listed, although the server's 1 plus two local ones would
  // give only 3.
  EXPECT_EQ(jInt(out, "total"), 4);

  // The server already lists the open shift: it is replaced in place.
  answer =
      *ParseJ(R"({"total":50,"shifts":[{"id":"o2","number":9,"stale":true},{"id":"srv-open"}]})");
  out = withLocal(*st, kSite, answer);
  // The earlier list belonged to the previous value of out, so it is fetched again after the
  // assignment.
  const Arr& t = *jArr(out, "shifts");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(has(t[0].as_object(), "stale"));
  EXPECT_TRUE(jBool(t[0].as_object(), "local"));
  EXPECT_EQ(jStr(t[1].as_object(), "status"), "");  // the server's own element stays
  // Both shifts were already in the server's list, so nothing is added and its total of 50 stands.
  EXPECT_EQ(jInt(out, "total"), 50);
}

// The kept parses and resumed folds must always give what a full rebuild
// gives: rows added, rows leaving pending in any position, the server shift
// and the last number changing, rows of other shops, broken data.
TEST_F(ShiftViewTest, CachedLedgerEqualsAFullRebuildThroughQueueChanges) {
  // The fixed seed gives the same sequence in every run, so a failing step can be repeated.
  std::mt19937 rng(4242);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  std::vector<std::string> refs;
  int made = 0;
  for (int step = 0; step < 400; ++step) {
    // The number picks the kind of change by range, for example 0 to 9 an opening and 10 to 29
    // cash. While refs is empty the undo range falls through to a sale and the removal range to a
    // server shift, so pick is not called with 0, which would divide by zero.
    int r = pick(100);
    std::string ref = "ref-" + std::to_string(made++);
    if (r < 10) {
      // Endings such as .125 and .5 are exact in binary, so sums do not depend on the order of
      // adding and the texts can be compared.
      Queue(ref, "shift_open", R"({"opening":)" + std::to_string(pick(1000)) + ".125}");
      refs.push_back(ref);
    } else if (r < 30) {
      Queue(ref, "cash", R"({"amount":)" + std::to_string(pick(90)) + R"(.5,"type":"in"})");
      refs.push_back(ref);
    } else if (r < 35 && !refs.empty()) {
      // The target may have left the queue already, so undos of rows that are no longer pending
      // are covered too.
      Queue(ref, "cash_undo", R"({"id":")" + refs[pick(refs.size())] + R"("})");
    } else if (r < 60) {
      Queue(ref, "sale",
            R"({"items":[{"product_id":"P","qty":2,"price":)" + std::to_string(pick(500)) +
                R"(,"name":"p"}],"pay":")" + (pick(2) ? "cash" : "card") + R"("})");
    } else if (r < 65) {
      Queue(ref, "shift_close", R"({"counted":)" + std::to_string(pick(3000)) + "}");
    } else if (r < 67) {
      Queue(ref, "sale", "not json");
    } else if (r < 70) {
      Queue(ref, "sale", R"({"items":[{"product_id":"P","qty":1,"price":1}]})",
            "bbbbbbbbbbbbbbbbbbbbbbbb");
    } else if (r < 85 && !refs.empty()) {
      // A row leaves pending: the oldest (as a push does) or any.
      std::vector<OutboxRow> p = st->Pending(kSite);
      if (!p.empty()) {
        // Removing the oldest row shifts the start of the fold, while removing one further in
        // breaks it in the middle.
        const OutboxRow& gone = pick(2) ? p.front() : p[pick(p.size())];
        if (pick(2))
          st->MarkDone(gone.ClientRef, "0123456789abcdef01234567", clock);
        else
          st->MarkConflict(gone.ClientRef, "no", clock);
      }
    } else if (r < 92) {
      Val s = *ParseAny(R"({"id":"srv-)" + std::to_string(step) + R"(","number":)" +
                        std::to_string(pick(60)) + R"(,"status":"open","expected":10})");
      // About one time in three the server's shift is cleared instead of replaced.
      saveServerShift(*st, kSite, pick(3) ? &s : nullptr);
    } else {
      noteNumber(*st, kSite, pick(80));
    }
    std::string want = Rebuilt();
    // The check stops at the first step that differs, as later ones would only repeat the fault.
    ASSERT_EQ(Show(ledger(*st, kSite)), want) << "step " << step;
    // Asking twice in a row (nothing changed) gives the same again.
    ASSERT_EQ(Show(ledger(*st, kSite)), want) << "step " << step;
  }
}

TEST_F(ShiftViewTest, ARowThatComesBackWithOtherContentsIsReadAgain) {
  Queue("o1", "shift_open", R"({"opening":10})");
  Queue("c1", "cash", R"({"amount":5,"type":"in"})");
  // The first reading makes the ledger keep the row as +5: 10 + 5 = 15.
  EXPECT_EQ(jNum(*ledger(*st, kSite).current, "expected"), 15);
  // Behind the store's back: the same reference now holds other data (as
  // after a file was replaced by a salvaged copy).
  testing::RawDB raw(dir / "shop.db");
  raw.Exec(R"(UPDATE outbox SET data = '{"amount":7,"type":"out"}' WHERE client_ref = 'c1')");
  // The store's own writes are what tell the ledger to look again.
  Queue("c2", "cash", R"({"amount":1,"type":"in"})");
  // With the new contents the sum is 10 - 7 + 1 = 4; a kept parse of the old row would give 16.
  EXPECT_EQ(jNum(*ledger(*st, kSite).current, "expected"), 4);
  EXPECT_EQ(Show(ledger(*st, kSite)), Rebuilt());
}

}  // namespace
}  // namespace mv
