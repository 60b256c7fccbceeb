// Back online to synced: the demo panel in the real window (WebKitGTK, the
// app's binding, page bridge and engine with the desktop's network watch, as
// the app sets them up), the demo shop over trusted HTTPS. The shop becomes
// unreachable; once the page has decided it is offline, ten sales are made
// at the register and answered locally; then the shop comes back. Measured
// from that moment: until every sale is applied at the shop and the chip
// reads synced, and where the time went: the page's connectivity check
// finding the shop again, the engine's push reaching the shop, the push
// applying the sales, and the status reaching the chip.
//
// Needs the demo shop with its CA in the system store (scripts/setup) and an
// X display (a private Xvfb is started when DISPLAY is unset); without them
// it prints nothing.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/binding.h"
#include "app/start_page.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/sync_bindings.h"
#include "figures.h"
#include "private_xvfb.h"
#include "offline/base/json.h"

namespace {

using namespace std::chrono_literals;

mv::Browser* gBrowser = nullptr;
mvtest::DemoShop* gShop = nullptr;

struct Round {
  double total = 0, check = 0, kick = 0, push = 0, chip = 0;
};
std::vector<Round> gRounds;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string js(const std::string& expr) {
  std::string r = mvtest::awaitJs(*gBrowser, expr, 30s);
  return r.rfind("ok:", 0) == 0 ? r.substr(3) : "";
}

bool pageOffline() { return js("Promise.resolve(window.__mvOff===true)") == "true"; }

bool chipSynced() {
  return js("Promise.resolve(((document.getElementById('mvSyncChip')||{}).textContent||'')"
            ".indexOf('\\u2713')===0)") == "true";
}

// The sales applied at the shop among `refs`, and the latest time one of
// them was first received there (ms since 1970).
size_t appliedAt(const std::set<std::string>& refs, int64_t* lastAt) {
  auto rec = gShop->record();
  const mv::Arr* ops = rec ? mv::jArr(*rec, "ops") : nullptr;
  size_t n = 0;
  if (!ops) return 0;
  for (const mv::Val& v : *ops) {
    if (!v.is_object()) continue;
    const mv::Obj& o = v.as_object();
    if (mv::jStr(o, "status") != "ok" || !refs.count(mv::jStr(o, "client_ref"))) continue;
    n++;
    *lastAt = std::max<int64_t>(*lastAt, mv::jInt(o, "first_at"));
  }
  return n;
}

// The first push the shop received at or after `since`; 0 when none.
int64_t firstPushAt(int64_t since) {
  auto rec = gShop->record();
  const mv::Arr* pushes = rec ? mv::jArr(*rec, "pushes") : nullptr;
  int64_t first = 0;
  if (!pushes) return 0;
  for (const mv::Val& v : *pushes) {
    if (!v.is_object()) continue;
    int64_t at = mv::jInt(v.as_object(), "at");
    if (at >= since && (first == 0 || at < first)) first = at;
  }
  return first;
}

// One sale of the first product, as the register posts it; its client
// reference when it was answered as saved offline.
std::string offlineSale() {
  // The product was read while the shop was up: offline the list would come
  // from the local catalogue, which the first pull may not have filled yet.
  std::string r = js(
      "Promise.resolve(window.__mvBenchProduct).then(p=>window.fetch('/api/store/" +
      gShop->site() +
      "/pos-order',{method:'POST',headers:{'Content-Type':'application/json'},"
      "body:JSON.stringify({items:[{product_id:p.id,qty:1,price:p.price,name:p.name}],pay:'cash'})}))"
      ".then(r=>r.json()).then(b=>b.success&&b.offline?b.client_ref:'')");
  auto v = mv::ParseAny(r);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

void BM_ReconnectToSynced(benchmark::State& state) {
  for (auto _ : state) {
    if (!gShop->setMode("unreachable") ||
        !mvtest::pumpUntil([] { return pageOffline(); }, 60s)) {
      state.SkipWithError("the page did not go offline");
      return;
    }
    std::set<std::string> refs;
    for (int i = 0; i < 10; i++) {
      std::string ref = offlineSale();
      if (ref.empty()) {
        state.SkipWithError("a sale was not answered as saved offline");
        return;
      }
      refs.insert(ref);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t w0 = wallMs();
    auto since = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    gShop->setMode("up");
    Round r;
    int64_t lastApplied = 0;
    bool online = false, applied = false, synced = false;
    // Polled every few milliseconds; each poll is a script evaluation or a
    // control request of its own.
    mvtest::pumpUntil(
        [&] {
          if (!online && !pageOffline()) {
            online = true;
            r.check = since();
          }
          if (!applied && appliedAt(refs, &lastApplied) == refs.size()) applied = true;
          if (applied && !synced && chipSynced()) {
            synced = true;
            r.total = since();
          }
          return online && applied && synced;
        },
        60s);
    if (!synced) {
      state.SkipWithError("the sales were not all applied, or the chip never read synced");
      return;
    }
    // Where the page's probes fell, for the record of each round.
    if (auto rec = gShop->record(); rec) {
      std::string probes;
      if (const mv::Arr* reqs = mv::jArr(*rec, "requests"))
        for (const mv::Val& v : *reqs) {
          if (!v.is_object()) continue;
          const mv::Obj& o = v.as_object();
          int64_t at = mv::jInt(o, "at");
          if (at >= w0 - 10000 && mv::jStr(o, "path").rfind("/favicon.ico?mvnet=", 0) == 0)
            probes += " " + std::to_string((at - w0) / 1000.0).substr(0, 5) + "(" +
                      std::to_string(mv::jInt(o, "status")) + ")";
        }
      std::fprintf(stderr, "reconnect_bench: probes since 10 s before the return, s:%s\n",
                   probes.c_str());
    }
    int64_t push = firstPushAt(w0);
    r.kick = push ? (push - w0) / 1000.0 - r.check : 0;
    r.push = (lastApplied - (push ? push : w0)) / 1000.0;
    r.chip = r.total - (lastApplied - w0) / 1000.0;
    gRounds.push_back(r);
    state.SetIterationTime(r.total);
  }
}

BENCHMARK(BM_ReconnectToSynced)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


}  // namespace

int main(int argc, char** argv) {
  pid_t xvfb = mvbench::StartXvfbIfNone();
  int rc = 0;
  {
    mvtest::DemoShop shop;
    mvtest::TempDir data;
    if (!shop.ok()) return 0;
    gShop = &shop;
    setenv("MORVANE_SERVICE_ORIGIN", shop.origin().c_str(), 1);
    mv::setDataFolder(data.path() + "/Morvane");
    mv::BrowserOptions o;
    o.title = "Store";
    o.service_origin = shop.origin();
    o.profile_dir = data.path() + "/Morvane/WebKit";
    auto b = mv::CreateBrowser(o);
    if (!b.ok()) return 0;
    gBrowser = b->get();
    // As the app sets it up: the desktop's network watch and the page's own
    // timings.
    mv::setupSync(*gBrowser, data.path() + "/Morvane");
    gBrowser->navigate(shop.signInUrl("/store?site=" + shop.site() + "&lang=en"));
    bool ready = mvtest::pumpUntil(
        [&] {
          auto r = mvtest::evalWait(*gBrowser, "location.pathname==='/store'&&!!window.__mvApi");
          return r.ok() && *r == "true";
        },
        30s);
    // An open shift, synced, and the chip in the panel's header.
    const char* why = !ready ? "the panel did not load" : nullptr;
    // The account's database opens once the page has told who is signed in.
    // The shift is opened only then, so that it goes through the outbox as
    // a cashier's opening does (opened before, it goes to the shop
    // directly).
    if (!why && !mvtest::pumpUntil([] { return mv::syncEngine()->openedStore() != nullptr; }, 30s))
      why = "the account's database did not open";
    if (!why && !mvtest::pumpUntil(
                    [&] {
                      return js("window.fetch('/api/store/" + shop.site() +
                                "/pos-shift/open',{method:'POST',headers:{'Content-Type':"
                                "'application/json'},body:'{\"opening\":0}'}).then(r=>r.json())"
                                ".then(b=>!!b.success)") == "true";
                    },
                    30s))
      why = "the shift did not open";
    if (!why && !mvtest::pumpUntil([] { return chipSynced(); }, 60s))
      why = "the chip did not read synced";
    if (!why && js("window.fetch('/api/store/" + shop.site() +
                   "/products?per=5&page=1').then(r=>r.json()).then(j=>"
                   "!!(window.__mvBenchProduct=j.products[0]))") != "true")
      why = "no product to sell";
    if (!why) {
      mvbench::RunAll(argc, argv);
      if (!gRounds.empty()) {
        auto pick = [](double Round::*m) {
          std::vector<double> v;
          for (const Round& r : gRounds) v.push_back(r.*m);
          return median(v);
        };
        mvbench::Figure("reconnect_to_synced_s", pick(&Round::total), "s");
        mvbench::Figure("reconnect_page_check_s", pick(&Round::check), "s");
        mvbench::Figure("reconnect_check_to_push_s", pick(&Round::kick), "s");
        mvbench::Figure("reconnect_push_s", pick(&Round::push), "s");
        mvbench::Figure("reconnect_applied_to_chip_s", pick(&Round::chip), "s");
      } else {
        std::fprintf(stderr, "reconnect_bench: no round completed\n");
        rc = 1;
      }
    } else {
      std::fprintf(stderr, "reconnect_bench: %s\n", why);
      rc = 1;
    }
    mv::stopSyncForTesting();
    gBrowser->destroy();
  }
  mvbench::StopXvfb(xvfb);
  std::fflush(nullptr);
  _exit(rc);
}
