// The register's writes and reads through Handle, on a real store, with a
// scripted host: offline answers built from the ledger, the server's answers
// when it is reachable, and what is remembered for later.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "offline/register/client_ref.h"
#include "offline/register/shift_view.h"
#include "offline/support/engine_fixture.h"

namespace mv::testing {
namespace {

// Sends requests for one shop through the engine's Handle and checks two results of each: the
// answer the page gets and the rows left in the outbox. The host starts unusable, so answers are
// built from the store until a test turns it on and scripts its replies. Engine, store, clock and
// host are shared state from the fixture, so order matters inside a test: a shift is opened before
// sales or cash, and a row must leave the queue before a later step can see it as sent. Some tests
// write to the store directly to set up a state that Handle would refuse or not produce offline.
class RegisterTest : public EngineFixture {
 protected:
  RegisterTest() { host.SetUsable(false); }

  // The language is fixed to English here; cases that check another language call Handle
  // themselves.
  Answer Post(const std::string& endpoint, const std::string& body) {
    return engine->Handle("POST", Shop(endpoint), body, "en");
  }
  Answer Get(const std::string& endpoint) {
    return engine->Handle("GET", Shop(endpoint), "", "en");
  }

  // The answer's body with the answer's own client reference (random) shown
  // as REF, so bodies can be compared whole.
  static std::string Masked(const Answer& a, std::string* ref = nullptr) {
    std::string r = jStr(J(a.body), "client_ref");
    if (ref) *ref = r;
    std::string b = a.body;
    // Without this return an empty reference would match at position 0 on every pass and the loop
    // below would never end.
    if (r.empty()) return b;
    for (size_t at; (at = b.find(r)) != std::string::npos;) b.replace(at, r.size(), "REF");
    return b;
  }

  std::vector<OutboxRow> Pending() { return Store()->Pending(kSite); }
  int64_t T() { return clock.NowMs(); }
};

// The keys are in sorted order because bodies are compared as whole text. %E marks the one figure
// that differs from zero in a freshly opened shift.
const char* kEmptyTotals =
    R"("card":0,"cash":0,"discounts":0,"expected":%E,"items_total":0,"net":0,"pay_in":0,)"
    R"("pay_out":0,"refund_card":0,"refund_cash":0,"refunds":0,"sales":0,"total":0,"vat":0,)"
    R"("void_amount":0,"voids":0)";

// One cash day on a controlled clock: opening at 1750000000000, sale one second later, close one
// second after that. Each step builds on the rows queued by the one before.
TEST_F(RegisterTest, OfflineOpenSaleCloseThenCashNeedsAShift) {
  std::string openRef, saleRef, closeRef;
  Answer open = Post("/pos-shift/open", R"({"opening":500})");
  EXPECT_EQ(open.status, 200);
  std::string totals = kEmptyTotals;
  totals.replace(totals.find("%E"), 2, "500");
  // REF appears twice because a shift opened offline takes the client reference of its own request
  // as its id. The close and the queued rows below depend on that link.
  EXPECT_EQ(Masked(open, &openRef),
            R"J({"client_ref":"REF","message":"Shift opened (offline)","offline":true,)J"
            R"("shift":{"closed_at":0,"closed_by":"","entries":[],"expected":500,"id":"REF",)"
            R"("local":true,"note":"","number":1,"opened_at":1750000000000,"opened_by":"Sara",)"
            R"("opening":500,"status":"open","totals":{)" +
                totals + R"(}},"success":true})");
  EXPECT_TRUE(ValidRef(openRef));

  clock.Advance(1000);
  Answer sale =
      Post("/pos-order",
           R"({"items":[{"product_id":"A","qty":2,"price":750,"name":"Tea"}],"pay":"cash"})");
  EXPECT_EQ(sale.status, 200);
  std::string masked = Masked(sale, &saleRef);
  // The order number depends on the sale's time and its random reference, so it is computed with
  // the same function rather than written as a literal.
  std::string number = LocalOrderNumber(1750000001000, saleRef);
  EXPECT_EQ(masked, R"({"client_ref":"REF","lines":[{"name":"Tea","price":750,"product_id":"A",)"
                    R"("qty":2,"sum":1500}],"message":"Saved offline, it will be sent later",)"
                    R"("offline":true,"order_number":")" +
                        number + R"(","success":true,"total":1500})");

  clock.Advance(1000);
  Answer close = Post("/pos-shift/close", R"({"counted":1990.5,"note":"short"})");
  EXPECT_EQ(close.status, 200);
  Obj c = J(close.body);
  EXPECT_EQ(jStr(c, "message"), "Shift closed (offline)");
  // After a close there is no current shift; the finished one moves to "closed".
  EXPECT_TRUE(c.at("shift").is_null());
  const Obj* closed = jObj(c, "closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(jStr(closed, "status"), "closed");
  EXPECT_EQ(jStr(closed, "id"), openRef);
  // Expected is the opening plus cash sales: 500 + 2 x 750 = 2000. The difference is counted minus
  // expected, 1990.5 - 2000 = -9.5, so a shortage is negative.
  EXPECT_EQ(jNum(closed, "expected"), 2000);
  EXPECT_EQ(jNum(closed, "counted"), 1990.5);
  EXPECT_EQ(jNum(closed, "diff"), -9.5);
  EXPECT_EQ(jStr(closed, "note"), "short");
  EXPECT_EQ(jInt(closed, "closed_at"), 1750000002000);

  Answer cash = Post("/pos-shift/cash", R"({"amount":5,"type":"in"})");
  EXPECT_EQ(cash, (Answer{409, R"({"message":"The register is closed, open it first",)"
                               R"("need_shift":true,"success":false})"}));

  // What was queued: three rows, in order, with the shift they belong to.
  std::vector<OutboxRow> rows = Pending();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Kind, "shift_open");
  // The opening has no shift reference since its own client reference names the shift; the sale
  // after it carries that reference.
  EXPECT_EQ(rows[0].ShiftRef, "");
  EXPECT_EQ(rows[0].Data, R"({"opening":500})");
  EXPECT_EQ(rows[1].ClientRef, saleRef);
  EXPECT_EQ(rows[1].ShiftRef, openRef);
  EXPECT_EQ(rows[1].LocalNumber, number);
  EXPECT_EQ(rows[1].By, "Sara");
  EXPECT_EQ(rows[1].At, 1750000001000);
  EXPECT_EQ(rows[1].CreatedAt, 1750000001000);
  // The stored body has its keys sorted and leaves out the line sums, which appear only in the
  // answer.
  EXPECT_EQ(rows[1].Data,
            R"({"items":[{"name":"Tea","price":750,"product_id":"A","qty":2}],"pay":"cash"})");
  EXPECT_EQ(rows[2].Kind, "shift_close");
  EXPECT_EQ(rows[2].LocalNumber, "");
  EXPECT_EQ(engine->CurrentStatus().Pending, 3);
}

// The cases fix the order of the checks while no shift is open. A body that is not an object gives
// 400 even then, so it is tested before the shift. An empty cart gives 409, so the shift is tested
// before the items.
TEST_F(RegisterTest, BadBodiesAndMissingShiftQueueNothing) {
  struct Case {
    std::string endpoint, body, lang;
    Answer want;
  } cases[] = {
      {"/pos-shift/open", "[1]", "en", {400, R"({"message":"Invalid input","success":false})"}},
      {"/pos-order", "null", "en", {400, R"({"message":"Invalid input","success":false})"}},
      {"/pos-shift/cash",
       "{oops",
       "ar",
       {400, R"({"message":"مدخلات غير صالحة","success":false})"}},
      {"/pos-order",
       R"({"items":[]})",
       "en",
       {409,
        R"({"message":"The register is closed, open it first","need_shift":true,"success":false})"}},
      {"/pos-shift/close",
       "",
       "fa",
       {409,
        R"({"message":"صندوق بسته است، اول صندوق را باز کن","need_shift":true,"success":false})"}},
  };
  // The status and need_shift stay the same in every language; only the message text changes.
  for (const Case& c : cases)
    EXPECT_EQ(engine->Handle("POST", Shop(c.endpoint), c.body, c.lang), c.want) << c.endpoint;
  EXPECT_TRUE(Pending().empty());

  ASSERT_EQ(Post("/pos-shift/open", "").status, 200);  // an empty body is an empty object
  // With a shift open the cart itself is judged: lines with quantity 0 or an empty product id do
  // not count, and a cart with none left is as empty as one without items.
  for (const char* body : {R"({"items":[{"product_id":"A","qty":0},{"product_id":"B","qty":0}]})",
                           R"({"items":[{"product_id":"","qty":3}]})", R"({})"})
    EXPECT_EQ(Post("/pos-order", body),
              (Answer{400, R"({"message":"The cart is empty","success":false})"}))
        << body;
  // The one row is the opening; the refused sales added nothing.
  EXPECT_EQ(Pending().size(), 1u);
}

TEST_F(RegisterTest, SecondOpeningAnswersAlreadyAndQueuesNothing) {
  Val server = J(R"({"id":"0123456789abcdef0123abcd","number":7,"status":"open","expected":20})");
  // The server's shift is written straight to the store, so a shift is open although the outbox is
  // empty.
  saveServerShift(*Store(), kSite, &server);
  Answer a = Post("/pos-shift/open", R"({"opening":1})");
  // The stored record comes back as it was, with 200 and "already"; the opening of 1 from the
  // request is not used.
  EXPECT_EQ(
      a, (Answer{200, R"({"already":true,"shift":{"expected":20,"id":"0123456789abcdef0123abcd",)"
                      R"("number":7,"status":"open"},"success":true})"}));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(RegisterTest, SaleLinesComeFromTheLocalCatalogue) {
  AddProducts({J(R"({"id":"P1","name":"Green tea","price":1200,"quantity":5})"),
               J(R"({"id":"P2","name":"Cup","price":300,"quantity":5})")});
  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":0})").status, 200);
  Answer a = Post("/pos-order", R"({"items":[{"product_id":"P1","qty":2},
      {"product_id":"P2","qty":1,"name":"Mug"},{"product_id":"P1","qty":1,"price":1},
      {"product_id":"NOPE","qty":4}],"discount":200,"pay":"card","note":"kept"})");
  ASSERT_EQ(a.status, 200);
  Obj o = J(a.body);
  // Lines with the same product are merged: P1 becomes 2 + 1 = 3 at 1200, and the price of 1 on
  // its second line has no effect. A name in the request wins over the catalogue, so P2 is "Mug"
  // but still costs 300. A product found nowhere stays in the sale with an empty name and price 0.
  EXPECT_EQ(Text(*jArr(o, "lines")),
            R"([{"name":"Green tea","price":1200,"product_id":"P1","qty":3,"sum":3600},)"
            R"({"name":"Mug","price":300,"product_id":"P2","qty":1,"sum":300},)"
            R"({"name":"","price":0,"product_id":"NOPE","qty":4,"sum":0}])");
  // The lines add up to 3600 + 300 + 0 = 3900, and the discount of 200 leaves 3700.
  EXPECT_EQ(jInt(o, "total"), 3700);
  EXPECT_EQ(jInt(o, "discount"), 200);
  EXPECT_EQ(jInt(o, "items_total"), 3900);
  std::vector<OutboxRow> rows = Pending();
  ASSERT_EQ(rows.size(), 2u);
  // The queued sale holds the merged lines with their filled-in names and prices, so it differs
  // from what was posted; discount, note and payment are carried along, but no sums.
  EXPECT_EQ(
      rows[1].Data,
      R"({"discount":200,"items":[{"name":"Green tea","price":1200,"product_id":"P1","qty":3},)"
      R"({"name":"Mug","price":300,"product_id":"P2","qty":1},)"
      R"({"name":"","price":0,"product_id":"NOPE","qty":4}],"note":"kept","pay":"card"})");
  // The shift sees the sale paid by card.
  Obj shift = J(Get("/pos-shift").body);
  // The card total is the amount after the discount, 3700 and not 3900.
  EXPECT_EQ(jInt(jObj(shift, "shift")->at("totals").as_object(), "card"), 3700);
}

TEST_F(RegisterTest, UndoUsesTheServerIdOnceTheMovementWasSent) {
  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":100})").status, 200);
  std::string sent, kept;
  Masked(Post("/pos-shift/cash", R"({"amount":30,"type":"in"})"), &sent);
  Masked(Post("/pos-shift/cash", R"({"amount":10,"type":"out"})"), &kept);
  // This has to come before the undo requests: it ties the local reference to a server id and
  // takes the row out of the queue. Otherwise the undo would carry the local reference, as it does
  // for the other movement.
  Store()->MarkDone(sent, "abcdefabcdefabcdefabcdef", T());

  Answer u1 = Post("/pos-shift/cash/undo", R"({"id":")" + sent + R"("})");
  Answer u2 = Post("/pos-shift/cash/undo", R"({"id":")" + kept + R"(","reason":"typo"})");
  Answer u3 = Post("/pos-shift/cash/undo", R"({"id":"ffffffffffffffffffffffff"})");
  std::vector<OutboxRow> rows = Pending();
  // Five rows remain: the opening, the unsent cash movement and three undos. The sent movement is
  // no longer pending, which is why the undos sit at positions 2 to 4.
  ASSERT_EQ(rows.size(), 5u);
  // The first undo was asked with the local reference and is queued with the server's id. The
  // second keeps its local reference because that row has no server id yet, and the third, unknown
  // here, goes through unchanged.
  EXPECT_EQ(rows[2].Data, R"({"id":"abcdefabcdefabcdefabcdef"})");
  EXPECT_EQ(rows[3].Data, R"({"id":")" + kept + R"(","reason":"typo"})");
  EXPECT_EQ(rows[4].Data, R"({"id":"ffffffffffffffffffffffff"})");
  // The pending movement is taken back out locally; the sent one is the
  // server's to undo (its entry is not in the local view any more).
  Obj shift = *jObj(J(u2.body), "shift");
  // Only the opening of 100 is left: the +30 went out of the local fold when it was marked done,
  // and the -10 is cancelled by its undo.
  EXPECT_EQ(jNum(shift, "expected"), 100);
  EXPECT_EQ(jStr(J(u1.body), "message"), "Saved offline, it will be sent later");
  EXPECT_EQ(u3.status, 200);
}

TEST_F(RegisterTest, TheLocalDatabaseRefusingTheRowIsReported) {
  // The outbox table has to exist before the next step, as SQLite cannot create a trigger on a
  // missing table.
  ASSERT_NE(Store(), nullptr);
  RawDB raw(folder / ("offline/" + FileName(kMobile)));
  // The trigger aborts each insert into the outbox with a known text while reads keep working, so
  // the failure comes exactly at the step that stores the row.
  raw.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk is full'); "
      "END");
  Answer a = Post("/pos-shift/open", R"({"opening":1})");
  EXPECT_EQ(a.status, 500);
  std::string m = jStr(J(a.body), "message");
  // A search backwards from position 0 can only match at the start, so this checks the prefix.
  // SQLite's own reason follows in brackets.
  EXPECT_EQ(m.rfind("Could not save on this computer (", 0), 0u) << m;
  EXPECT_NE(m.find("disk is full"), std::string::npos) << m;
  EXPECT_EQ(m.back(), ')');
  EXPECT_FALSE(jBool(J(a.body), "success"));
}

// Amounts whose sums no double holds would turn the shift into a body the
// page cannot read ("null"): the write is refused before anything is stored,
// and rows already queued still give readable answers.
TEST_F(RegisterTest, CashThatWouldMakeTheShiftInfiniteIsRefusedBeforeItIsStored) {
  const Answer invalid{400, R"({"message":"Invalid input","success":false})"};
  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":1})").status, 200);
  // The largest double is about 1.8e308, so 1 + 1e308 still fits. A second such amount would bring
  // the expected cash to 2e308, which is infinite, and is refused.
  EXPECT_EQ(Post("/pos-shift/cash", R"({"amount":1e308,"type":"in"})").status, 200);
  EXPECT_EQ(Post("/pos-shift/cash", R"({"amount":1e308,"type":"in"})"), invalid);
  // Paying out a negative amount would raise the expected cash, again to 2e308.
  EXPECT_EQ(Post("/pos-shift/cash", R"({"amount":-1e308,"type":"out"})"), invalid);
  // Here the difference would overflow instead: -1e308 - 1e308 is -2e308.
  EXPECT_EQ(Post("/pos-shift/close", R"({"counted":-1e308})"), invalid);
  EXPECT_EQ(Pending().size(), 2u);
  // The limit is on the result and not on the shift as such: a payment that leaves the sum finite
  // is still accepted, so the refusals have not blocked the register.
  EXPECT_EQ(Post("/pos-shift/cash", R"({"amount":5,"type":"out"})").status, 200);

  // Checks the current shift and its report, since both are built from the same rows. The body
  // must parse and its expected cash must be a finite number, even where the plain sum would not
  // be.
  auto readable = [&](const std::string& site) {
    for (std::string e : {"/pos-shift", "/pos-shift/report?id=current"}) {
      Answer a = engine->Handle("GET", Shop(e, site), "", "en");
      SCOPED_TRACE(e + " " + a.body);
      EXPECT_EQ(a.status, 200);
      std::optional<Obj> o = ParseJ(a.body);
      ASSERT_TRUE(o);
      EXPECT_TRUE(std::isfinite(jNum(jObj(*o, "shift"), "expected")));
    }
  };
  readable(kSite);
  // Queued before any such check (or carried over from a set-aside file).
  for (const char* ref : {"big-open1", "big-cash1", "big-cash2"}) {
    // Inserting straight into the store goes around the check in Handle. The rows belong to
    // another shop so that they do not mix with the shift above.
    OutboxRow r;
    r.ClientRef = ref;
    r.SiteID = kOther;
    // The character after "big-" picks the kind: 'o' in "big-open1" makes an opening, 'c' in
    // "big-cash1" a cash movement.
    r.Kind = ref[4] == 'o' ? "shift_open" : "cash";
    r.Data = ref[4] == 'o' ? R"({"opening":1})" : R"({"amount":1e308,"type":"in"})";
    r.At = r.CreatedAt = T();
    ASSERT_TRUE(Store()->InsertOp(r).ok());
  }
  readable(kOther);
}

// Once the row is stored the sale will be sent; a fault in the immediate
// push must not tell the cashier it failed, or the sale is rung up twice.
TEST_F(RegisterTest, AFaultAfterTheRowIsStoredStillAnswersItAsSaved) {
  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":100})").status, 200);
  // The opening was made while the host was unusable; from here on the sale also tries to push.
  host.SetUsable(true);
  engine->onPush = [](const std::string&) -> PushResult { throw std::runtime_error("push"); };
  Answer a = Post("/pos-order", R"({"items":[{"product_id":"A","qty":2,"price":5}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(jBool(J(a.body), "success"));
  // The answer says offline although the host is usable, because the push did not get the sale to
  // the server.
  EXPECT_TRUE(jBool(J(a.body), "offline"));
  std::vector<OutboxRow> rows = Pending();
  // Both the opening and the sale are still queued, so a later push can send them.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back().Kind, "sale");
  // The reference in the answer is that of the stored row, which ties what the page was told to
  // what will be sent.
  EXPECT_EQ(jStr(J(a.body), "client_ref"), rows.back().ClientRef);
  // The hook is removed so that no later push runs into the exception.
  engine->onPush = nullptr;
}

TEST_F(RegisterTest, ShiftKeepsTheServersRecordAndShowsTheQueueOnTop) {
  host.SetUsable(true);
  host.On("GET", Shop("/pos-shift"),
          FakeHost::Ok(R"({"success":true,"shift":{"id":"0123456789abcdef0123abcd","number":9,)"
                       R"("status":"open","expected":50,"totals":{"cash":50}}})"));
  QueueSale("s1", "P", 2);  // no price: counts 0 towards the totals, but counts as a sale
  Answer a = Get("/pos-shift");
  EXPECT_EQ(a.status, 200);
  Obj o = J(a.body);
  EXPECT_FALSE(jBool(o, "offline"));
  // The server's totals hold no "sales" at all, so this 1 comes from the queued row laid over its
  // record.
  EXPECT_EQ(jInt(jObj(*jObj(o, "shift"), "totals"), "sales"), 1);
  // Reading the server's shift also remembers its number, from which the next local shift is
  // numbered.
  EXPECT_EQ(lastNumber(*Store(), kSite), 9);

  // Offline: the stored record with the queue, marked offline.
  host.SetUsable(false);
  o = J(Get("/pos-shift").body);
  EXPECT_TRUE(jBool(o, "offline"));
  EXPECT_EQ(jStr(jObj(o, "shift"), "id"), "0123456789abcdef0123abcd");

  // The server says there is no shift: that is remembered.
  host.SetUsable(true);
  // A success given as the text "true" is accepted too, and an answer without a shift counts as
  // having none.
  host.On("GET", Shop("/pos-shift"), FakeHost::Ok(R"({"success":"true"})"));
  EXPECT_EQ(Get("/pos-shift"), (Answer{200, R"({"offline":false,"shift":null,"success":true})"}));
  // The text "null" records that the server has no open shift, replacing the earlier record so
  // that it cannot come back offline.
  EXPECT_EQ(Store()->Get(kSite, "shift"), "null");

  // A refusal is the server's to give; a server error falls back.
  host.On("GET", Shop("/pos-shift"), FakeHost::Code(403, R"({"nope":1})"));
  // A 403 is passed on with its body untouched, while the 500 below is hidden behind a local
  // answer with status 200.
  EXPECT_EQ(Get("/pos-shift"), (Answer{403, R"({"nope":1})"}));
  host.On("GET", Shop("/pos-shift"), FakeHost::Code(500, "boom"));
  EXPECT_EQ(Get("/pos-shift").status, 200);
}

TEST_F(RegisterTest, ReportOfTheCurrentShiftNeverAsksTheServerWhileRowsArePending) {
  host.SetUsable(true);
  // The server's report has an answer ready, so a wrong request would succeed and show up both in
  // the count and in the missing "local" flag.
  host.On("GET", Shop("/pos-shift/report"),
          FakeHost::Ok(R"({"success":true,"shift":{"id":"srv"}})"));
  ASSERT_TRUE(Store()->Put(kSite, "vat", R"({"enabled":true,"rate":9,"trn":"T-1"})").ok());
  // The shift is opened with the host off so that its row is queued before the host is turned on
  // again.
  host.SetUsable(false);
  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":10})").status, 200);
  host.SetUsable(true);

  // No id, "current" and an empty id all mean the current shift, and each must be built from the
  // queue with the stored VAT settings.
  for (const char* ep :
       {"/pos-shift/report", "/pos-shift/report?id=current", "/pos-shift/report?id="}) {
    Obj o = J(Get(ep).body);
    EXPECT_TRUE(jBool(o, "offline")) << ep;
    EXPECT_TRUE(jObj(o, "shift") && jBool(jObj(o, "shift"), "local")) << ep;
    EXPECT_EQ(jInt(o, "vat_rate"), 9);
    EXPECT_EQ(jStr(o, "vat_trn"), "T-1");
  }
  EXPECT_EQ(host.Count("GET", Shop("/pos-shift/report")), 0);

  // A local closed shift's report comes from the ledger too.
  ASSERT_EQ(Post("/pos-shift/close", R"({"counted":10})").status, 200);
  // The first pending row is still the opening, and its client reference is the id of the closed
  // shift.
  std::string localID = Pending()[0].ClientRef;
  Obj o = J(Get("/pos-shift/report?id=" + localID).body);
  EXPECT_EQ(jStr(jObj(o, "shift"), "status"), "closed");
  EXPECT_EQ(host.Count("GET", Shop("/pos-shift/report")), 0);
  // Once the shift is closed the current report has nothing to show and answers 409, while an id
  // that matches no local shift gets 404.
  EXPECT_EQ(
      Get("/pos-shift/report"),
      (Answer{
          409,
          R"({"message":"The register is closed, open it first","need_shift":true,"success":false})"}));
  EXPECT_EQ(Get("/pos-shift/report?id=someone-else"),
            (Answer{404, R"({"message":"This needs the internet","success":false})"}));
}

TEST_F(RegisterTest, ReportOfAClosedShiftIsKeptForLater) {
  host.SetUsable(true);
  const std::string id = "abcdefabcdefabcdefabcdef";
  const std::string body =
      R"({"success":true,"shift":{"id":")" + id + R"(","status":"closed"},"sum":3})";
  host.On("GET", Shop("/pos-shift/report?id=" + id), FakeHost::Ok(body));
  host.On("GET", Shop("/pos-shift/report?id=current"),
          FakeHost::Ok(R"({"success":true,"shift":{"id":"open-one","status":"open"}})"));
  EXPECT_EQ(Get("/pos-shift/report?id=" + id), (Answer{200, body}));
  EXPECT_EQ(Get("/pos-shift/report?id=current").status, 200);
  // The report is kept under "rep:" and the shift's id, byte for byte as the server sent it.
  EXPECT_EQ(Store()->Get(kSite, "rep:" + id), body);
  EXPECT_EQ(Store()->Get(kSite, "rep:open-one"), "");  // an open shift's report is not final

  host.SetUsable(false);
  // The kept body is returned unchanged, without an "offline" mark, so both answers are equal.
  EXPECT_EQ(Get("/pos-shift/report?id=" + id), (Answer{200, body}));
  host.SetUsable(true);
  host.On("GET", Shop("/pos-shift/report?id=" + id), FakeHost::Code(404, R"({"gone":true})"));
  // An answer from the server wins over the kept copy, even when it is a 404.
  EXPECT_EQ(Get("/pos-shift/report?id=" + id), (Answer{404, R"({"gone":true})"}));
}

TEST_F(RegisterTest, HistoryOfflineShowsTheLocalShift) {
  Answer empty = Get("/pos-shift/history");
  // With nothing stored or queued the first page is a valid empty list and not an error.
  EXPECT_EQ(
      empty,
      (Answer{200, R"({"offline":true,"page":1,"per":20,"shifts":[],"success":true,"total":0})"}));

  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":10})").status, 200);
  Answer a = Get("/pos-shift/history?page=1");
  ASSERT_EQ(a.status, 200);
  Obj o = J(a.body);
  EXPECT_TRUE(jBool(o, "offline"));
  EXPECT_EQ(jInt(o, "total"), 1);
  EXPECT_EQ(jInt(o, "page"), 1);
  EXPECT_EQ(jInt(o, "per"), 20);
  ASSERT_EQ(jArr(o, "shifts")->size(), 1u);
  EXPECT_TRUE(jBool((*jArr(o, "shifts"))[0].as_object(), "local"));

  // Only the first page can be built offline; for a later one the server is needed.
  EXPECT_EQ(Get("/pos-shift/history?page=2"),
            (Answer{503, R"({"message":"This needs the internet","success":false})"}));
}

TEST_F(RegisterTest, HistoryFromTheServerIsKeptAndMergedWithTheQueue) {
  host.SetUsable(true);
  const std::string page1 =
      R"({"success":true,"total":2,"shifts":[{"id":"s2","number":31},{"id":"s1","number":30}]})";
  host.On("GET", Shop("/pos-shift/history"), FakeHost::Ok(page1));
  EXPECT_EQ(Get("/pos-shift/history"), (Answer{200, page1}));  // nothing queued: unchanged
  EXPECT_EQ(Store()->Get(kSite, "history"), page1);
  // The highest number in the list, 31, is remembered, so the shift opened offline below becomes
  // 32.
  EXPECT_EQ(lastNumber(*Store(), kSite), 31);

  host.SetUsable(false);
  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":10})").status, 200);
  Obj o = J(Get("/pos-shift/history").body);
  EXPECT_TRUE(jBool(o, "offline"));
  // The two kept shifts and the local one make 3, with the local one first.
  EXPECT_EQ(jInt(o, "total"), 3);
  EXPECT_EQ(jInt(jArr(o, "shifts")->at(0).as_object(), "number"), 32);

  host.SetUsable(true);
  o = J(Get("/pos-shift/history").body);
  // The server answered this time, so the local shift is merged in without the offline mark.
  EXPECT_FALSE(has(o, "offline"));
  EXPECT_EQ(jArr(o, "shifts")->size(), 3u);

  // Later pages are not kept; a refusal is passed on.
  const std::string page2 = R"({"success":true,"shifts":[{"id":"s0","number":99}]})";
  host.On("GET", Shop("/pos-shift/history?page=2"), FakeHost::Ok(page2));
  EXPECT_EQ(Get("/pos-shift/history?page=2").status, 200);
  EXPECT_EQ(Store()->Get(kSite, "history"), page1);
  // Number 99 stands on a later page and must not move the remembered number.
  EXPECT_EQ(lastNumber(*Store(), kSite), 31);
  host.On("GET", Shop("/pos-shift/history"), FakeHost::Code(401, "{}"));
  EXPECT_EQ(Get("/pos-shift/history"), (Answer{401, "{}"}));
}

// Four threads ring up sales while a fifth keeps reading the shift, so reads meet a queue that is
// changing. A lost or doubled row would show in the totals.
TEST_F(RegisterTest, SalesFromManyThreadsAreAllCountedOnce) {
  ASSERT_EQ(Post("/pos-shift/open", R"({"opening":0})").status, 200);
  std::vector<std::thread> threads;
  // The threads only count failures; the result is checked after all of them have been joined.
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 15; ++n)
        if (Post("/pos-order", R"({"items":[{"product_id":"A","qty":1,"price":10}]})").status !=
            200)
          ++failed;
    });
  threads.emplace_back([&] {
    for (int n = 0; n < 15; ++n)
      if (Get("/pos-shift").status != 200) ++failed;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  StorePtr st = Store();
  Obj shift = *jObj(J(Get("/pos-shift").body), "shift");
  // 4 threads x 15 sales = 60, and at 10 each with an opening of 0 that is 600 expected.
  EXPECT_EQ(jInt(jObj(shift, "totals"), "sales"), 60);
  EXPECT_EQ(jNum(shift, "expected"), 600);
  // The shift is folded again from the store's rows, starting from last number 0 as no server
  // shift was ever seen, and must match the engine's answer in full text.
  ShiftView rebuilt = ApplyLedger(serverShift(*st, kSite), st->PendingOps(kSite), 0);
  EXPECT_EQ(Text(shift), Text(*rebuilt.current));
}

}  // namespace
}  // namespace mv::testing
