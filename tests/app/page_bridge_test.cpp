// The page bridge in the real engine: WebKitGTK under a display, the app's
// own binding and sync bindings, the interceptor script, and the demo shop
// over trusted HTTPS, whose control port breaks the network on purpose.
//
// One browser and one bridge serve every test (both exist once per
// process). The tests use a quiet page of the service origin (/shop/...,
// no panel script of its own) so that every call seen comes from the test.
// A spy script wraps each bound function to record the interceptor's calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/binding.h"
#include "app/js_literal.h"
#include "app/lang.h"
#include "app/start_page.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/support/register_page.h"
#include "app/sync_bindings.h"
#include "offline/base/json.h"
#include "sysinfo/machine_description.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

std::atomic<int> gOsNet{-1};

const char* kSpy = R"JS((function () {
  if (window.__calls) return;
  window.__calls = [];
  ['mvApi', 'mvCacheExact', 'mvCacheGet', 'mvCachePut', 'mvEnqueue', 'mvNetState', 'mvWritePlan',
   'mvSyncDirty', 'mvSyncDirtyWrite', 'mvAccount', 'mvSyncAck', 'mvSyncNow', 'mvSyncSite'
  ].forEach(function (n) {
    var f = window[n];
    if (typeof f !== 'function') return;
    window[n] = function () {
      window.__calls.push({n: n, a: Array.prototype.slice.call(arguments)});
      return f.apply(this, arguments);
    };
  });
})();)JS";

class PageBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    page = new RegisterPage();
    shop = &page->shop;
    if (!page->ok()) return;
    RegisterPage::Setup setup;
    setup.osNet = [] { return gOsNet.load(); };
    setup.systemInfo = [] { return sysinfo::systemInfo(); };
    // No periodic checks (the tests drive them), no probe skipped for a
    // recent answer, and a short slow-server fallback and paint timer.
    setup.scriptTimes =
        R"({"check":86400000,"okFresh":0,"probe":3000,"fallback":1500,"paint":200,"sendSys":300})";
    if (Status s = page->open(setup); !s.ok()) {
      *browserError = s.message();
      return;
    }
    browser = page->browser.get();
    browser->init(kSpy);
  }
  static void TearDownTestSuite() { delete page; }

  void SetUp() override {
    ASSERT_TRUE(shop && shop->ok()) << "the demo shop did not start";
    ASSERT_TRUE(browser) << "no browser: " << *browserError;
    ASSERT_TRUE(shop->setMode("up"));
    gOsNet = -1;
    site = shop->site();
  }

  // Loads a quiet page of the service origin, signed in, in `lang`, and
  // waits for the interceptor's first connectivity report.
  void loadQuiet(const std::string& lang = "en") {
    static int n = 0;
    std::string path = "/shop/t" + std::to_string(++n);
    auto loaded = [&] {
      auto r = evalWait(*browser, "location.pathname===" + jsStr(path) +
                                      "&&!!window.__mvApi&&!!window.__calls&&"
                                      "__calls.some(c=>c.n==='mvNetState')");
      return r.ok() && *r == "true";
    };
    // The very first load of a fresh profile now and then never starts;
    // asking again is what a person would do.
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      browser->navigate(shop->signInUrl(path));
      ok = pumpUntil(loaded, 15s);
    }
    ASSERT_TRUE(ok) << "the quiet page did not load with the interceptor: "
                    << js("JSON.stringify({u:location.href,api:!!window.__mvApi})");
    js("document.documentElement.lang=" + jsStr(lang));
  }

  // Marks the current document before a navigation. The page before may be
  // the same panel address, already controlled by its service worker: on a
  // slow machine the new document commits seconds later, and a check that
  // cannot tell the two apart goes on in the old one, whose promises die
  // with it when it is replaced.
  void leaveDocument() { js("(window.__mvLeft=1,1)"); }

  // The value of a page expression (a promise is awaited), as JSON text;
  // "err:..." when it rejected.
  std::string js(const std::string& expr, std::chrono::milliseconds t = 15s) {
    return jsValue(*browser, expr, t);
  }
  Val val(const std::string& expr, std::chrono::milliseconds t = 15s) {
    std::string r = js(expr, t);
    auto v = ParseAny(r);
    EXPECT_TRUE(v.has_value()) << expr << " gave " << r;
    return v ? *v : Val();
  }
  // A fetch made by the page: {status, body, offline?} of its answer.
  Obj fetchJs(const std::string& args, std::chrono::milliseconds t = 15s) {
    Val v = val("fetch(" + args +
                    ").then(r=>r.text().then(t=>({status:r.status,body:t,"
                    "type:r.headers.get('Content-Type')||''})))",
                t);
    return v.is_object() ? v.as_object() : Obj();
  }
  int count(const std::string& name) {
    Val v = val("__calls.filter(c=>c.n===" + jsStr(name) + ").length");
    return v.is_number() ? static_cast<int>(v.to_number<double>()) : -1;
  }
  Arr args(const std::string& name) {
    Val v = val("__calls.filter(c=>c.n===" + jsStr(name) + ").map(c=>c.a)");
    return v.is_array() ? v.as_array() : Arr();
  }
  void clearCalls() { js("(__calls.length=0,1)"); }
  // Runs statements in the page; a returned promise is awaited.
  std::string run(const std::string& body) { return js("(()=>{" + body + "})()"); }
  bool waitCount(const std::string& name, int n, std::chrono::milliseconds t = 15s) {
    return pumpUntil([&] { return count(name) >= n; }, t);
  }
  // Waits until the engine holds an answer under the panel path `ps`. The
  // page sends a read's answer off to be stored and does not wait: the store
  // runs on a thread of its own and, on a busy machine, can take its turn
  // behind the engine's own writes well after the read was answered.
  bool waitStored(const std::string& ps, std::chrono::milliseconds t = 15s) {
    return pumpUntil(
        [&] { return js("mvCacheExact(" + jsStr(ps) + ").then(a=>!!(a&&a.hit))") == "true"; }, t);
  }

  // One connectivity check, driven by the window's online event; returns
  // the report it gave to mvNetState.
  std::optional<bool> checkOnce() {
    int before = count("mvNetState");
    js("(dispatchEvent(new Event('online')),1)");
    if (!waitCount("mvNetState", before + 1, 20s)) return std::nullopt;
    Arr a = args("mvNetState");
    return a.back().as_array()[0].as_bool();
  }
  bool pageOff() { return js("window.__mvOff") == "true"; }

  void goOffline() {
    ASSERT_TRUE(shop->setMode("unreachable"));
    gOsNet = 0;  // not connected: the first failure decides
    ASSERT_EQ(checkOnce(), false);
    ASSERT_TRUE(pageOff());
  }

  // Waits until the engine's outbox is open and empty (everything pushed).
  // Open matters: until the cycle has opened it, a write waits its turn in
  // the queue instead of being tried directly, and on a slow machine the
  // first cycle can come after the test's first write.
  bool waitPushed(std::chrono::milliseconds t = 60s) {
    return pumpUntil(
        [&] {
          syncEngine()->Kick();
          return syncEngine()->openedStore() && syncEngine()->CurrentStatus().Pending == 0;
        },
        t);
  }

  // A quiet panel-less page, with or without the panel's header element.
  void show(bool header, const std::string& lang = "en") {
    loadQuiet(lang);
    // The engine's own status reports would repaint over the test's.
    run("window.__mvSyncT=window.__mvSync;window.__mvSync=function(){};");
    if (header) addHeader();
  }
  void addHeader() {
    run("var h=document.createElement('header');var s=document.createElement('span');"
        "s.id='saTabSub';h.appendChild(s);document.body.appendChild(h);");
  }
  std::string chip() {
    return val("(document.getElementById('mvSyncChip')||{}).textContent||''").as_string().c_str();
  }
  std::string pill() {
    return val("(document.getElementById('mvSyncPill')||{}).textContent||''").as_string().c_str();
  }
  // The first line of the sheet the chip opens; the sheet is closed again.
  std::string sheetState() {
    js("(document.getElementById('mvSyncChip').click(),1)");
    std::string t = val("(document.getElementById('mvSheetState')||{}).textContent||''")
                        .as_string()
                        .c_str();
    js("(document.getElementById('mvCl').click(),1)");
    return t;
  }
  void sync(const std::string& status) { js("(__mvSyncT(" + status + "),1)"); }

  static RegisterPage* page;
  static DemoShop* shop;
  static Browser* browser;
  static std::string* browserError;  // why the window could not be made
  std::string site;
};

RegisterPage* PageBridgeTest::page = nullptr;
DemoShop* PageBridgeTest::shop = nullptr;
Browser* PageBridgeTest::browser = nullptr;
std::string* PageBridgeTest::browserError = new std::string;

// ----- request classes ------------------------------------------------------

TEST_F(PageBridgeTest, EngineRoutesGoToTheEngineOnline) {
  loadQuiet();
  clearCalls();
  Obj r = fetchJs("'/api/store/" + site + "/products?page=2'");
  EXPECT_EQ(jInt(&r, "status"), 200);
  EXPECT_NE(jStr(&r, "type").find("application/json"), std::string::npos);
  r = fetchJs("'/api/store/" + site + "/pos-order?x=1',{method:'POST',body:'{}'}");
  r = fetchJs("new Request('/api/store/" + site + "/categories')");
  EXPECT_EQ(jInt(&r, "status"), 200);
  Arr a = args("mvApi");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].as_array()[1].as_string(), "GET");
  EXPECT_EQ(a[0].as_array()[2].as_string(), "/api/store/" + site + "/products?page=2");
  EXPECT_EQ(a[1].as_array()[1].as_string(), "POST");
  EXPECT_EQ(a[1].as_array()[2].as_string(), "/api/store/" + site + "/pos-order?x=1");
  EXPECT_EQ(a[1].as_array()[3].as_string(), "{}");
  EXPECT_EQ(a[2].as_array()[2].as_string(), "/api/store/" + site + "/categories");
  EXPECT_EQ(a[0].as_array()[4].as_string(), "en") << "the page's language goes with the call";
  // Ids are the document's own, one per request: "a" + tag + "." + number.
  std::string first(a[0].as_array()[0].as_string()), third(a[2].as_array()[0].as_string());
  size_t dot = first.find('.');
  ASSERT_NE(dot, std::string::npos) << first;
  std::string tag = first.substr(0, dot + 1);
  EXPECT_GT(tag.size(), 2u) << first;
  EXPECT_EQ(first, tag + "1");
  EXPECT_EQ(third, tag + "3");
  EXPECT_EQ(count("mvCacheExact"), 0);

  // The next document numbers from 1 again, under another tag, so that an
  // answer still on its way for this one cannot settle its request.
  loadQuiet();
  clearCalls();
  r = fetchJs("'/api/store/" + site + "/categories'");
  EXPECT_EQ(jInt(&r, "status"), 200);
  a = args("mvApi");
  ASSERT_EQ(a.size(), 1u);
  std::string next(a[0].as_array()[0].as_string());
  ASSERT_NE(next.find('.'), std::string::npos) << next;
  EXPECT_EQ(next.substr(next.find('.')), ".1");
  EXPECT_NE(next, first);
}

TEST_F(PageBridgeTest, EveryEngineStatusSettlesThePanelsRequest) {
  loadQuiet();
  // The engine held back: the test answers each request in its place.
  run("window.__ids=[];window.mvApi=function(id){__ids.push(id);return Promise.resolve()};");
  struct Case {
    int status;
    std::string seen;  // status:body as the panel reads it
  } cases[] = {
      {200, "200:{\"a\":1}"},
      {404, "404:{\"a\":1}"},
      {599, "599:{\"a\":1}"},
      // No body is allowed with these.
      {204, "204:"},
      {205, "205:"},
      {304, "304:"},
      // A Response cannot carry these at all.
      {0, "502:{\"a\":1}"},
      {101, "502:{\"a\":1}"},
      {199, "502:{\"a\":1}"},
      {600, "502:{\"a\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js("(()=>{var p=fetch('/api/store/" + site +
                 "/categories');__mvApi.done(__ids[__ids.length-1]," + std::to_string(c.status) +
                 ",'{\"a\":1}');return p.then(r=>r.text().then(t=>r.status+':'+t))})()"),
              Text(Val(boost::json::string(c.seen))))
        << c.status;
  }
}

TEST_F(PageBridgeTest, WhatIsCachedAndWhatIsNot) {
  loadQuiet();
  clearCalls();
  // Never from or into the local copy: a request object outside G, the
  // pull, and (by prefix) anything under sync/.
  Obj me = fetchJs("new Request('/api/me')");
  EXPECT_EQ(jInt(&me, "status"), 200);
  Obj pull = fetchJs("'/api/store/" + site + "/sync/pull'");
  EXPECT_EQ(jInt(&pull, "status"), 200);
  EXPECT_EQ(count("mvCacheExact"), 0);
  EXPECT_EQ(count("mvCachePut"), 0);
  EXPECT_EQ(count("mvApi"), 0);

  // /api/my-shops and /api/me are kept.
  Obj r = fetchJs("'/api/my-shops'");
  EXPECT_EQ(jInt(&r, "status"), 200);
  ASSERT_TRUE(waitCount("mvCachePut", 1));
  EXPECT_EQ(args("mvCacheExact")[0].as_array()[0].as_string(), "/api/my-shops");
  EXPECT_EQ(args("mvCachePut")[0].as_array()[0].as_string(), "/api/my-shops");
  fetchJs("'/api/me'");
  EXPECT_EQ(args("mvCacheExact").back().as_array()[0].as_string(), "/api/me");
}

// ----- reads ----------------------------------------------------------------

TEST_F(PageBridgeTest, OfflineReadWithNothingStored) {
  struct Case {
    std::string lang, message;
  } cases[] = {
      {"en", "This part is not on this computer yet; it comes when the internet is back"},
      {"ar", "هذا الجزء غير موجود على هذا الجهاز بعد؛ سيأتي عند عودة الإنترنت"},
      {"de", "این بخش هنوز روی این کامپیوتر نیامده؛ با آمدن اینترنت می آید"},
  };
  loadQuiet();
  goOffline();
  int n = 0;
  for (const Case& c : cases) {
    js("(document.documentElement.lang=" + jsStr(c.lang) + ",1)");
    Obj r = fetchJs("'/api/store/" + site + "/never-" + std::to_string(++n) + "'");
    EXPECT_EQ(jInt(&r, "status"), 503) << c.lang;
    auto body = ParseJ(jStr(&r, "body"));
    ASSERT_TRUE(body) << jStr(&r, "body");
    EXPECT_FALSE(jBool(&*body, "success"));
    EXPECT_TRUE(jBool(&*body, "offline"));
    EXPECT_TRUE(has(&*body, "online_only") && !jBool(&*body, "online_only"));
    EXPECT_EQ(jStr(&*body, "message"), c.message) << c.lang;
  }
}

TEST_F(PageBridgeTest, StoredReadsAndTheWriteWindow) {
  loadQuiet();
  const std::string orders = "'/api/store/" + site + "/orders'";
  // Stored on the first read, then answered from the store at once.
  Obj r = fetchJs(orders);
  ASSERT_EQ(jInt(&r, "status"), 200);
  ASSERT_TRUE(waitCount("mvCachePut", 1));
  ASSERT_TRUE(waitStored("/api/store/" + site + "/orders"));
  std::string stored = jStr(&r, "body");
  clearCalls();
  r = fetchJs(orders);
  EXPECT_EQ(jStr(&r, "body"), stored);
  EXPECT_EQ(count("mvCacheExact"), 1);

  // A write: for the next 6 s reads go to the server first.
  r = fetchJs("'/api/store/" + site +
              "/coupons',{method:'POST',headers:{'Content-Type':'application/json'},"
              "body:'{\"code\":\"W1\"}'}");
  EXPECT_EQ(jInt(&r, "status"), 200);
  EXPECT_EQ(count("mvSyncDirtyWrite"), 1);
  clearCalls();
  r = fetchJs(orders);
  EXPECT_EQ(jInt(&r, "status"), 200);
  EXPECT_EQ(count("mvCacheExact"), 0) << "a read right after a write must ask the server";

  // Network first with a bad status: the stored answer, else the response.
  ASSERT_TRUE(shop->setMode("503"));
  r = fetchJs(orders);
  EXPECT_EQ(jInt(&r, "status"), 200);
  EXPECT_EQ(jStr(&r, "body"), stored);
  r = fetchJs("'/api/store/" + site + "/none-503'");
  EXPECT_EQ(jInt(&r, "status"), 503);
  EXPECT_EQ(jStr(&r, "body").find("\"offline\":true"), std::string::npos)
      << "the server's own 503, not the offline answer";

  // A network error with nothing stored: the offline answer.
  ASSERT_TRUE(shop->setMode("unreachable"));
  r = fetchJs("'/api/store/" + site + "/none-unreachable'");
  EXPECT_EQ(jInt(&r, "status"), 503);
  EXPECT_NE(jStr(&r, "body").find("\"offline\":true"), std::string::npos);
  ASSERT_TRUE(shop->setMode("up"));
}

// The computer's clock set back an hour right after a write: the 6 s in which
// reads ask the server first must still end after 6 s.
TEST_F(PageBridgeTest, AClockSetBackDoesNotStretchTheWriteWindow) {
  loadQuiet();
  const std::string orders = "'/api/store/" + site + "/orders'";
  // Stored (by this read or an earlier test's): answered from the store.
  Obj first = fetchJs(orders);
  ASSERT_EQ(jInt(&first, "status"), 200);
  ASSERT_TRUE(pumpUntil([&] {
    clearCalls();
    fetchJs(orders);
    return count("mvCacheExact") == 1;
  }));
  Obj r = fetchJs("'/api/store/" + site +
                  "/coupons',{method:'POST',headers:{'Content-Type':'application/json'},"
                  "body:'{\"code\":\"W2\"}'}");
  ASSERT_EQ(jInt(&r, "status"), 200);
  js("(Date.now=(real=>()=>real()-3600000)(Date.now),1)");
  pumpFor(6500ms);
  clearCalls();
  r = fetchJs(orders);
  EXPECT_EQ(jInt(&r, "status"), 200);
  EXPECT_EQ(count("mvCacheExact"), 1) << "the write window outlived its 6 s";
}

TEST_F(PageBridgeTest, SlowServerFallsBackToTheStoredAnswer) {
  loadQuiet();
  const std::string orders = "'/api/store/" + site + "/orders?slow=1'";
  Obj r = fetchJs(orders);
  ASSERT_EQ(jInt(&r, "status"), 200);
  ASSERT_TRUE(waitCount("mvCachePut", 1));
  ASSERT_TRUE(waitStored("/api/store/" + site + "/orders?slow=1"));
  std::string stored = jStr(&r, "body");
  // A recent write sends the read to the server, which now hangs.
  EXPECT_EQ(js("fetch('/api/store/" + site +
               "/coupons',{method:'POST',body:'{\"code\":\"S1\"}'}).then(r=>r.status)"),
            "200");
  ASSERT_TRUE(shop->setMode("hang"));
  run("window.__slow=null;fetch(" + orders +
      ").then(r=>r.text()).then(t=>{window.__slow=t});window.__none=null;fetch('/api/store/" +
      site + "/none-slow').then(r=>{window.__none=r.status},()=>{window.__none='error'});");
  // The configured 1.5 s fallback stands in for 8 s.
  ASSERT_TRUE(pumpUntil([&] { return js("window.__slow") != "null"; }, 15s));
  EXPECT_EQ(val("window.__slow").as_string(), stored);
  EXPECT_EQ(js("window.__none"), "null") << "nothing stored: the read keeps waiting for the server";
  ASSERT_TRUE(shop->setMode("up"));  // the held request is dropped
  ASSERT_TRUE(pumpUntil([&] { return js("window.__none") != "null"; }, 15s));
}

// ----- writes ---------------------------------------------------------------

TEST_F(PageBridgeTest, DirectWriteAnswered503IsQueuedUnderItsKey) {
  loadQuiet();
  ASSERT_TRUE(waitPushed());
  ASSERT_TRUE(shop->setMode("503"));
  clearCalls();
  Obj r = fetchJs("'/api/store/" + site +
                  "/coupons',{method:'POST',headers:{'Content-Type':'application/json'},"
                  "body:'{\"code\":\"Q503\"}'}");
  EXPECT_EQ(jInt(&r, "status"), 200) << jStr(&r, "body");
  Arr e = args("mvEnqueue");
  ASSERT_EQ(e.size(), 1u);
  std::string key(e[0].as_array()[4].as_string());
  EXPECT_EQ(e[0].as_array()[0].as_string(), "POST");
  EXPECT_EQ(e[0].as_array()[2].as_string(), R"({"code":"Q503"})");
  // The same key went to the server with the direct try.
  auto rec = shop->record();
  ASSERT_TRUE(rec);
  bool sent = false;
  if (const Arr* reqs = jArr(&*rec, "requests"))
    for (const Val& q : *reqs)
      if (const Obj* h = jObj(&q.as_object(), "headers"))
        sent = sent || jStr(h, "Idempotency-Key") == key;
  EXPECT_TRUE(sent) << "key " << key;
  // The toast (the quiet page has no showToast of its own).
  EXPECT_EQ(val("(document.querySelector('.mv-qtoast')||{}).textContent||''").as_string(),
            "Saved on this computer, it will be sent when the internet is back");

  // Back up: the queued write reaches the server once, under its key.
  ASSERT_TRUE(shop->setMode("up"));
  ASSERT_TRUE(waitPushed());
  rec = shop->record();
  ASSERT_TRUE(rec);
  int applied = 0;
  for (const Val& w : *jArr(&*rec, "idempotent_writes"))
    if (jStr(&w.as_object(), "key") == key) {
      ++applied;
      EXPECT_EQ(jInt(&w.as_object(), "received"), 1);
    }
  EXPECT_EQ(applied, 1);
}

TEST_F(PageBridgeTest, APanelsOwnKeyGivesWayToOurs) {
  loadQuiet();
  struct Case {
    const char* headers;  // as the panel passes them
  } cases[] = {
      {"new Headers({'Idempotency-Key':'panel-key','Content-Type':'application/json'})"},
      {"{'idempotency-key':'panel-key','Content-Type':'application/json'}"},
      {"[['IDEMPOTENCY-KEY','panel-key'],['Content-Type','application/json']]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // With nothing queued the write is tried directly first.
    ASSERT_TRUE(shop->setMode("up"));
    ASSERT_TRUE(waitPushed());
    ASSERT_TRUE(shop->setMode("503"));
    clearCalls();
    Obj r = fetchJs("'/api/store/" + site + "/coupons',{method:'POST',headers:" + c.headers +
                    ",body:'{\"code\":\"QK\"}'}");
    EXPECT_EQ(jInt(&r, "status"), 200) << jStr(&r, "body");
    Arr e = args("mvEnqueue");
    ASSERT_EQ(e.size(), 1u);
    std::string key(e[0].as_array()[4].as_string());
    EXPECT_NE(key, "panel-key");
    EXPECT_EQ(e[0].as_array()[3].as_string().find("panel-key"), std::string::npos)
        << "the queued write keeps no second key";
    // The direct try went out under exactly our key: one value, not two joined.
    auto rec = shop->record();
    ASSERT_TRUE(rec);
    const Arr* reqs = jArr(&*rec, "requests");
    ASSERT_TRUE(reqs);
    const Obj* last = nullptr;
    for (const Val& q : *reqs)
      if (jStr(&q.as_object(), "path") == "/api/store/" + site + "/coupons") last = &q.as_object();
    ASSERT_TRUE(last);
    std::vector<std::string> sent;
    if (const Obj* h = jObj(last, "headers"))
      for (const auto& kv : *h) {
        std::string k(kv.key());
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (k == "idempotency-key" && kv.value().is_string())
          sent.emplace_back(kv.value().as_string());
      }
    EXPECT_EQ(sent, std::vector<std::string>{key});
  }
  ASSERT_TRUE(shop->setMode("up"));
  ASSERT_TRUE(waitPushed());
}

TEST_F(PageBridgeTest, NonTextBodyIsNeverQueued) {
  loadQuiet();
  goOffline();
  clearCalls();
  Obj r = fetchJs("'/api/store/" + site +
                  "/upload-x',{method:'POST',body:(()=>{var f=new FormData();f.append('a','1');"
                  "return f})()}");
  EXPECT_EQ(jInt(&r, "status"), 503);
  auto body = ParseJ(jStr(&r, "body"));
  ASSERT_TRUE(body);
  EXPECT_TRUE(jBool(&*body, "online_only"));
  EXPECT_EQ(jStr(&*body, "message"), "This needs the internet; try again when you are online");
  EXPECT_EQ(count("mvEnqueue"), 0);
  ASSERT_TRUE(shop->setMode("up"));
}

// ----- live stream ----------------------------------------------------------

TEST_F(PageBridgeTest, LiveStreamNoise) {
  loadQuiet();
  run("window.__es=new EventSource('/api/store/" + site +
      "/live');window.__msgs=0;__es.onmessage=()=>{__msgs++};"
      "return new Promise(r=>{__es.onopen=()=>r(1)})");
  EXPECT_EQ(js("EventSource.CLOSED+','+EventSource.OPEN+','+(__es instanceof EventSource)"),
            "\"2,1,true\"");
  clearCalls();
  ASSERT_TRUE(shop->live("print_jobs"));
  ASSERT_TRUE(pumpUntil([&] { return js("window.__msgs") == "1"; }));
  EXPECT_EQ(count("mvSyncDirty"), 0) << "print_jobs is noise";
  ASSERT_TRUE(shop->live("products"));
  ASSERT_TRUE(pumpUntil([&] { return js("window.__msgs") == "2"; }));
  ASSERT_TRUE(waitCount("mvSyncDirty", 1));
  EXPECT_EQ(args("mvSyncDirty")[0].as_array()[0].as_string(), site);
  // A live change sends the next read to the server first, as a write does.
  clearCalls();
  Obj r = fetchJs("'/api/my-shops'");
  EXPECT_EQ(jInt(&r, "status"), 200);
  EXPECT_EQ(count("mvCacheExact"), 0);
  js("(__es.close(),1)");
}

// ----- connectivity ---------------------------------------------------------

TEST_F(PageBridgeTest, ConnectivityThresholds) {
  struct Case {
    int os;
    int failuresToOffline;
  } cases[] = {{1, 3}, {0, 1}, {-1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("OS report " + std::to_string(c.os));
    ASSERT_TRUE(shop->setMode("up"));
    loadQuiet();
    gOsNet = c.os;
    ASSERT_TRUE(shop->setMode("unreachable"));
    for (int i = 1; i <= c.failuresToOffline; ++i) {
      bool last = i == c.failuresToOffline;
      EXPECT_EQ(checkOnce(), !last) << "failure " << i;
      EXPECT_EQ(pageOff(), last) << "failure " << i;
    }
    ASSERT_TRUE(shop->setMode("up"));
    EXPECT_EQ(checkOnce(), true) << "one success comes back";
    EXPECT_FALSE(pageOff());
  }
}

TEST_F(PageBridgeTest, NavigatorOfflineIsOfflineAtOnce) {
  loadQuiet();
  gOsNet = 1;
  run("window.__net=[];addEventListener('mv-net',e=>__net.push(e.detail.offline));"
      "Object.defineProperty(navigator,'onLine',{get:()=>false,configurable:true});");
  EXPECT_EQ(checkOnce(), false);
  EXPECT_TRUE(pageOff());
  EXPECT_EQ(js("JSON.stringify(__net)"), "\"[true]\"");
  EXPECT_EQ(js("mvIsOffline()"), "true");
  js("(delete navigator.onLine,1)");
  EXPECT_EQ(checkOnce(), true);
  EXPECT_EQ(js("JSON.stringify(__net)"), "\"[true,false]\"");
}

// ----- account --------------------------------------------------------------

TEST_F(PageBridgeTest, SignOutClearsTheAccount) {
  loadQuiet();
  ASSERT_TRUE(pumpUntil([&] { return !syncHost()->Mobile().empty(); }));
  js("fetch('/logout',{redirect:'manual'}).then(r=>r.status)");
  // The next page learns that nobody is signed in.
  browser->navigate(shop->origin() + "/shop/signed-out");
  ASSERT_TRUE(pumpUntil([&] { return syncHost()->Mobile().empty(); }, 20s));
  EXPECT_EQ(syncHost()->Name(), "");
  loadQuiet();  // signs in again
  ASSERT_TRUE(pumpUntil([&] { return !syncHost()->Mobile().empty(); }));
}

// ----- relay ----------------------------------------------------------------

TEST_F(PageBridgeTest, RelayThroughThePage) {
  loadQuiet();
  struct Call {
    std::string method, path, body;
    Result<Answer> res = Answer{};
  };
  std::vector<Call> calls = {
      {"POST", "/api/store/" + site + "/coupons", ""},
      {"DELETE", "/api/store/" + site + "/coupons/zz", ""},
      {"GET", "/", ""},
  };
  for (Call& c : calls) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      c.res = syncHost()->Call(c.method, c.path, c.body, 20s);
      done = true;
    });
    pumpUntil([&] { return done.load(); }, 30s);
    t.join();
    ASSERT_TRUE(c.res.ok()) << c.method << " " << c.res.status().message();
  }
  EXPECT_EQ(calls[0].res->status, 200);
  EXPECT_EQ(calls[2].res->status, 302) << "redirects are not followed";
  auto rec = shop->record();
  ASSERT_TRUE(rec);
  const Arr* writes = jArr(&*rec, "writes");
  ASSERT_TRUE(writes && writes->size() >= 2);
  const Obj& post = (*writes)[writes->size() - 2].as_object();
  const Obj& del = (*writes)[writes->size() - 1].as_object();
  EXPECT_EQ(jStr(&post, "body"), "{}") << "an empty POST body is sent as {}";
  EXPECT_EQ(jStr(jObj(&post, "headers"), "Content-Type"), "application/json");
  EXPECT_EQ(jStr(&del, "method"), "DELETE");
  EXPECT_EQ(jStr(&del, "body"), "") << "an empty DELETE goes without a body";
  EXPECT_EQ(jStr(jObj(&del, "headers"), "Content-Type"), "application/json");
  const Arr* reqs = jArr(&*rec, "requests");
  ASSERT_TRUE(reqs);
  bool sawGet = false;
  for (const Val& q : *reqs) {
    const Obj& o = q.as_object();
    if (jStr(&o, "method") != "GET" || jStr(&o, "path") != "/") continue;
    sawGet = true;
    EXPECT_FALSE(has(jObj(&o, "headers"), "Content-Type")) << "a GET goes without a body type";
  }
  EXPECT_TRUE(sawGet);
}

TEST_F(PageBridgeTest, ForeignTopDocumentReceivesNothing) {
  // The shop's host on another port is another origin, whatever it defines.
  std::string port = shop->origin().substr(shop->origin().rfind(':') + 1);
  std::string other = std::to_string(std::stoi(port) == 65535 ? 65534 : std::stoi(port) + 1);
  ASSERT_TRUE(showBody(*browser,
                       "<script>window.__got=[];"
                       "window.__mvRelay=function(){__got.push(JSON.stringify(arguments))};"
                       "window.__mvApi={done:function(){__got.push('done')}};"
                       "window.__mvSync=function(){__got.push('sync')};"
                       "window.__mvLocalChanged=function(){__got.push('local')};</script>",
                       "https://localhost:" + other + "/store?site=" + site));
  std::atomic<bool> done{false};
  Result<Answer> res = Answer{};
  std::thread t([&] {
    res = syncHost()->Call("GET", "/api/me", "", 3s);
    done = true;
  });
  pumpUntil([&] { return done.load(); }, 30s);
  t.join();
  ASSERT_FALSE(res.ok()) << "a request the page never saw counts as answered";
  EXPECT_EQ(res.status().message(), kNoAnswer);
  // Everything dispatched before this marker has run.
  bool marker = false;
  browser->dispatch([&] { marker = true; });
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  EXPECT_EQ(js("JSON.stringify(__got)"), "\"[]\"");
}

// ----- the panel page: service worker, device report, local changes --------

TEST_F(PageBridgeTest, PanelPageReportsDeviceOnceAndPanelReady) {
  const std::string key = "mv_sysinfo_sent:" + site;
  auto devices = [&] {
    auto rec = shop->record();
    const Arr* d = rec ? jArr(&*rec, "devices") : nullptr;
    return d ? *d : Arr();
  };
  auto load = [&] {
    leaveDocument();
    // A load now and then never starts on a busy machine (as in loadQuiet);
    // asking again is what a person would do.
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      browser->navigate(shop->signInUrl("/store?site=" + site + "&lang=en"));
      ok = pumpUntil(
          [&] {
            return js("!window.__mvLeft&&location.pathname==='/store'&&!!window.__mvApi&&"
                      "document.readyState==='complete'") == "true";
          },
          15s);
    }
    ASSERT_TRUE(ok) << js("JSON.stringify({u:location.href,left:!!window.__mvLeft,"
                          "state:document.readyState,api:!!window.__mvApi})");
  };
  load();
  // Sent once, and kept as sent.
  ASSERT_TRUE(pumpUntil([&] { return devices().size() == 1; }, 20s));
  Arr first = devices();
  // The whole description of this machine, as gathered.
  const Obj* body = jObj(&first[0].as_object(), "body");
  ASSERT_TRUE(body);
  EXPECT_EQ(Text(*body), Text(*ParseJ(sysinfo::systemInfo())));
  EXPECT_EQ(jStr(body, "app_version"), MV_APP_VERSION);
  for (const char* k : {"computer", "windows_build", "windows", "windows_release", "remote",
                        "session", "client", "tpm", "gpu"})
    EXPECT_TRUE(has(body, k)) << k << " missing in " << Text(*body);
  EXPECT_TRUE(has(jObj(body, "tpm"), "present")) << Text(*body);
  ASSERT_TRUE(
      pumpUntil([&] { return js("localStorage.getItem(" + jsStr(key) + ")!==null") == "true"; }));

  // The service worker is ready on the panel: its address is kept for the
  // next start.
  ASSERT_TRUE(pumpUntil(
      [&] { return panelReadyURL().find("/store?site=" + site) != std::string::npos; }, 20s));

  // A later load with the same description sends nothing.
  load();
  pumpFor(1500ms);  // well past the report's 300 ms delay
  EXPECT_EQ(devices().size(), 1u);
  // A changed description is sent again.
  js("(localStorage.setItem(" + jsStr(key) + ",'{\"older\":1}'),1)");
  load();
  ASSERT_TRUE(pumpUntil([&] { return devices().size() == 2; }, 20s));

  // A pull's change reaches the panel's live queue for this shop only.
  run("window.__lq=[];window.mvLiveQueue=function(k){__lq.push(k)};");
  js("(__mvLocalChanged('0123456789abcdef01234567',{products:2,deleted:0,cats:true}),1)");
  EXPECT_EQ(js("JSON.stringify(__lq)"), "\"[]\"");
  js("(__mvLocalChanged(" + jsStr(site) + ",{products:0,deleted:1,cats:true}),1)");
  EXPECT_EQ(js("JSON.stringify(__lq)"), "\"[\\\"products\\\",\\\"categories\\\"]\"");
}

TEST_F(PageBridgeTest, WarmUpKeepsEveryProductImage) {
  bool ok = false;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    leaveDocument();
    browser->navigate(shop->signInUrl("/store?site=" + site + "&lang=en"));
    ok = pumpUntil(
        [&] {
          return js("!window.__mvLeft&&location.pathname==='/store'&&!!window.__mvApi&&"
                    "!!navigator.serviceWorker.controller") == "true";
        },
        20s);
  }
  ASSERT_TRUE(ok) << "the panel page is not controlled by its service worker";
  // The local catalogue knows the images once the first pull is in.
  int images = 0;
  ASSERT_TRUE(pumpUntil(
      [&] {
        Val v = val("mvImageList(" + jsStr(site) +
                    ").then(l=>l.filter(u=>u.startsWith('/store-files/')).length)");
        images = v.is_number() ? static_cast<int>(v.to_number<double>()) : 0;
        return images > 0;
      },
      60s));
  // A pull's change starts the warm-up; three workers fill the image cache.
  // The change is told only once the cache is gone: a delete still running
  // would take away images the new warm-up has just stored.
  val("caches.delete('mv-imgs-v1').then(()=>{__mvLocalChanged(" + jsStr(site) +
      ",{products:1,deleted:0,cats:false});return 1})");
  auto cached = [&] {
    Val v = val("caches.open('mv-imgs-v1').then(c=>c.keys()).then(k=>k.length)");
    return v.is_number() ? static_cast<int>(v.to_number<double>()) : -1;
  };
  ASSERT_TRUE(pumpUntil([&] { return cached() >= images; }, 90s))
      << cached() << " of " << images << " images kept";

  // The next warm-up fetches only what is missing, here the last image of
  // the list, and reads none of the stored pictures to find it.
  run("window.__mvReads=0;['match','matchAll'].forEach(function(m){var f=Cache.prototype[m];"
      "Cache.prototype[m]=function(){__mvReads++;return f.apply(this,arguments)}});");
  val("mvImageList(" + jsStr(site) +
      ").then(l=>l.filter(u=>u.startsWith('/store-files/')).pop()).then(u=>caches.open('mv-imgs-v1')"
      ".then(c=>c.delete(u,{ignoreSearch:true}))).then(()=>{__mvLocalChanged(" + jsStr(site) +
      ",{products:1,deleted:0,cats:false});return 1})");
  EXPECT_TRUE(pumpUntil([&] { return cached() >= images; }, 60s))
      << cached() << " of " << images << " images kept";
  EXPECT_EQ(js("__mvReads"), "0");
}

TEST_F(PageBridgeTest, ServiceWorkerOffThePanelIsLogged) {
  loadQuiet();
  std::string path = val("location.pathname").as_string().c_str();
  auto diag = [&] {
    std::ifstream f(page->dir + "/diag.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  EXPECT_TRUE(pumpUntil(
      [&] {
        return diag().find("sw ready, not panel: " + path + " off=false") != std::string::npos;
      },
      20s))
      << diag();
}

// ----- status display -------------------------------------------------------

TEST_F(PageBridgeTest, DisplayChipRules) {
  show(true);
  struct Case {
    std::string status, text, bg;
  } cases[] = {
      {R"({"conflicts":2,"offline":true,"pending":5})", "⚠ 2 not accepted", "rgb(253, 232, 232)"},
      {R"({"auth_needed":true,"pending":1})", "⚠ Sign in again to send", "rgb(253, 232, 232)"},
      // The database cannot be opened: nothing is kept here, online or not.
      {R"({"notice":"database: database is locked","last_ok_at":1700000000000})",
       "⚠ Local database unavailable", "rgb(253, 232, 232)"},
      {R"({"notice":"database: cannot write x.db: Read-only file system","offline":true})",
       "⚠ Local database unavailable", "rgb(253, 232, 232)"},
      // A file set aside was replaced by a working one.
      {R"j({"notice":"broken database set aside: x.db.broken-1 (2 pending ops recovered)"})j",
       "✓ Synced", "rgb(229, 245, 235)"},
      {R"({"offline":true,"pending":3})", "📴 Offline · 3 queued", "rgb(255, 243, 220)"},
      {R"({"offline":true})", "📴 Offline", "rgb(255, 243, 220)"},
      {R"({"pending":4,"syncing":true})", "⟳ 4 waiting to send", "rgb(230, 240, 255)"},
      {R"({"pending":4})", "⏳ 4 waiting to send", "rgb(230, 240, 255)"},
      {R"({"warming":true})", "⬇ Downloading everything for offline use", "rgb(230, 240, 255)"},
      {R"({"pending":0})", "✓ Synced", "rgb(229, 245, 235)"},
  };
  for (const Case& c : cases) {
    sync(c.status);
    EXPECT_EQ(chip(), c.text) << c.status;
    EXPECT_EQ(val("document.getElementById('mvSyncChip').style.background").as_string(), c.bg)
        << c.status;
    EXPECT_EQ(pill(), "") << "no pill beside a chip";
  }
  // Synced with its time, as the page's local clock shows it.
  std::string hhmm = val("(d=>String(d.getHours()).padStart(2,'0')+':'+"
                         "String(d.getMinutes()).padStart(2,'0'))(new Date(1700000000000))")
                         .as_string()
                         .c_str();
  sync(R"({"last_ok_at":1700000000000})");
  EXPECT_EQ(chip(), "✓ Synced · " + hhmm);

  // The sheet's first line tells the same state: with no database nothing
  // is being sent, whatever the network.
  struct SheetCase {
    std::string status, line;
  } sheets[] = {
      {R"({"notice":"database: database is locked","pending":2})", "⚠ Local database unavailable"},
      {R"({"notice":"database: cannot write x.db: Read-only file system","offline":true})",
       "⚠ Local database unavailable"},
      {R"j({"notice":"broken database set aside: x.db.broken-1 (2 pending ops recovered)"})j",
       "Sending to the server"},
      {R"({"pending":4,"syncing":true})", "Sending to the server"},
      {R"({"offline":true,"pending":3})",
       "No internet; every section works from this computer and sales and changes are sent by "
       "themselves when the internet is back."},
  };
  for (const SheetCase& c : sheets) {
    sync(c.status);
    EXPECT_EQ(sheetState(), c.line) << c.status;
  }
}

TEST_F(PageBridgeTest, DisplayLanguages) {
  struct Case {
    std::string lang, text;
  } cases[] = {{"en-US", "📴 Offline · 3 queued"},
               {"ar", "📴 بدون إنترنت · 3 بالانتظار"},
               {"fa", "📴 بی اینترنت · 3 در صف"},
               {"de", "📴 بی اینترنت · 3 در صف"}};
  for (const Case& c : cases) {
    show(true, c.lang);
    sync(R"({"offline":true,"pending":3})");
    EXPECT_EQ(chip(), c.text) << c.lang;
  }
  // The database's state reads the same on the chip and atop the sheet.
  Case down[] = {{"en-US", "⚠ Local database unavailable"},
                 {"ar", "⚠ قاعدة البيانات المحلية غير متاحة"},
                 {"fa", "⚠ پایگاه داده این کامپیوتر در دسترس نیست"}};
  for (const Case& c : down) {
    show(true, c.lang);
    sync(R"({"notice":"database: database is locked","offline":true})");
    EXPECT_EQ(chip(), c.text) << c.lang;
    EXPECT_EQ(sheetState(), c.text) << c.lang;
  }
}

TEST_F(PageBridgeTest, DisplayPillWithoutHeaderThenChip) {
  show(false);
  sync(R"({"pending":0})");
  EXPECT_EQ(pill(), "") << "nothing waiting: no pill";
  sync(R"({"pending":2,"offline":true})");
  EXPECT_EQ(pill(), "📴 Offline · 2 queued");
  EXPECT_EQ(val("document.getElementById('mvSyncPill').style.background").as_string(),
            "rgb(199, 125, 0)");
  sync(R"({"conflicts":1})");
  EXPECT_EQ(val("document.getElementById('mvSyncPill').style.background").as_string(),
            "rgb(217, 54, 54)");
  sync(R"({"notice":"database: database is locked"})");
  EXPECT_EQ(pill(), "⚠ Local database unavailable");
  EXPECT_EQ(val("document.getElementById('mvSyncPill').style.background").as_string(),
            "rgb(217, 54, 54)");
  sync(R"({"pending":0})");
  EXPECT_EQ(pill(), "") << "the pill goes when nothing calls for it";

  // The header comes later: the paint timer adds the chip, and the pill goes.
  sync(R"({"pending":2})");
  EXPECT_EQ(pill(), "⏳ 2 waiting to send");
  addHeader();
  ASSERT_TRUE(pumpUntil([&] { return chip() == "⏳ 2 waiting to send"; }, 10s));
  EXPECT_EQ(pill(), "");
}

TEST_F(PageBridgeTest, DisplaySheetShowsRefusedOperationsAsText) {
  show(true);
  // The engine's list stands in with a message holding markup.
  run("window.__acked=0;window.mvSyncAck=()=>{__acked++;return Promise.resolve()};"
      "window.mvSyncConflicts=()=>Promise.resolve([{kind:'sale',at:1700000000000,"
      "message:'<b>no</b><img src=x onerror=\"window.__xss=1\">',number:'L-7'},"
      "{kind:'odd_kind',at:1700000000000,message:'plain',number:''},"
      "{kind:'constructor',at:1700000000000,message:'m',number:''},"
      "{kind:'__proto__',at:1700000000000,message:'m',number:''}]);");
  sync(R"({"conflicts":4,"pending":1})");
  js("(document.getElementById('mvSyncChip').click(),1)");
  ASSERT_TRUE(
      pumpUntil([&] { return js("document.querySelectorAll('.mvCfItem').length") == "4"; }));
  EXPECT_EQ(val("document.querySelector('#mvSheet').textContent.includes('Sync with the server')")
                .as_bool(),
            true);
  std::string first =
      val("document.querySelectorAll('.mvCfItem')[0].textContent").as_string().c_str();
  EXPECT_EQ(first.rfind("Sale L-7 · ", 0), 0u) << first;
  EXPECT_NE(first.find("<b>no</b><img src=x"), std::string::npos) << "the message is literal text";
  EXPECT_EQ(js("document.querySelectorAll('.mvCfItem img,.mvCfItem div b').length"), "0");
  EXPECT_EQ(js("window.__xss===undefined"), "true");
  // Kinds not in the table read as themselves, also those named like an
  // Object member.
  const char* kinds[] = {"odd_kind", "constructor", "__proto__"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        val("document.querySelectorAll('.mvCfItem b')[" + std::to_string(i + 1) + "].textContent")
            .as_string(),
        std::string(kinds[i]));
  ASSERT_TRUE(screenshot(*browser, artifactDir("page_bridge") + "/sheet.png"));
  js("(document.getElementById('mvAck').click(),1)");
  EXPECT_EQ(js("window.__acked"), "1");
  EXPECT_EQ(js("!!document.getElementById('mvSheet')"), "false");
}

// The sheet's direction follows the language of its own texts, whatever the
// page's direction: English in a right-to-left panel reads left to right.
TEST_F(PageBridgeTest, DisplaySheetTakesItsDirectionFromItsTexts) {
  struct Case {
    const char* lang;
    const char* pageDir;
    const char* dir;
  } cases[] = {{"en", "rtl", "ltr"}, {"en-US", "", "ltr"}, {"fa", "ltr", "rtl"},
               {"ar", "ltr", "rtl"}, {"de", "ltr", "rtl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    show(true, c.lang);
    js(std::string("(document.documentElement.dir=") + jsStr(c.pageDir) + ",1)");
    sync(R"({"pending":1})");
    js("(document.getElementById('mvSyncChip').click(),1)");
    ASSERT_EQ(js("!!document.getElementById('mvSheet')"), "true");
    EXPECT_EQ(val("document.getElementById('mvSheet').dir").as_string(), c.dir);
    js("(document.getElementById('mvCl').click(),1)");
  }
  show(true, "en");
  js("(document.documentElement.dir='rtl',1)");
  sync(R"({"pending":1})");
  js("(document.getElementById('mvSyncChip').click(),1)");
  ASSERT_TRUE(screenshot(*browser, artifactDir("page_bridge") + "/sheet_en_in_rtl_page.png"));
}

// The web engine asks the service for the UI language, so that the panel
// and its answers come in it.
TEST_F(PageBridgeTest, TheServiceIsAskedForTheUiLanguage) {
  show(true);
  EXPECT_EQ(val("navigator.language").as_string(), uiLang());
  const std::string page = val("location.pathname").as_string().c_str();
  auto rec = shop->record();
  ASSERT_TRUE(rec);
  const Arr* reqs = jArr(&*rec, "requests");
  ASSERT_TRUE(reqs);
  std::string asked;
  for (const Val& q : *reqs)
    if (jStr(&q.as_object(), "path") == page)
      if (const Obj* h = jObj(&q.as_object(), "headers")) asked = jStr(h, "Accept-Language");
  EXPECT_EQ(asked.rfind(uiLang(), 0), 0u) << "Accept-Language: " << asked;
}

}  // namespace
}  // namespace mv
