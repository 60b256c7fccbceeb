// A faulty network under the real window: the demo panel in WebKitGTK with
// the app's binding, page bridge and engine (its SQLite store), the demo
// shop over trusted HTTPS. A script in the panel's page makes register
// writes and panel writes one after another with the page's own fetch, as
// the panel makes them, and a second writer in the same page edits at its
// own pace beside them, while the shop switches at random between up,
// unreachable, 503, hanging and applying without answering, on new
// connections and on those the browser keeps open. At the end every
// operation the cashier was told was saved took effect at the shop exactly
// once, in the order each writer made it; none refused or answered offline
// took effect; nothing is pending and the chip reads synced.
//
// MV_FAULTY_OPS: how many operations (default 600; the long run is 10000).
// MV_FAULTY_SPELL_MS: the longest spell of one mode (default 2500).
// MV_FAULTY_SEED: the seed of the operations and of the shop's switches
// (default from the clock). Both are printed; timings are not replayed by
// a seed, so a failure is told with the operations around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/binding.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/support/register_page.h"
#include "app/sync_bindings.h"
#include "offline/base/json.h"
#include "offline/store/store.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return end && *end == '\0' && n > 0 ? n : fallback;
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// What the cashier was told.
enum class Seen { kNone, kSaved, kRefused, kOffline };

Seen seenOf(int status, const std::string& body) {
  if (status < 0) return Seen::kOffline;  // the page's fetch itself failed
  auto o = ParseJ(body);
  if (status >= 200 && status < 300 && o && jBool(&*o, "success")) return Seen::kSaved;
  bool unreachable = status == 0 || status == 502 || status == 503 || status == 504 ||
                     (status >= 520 && status <= 530);
  return unreachable ? Seen::kOffline : Seen::kRefused;
}

// One operation of the plan: what the page sends, and how the shop shows it
// took effect. Every body carries note "ft<i>", kept by the engine and
// stored by the shop with the operation or the section item.
struct Op {
  std::string
      kind;  // sale, empty_sale, cash, shift_open, shift_close, write, edit, side, online, read
  std::string path;  // below /api/store/<site>
  Obj body;
  std::string method = "POST";
  // 0: the cashier's register, one operation after another; 1: someone
  // editing customers in the same page at the same time, at their own pace
  // (delay ms before each). Each is in order on its own.
  int lane = 0;
  int delay = 0;
  // A read takes effect nowhere; it is there for what it stores locally
  // (the server's shift, while rows wait).
  bool isWrite() const { return kind != "read"; }
  // Writes that need the server at once go out past the queue by design:
  // they are outside the order check.
  bool inOrder() const { return kind != "online"; }
};

struct Product {
  std::string id, name;
  int64_t price = 0;
};

// Register writes (sales, cash, shift close and open, and a sale with an
// empty cart that the engine refuses itself), panel writes that may be
// queued (POST, and PUT, which the browser sends on connections it keeps
// open and may send again by itself), writes that need the server at once,
// and the register's shift read, in proportions like a busy shop's; beside
// them, edits of a second writer in the same page.
std::vector<Op> makePlan(int n, std::mt19937& rng, const std::vector<Product>& products) {
  std::vector<Op> plan;
  bool open = false;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < n; ++i) {
    Op op;
    int r = pick(0, 99);
    if (!open && (i == 0 || r < 50)) {
      op = {"shift_open", "/pos-shift/open", {{"opening", pick(0, 50) * 10000}}};
      open = true;
    } else if (r < 48) {
      Arr items;
      for (int k = pick(1, 3); k > 0; --k) {
        const Product& p = products[static_cast<size_t>(pick(0, int(products.size()) - 1))];
        items.push_back(
            Obj{{"product_id", p.id}, {"qty", pick(1, 3)}, {"price", p.price}, {"name", p.name}});
      }
      op = {"sale",
            "/pos-order",
            {{"items", items}, {"discount", 0}, {"pay", pick(0, 1) ? "cash" : "card"}}};
    } else if (r < 62) {
      op = {
          "cash",
          "/pos-shift/cash",
          {{"amount", pick(1, 50) * 1000}, {"type", pick(0, 1) ? "in" : "out"}, {"kind", "misc"}}};
    } else if (r < 72) {
      op = {"write", "/customers", {{"name", "Customer " + std::to_string(i)}}};
    } else if (r < 80) {
      // A section item of its own per edit, so that an edit applied twice
      // shows as two items.
      op = {"edit", "/customers/c" + std::to_string(i), {{"name", "Edited " + std::to_string(i)}}};
      op.method = "PUT";
    } else if (r < 83) {
      op = {"read", "/pos-shift", {}};
      op.method = "GET";
    } else if (r < 85) {
      op = {"side", "/customers/s" + std::to_string(i), {{"name", "Side " + std::to_string(i)}}};
      op.method = pick(0, 1) ? "PUT" : "POST";
      op.lane = 1;
      op.delay = pick(0, 400);
    } else if (r < 88) {
      op = {"online", "/verification", {{"code", std::to_string(pick(1000, 9999))}}};
    } else if (r < 92 && open) {
      op = {"shift_close", "/pos-shift/close", {{"counted", pick(0, 100) * 1000}}};
      open = false;
    } else {
      op = {"empty_sale", "/pos-order", {{"items", Arr()}}};
    }
    if (op.isWrite()) op.body["note"] = "ft" + std::to_string(i);
    plan.push_back(std::move(op));
  }
  return plan;
}

// The index i of a note "ft<i>", or -1.
int noteIndex(const Val* note) {
  if (!note || !note->is_string()) return -1;
  std::string s(note->as_string());
  if (s.rfind("ft", 0) != 0 || s.size() < 3) return -1;
  char* end = nullptr;
  long v = std::strtol(s.c_str() + 2, &end, 10);
  return end && *end == '\0' ? static_cast<int>(v) : -1;
}

// Switches the shop's mode at random until stopped, on its own thread so
// that switches land in the middle of requests.
class Weather {
 public:
  // Each spell of a mode lasts 20 ms to longestSpellMs.
  Weather(DemoShop& shop, uint32_t seed, int longestSpellMs)
      : shop_(shop), rng_(seed), longestSpell_(std::max(20, longestSpellMs)) {}
  ~Weather() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Stops switching and leaves the shop up.
  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int switches() const { return switches_.load(); }
  std::map<std::string, int> perMode() {
    std::lock_guard<std::mutex> l(mu_);
    return perMode_;
  }
  std::string mode() {
    std::lock_guard<std::mutex> l(mu_);
    return mode_;
  }
  int failedSwitches() const { return failed_.load(); }
  int longHangs() const { return longHangs_.load(); }
  // The next hang spell is a long one.
  void askLongHang() { longAsked_.store(true); }
  // The longest a switch took the control port, s.
  double slowestSwitch() {
    std::lock_guard<std::mutex> l(mu_);
    return slowest_;
  }

 private:
  void run() {
    // Rounds of the modes in a shuffled order, so that even a short run
    // meets each of them; up and the dropped answer twice a round, since
    // both let work through.
    std::vector<std::string> round = {
        "up", "up", "unreachable", "503", "hang", "drop_push_answer", "drop_push_answer"};
    size_t next = round.size();
    std::uniform_int_distribution<int> spell(20, longestSpell_);
    // Now and then a hang outlasts the engine's time-outs for a push (25 s)
    // and a replayed write (30 s): the switch after the test asks (half way
    // through its operations), and one hang in fifty after the first round
    // (a first spell of 32 s would leave a short run no other mode).
    std::bernoulli_distribution longHang(0.02);
    bool hadLong = false;
    size_t spells = 0;
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (next == round.size()) {
        std::shuffle(round.begin(), round.end(), rng_);
        next = 0;
      }
      std::string m = round[next++];
      int ms = spell(rng_);
      const bool forced = longAsked_.load() && !hadLong;
      const bool firstRound = ++spells <= round.size();
      if (forced) m = "hang";
      if (forced || (m == "hang" && !firstRound && longHang(rng_))) {
        ms = 32000;
        hadLong = true;
        ++longHangs_;
      }
      l.unlock();
      auto asked = Clock::now();
      bool ok = shop_.setMode(m);
      double took = secondsSince(asked);
      l.lock();
      slowest_ = std::max(slowest_, took);
      if (ok) {
        mode_ = m;
        ++perMode_[m];
        ++switches_;
      } else {
        ++failed_;
      }
      cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_; });
    }
    l.unlock();
    if (!shop_.setMode("up")) ++failed_;
    l.lock();
    mode_ = "up";
  }

  DemoShop& shop_;
  std::mt19937 rng_;  // only the thread uses it once started
  const int longestSpell_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                   // guarded by mu_
  std::string mode_ = "up";             // guarded by mu_
  std::map<std::string, int> perMode_;  // guarded by mu_
  double slowest_ = 0;                  // guarded by mu_
  std::atomic<int> switches_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> longHangs_{0};
  std::atomic<bool> longAsked_{false};
  std::thread thread_;
};

// The page's side: a queue of operations sent one after another with the
// page's fetch (the interceptor's), each answer kept until the test takes it.
constexpr const char* kDriver = R"JS((function () {
  if (window.__ft) return 1;
  var ft = window.__ft = {q: [[], []], log: [], busy: [false, false]};
  function one(o) {
    var init = {method: o.m};
    if (o.m !== 'GET') {
      init.headers = {'Content-Type': 'application/json'};
      init.body = o.b;
    }
    var t0 = performance.now();
    function ms() { return Math.round(performance.now() - t0); }
    return fetch(o.p, init)
      .then(function (r) {
        return r.text().then(function (t) { return {i: o.i, st: r.status, body: t, ms: ms()}; });
      })
      .catch(function (e) { return {i: o.i, st: -1, body: String(e), ms: ms()}; });
  }
  function run(lane) {
    var q = ft.q[lane];
    if (ft.busy[lane] || !q.length) return;
    ft.busy[lane] = true;
    var o = q.shift();
    new Promise(function (r) { setTimeout(r, o.d); }).then(function () {
      return one(o);
    }).then(function (a) {
      ft.log.push(a);
      ft.busy[lane] = false;
      run(lane);
    });
  }
  window.__ftAdd = function (lane, ops) {
    ft.q[lane] = ft.q[lane].concat(ops);
    run(lane);
    return ft.q[lane].length;
  };
  window.__ftTake = function () {
    var l = ft.log;
    ft.log = [];
    return {log: l, left: [0, 1].map(function (k) { return ft.q[k].length + (ft.busy[k] ? 1 : 0); })};
  };
  return 1;
})())JS";

class FaultyNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page.ok()) << "the demo shop did not start";
    // Checks every second, so the page goes offline and back within the
    // spells of the weather; thresholds stay as they are.
    RegisterPage::Setup setup;
    setup.scriptTimes = R"({"check":1000,"okFresh":2000,"probe":3000})";
    Status s = page.open(setup);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void TearDown() override { page.close(); }

  std::string js(const std::string& expr) { return page.js(expr); }
  std::string chip() { return page.chip(); }

  RegisterPage page;
  DemoShop& shop = page.shop;
  std::unique_ptr<Browser>& browser = page.browser;
};

TEST_F(FaultyNetworkTest, EveryOperationTakesEffectOnceInOrderAsTheCashierWasTold) {
  const int n = static_cast<int>(envNumber("MV_FAULTY_OPS", 600));
  const auto seed = static_cast<uint32_t>(
      envNumber("MV_FAULTY_SEED", Clock::now().time_since_epoch().count() & 0x7fffffff));
  std::printf("faulty network: seed %u, %d operations (MV_FAULTY_SEED, MV_FAULTY_OPS)\n", seed, n);
  std::fflush(stdout);
  const std::string site = shop.site();
  const auto started = Clock::now();

  ASSERT_TRUE(page.showRegister()) << "the register did not show its products";
  ASSERT_TRUE(pumpUntil([&] { return !syncHost()->Mobile().empty(); }, 30s)) << "no account";
  ASSERT_TRUE(pumpUntil([&] { return syncEngine()->CurrentStatus().Products > 0; }, 60s))
      << "the catalogue never came";
  ASSERT_EQ(js(kDriver), "1");

  // The products sold, as the register knows them.
  std::vector<Product> products;
  {
    auto v = ParseJ(js("fetch('/api/store/" + site + "/products?per=40').then(r=>r.json())"));
    const Arr* list = v ? jArr(&*v, "products") : nullptr;
    ASSERT_TRUE(list && !list->empty());
    for (const Val& p : *list) {
      if (!p.is_object()) continue;
      const Obj& o = p.as_object();
      products.push_back({jStr(o, "id"), jStr(o, "name"), jInt(o, "price")});
    }
  }
  std::mt19937 rng(seed);
  const std::vector<Op> plan = makePlan(n, rng, products);

  // Operations go to the page in small portions; answers are taken from it
  // as they come. A step with no answer for two minutes is a hang.
  Weather weather(shop, seed ^ 0x5eedu, static_cast<int>(envNumber("MV_FAULTY_SPELL_MS", 2500)));
  weather.start();
  std::vector<int> status(n, 0);
  std::vector<std::string> bodies(n);
  std::vector<int64_t> waited(n, 0);  // ms the page waited for the answer
  std::vector<Seen> seen(n, Seen::kNone);
  int answered = 0;
  std::vector<int> laneOps[2];
  for (int i = 0; i < n; ++i) laneOps[plan[i].lane].push_back(i);
  size_t sent[2] = {0, 0};
  auto lastAnswer = Clock::now();
  while (answered < n) {
    pumpFor(100ms);
    auto took = evalWait(*browser, "window.__ftTake?window.__ftTake():null", 20s);
    ASSERT_TRUE(took.ok()) << took.status().message();
    auto t = ParseJ(*took);
    ASSERT_TRUE(t) << "the page lost its driver (reloaded?) after " << answered << " answers";
    for (const Val& a : *jArr(&*t, "log")) {
      const Obj& o = a.as_object();
      int i = static_cast<int>(jInt(o, "i"));
      ASSERT_TRUE(i >= 0 && i < n && seen[i] == Seen::kNone) << Text(o);
      status[i] = static_cast<int>(jInt(o, "st"));
      bodies[i] = jStr(o, "body");
      waited[i] = jInt(o, "ms");
      seen[i] = seenOf(status[i], bodies[i]);
      ++answered;
      lastAnswer = Clock::now();
      if (answered == n / 2) weather.askLongHang();
      if (answered % 1000 == 0) {
        std::printf("faulty network: %d answered after %.0f s\n", answered, secondsSince(started));
        std::fflush(stdout);
      }
    }
    const Arr* left = jArr(&*t, "left");
    ASSERT_TRUE(left && left->size() == 2);
    for (int lane = 0; lane < 2; ++lane) {
      const std::vector<int>& ops = laneOps[lane];
      if (left->at(lane).to_number<int64_t>() >= 10 || sent[lane] == ops.size()) continue;
      Arr portion;
      for (int k = 0; k < 40 && sent[lane] < ops.size(); ++k, ++sent[lane]) {
        const Op& op = plan[ops[sent[lane]]];
        portion.push_back(Obj{{"i", ops[sent[lane]]},
                              {"m", op.method},
                              {"p", "/api/store/" + site + op.path},
                              {"b", Text(op.body)},
                              {"d", op.delay}});
      }
      ASSERT_TRUE(evalWait(*browser,
                           "window.__ftAdd(" + std::to_string(lane) + "," + Text(portion) + ")",
                           20s)
                      .ok());
    }
    ASSERT_LT(secondsSince(lastAnswer), 120) << "no answer for two minutes after " << answered
                                             << " answers, the shop " << weather.mode();
  }
  const double driven = secondsSince(started);
  weather.stop();
  ASSERT_EQ(weather.failedSwitches(), 0) << "the control port refused a switch";

  // The shop is up for good: everything queued must arrive, and the chip
  // say so. (The warm-up's chip may stand in front of "Synced" a while.)
  // Rows the engine put off for a later try when the weather ended: a push
  // answered with a refusal to work, or a replay the server said it was
  // still busy with.
  int retried = 0, mostAttempts = 0;
  if (StorePtr st = syncEngine()->store()) {
    for (const OutboxRow& row : st->Pending(site)) {
      if (row.Attempts == 0) continue;
      ++retried;
      mostAttempts = std::max(mostAttempts, row.Attempts);
      if (retried <= 3)
        std::printf("faulty network: put off: %s %s attempts %d, next in %.1f s\n",
                    row.Kind.c_str(), row.Data.substr(0, 120).c_str(), row.Attempts,
                    (row.Next - wallMs()) / 1000.0);
    }
  }
  const auto drainStart = Clock::now();
  std::string lastChip;
  double usableAfter = -1, emptyAfter = -1;
  bool drained = pumpUntil(
      [&] {
        if (usableAfter < 0 && relayUsable()) usableAfter = secondsSince(drainStart);
        if (syncEngine()->CurrentStatus().Pending != 0) return false;
        if (emptyAfter < 0) emptyAfter = secondsSince(drainStart);
        lastChip = chip();
        return lastChip.rfind("✓ Synced", 0) == 0;
      },
      400s);
  const double drainSeconds = secondsSince(drainStart);
  StorePtr store = syncEngine()->store();
  ASSERT_TRUE(store);
  // The register after the storm, with the chip, for a person to look at.
  // "Synced" can come before the first full download of all sections
  // starts, and that one's chip then stands in front of it. The picture is
  // taken once a full download has finished: no other starts for 15
  // minutes, so the chip it shows is the one that stays.
  EXPECT_TRUE(pumpUntil(
      [&] {
        SyncStatus s = syncEngine()->CurrentStatus();
        return s.Pending == 0 && !s.Warming && s.WarmAt > 0 && chip().rfind("✓ Synced", 0) == 0;
      },
      180s))
      << "no full download finished once the shop was up; chip \"" << chip() << "\"";
  EXPECT_TRUE(screenshot(*browser, artifactDir("faulty_network") + "/synced.png"));
  const int pending = store->PendingCount();
  const int conflicts = store->ConflictCount();

  auto rec = shop.record();
  ASSERT_TRUE(rec);

  // What the register shows from this computer alone once the service goes
  // away again: the shift the shop has, to the last rial.
  ASSERT_TRUE(shop.setMode("unreachable"));
  ASSERT_TRUE(pumpUntil([&] { return js("window.__mvOff") == "true"; }, 60s));
  auto local = ParseJ(js("fetch('/api/store/" + site + "/pos-shift').then(r=>r.json())"));
  ASSERT_TRUE(shop.setMode("up"));
  ASSERT_TRUE(local && jBool(&*local, "offline")) << (local ? Text(*local) : "no answer");
  std::string shiftDiff;
  {
    const Obj* mine = jObj(&*local, "shift");
    const Obj* theirs = jObj(&*rec, "shift");
    if (!mine || !theirs) {
      if (mine || theirs) shiftDiff = "open on one side only";
    } else {
      if (jStr(mine, "id") != jStr(theirs, "id")) shiftDiff += " id";
      if (jNum(mine, "expected") != jNum(theirs, "expected")) shiftDiff += " expected";
      const Obj* mt = jObj(mine, "totals");
      const Obj* tt = jObj(theirs, "totals");
      for (const char* k : {"sales", "total", "cash", "card", "pay_in", "pay_out"}) {
        if (!mt || !tt || jNum(mt, k) != jNum(tt, k)) shiftDiff += std::string(" totals.") + k;
      }
    }
    std::printf(
        "faulty network: offline the register shows shift %s, expected %.0f; the shop %s, "
        "%.0f\n",
        mine ? std::to_string(jInt(mine, "number")).c_str() : "none",
        mine ? jNum(mine, "expected") : 0.0,
        theirs ? std::to_string(jInt(theirs, "number")).c_str() : "none",
        theirs ? jNum(theirs, "expected") : 0.0);
    if (!shiftDiff.empty())
      shiftDiff += ": here " + (mine ? Text(*mine) : "null") + " at the shop " +
                   (theirs ? Text(*theirs) : "null");
  }

  std::vector<int> applied(n, 0);
  std::vector<int> order[2];  // per lane, each in-order operation's index as it took effect
  std::map<std::string, int> refIndex;
  std::vector<std::set<std::string>> names(n);
  int resent = 0;
  for (const Val& v : *jArr(&*rec, "ops")) {
    const Obj& o = v.as_object();
    resent += static_cast<int>(jInt(o, "received")) - 1;
    const Obj* d = jObj(o, "data");
    int i = d ? noteIndex(d->if_contains("note")) : -1;
    const Obj* result = jObj(o, "result");
    const Obj* response = result ? jObj(result, "response") : nullptr;
    // An open the shop answered "already" opened nothing.
    if (i < 0 || i >= n || jStr(o, "status") != "ok" || (response && jBool(response, "already")))
      continue;
    ++applied[i];
    refIndex[jStr(o, "client_ref")] = i;
    // What a saved answer must name: the reference it was queued under, or
    // the record the shop made.
    names[i].insert(jStr(o, "client_ref"));
    names[i].insert(jStr(o, "server_id"));
  }
  for (const Val& v : *jArr(&*rec, "idempotent_writes")) {
    const Obj& o = v.as_object();
    resent += static_cast<int>(jInt(o, "received")) - 1;
    auto body = ParseJ(jStr(o, "body"));
    int i = body ? noteIndex(body->if_contains("note")) : -1;
    if (i >= 0 && i < n && jBool(o, "applied")) names[i].insert(jStr(o, "key"));
  }
  std::map<std::string, int> itemIndex;
  const Obj* sections = jObj(&*rec, "sections");
  for (const auto& [name, list] : sections ? *sections : Obj()) {
    if (!list.is_array()) continue;
    for (const Val& v : list.as_array()) {
      if (!v.is_object()) continue;
      const Obj& o = v.as_object();
      int i = noteIndex(o.if_contains("note"));
      if (i < 0 || i >= n) continue;
      ++applied[i];
      itemIndex[jStr(o, "id")] = i;
      names[i].insert(jStr(o, "id"));
    }
  }
  for (const Val& v : *jArr(&*rec, "applied_order")) {
    const Arr& e = v.as_array();
    std::string what(e.at(0).as_string());
    auto& index = what == "op" ? refIndex : itemIndex;
    auto it = index.find(std::string(e.at(what == "op" ? 1 : 2).as_string()));
    if (it != index.end() && plan[it->second].inOrder())
      order[plan[it->second].lane].push_back(it->second);
  }

  int saved = 0, refused = 0, offline = 0, appliedOnce = 0, doubled = 0, lost = 0, phantom = 0,
      disagreeing = 0, namedCount = 0;
  std::vector<std::string> faults;
  auto fault = [&](int i, const char* what) {
    if (faults.size() < 12)
      faults.push_back(std::string(what) + " #" + std::to_string(i) + " " + plan[i].kind + " " +
                       Text(plan[i].body) + " answered " + std::to_string(status[i]) + " " +
                       bodies[i].substr(0, 300));
  };
  int writes = 0, reads = 0, badReads = 0;
  for (int i = 0; i < n; ++i) {
    if (!plan[i].isWrite()) {
      // The register's shift read answers from this computer when the
      // server does not: always 200.
      ++reads;
      if (status[i] != 200) {
        ++badReads;
        fault(i, "read failed");
      }
      continue;
    }
    ++writes;
    if (seen[i] == Seen::kSaved) ++saved;
    if (seen[i] == Seen::kRefused) ++refused;
    if (seen[i] == Seen::kOffline) ++offline;
    if (applied[i] == 1) ++appliedOnce;
    if (applied[i] > 1) {
      ++doubled;
      fault(i, "doubled");
    }
    if (seen[i] == Seen::kSaved && applied[i] == 0) {
      ++lost;
      fault(i, "lost");
    }
    if (seen[i] != Seen::kSaved && applied[i] > 0) {
      ++phantom;
      fault(i, "applied though not saved");
    }
    // A saved answer names what it saved: the queued row's reference (an
    // answer from this computer) or the shop's own record (its id).
    if (seen[i] == Seen::kSaved && applied[i] == 1) {
      auto a = ParseJ(bodies[i]);
      std::string named = a ? jStr(&*a, "client_ref") : "";
      if (named.empty() && a) named = jStr(&*a, "id");
      if (!named.empty()) ++namedCount;
      if (!named.empty() && !names[i].count(named)) {
        ++disagreeing;
        fault(i, "the answer names another record than the shop's");
      }
    }
  }
  int outOfOrder = 0;
  for (const std::vector<int>& lane : order) {
    for (size_t k = 1; k < lane.size(); ++k) {
      if (lane[k] <= lane[k - 1]) {
        ++outOfOrder;
        fault(lane[k], "out of order");
      }
    }
  }
  std::string faultsLine;
  const Obj* dealt = jObj(&*rec, "faults");
  int kept = 0;
  for (const char* m : {"unreachable", "503", "hang", "drop_push_answer"}) {
    const Obj* f = dealt ? jObj(dealt, m) : nullptr;
    kept += f ? static_cast<int>(jInt(f, "kept")) : 0;
    faultsLine += std::string(" ") + m + " " + std::to_string(f ? jInt(f, "new") : 0) + "/" +
                  std::to_string(f ? jInt(f, "kept") : 0);
  }
  std::string switchesLine;
  for (const auto& [m, c] : weather.perMode()) switchesLine += " " + m + " " + std::to_string(c);

  std::printf(
      "faulty network: operations %d (and %d shift reads), answered saved %d / refused %d "
      "/ offline %d\n",
      writes, reads, saved, refused, offline);
  std::printf(
      "faulty network: applied %d, doubled %d, lost %d, applied though not saved %d, out "
      "of order %d, answers naming another record %d (of %d naming one)\n",
      appliedOnce, doubled, lost, phantom, outOfOrder, disagreeing, namedCount);
  std::printf("faulty network: pending %d, conflicts %d, resent to the shop %d\n", pending,
              conflicts, resent);
  std::printf(
      "faulty network: mode switches %d (%s; %d hangs of 32 s), requests broken "
      "new/kept-open:%s\n",
      weather.switches(), switchesLine.c_str(), weather.longHangs(), faultsLine.c_str());
  {
    std::map<std::string, std::vector<int64_t>> byKind;
    for (int i = 0; i < n; ++i) byKind[plan[i].kind].push_back(waited[i]);
    std::string line;
    for (auto& [kind, ms] : byKind) {
      std::sort(ms.begin(), ms.end());
      line += " " + kind + " " + std::to_string(ms[ms.size() / 2]) + "/" +
              std::to_string(ms[ms.size() * 99 / 100]) + "/" + std::to_string(ms.back());
    }
    std::printf("faulty network: the page waited for its answers, ms median/99th/longest:%s\n",
                line.c_str());
  }
  std::printf(
      "faulty network: rows put off for a later try when the weather ended %d (most "
      "attempts %d)\n",
      retried, mostAttempts);
  std::printf(
      "faulty network: %.1f s of operations; once up for good: usable after %.1f s, "
      "nothing pending after %.1f s, synced after %.1f s, chip \"%s\"; slowest switch "
      "%.2f s\n",
      driven, usableAfter, emptyAfter, drainSeconds, lastChip.c_str(), weather.slowestSwitch());
  std::fflush(stdout);
  std::string detail;
  for (const auto& f : faults) detail += "\n  " + f;

  EXPECT_TRUE(drained) << "not synced after " << drainSeconds << " s: pending "
                       << syncEngine()->CurrentStatus().Pending << ", chip \"" << lastChip << "\"";
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(conflicts, 0);
  EXPECT_EQ(doubled, 0) << detail;
  EXPECT_EQ(lost, 0) << detail;
  EXPECT_EQ(phantom, 0) << detail;
  EXPECT_EQ(disagreeing, 0) << detail;
  EXPECT_EQ(outOfOrder, 0) << detail;
  EXPECT_EQ(shiftDiff, "") << "the register's shift offline differs from the shop's";
  EXPECT_EQ(saved + refused + offline, writes);
  EXPECT_EQ(badReads, 0) << detail;
  EXPECT_EQ(appliedOnce, saved) << detail;
  // The weather reached connections the browser kept open, not only new
  // ones.
  EXPECT_GT(kept, 0) << faultsLine;
}

}  // namespace
}  // namespace mv
