// 64 page calls at once beside the engine's cycle, pulls and pushes: reads,
// sales, cash, cache puts and queued writes, as many page tasks make them,
// while the service comes and goes. Built to run under ThreadSanitizer and
// AddressSanitizer as much as to find wrong answers: every answer must be
// readable, every write answered as saved must be stored as pending or done
// when the answer comes, a cache put must read back as put, and once the
// service stays up every saved write reaches it exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "offline/store/store_fixture.h"
#include "offline/support/fake_service.h"

namespace mv::testing {
namespace {

using Req = FakeService::Request;
using Reply = FakeService::Reply;

const std::string kShop = "0123456789abcdef01234567";
const char kOpenShift[] = R"({"id":"5f0000000000000000000001","status":"open","number":1})";
constexpr int kCallers = 64, kCallsEach = 30, kProducts = 200;

// Idempotent by client reference and by Idempotency-Key; counts an operation
// applied under a second reference by its tag. Unreachable at random until
// healed.
class Service {
 public:
  Reply Answer(const Req& r) {
    std::lock_guard<std::mutex> l(mu_);
    if (!healed_ && rng_() % 5 == 0) return FakeService::Fail();
    if (r.path.find("/sync/pull") != std::string::npos) return pull();
    if (r.path.find("/sync/push") != std::string::npos) {
      std::optional<Obj> body = ParseJ(r.body);
      const Arr* ops = body ? jArr(*body, "ops") : nullptr;
      if (!ops) return FakeService::Code(400);
      Arr results;
      for (const Val& v : *ops) {
        const Obj& op = v.as_object();
        std::string ref = jStr(op, "client_ref");
        apply(jInt(jObj(op, "data"), "tag"), ref);
        results.push_back(Obj{{"client_ref", ref},
                              {"status", "ok"},
                              {"server_id", "srv-" + ref},
                              {"response", Obj{{"success", true}, {"client_ref", ref}}}});
      }
      return FakeService::Ok(Text(Obj{{"success", true}, {"results", results}}));
    }
    if (r.path.find("/notes") != std::string::npos && r.method == "POST") {
      auto key = r.headers.find("Idempotency-Key");
      if (key == r.headers.end()) return FakeService::Code(400);
      std::optional<Obj> body = ParseJ(r.body);
      apply(body ? jInt(*body, "tag") : -1, key->second);
      return FakeService::Ok(R"({"success":true,"id":"srv-)" + key->second + R"("})");
    }
    if (r.method == "GET" && r.path.ends_with("/pos-shift")) {
      return FakeService::Ok(std::string(R"({"success":true,"shift":)") + kOpenShift + "}");
    }
    if (r.method == "GET") return FakeService::Ok(R"({"success":true,"items":[]})");
    return FakeService::Code(404, R"({"success":false})");
  }

  void Heal() {
    std::lock_guard<std::mutex> l(mu_);
    healed_ = true;
  }
  std::map<int64_t, std::string> Applied() {
    std::lock_guard<std::mutex> l(mu_);
    return applied_;
  }
  int Doubled() {
    std::lock_guard<std::mutex> l(mu_);
    return doubled_;
  }

 private:
  void apply(int64_t tag, const std::string& ref) {
    if (!refs_.insert(ref).second) return;  // sent again, recognised
    if (!applied_.emplace(tag, ref).second) ++doubled_;
  }
  Reply pull() {
    ++version_;
    Arr products;
    Arr ids;
    for (int i = 0; i < kProducts; ++i) {
      std::string id = "p" + std::to_string(i);
      products.push_back(Obj{{"id", id},
                             {"name", "Product " + std::to_string(i)},
                             {"price", 100 + i},
                             {"quantity", 50},
                             {"v", version_}});
      ids.push_back(Val(id));
    }
    return FakeService::Ok(Text(Obj{{"success", true},
                                    {"cursor", version_},
                                    {"has_shift", true},
                                    {"shift", *ParseJ(kOpenShift)},
                                    {"products", products},
                                    {"product_ids", ids},
                                    {"categories", Arr{}}}));
  }

  std::mutex mu_;
  std::mt19937_64 rng_{64};
  bool healed_ = false;
  int64_t version_ = 0;
  std::set<std::string> refs_;
  std::map<int64_t, std::string> applied_;
  int doubled_ = 0;
};

TEST(ConcurrentCallsTest, SixtyFourCallsBesideTheCycleAgreeWithWhatIsStored) {
  TempFolder folder;
  FakeService svc;
  svc.SetMobile("09120000064");
  svc.SetName("Sara");
  Service model;
  svc.SetHandler([&model](const Req& r) { return model.Answer(r); });
  {
    SyncEngine engine(svc, folder / "offline", "", SystemClock());
    engine.warmups = false;
    StorePtr st = engine.store();
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(st->Put(kShop, "shift", kOpenShift).ok());
    engine.SetSite(kShop);
    engine.Start();

    std::atomic<bool> done{false};
    // Pulls and pushes beside the cycle's own, and the network coming and
    // going as the page reports it.
    std::thread syncer([&] {
      std::mt19937 rng(7);
      while (!done.load()) {
        engine.pull(st, kShop);
        engine.PushSite(st, kShop, "");
        engine.Kick();
        svc.SetUsable(rng() % 4 != 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
      }
    });

    std::mutex mu;
    std::map<int64_t, std::string> saved;  // tag -> client reference
    std::atomic<int> unreadable{0}, notStored{0}, cacheMismatch{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        std::mt19937 rng(1000 + c);
        const std::string shop = "/api/store/" + kShop;
        for (int n = 0; n < kCallsEach; ++n) {
          const int64_t tag = c * 1000 + n;
          Answer a;
          bool write = false;
          switch ((c + n) % 6) {
            case 0:
              a = engine.Handle("GET", shop + "/products?per=20&q=" + std::to_string(rng() % 10),
                                "", "en");
              break;
            case 1:
              a = engine.Handle("GET", shop + "/pos-shift", "", "en");
              break;
            case 2: {
              Obj body{{"tag", tag},
                       {"items", Arr{Obj{{"product_id", "p" + std::to_string(rng() % kProducts)},
                                         {"qty", 1}}}}};
              a = engine.Handle("POST", shop + "/pos-order", Text(body), "en");
              write = true;
              break;
            }
            case 3: {
              a = engine.Handle("POST", shop + "/pos-shift/cash",
                                Text(Obj{{"tag", tag}, {"amount", 5}, {"type", "in"}}), "en");
              write = true;
              break;
            }
            case 4: {
              a = engine.Enqueue("POST", shop + "/notes", Text(Obj{{"tag", tag}}),
                                 {{"Content-Type", "application/json"}}, "", "en");
              write = true;
              break;
            }
            default: {
              // Each caller has a read of its own: what it put is what it reads.
              // (A path keeps its 30 newest answers, so the path is its own.)
              const std::string url = shop + "/reports/" + std::to_string(c) + "?n=1";
              const std::string body = Text(Obj{{"success", true}, {"n", n}});
              engine.CachePut(url, body);
              a = engine.CacheGet(url, "en");
              if (a.body != body || engine.CacheGetExact(url) != body) ++cacheMismatch;
              break;
            }
          }
          std::optional<Obj> o = ParseJ(a.body);
          if (!o || a.status < 200 || a.status > 599) {
            ++unreadable;
            continue;
          }
          if (!write) continue;
          if (a.status != 200 || !jBool(*o, "success")) {
            std::lock_guard<std::mutex> l(mu);
            ADD_FAILURE() << a.status << " " << a.body;
            continue;
          }
          std::string ref = jStr(*o, "client_ref");
          std::optional<OutboxRow> row = st->OpByRef(ref);
          if (!row || (row->Status != "pending" && row->Status != "done")) ++notStored;
          // A sale answered here carries the number it is stored under.
          if (row && has(*o, "order_number") && jStr(*o, "order_number") != row->LocalNumber) {
            ++notStored;
          }
          std::lock_guard<std::mutex> l(mu);
          saved[tag] = ref;
        }
      });
    }
    for (std::thread& t : callers) t.join();
    done = true;
    syncer.join();

    EXPECT_EQ(unreadable.load(), 0);
    EXPECT_EQ(notStored.load(), 0) << "answered as saved, but not stored so";
    EXPECT_EQ(cacheMismatch.load(), 0);

    // The service stays up: everything goes out.
    model.Heal();
    svc.SetUsable(true);
    EXPECT_TRUE(AwaitTrue(
        [&] {
          engine.Kick();
          return st->PendingCount() == 0;
        },
        std::chrono::seconds(60)));
    engine.Stop();
    std::map<int64_t, std::string> applied = model.Applied();
    int missing = 0;
    for (const auto& [tag, ref] : saved) {
      auto it = applied.find(tag);
      if (it == applied.end() || it->second != ref) ++missing;
      std::optional<OutboxRow> row = st->OpByRef(ref);
      EXPECT_TRUE(row && row->Status == "done") << ref;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(model.Doubled(), 0);
    EXPECT_EQ(applied.size(), saved.size()) << "applied writes nobody was told of";
    engine.refreshStatus();
    EXPECT_EQ(engine.CurrentStatus().Pending, 0);
    std::printf("calls %d, writes answered as saved %zu, applied %zu, doubled %d\n",
                kCallers * kCallsEach, saved.size(), applied.size(), model.Doubled());
  }
  CloseAll();
}

}  // namespace
}  // namespace mv::testing
