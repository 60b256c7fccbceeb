// What the relay adds to a server request: a GET of /api/me relayed through
// the page (CallH -> dispatched script -> the page's fetch -> mvRelayDone ->
// the waiting caller) against the same GET fetched directly by the page,
// timed inside the page. Both against the demo shop over HTTPS, in the real
// WebKitGTK with the app's binding and page bridge.
//
// Needs the demo shop with its CA in the system store (scripts/setup) and an
// X display (a private Xvfb is started when DISPLAY is unset); without them
// it prints nothing.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/binding.h"
#include "app/start_page.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/sync_bindings.h"
#include "figures.h"
#include "private_xvfb.h"

namespace {

using namespace std::chrono_literals;

mv::Browser* gBrowser = nullptr;
std::vector<double> gRelay, gDirect;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Relayed(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double ms = 0;
    std::thread t([&] {
      auto start = std::chrono::steady_clock::now();
      auto r = mv::syncHost()->Call("GET", "/api/me", "", 20s);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count();
      if (!r.ok() || r->status != 200) ms = -1;
      done = true;
      g_main_context_wakeup(nullptr);
    });
    // A blocking loop, as the app's own: the test helper's polling naps
    // would be counted against the relay.
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
    t.join();
    if (ms < 0) {
      state.SkipWithError("the relayed request failed");
      return;
    }
    gRelay.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
}

void BM_Direct(benchmark::State& state) {
  for (auto _ : state) {
    std::string r = mvtest::awaitJs(
        *gBrowser,
        "(()=>{var s=performance.now();return window.__mvOrigFetch('/api/me',{credentials:"
        "'include',cache:'no-store'}).then(r=>r.text()).then(()=>performance.now()-s)})()",
        30s);
    double ms = r.rfind("ok:", 0) == 0 ? std::atof(r.c_str() + 3) : -1;
    if (ms <= 0) {
      state.SkipWithError("the direct request failed");
      return;
    }
    gDirect.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
}

BENCHMARK(BM_Direct)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relayed)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  pid_t xvfb = mvbench::StartXvfbIfNone();
  int rc = 0;
  {
    mvtest::DemoShop shop;
    mvtest::TempDir data;
    if (!shop.ok()) return 0;
    setenv("MORVANE_SERVICE_ORIGIN", shop.origin().c_str(), 1);
    mv::setDataFolder(data.path() + "/Morvane");
    mv::BrowserOptions o;
    o.title = "Store";
    o.service_origin = shop.origin();
    o.profile_dir = data.path() + "/Morvane/WebKit";
    auto b = mv::CreateBrowser(o);
    if (!b.ok()) return 0;
    gBrowser = b->get();
    mv::SyncOptions so;
    so.serviceOrigin = shop.origin();
    mv::setupSyncWith(*gBrowser, data.path() + "/Morvane", so);
    gBrowser->navigate(shop.signInUrl("/shop/bench"));
    bool ready = mvtest::pumpUntil(
        [&] {
          auto r =
              mvtest::evalWait(*gBrowser, "location.pathname==='/shop/bench'&&!!window.__mvApi");
          return r.ok() && *r == "true";
        },
        30s);
    if (ready) {
      mvbench::RunAll(argc, argv);
      if (!gRelay.empty() && !gDirect.empty()) {
        mvbench::Figure("relay_overhead_ms", median(gRelay) - median(gDirect), "ms");
      }
    } else {
      rc = 1;
    }
    mv::stopSyncForTesting();
    gBrowser->destroy();
  }
  mvbench::StopXvfb(xvfb);
  std::fflush(nullptr);
  _exit(rc);
}
