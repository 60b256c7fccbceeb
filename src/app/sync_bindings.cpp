#include "app/sync_bindings.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/diag_log.h"
#include "app/js_literal.h"
#include "app/origin.h"
#include "offline/base/json.h"
#include "offline/sync/warm_up.h"
#include "page/assets.h"

namespace mv {

namespace {

// The browser as the relay host and the forwarders see it. The pointer is
// cut by stopSyncForTesting; the process-wide bridge is otherwise never torn
// down, since engine tasks may still report while the process ends.
//
// Everything sent this way carries sales, engine answers or the account, so
// it reaches only a top document of the service: any page shown in the
// window can define the entry points (__mvRelay, __mvApi, ...). A skipped
// relay request stays unanswered and fails as such in the relay host.
class BrowserLink final : public PageLink {
 public:
  BrowserLink(Browser* b, std::string service) : b_(b), service_(std::move(service)) {}
  void dispatchEval(std::string script) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!b_) return;
    Browser* b = b_;
    b_->dispatch([b, service = service_, s = std::move(script)] {
      std::string guarded = serviceDocScript(b->uri(), service, s);
      if (!guarded.empty()) b->eval(guarded);
    });
  }
  void dispatchCall(std::string entry, std::string argsJson) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!b_) return;
    Browser* b = b_;
    b_->dispatch([b, service = service_, e = std::move(entry), a = std::move(argsJson)] {
      std::string origin = serviceDocOrigin(b->uri(), service);
      if (!origin.empty()) b->callEntry(origin, e, a);
    });
  }
  bool onUiThread() const override {
    std::lock_guard<std::mutex> l(mu_);
    return b_ && b_->onUiThread();
  }
  void detach() {
    std::lock_guard<std::mutex> l(mu_);
    b_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  Browser* b_;                 // guarded by mu_
  const std::string service_;  // constant after construction
};

struct Bridge {
  std::unique_ptr<BrowserLink> link;
  std::unique_ptr<jsHost> host;
  std::unique_ptr<Engine> engine;
  std::string offlineDir;
  std::string panelReadyPath;
  SyncOptions options;

  std::mutex mu;
  std::string lastStatus;  // guarded by mu: the status text last sent to the page
  bool sysReady = false;   // guarded by mu
  std::string sysInfo;     // guarded by mu
};

// Created once by setupSync and never destroyed: background tasks hold raw
// references to it until the process ends.
std::atomic<Bridge*> gBridge{nullptr};

// A text argument: strings as they are, numbers and booleans as written,
// anything else empty. The page's panel code is not ours; a number where a
// text belongs must not turn into an error.
std::string str(const Val& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_number()) return PlainNumber(v.to_number<double>());
  return "";
}

int intArg(const Val& v) {
  double d = 0;
  if (v.is_number())
    d = v.to_number<double>();
  else if (v.is_string())
    d = std::strtod(std::string(v.as_string()).c_str(), nullptr);
  if (!std::isfinite(d) || d < -1e9 || d > 1e9) return 0;
  return static_cast<int>(d);
}

bool boolArg(const Val& v) {
  return v.is_bool() ? v.as_bool() : (v.is_string() && v.as_string() == "true");
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs fn on a thread of its own; a fault there is dropped so that the
// bridge keeps running.
void task(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
  }).detach();
}

void bindOrDie(Browser& b, const std::string& name, size_t argc, BoundFn fn,
               Callers callers = Callers::kServiceDocuments) {
  Status s = b.bind(name, argc, std::move(fn), callers);
  if (!s.ok()) diagLog("bind " + name + ": " + s.message());
}

std::string systemInfoText(Bridge& br) {
  {
    std::lock_guard<std::mutex> l(br.mu);
    if (br.sysReady) return br.sysInfo;
  }
  std::string info = br.options.systemInfo ? br.options.systemInfo() : basicSystemInfo();
  if (!ParseJ(info)) info = basicSystemInfo();
  std::lock_guard<std::mutex> l(br.mu);
  if (!br.sysReady) {
    br.sysInfo = info;
    br.sysReady = true;
  }
  return br.sysInfo;
}

// What our page scripts call only from the top document (the interceptor
// installs nowhere else) is bound for the top document only: a framed
// service document must not answer a pending relay request (its ids are
// easy to guess), nor speak for the page in the window.
void bindAll(Browser& b, Bridge& br) {
  Engine& e = *br.engine;
  jsHost& h = *br.host;
  PageLink& link = *br.link;

  bindOrDie(
      b, "mvApi", 5,
      [&e, &link](const Arr& a) -> Result<std::string> {
        std::string id = str(a[0]), method = upper(str(a[1])), path = str(a[2]), body = str(a[3]),
                    lang = str(a[4]);
        task([&e, &link, id, method, path, body, lang] {
          Answer ans;
          try {
            ans = e.Handle(method, path, body, lang);
          } catch (...) {
            ans = Answer{500, R"({"success":false,"message":"error"})"};
          }
          link.dispatchCall("__mvApi.done", "[" + jsq(id) + "," + std::to_string(ans.status) +
                                                "," + jsq(ans.body) + "]");
        });
        return std::string();
      },
      Callers::kServiceTopFrame);
  bindOrDie(
      b, "mvRelayDone", 4,
      [&h](const Arr& a) -> Result<std::string> {
        h.done(str(a[0]), intArg(a[1]), str(a[2]), str(a[3]));
        return std::string();
      },
      Callers::kServiceTopFrame);
  bindOrDie(
      b, "mvNetState", 1,
      [&h, &e](const Arr& a) -> Result<std::string> {
        const bool usable = boolArg(a[0]);
        if (h.reportNet(usable)) task([&e, usable] { usable ? e.Wake() : e.Changed(); });
        return std::string();
      },
      Callers::kServiceTopFrame);
  bindOrDie(b, "mvOsNet", 0, [&br](const Arr&) -> Result<std::string> {
    int v = br.options.osNet ? br.options.osNet() : -1;
    return std::to_string(v < 0 ? -1 : v > 0 ? 1 : 0);
  });

  if (br.options.startOsNet) {
    br.options.startOsNet(
        [&link](bool) { link.dispatchCall("__mvOsNetChanged", "[]"); });
  }

  bindOrDie(
      b, "mvAccount", 2,
      [&h, &e](const Arr& a) -> Result<std::string> {
        std::string mobile(trimSpace(str(a[0]))), name(trimSpace(str(a[1])));
        if (h.setAccount(mobile, name)) e.Wake();
        return std::string();
      },
      Callers::kServiceTopFrame);
  bindOrDie(b, "mvDiag", 1, [](const Arr& a) -> Result<std::string> {
    std::string m = str(a[0]);
    if (m.size() > 300) m.resize(300);
    diagLog("page: " + m);
    return std::string();
  });
  bindOrDie(
      b, "mvPanelReady", 1,
      [&br](const Arr& a) -> Result<std::string> {
        std::string url = str(a[0]);
        diagLog("panelReady " + url);
        if (!mvHostOK(url) || url.find("/store?site=") == std::string::npos) return std::string();
        Status s = replaceFileDurably(br.offlineDir, "panel_ready.txt", url);
        if (!s.ok()) return s;
        return std::string();
      },
      Callers::kServiceTopFrame);
  bindOrDie(b, "mvSyncStatus", 0,
            [&e](const Arr&) -> Result<std::string> { return e.CurrentStatus().JSON(); });
  bindOrDie(b, "mvSyncConflicts", 0, [&e](const Arr&) -> Result<std::string> {
    Arr out;
    // These three answer the UI thread, which must never wait for a database
    // to be opened or salvaged: until the cycle has opened it, nothing shows.
    if (StorePtr st = e.openedStore()) {
      for (const OutboxRow& r : st->Conflicts()) {
        Obj o;
        o["kind"] = r.Kind;
        o["at"] = r.At;
        o["message"] = r.Message;
        o["number"] = r.LocalNumber;
        out.push_back(std::move(o));
      }
    }
    return Text(Val(std::move(out)));
  });
  bindOrDie(b, "mvSyncAck", 0, [&e](const Arr&) -> Result<std::string> {
    if (StorePtr st = e.openedStore()) st->AckConflicts();
    e.Changed();
    return std::string();
  });
  bindOrDie(b, "mvSyncNow", 0, [&e](const Arr&) -> Result<std::string> {
    e.Kick();
    return std::string();
  });
  bindOrDie(b, "mvSyncDirty", 1, [&e](const Arr& a) -> Result<std::string> {
    std::string site = str(a[0]);
    if (validSiteID(site)) {
      e.MarkDirty(site);
      e.Kick();
    }
    return std::string();
  });
  bindOrDie(b, "mvSyncDirtyWrite", 1, [&e](const Arr& a) -> Result<std::string> {
    std::string site = str(a[0]);
    if (validSiteID(site)) {
      e.MarkDirtyWrite(site);
      e.Kick();
    }
    return std::string();
  });
  bindOrDie(b, "mvImageList", 1, [&e](const Arr& a) -> Result<std::string> {
    std::string site = str(a[0]);
    Arr out;
    StorePtr st = site.size() == 24 ? e.openedStore() : nullptr;
    if (st) {
      for (std::string& u : st->ImageURLs(site)) out.push_back(Val(boost::json::string(u)));
      for (std::string& u : ImagesIn(st->CacheBodies(site, 400), 600))
        out.push_back(Val(boost::json::string(u)));
    }
    return Text(Val(std::move(out)));
  });
  bindOrDie(
      b, "mvSyncSite", 1,
      [&e](const Arr& a) -> Result<std::string> {
        std::string site = str(a[0]);
        if (validSiteID(site)) {
          e.SetSite(site);
          e.Kick();
        }
        return std::string();
      },
      Callers::kServiceTopFrame);
  bindOrDie(b, "mvCachePut", 2, [&e](const Arr& a) -> Result<std::string> {
    task([&e, path = str(a[0]), body = str(a[1])] { e.CachePut(path, body); });
    return std::string();
  });
  bindOrDie(b, "mvCacheExact", 1, [&e](const Arr& a) -> Result<std::string> {
    Obj o;
    if (auto body = e.CacheGetExact(str(a[0]))) {
      o["hit"] = true;
      o["body"] = *body;
    } else {
      o["hit"] = false;
    }
    return Text(o);
  });
  bindOrDie(b, "mvCacheGet", 2, [&e](const Arr& a) -> Result<std::string> {
    Answer ans = e.CacheGet(str(a[0]), str(a[1]));
    Obj o;
    o["status"] = ans.status;
    o["body"] = ans.body;
    return Text(o);
  });
  bindOrDie(b, "mvWritePlan", 2, [&e](const Arr& a) -> Result<std::string> {
    return jsq(e.WritePlan(upper(str(a[0])), str(a[1])));
  });
  bindOrDie(b, "mvEnqueue", 6, [&e](const Arr& a) -> Result<std::string> {
    std::map<std::string, std::string> headers;
    if (auto o = ParseJ(str(a[3]))) {
      bool allText = true;
      for (const auto& kv : *o) allText = allText && kv.value().is_string();
      if (allText)
        for (const auto& kv : *o)
          headers[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    Answer ans = e.Enqueue(str(a[0]), str(a[1]), str(a[2]), headers, str(a[4]), str(a[5]));
    Obj o;
    o["status"] = ans.status;
    o["body"] = ans.body;
    return Text(o);
  });

  // Gathered in advance, but once the first page is up: its reads (the
  // display adapter's name from pci.ids, a command to the TPM) would compete
  // with the web processes' start, and the page asks for it only 15 s after
  // loading. An earlier ask gathers it then.
  task([&br] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)systemInfoText(br);
  });
  bindOrDie(b, "mvSystemInfo", 0,
            [&br](const Arr&) -> Result<std::string> { return systemInfoText(br); });
}

}  // namespace

std::string serviceDocOrigin(std::string_view docUri, std::string_view service) {
  auto u = ParseUrl(docUri);
  if (!u || u->scheme != "https") return "";
  // location.origin leaves the scheme's default port out.
  std::string origin =
      "https://" + u->host + (u->port.empty() || u->port == "443" ? "" : ":" + u->port);
  return isServiceDocOrigin(origin, service) ? origin : "";
}

std::string serviceDocScript(std::string_view docUri, std::string_view service,
                             std::string_view script) {
  std::string origin = serviceDocOrigin(docUri, service);
  if (origin.empty()) return "";
  return "if(location.origin===" + jsq(origin) + "){" + std::string(script) + "}";
}

bool validSiteID(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string basicSystemInfo() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  Obj o;
  o["app_version"] = MV_APP_VERSION;
  o["computer"] = std::string(host);
  return Text(o);
}

std::string interceptorScript(std::string_view serviceOrigin, std::string_view timesJson) {
  Obj cfg;
  if (auto u = ParseUrl(serviceOrigin)) {
    cfg["domain"] = u->host;
    // location.origin leaves the default port out, and the script's guard
    // compares against it.
    cfg["port"] = u->port == "443" ? std::string() : u->port;
  }
  if (auto t = ParseJ(timesJson)) cfg["times"] = *t;
  std::string s(page::Asset("interceptor.js"));
  s = replaceAll(std::move(s), "{} /*MV_CFG*/", Text(cfg));
  return replaceAll(std::move(s), "/*MV_STATUS_DISPLAY*/", page::Asset("status_display.js"));
}

void setupSyncWith(Browser& browser, const std::string& dataDir, SyncOptions options) {
  if (gBridge.load()) return;
  auto* br = new Bridge();
  br->options = std::move(options);
  br->offlineDir = dataDir + "/offline";
  std::string origin =
      br->options.serviceOrigin.empty() ? serviceOrigin() : br->options.serviceOrigin;
  br->link = std::make_unique<BrowserLink>(&browser, origin);
  br->host = std::make_unique<jsHost>(*br->link, br->offlineDir);
  br->host->loadAccount();
  br->panelReadyPath = br->offlineDir + "/panel_ready.txt";
  br->engine = NewEngine(*br->host, br->offlineDir, br->offlineDir + "/backup");
  gBridge.store(br);

  PageLink& link = *br->link;
  br->engine->SetOnStatus([br, &link](const SyncStatus& s) {
    std::string j = s.JSON();
    {
      std::lock_guard<std::mutex> l(br->mu);
      if (j == br->lastStatus) return;
      br->lastStatus = j;
    }
    link.dispatchCall("__mvSync", "[" + j + "]");
  });
  br->engine->SetOnLocalChange([&link](const std::string& site, const PullChange& c) {
    link.dispatchCall("__mvLocalChanged", "[" + jsq(site) + "," + c.JSON() + "]");
  });

  bindAll(browser, *br);
  browser.init(interceptorScript(origin, br->options.scriptTimesForTesting));
  br->engine->Start();
}

std::string panelReadyURL() {
  Bridge* br = gBridge.load();
  if (!br) return "";
  std::ifstream f(br->panelReadyPath, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(trimSpace(ss.str()));
}

bool relayUsable() {
  jsHost* h = syncHost();
  return h && h->Usable();
}

jsHost* syncHost() {
  Bridge* br = gBridge.load();
  return br ? br->host.get() : nullptr;
}

Engine* syncEngine() {
  Bridge* br = gBridge.load();
  return br ? br->engine.get() : nullptr;
}

void stopSyncForTesting() {
  Bridge* br = gBridge.load();
  if (!br) return;
  br->host->close();
  br->engine->Stop();
  br->link->detach();
}

}  // namespace mv
