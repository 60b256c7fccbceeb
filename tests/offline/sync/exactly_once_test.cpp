// Every queued operation reaches the server exactly once and in queue order,
// whatever the network does.
//
// A model server applies register operations once per client reference and
// replayed panel writes once per Idempotency-Key, records what it applied,
// and misbehaves at random: answers lost before or after applying, server
// errors, refused sign-ins, results missing, shuffled or partial, results
// without their response object, and slow answers during which time passes. Random register writes and queued panel
// writes, ticks, clock jumps and offline spells drive the real engine over a
// real database; then the network heals and every row must be settled as
// the server saw it, and what each cashier was told must agree with it:
// never "saved" for a row that is not pending or done, always a refusal for a
// row dropped while its cashier waited. The operations carry a tag of their
// own, so an operation applied under a second reference (a doubled sale) is
// found even though the server deduplicates by reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "offline/store/store_fixture.h"
#include "offline/support/fake_service.h"

namespace mv::testing {
namespace {

using Req = FakeService::Request;
using Reply = FakeService::Reply;

const std::string kShopA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kShopB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const char kOpenShift[] = R"({"id":"5f0000000000000000000001","status":"open","number":1})";

std::string shopOf(const std::string& path) { return path.substr(11, 24); }

// The service as the engine must meet it: idempotent, order-keeping, and
// unreliable until healed.
class ModelServer {
 public:
  ModelServer(uint64_t seed, StepClock& clock) : rng_(seed), clock_(clock) {}

  struct Applied {
    std::string ref;
    int64_t seq;
    std::string shop;
  };
  struct Stats {
    int requests = 0;
    int faults = 0;
    int redeliveries = 0;  // an operation sent again and recognised
    int duplicates = 0;    // an operation applied a second time
    int missingKeys = 0;   // a replay without its Idempotency-Key
  };

  void SetFaults(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    faults_ = on;
  }

  Reply Answer(const Req& r) {
    std::lock_guard<std::mutex> l(mu_);
    ++stats_.requests;
    if (r.method == "GET" && r.path.find("/sync/pull") != std::string::npos) {
      return FakeService::Ok(
          std::string(R"({"success":true,"cursor":1,"has_shift":true,"shift":)") + kOpenShift +
          R"(,"products":[],"product_ids":[]})");
    }
    if (r.method == "POST" && r.path.find("/sync/push") != std::string::npos) return batch(r);
    if (r.path.find("/notes") != std::string::npos) return replay(r);
    return FakeService::Code(404, R"({"success":false})");
  }

  // What was applied per tag, per shop in the order applied, refusals.
  std::map<int64_t, Applied> applied;
  std::map<std::string, std::vector<int64_t>> orderByShop;
  std::map<std::string, bool> refusedLive;  // ref -> a refusal was for the live row
  Stats stats() {
    std::lock_guard<std::mutex> l(mu_);
    return stats_;
  }

 private:
  enum Fault {
    kNone,
    kLostBefore,   // the request never arrives
    kLostAfter,    // applied, the answer is lost
    kServerError,  // 500 before applying
    kSignIn,       // 401 / 403
    kNotSuccess,   // 200 without success
    kPartial,      // a prefix applied, the rest not (busy or no result)
    kMissing,      // some results of applied rows left out
    kShuffled,     // results in another order
    kIdemPending,  // replay: the key is still being worked on
    kTooMany,      // replay: 429
    kErrorAfter,   // replay: applied, then 500
  };

  Fault pick(bool replayFaults) {
    if (!faults_) return kNone;
    int x = static_cast<int>(rng_() % 100);
    Fault f = kNone;
    if (x < 10)
      f = kLostBefore;
    else if (x < 18)
      f = kLostAfter;
    else if (x < 23)
      f = kServerError;
    else if (x < 27)
      f = kSignIn;
    else if (x < 31)
      f = replayFaults ? kIdemPending : kNotSuccess;
    else if (x < 39)
      f = replayFaults ? kTooMany : kPartial;
    else if (x < 47)
      f = replayFaults ? kErrorAfter : kMissing;
    else if (x < 55)
      f = replayFaults ? kNone : kShuffled;
    if (f != kNone) ++stats_.faults;
    // A slow answer: time passes while the request is out.
    if (rng_() % 6 == 0) clock_.Advance(static_cast<int64_t>(rng_() % 40000));
    return f;
  }

  Reply lost() {
    static const int codes[] = {0, 502, 503, 504, 520, 530};
    int c = codes[rng_() % 6];
    return c == 0 && rng_() % 2 ? FakeService::Fail() : FakeService::Code(c, "");
  }

  // True when newly applied.
  bool apply(int64_t tag, const std::string& ref, int64_t seq, const std::string& shop) {
    auto it = applied.find(tag);
    if (it != applied.end()) {
      if (it->second.ref == ref) {
        ++stats_.redeliveries;
      } else {
        ++stats_.duplicates;
      }
      return false;
    }
    applied[tag] = Applied{ref, seq, shop};
    orderByShop[shop].push_back(seq);
    return true;
  }

  Reply batch(const Req& r) {
    Fault f = pick(false);
    if (f == kLostBefore) return lost();
    if (f == kServerError) return FakeService::Code(500, R"({"success":false})");
    if (f == kSignIn) return FakeService::Code(rng_() % 2 ? 401 : 403, "{}");
    if (f == kNotSuccess) return FakeService::Ok(R"({"success":false,"results":[]})");
    std::optional<Obj> body = ParseJ(r.body);
    const Arr* ops = body ? jArr(*body, "ops") : nullptr;
    if (!ops) return FakeService::Code(400, "{}");
    const std::string shop = shopOf(r.path);
    size_t upTo = f == kPartial ? rng_() % (ops->size() + 1) : ops->size();
    Arr results;
    for (size_t i = 0; i < ops->size(); ++i) {
      const Obj& op = (*ops)[i].as_object();
      std::string ref = jStr(op, "client_ref");
      const Obj* data = jObj(op, "data");
      Obj res;
      res["client_ref"] = ref;
      if (i >= upTo) {
        if (rng_() % 2) {
          res["status"] = "busy";
          results.push_back(res);
        }
        continue;
      }
      // Some servers leave the response object out of a result.
      const bool withResponse = rng_() % 4 != 0;
      if (jBool(data, "refuse")) {
        refusedLive[ref] = refusedLive[ref] || jBool(op, "live");
        res["status"] = "conflict";
        res["code"] = 409;
        if (withResponse)
          res["response"] = Obj{{"success", false}, {"message", "refused"}, {"client_ref", ref}};
      } else {
        apply(jInt(data, "tag"), ref, jInt(op, "seq"), shop);
        res["status"] = "ok";
        res["server_id"] = "srv-" + ref;
        if (withResponse) res["response"] = Obj{{"success", true}, {"client_ref", ref}};
      }
      results.push_back(res);
    }
    if (f == kMissing && !results.empty()) {
      Arr kept;
      for (const Val& v : results)
        if (rng_() % 3) kept.push_back(v);
      results = std::move(kept);
    }
    if (f == kShuffled) std::shuffle(results.begin(), results.end(), rng_);
    if (f == kLostAfter) return lost();
    Obj out;
    out["success"] = true;
    out["results"] = std::move(results);
    out["server_time"] = clock_.NowMs();
    out["shift"] = ParseJ(kOpenShift).value();
    return FakeService::Ok(Text(out));
  }

  Reply replay(const Req& r) {
    Fault f = pick(true);
    if (f == kLostBefore) return lost();
    if (f == kServerError) return FakeService::Code(500, "{}");
    if (f == kSignIn) return FakeService::Code(401, "{}");
    auto key = r.headers.find("Idempotency-Key");
    if (key == r.headers.end() || key->second.empty()) ++stats_.missingKeys;
    std::string ref = key == r.headers.end() ? "" : key->second;
    auto done = answered_.find(ref);
    if (done != answered_.end()) {
      ++stats_.redeliveries;
      return FakeService::Ok(done->second);
    }
    if (f == kIdemPending) return FakeService::Code(409, R"({"idem_pending":true})");
    if (f == kTooMany) return FakeService::Code(429, "{}");
    std::optional<Obj> body = ParseJ(r.body);
    if (body && jBool(*body, "refuse")) {
      return FakeService::Code(422, R"({"message":"refused"})");
    }
    auto seq = r.headers.find("X-Morvane-Seq");
    apply(body ? jInt(*body, "tag") : -1, ref,
          seq == r.headers.end() ? -1 : std::stoll(seq->second), shopOf(r.path));
    std::string answer = R"({"success":true,"id":"srv-)" + ref + R"("})";
    answered_[ref] = answer;
    if (f == kLostAfter) return lost();
    if (f == kErrorAfter) return FakeService::Code(500, "{}");
    return FakeService::Ok(answer);
  }

  std::mutex mu_;
  std::mt19937_64 rng_;
  StepClock& clock_;
  bool faults_ = true;
  Stats stats_;
  std::map<std::string, std::string> answered_;  // Idempotency-Key -> stored answer
};

// What the test asked for: one operation per tag.
struct Intent {
  std::string shop;
  bool refuse = false;
  bool http = false;
  bool answered = false;  // a register write the cashier got an answer for
  bool saved = false;     // ... and that answer said it was saved or accepted
};

struct Outcome {
  int operations = 0, settled = 0, refused = 0;
  ModelServer::Stats stats;
};

class ExactlyOnceTest : public ::testing::Test {
 protected:
  ExactlyOnceTest() {
    svc.SetMobile("09120000003");
    svc.SetName("Sara");
  }
  ~ExactlyOnceTest() override { CloseAll(); }

  // Drives `steps` random actions, heals, and checks every row. With
  // `cycle` the engine's own background cycle runs beside the test's writes
  // (so pushes from both meet on the push lock) and is only kicked.
  Outcome Run(uint64_t seed, int steps, bool cycle);

  TempFolder folder;
  FakeService svc;
  StepClock clock;
  int runs_ = 0;
};

Outcome ExactlyOnceTest::Run(uint64_t seed, int steps, bool cycle) {
  ModelServer server(seed, clock);
  svc.SetHandler([&server](const Req& r) { return server.Answer(r); });
  clock.autoAdvance = !cycle;
  SyncEngine engine(svc, folder / ("offline-" + std::to_string(++runs_)), "", clock);
  engine.warmups = false;
  StorePtr st = engine.store();
  EXPECT_NE(st, nullptr);
  if (!st) return {};
  for (const std::string& s : {kShopA, kShopB}) EXPECT_TRUE(st->Put(s, "shift", kOpenShift).ok());
  if (cycle) engine.Start();

  std::mt19937_64 rng(seed * 7919 + 1);
  std::map<int64_t, Intent> intents;
  std::vector<std::pair<std::string, int64_t>> pageKeys;  // key -> tag
  int64_t nextTag = 1;
  for (int step = 0; step < steps; ++step) {
    int x = static_cast<int>(rng() % 100);
    const std::string& shop = rng() % 2 ? kShopA : kShopB;
    if (x < 35) {
      // A register write; pushed at once as the live row when online.
      int64_t tag = nextTag++;
      bool refuse = rng() % 12 == 0;
      intents[tag] = Intent{shop, refuse, false};
      Obj body;
      body["tag"] = tag;
      if (refuse) body["refuse"] = true;
      std::string path = "/api/store/" + shop;
      if (rng() % 3) {
        path += "/pos-order";
        body["items"] = Arr{Obj{{"product_id", "p1"}, {"qty", 1}, {"price", 100}, {"name", "P"}}};
      } else {
        path += "/pos-shift/cash";
        body["amount"] = 5;
        body["type"] = "in";
      }
      Answer a = engine.Handle("POST", path, Text(body), "en");
      EXPECT_TRUE(a.status == 200 || a.status == 409) << a.status << " " << a.body;
      std::optional<Obj> answer = ParseJ(a.body);
      EXPECT_TRUE(answer) << a.body;
      Intent& in = intents[tag];
      in.answered = true;
      in.saved = a.status == 200 && answer && jBool(*answer, "success");
      if (in.saved && !cycle) {
        // Only the test's own thread marks rows here, so the row is as the
        // answer left it.
        RawDB raw(st->Path());
        std::string status = raw.One(
            "SELECT status FROM outbox WHERE kind != 'http' AND json_extract(data, '$.tag') = " +
            std::to_string(tag));
        EXPECT_TRUE(status == "pending" || status == "done")
            << "answered as saved, but the row is " << status << ": " << a.body;
      }
    } else if (x < 55) {
      // A panel write the page queued, sometimes offered twice with its key.
      int64_t tag;
      std::string key;
      if (!pageKeys.empty() && rng() % 8 == 0) {
        std::tie(key, tag) = pageKeys[rng() % pageKeys.size()];
      } else {
        tag = nextTag++;
        intents[tag] = Intent{shop, rng() % 12 == 0, true};
        if (rng() % 3 == 0) {
          key = "page-key-" + std::to_string(tag);
          pageKeys.emplace_back(key, tag);
        }
      }
      const Intent& in = intents[tag];
      Obj body;
      body["tag"] = tag;
      if (in.refuse) body["refuse"] = true;
      Answer a = engine.Enqueue("POST", "/api/store/" + in.shop + "/notes", Text(body),
                                {{"Content-Type", "application/json"}}, key, "en");
      EXPECT_EQ(a.status, 200) << a.body;
    } else if (x < 75) {
      if (cycle) {
        engine.Kick();
      } else {
        engine.tick();
      }
    } else if (x < 92) {
      clock.Advance(static_cast<int64_t>(rng() % 120000));
    } else {
      svc.SetUsable(rng() % 3 != 0);
    }
  }

  // Heal: the network is back for good; retry times pass.
  server.SetFaults(false);
  svc.SetUsable(true);
  for (int i = 0; i < 200 && st->PendingCount() > 0; ++i) {
    clock.Advance(301000);
    if (cycle) {
      // The periodic timer fires at once; give the tick a moment.
      AwaitTrue([&] { return st->PendingCount() == 0; }, std::chrono::milliseconds(50));
    } else {
      engine.tick();
    }
  }
  engine.Stop();

  // Every row as stored.
  RawDB raw(st->Path());
  std::vector<std::string> refs = raw.Column("SELECT client_ref FROM outbox ORDER BY seq");
  std::map<int64_t, int> rowsPerTag;
  Outcome out;
  out.operations = static_cast<int>(intents.size());
  for (const std::string& ref : refs) {
    OutboxRow row = st->OpByRef(ref).value();
    Obj data = ParseJ(row.Data).value_or(Obj());
    int64_t tag = row.Kind == "http" ? jInt(ParseJ(jStr(data, "body")).value_or(Obj()), "tag")
                                     : jInt(data, "tag");
    ++rowsPerTag[tag];
    SCOPED_TRACE("tag " + std::to_string(tag) + " " + row.Kind + " " + ref);
    if (!intents.count(tag)) {
      ADD_FAILURE() << "a row nobody asked for";
      continue;
    }
    const Intent& in = intents[tag];
    EXPECT_EQ(row.SiteID, in.shop);
    auto ap = server.applied.find(tag);
    if (row.Status == "done") {
      ++out.settled;
      if (ap == server.applied.end()) {
        ADD_FAILURE() << "marked done but never applied";
        continue;
      }
      EXPECT_EQ(ap->second.ref, ref);
      EXPECT_EQ(ap->second.seq, row.Seq);
      EXPECT_EQ(row.ServerID, "srv-" + ref);
    } else {
      ++out.refused;
      EXPECT_TRUE(row.Status == "conflict" || row.Status == "dropped") << row.Status;
      EXPECT_TRUE(in.refuse) << "given up although the server would take it: " << row.Message;
      EXPECT_EQ(ap, server.applied.end()) << "refused locally but applied by the server";
      // Only the row a cashier waited for is dropped; the others are shown.
      bool live = server.refusedLive.count(ref) && server.refusedLive[ref];
      if (row.Status == "dropped") {
        EXPECT_TRUE(live);
        // Dropped rows are listed nowhere: their cashier must have been told.
        EXPECT_TRUE(in.answered && !in.saved) << "dropped, but the cashier was told it was saved";
      }
      if (in.http) {
        EXPECT_EQ(row.Status, "conflict");
      }
    }
    // A refusal is final: the row is never sent again.
    if (in.answered && !in.saved) {
      EXPECT_NE(row.Status, "done") << "refused, then applied";
    }
  }
  for (const auto& [tag, in] : intents) {
    EXPECT_EQ(rowsPerTag[tag], 1) << "tag " << tag << " queued " << rowsPerTag[tag] << " times";
    if (!in.refuse) {
      EXPECT_TRUE(server.applied.count(tag)) << "tag " << tag << " never applied";
    }
  }
  for (const auto& [shop, seqs] : server.orderByShop) {
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) &&
                std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end())
        << "shop " << shop << " applied out of queue order";
  }
  EXPECT_EQ(st->PendingCount(), 0);
  out.stats = server.stats();
  EXPECT_EQ(out.stats.duplicates, 0);
  EXPECT_EQ(out.stats.missingKeys, 0);
  std::printf(
      "seed %llu%s: operations %d (done %d, refused %d), requests %d, faults injected %d, "
      "resent and recognised %d, duplicates found: %d\n",
      static_cast<unsigned long long>(seed), cycle ? " with the cycle" : "", out.operations,
      out.settled, out.refused, out.stats.requests, out.stats.faults, out.stats.redeliveries,
      out.stats.duplicates);
  svc.SetHandler(nullptr);
  st.reset();
  CloseAll();  // the next run opens its own database
  return out;
}

TEST_F(ExactlyOnceTest, EveryOperationOnceInOrderWhateverTheNetworkDoes) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    Outcome o = Run(seed, 400, false);
    EXPECT_GT(o.stats.faults, 50);
    EXPECT_GT(o.settled, 0);
  }
}

TEST_F(ExactlyOnceTest, TheSameSeedGivesTheSameRun) {
  Outcome a = Run(11, 150, false);
  Outcome b = Run(11, 150, false);
  EXPECT_EQ(a.stats.requests, b.stats.requests);
  EXPECT_EQ(a.stats.faults, b.stats.faults);
  EXPECT_EQ(a.settled, b.settled);
}

// The cycle pushes on its own thread while register writes push theirs.
TEST_F(ExactlyOnceTest, WithTheCycleRunningBesideTheRegister) {
  Outcome o = Run(5, 200, true);
  EXPECT_GT(o.settled, 0);
}

}  // namespace
}  // namespace mv::testing
