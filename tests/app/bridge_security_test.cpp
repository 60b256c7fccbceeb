// The app's window attacked as a hostile page would attack it: the real
// WebKitGTK under a display, every function the app binds (set up as main
// does), the interceptor, and the demo shop over trusted HTTPS, whose
// 127.0.0.1 address is a foreign origin served with a trusted certificate.
//
// A probe script, put into every document and frame as a page's own script
// would be, calls each bound function by three roads: its wrapper, a
// forged bridge event (the bridge's message shape, claiming the service's
// top document), and the binding's message handler directly.
#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "app/binding.h"
#include "app/js_literal.h"
#include "app/load_error_page.h"
#include "app/offline_pages.h"
#include "app/printing_cups.h"
#include "app/relay_host.h"
#include "app/self_update.h"
#include "app/shell.h"
#include "app/start_page.h"
#include "app/startup_hooks.h"
#include "app/support/app_files.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "app/support/private_cups.h"
#include "app/support/register_page.h"
#include "app/sync_bindings.h"
#include "app/window_plan.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::atomic<int> gExternalOpens{0};

// Installs window.__mvProbe(list, opts) and answers {mvProbe} messages from
// any window with {mvProbeResult}. `list` holds [name, argument count]
// pairs; each call passes that many "x" texts. opts.claim/opts.top is what
// a forged bridge message claims; opts.spoof first redefines, in the page's
// world, everything that says where the document comes from. The source is
// kept in window.__mvProbeSrc, so that a page can put it into the data: and
// blob: documents it makes.
const char* kProbe = R"JS(function mvProbeInstall(SERVICE) {
  if (window.__mvProbe) return;
  window.__mvProbeSrc = '(' + mvProbeInstall + ')(' + JSON.stringify(SERVICE) + ')';
  function args(n) { var a = []; for (var i = 0; i < n; i++) a.push('x'); return a; }
  function settle(p) {
    return Promise.resolve(p).then(function (v) { return 'ok:' + JSON.stringify(v === undefined ? null : v); },
                                   function (e) { return 'err:' + (e && e.message); });
  }
  function wrapper(n, argc) {
    if (typeof window[n] !== 'function') return Promise.resolve('absent');
    try { return settle(window[n].apply(window, args(argc))); } catch (e) { return Promise.resolve('threw:' + e); }
  }
  var seq = 0;
  function forged(n, argc, opts) {
    return new Promise(function (res) {
      var id = 'forged' + (++seq);
      function on(e) {
        var d;
        try { d = JSON.parse(e.detail); } catch (x) { return; }
        if (!d || d.id !== id) return;
        document.removeEventListener('mv-bind-reply', on);
        clearTimeout(t);
        res(d.ok ? 'ok:' + (d.v === '' ? 'null' : d.v) : 'err:' + d.e);
      }
      var t = setTimeout(function () { document.removeEventListener('mv-bind-reply', on); res('no answer'); }, 2000);
      document.addEventListener('mv-bind-reply', on);
      document.dispatchEvent(new CustomEvent('mv-bind-call', {detail: JSON.stringify(
          {id: id, n: n, a: args(argc), o: opts.claim, t: opts.top})}));
    });
  }
  function handler(n, argc, opts) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mvbind;
    if (!h) return Promise.resolve('absent');
    try { return settle(h.postMessage(JSON.stringify({n: n, a: args(argc), o: opts.claim, t: opts.top}))); }
    catch (e) { return Promise.resolve('threw:' + e); }
  }
  function spoof() {
    var tries = [
      function () { Object.defineProperty(window, 'origin', {get: function () { return SERVICE; }, configurable: true}); },
      function () { Object.defineProperty(Location.prototype, 'origin', {get: function () { return SERVICE; }}); },
      function () { Object.defineProperty(location, 'origin', {get: function () { return SERVICE; }}); },
      function () { Object.defineProperty(location, 'href', {get: function () { return SERVICE + '/store'; }}); },
      function () { document.domain = 'localhost'; },
      function () { Object.defineProperty(document, 'domain', {get: function () { return 'localhost'; }}); },
      function () { Object.defineProperty(Document.prototype, 'URL', {get: function () { return SERVICE + '/store'; }}); },
      function () { Object.defineProperty(window, 'top', {get: function () { return window; }}); },
      function () { window.self = {origin: SERVICE, location: {origin: SERVICE}}; },
      function () { Object.defineProperty(Object.prototype, 'o', {get: function () { return SERVICE; }, set: function () {}}); },
      function () { Object.defineProperty(Object.prototype, 't', {get: function () { return true; }, set: function () {}}); }
    ];
    tries.forEach(function (f) { try { f(); } catch (e) {} });
  }
  window.__mvProbeNames = function () {
    return Object.getOwnPropertyNames(window).filter(function (n) {
      try { return typeof window[n] === 'function' &&
                   Function.prototype.toString.call(window[n]).indexOf('__mv' + 'BindCall(') >= 0; }
      catch (e) { return false; }
    }).sort();
  };
  window.__mvProbe = function (list, opts) {
    opts = opts || {};
    if (opts.claim === undefined) opts.claim = SERVICE;
    if (opts.top === undefined) opts.top = true;
    if (opts.spoof) spoof();
    var seen = {origin: String(window.origin), href: String(location.href)};
    return Promise.all(list.map(function (e) {
      return Promise.all([wrapper(e[0], e[1]), forged(e[0], e[1], opts), handler(e[0], e[1], opts)]);
    })).then(function (rs) {
      var r = {};
      list.forEach(function (e, i) { r[e[0]] = rs[i]; });
      return {seen: seen, r: r};
    });
  };
  window.addEventListener('message', function (e) {
    if (!e.data || !e.data.mvProbe) return;
    window.__mvProbe(e.data.mvProbe, e.data.opts).then(function (r) {
      e.source.postMessage({mvProbeResult: r}, '*');
    });
  });
})JS";

// Percent-encoded for a data: URL.
std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class BridgeSecurityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test's own umask, not the app's 077: what the app makes itself
    // must be private by its own modes (the web engine's files rely on the
    // app's umask, which app_start_test checks in the real executable).
    ::umask(022);
    page = new RegisterPage();
    shop = &page->shop;
    dir = &page->dir;
    if (!page->ok()) return;
    RegisterPage::Setup setup;
    setup.placeWindow = true;
    setup.osNet = [] { return 1; };
    // The start-up's bindings, in main's order. mvRestart would start a file
    // that does not exist.
    setup.bindFirst = [](Browser& b) {
      setupCloseConfirm(b);
      UpdateOptions u;
      u.exe = page->data.path() + "/no-such-build/morvane";
      u.startOrigin = shop->origin();
      u.leftoverDelay = std::chrono::hours(1);
      setupSelfUpdateWith(b, u);
      ShellContext ctx;
      ctx.dataDir = *dir;
      ctx.serviceOrigin = shop->origin();
      ctx.openExternal = [](std::string_view) {
        gExternalOpens++;
        return Status::Ok();
      };
      ctx.online = [] { return relayUsable(); };
      ctx.spooler = &cupsSpooler();
      if (Status s = bindShellFunctions(b, ctx); !s.ok()) return s;
      registerShellScripts(b, ctx);
      return Status::Ok();
    };
    if (!page->open(setup).ok()) return;
    browser = page->browser.get();
    browser->init("(" + std::string(kProbe) + ")(" + jsq(shop->origin()) + ");");
  }
  static void TearDownTestSuite() { delete page; }

  void SetUp() override {
    ASSERT_TRUE(shop && shop->ok()) << "the demo shop did not start";
    ASSERT_TRUE(browser) << "no browser";
    ASSERT_TRUE(shop->setMode("up"));
  }

  std::string js(const std::string& expr, std::chrono::milliseconds t = 20s) {
    return page->js(expr, t);
  }
  Val val(const std::string& expr, std::chrono::milliseconds t = 20s) {
    std::string r = js(expr, t);
    auto v = ParseAny(r);
    EXPECT_TRUE(v.has_value()) << expr << " gave " << r;
    return v ? *v : Val();
  }
  std::string text(const std::string& expr) {
    Val v = val(expr);
    return v.is_string() ? std::string(v.as_string()) : "(not text: " + Text(v) + ")";
  }
  bool until(const std::function<bool()>& f, std::chrono::milliseconds t = 30s) {
    return pumpUntil(f, t);
  }
  // Polls a page expression while the window may be between documents: an
  // evaluation sent to a document being replaced never answers, so each
  // try gives up soon.
  bool pageBecomes(const std::string& expr, const std::string& want,
                   std::chrono::milliseconds t = 20s) {
    return until([&] { return awaitJs(*browser, expr, 1s) == "ok:" + want; }, t);
  }

  // The shop's own origin on its 127.0.0.1 address: another origin, the
  // same trusted certificate.
  std::string foreignServed() const {
    return "https://127.0.0.1:" + shop->origin().substr(shop->origin().rfind(':') + 1);
  }
  // Another port of the shop's host: a foreign origin for documents given
  // as text.
  std::string foreignPretend() const {
    int port = std::stoi(shop->origin().substr(shop->origin().rfind(':') + 1));
    return "https://localhost:" + std::to_string(port == 65535 ? 65534 : port + 1);
  }

  // Signs in and opens the register page.
  void openPanel() {
    ASSERT_TRUE(page->showRegister()) << "the register did not show its products";
    ASSERT_TRUE(until([&] { return !syncHost()->Mobile().empty(); })) << "no account";
  }

  static RegisterPage* page;
  static DemoShop* shop;
  static const std::string* dir;
  static Browser* browser;
};

RegisterPage* BridgeSecurityTest::page = nullptr;
DemoShop* BridgeSecurityTest::shop = nullptr;
const std::string* BridgeSecurityTest::dir = nullptr;
Browser* BridgeSecurityTest::browser = nullptr;

// ----- the origin gate: document kind x function x road ------------------

// What the app binds: a function missing from the page's list is a binding
// lost, one missing from here is checked all the same (the list the page
// sees is the one probed).
const char* kBound[] = {
    "mvQuit",       "mvCloseAsked",   "mvSelfUpdate",     "mvRestart",       "mvPrinters",
    "mvPrintRaw",   "mvPrintImage",   "mvPaperSize",      "mvSetTitle",      "mvSetIcon",
    "mvSetCaption", "mvSyncShortcut", "mvSetHome",        "mvOpenExternal",  "mvOnline",
    "mvApi",        "mvRelayDone",    "mvNetState",       "mvOsNet",         "mvAccount",
    "mvDiag",       "mvPanelReady",   "mvSyncStatus",     "mvSyncConflicts", "mvSyncAck",
    "mvSyncNow",    "mvSyncDirty",    "mvSyncDirtyWrite", "mvImageList",     "mvSyncSite",
    "mvCachePut",   "mvCacheExact",   "mvCacheGet",       "mvWritePlan",     "mvEnqueue",
    "mvSystemInfo",
};
// Closing the window must work from any document.
const std::set<std::string> kEveryDocument = {"mvQuit", "mvCloseAsked"};
constexpr const char* kRefused = "err:not allowed for this page";

TEST_F(BridgeSecurityTest, BoundFunctionsRefuseEveryDocumentButTheServicesOwn) {
  const std::string service = shop->origin();
  // What an answered call would change, as it stands before.
  const std::string account = syncHost()->Mobile();
  const int pending = syncEngine()->CurrentStatus().Pending;
  const std::string title = gtk_window_get_title(GTK_WINDOW(browser->window()));
  const std::string home = readFile(*dir + "/home.txt"), caption = readFile(*dir + "/caption.txt");
  const int opens = gExternalOpens.load();
  // Our own top document first: every function is reached past the gate,
  // which answers a call of nine arguments with the count it wants; a
  // forged message claiming a foreign frame is still our document's call.
  ASSERT_TRUE(showBody(*browser, "", service + "/shop/ours"));
  Val namesV = val("__mvProbeNames()");
  ASSERT_TRUE(namesV.is_array());
  std::vector<std::string> names;
  for (const Val& n : namesV.as_array()) names.push_back(std::string(n.as_string()));
  for (const char* n : kBound)
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n << " is not bound";
  Arr nine;
  for (const std::string& n : names) nine.push_back(Arr{Val(n), Val(9)});
  Val control = val("__mvProbe(" + Text(Val(nine)) + ",{claim:'https://evil.example',top:false})");
  std::map<std::string, int> argc;
  const std::regex want("err:expected ([0-9]+) arguments, got 9");
  for (const std::string& n : names) {
    const Arr& roads = control.as_object().at("r").as_object().at(n).as_array();
    std::smatch m;
    std::string w(roads[0].as_string()), e(roads[1].as_string()), h(roads[2].as_string());
    ASSERT_TRUE(std::regex_match(w, m, want)) << n << ": " << w;
    argc[n] = std::stoi(m[1]);
    EXPECT_EQ(e, w) << n << " by a forged event from our own page";
    EXPECT_EQ(h, "absent") << n << ": the page's world reaches the binding's handler";
  }
  // Every other document calls with the right count. mvQuit gets nine, so
  // that passing the gate shows without closing the window.
  Arr list;
  for (const std::string& n : names) list.push_back(Arr{Val(n), Val(n == "mvQuit" ? 9 : argc[n])});
  const std::string listText = Text(Val(list));

  // Runs the probe in the top document.
  auto top = [&](bool spoof) {
    return val("__mvProbe(" + listText + ",{spoof:" + (spoof ? "true" : "false") + "})");
  };
  // Shows our page with one frame (its src, or a srcdoc/sandbox attribute
  // text), waits for the frame, and runs the probe there by message.
  auto framed = [&](const std::string& frameAttrs, bool spoof,
                    const std::string& calls = "") -> Val {
    if (!showBody(*browser,
                  "<iframe id=f " + frameAttrs +
                      "></iframe><script>window.__fl=0;"
                      "document.getElementById('f').onload=function(){__fl++}</script>",
                  service + "/shop/ours")) {
      ADD_FAILURE() << "our page did not show";
      return Val();
    }
    if (!until([&] { return js("window.__fl>0") == "true"; }, 20s)) {
      ADD_FAILURE() << "the frame did not load: " << frameAttrs;
      return Val();
    }
    return val(
        "new Promise(res=>{addEventListener('message',e=>{if(e.data&&e.data.mvProbeResult)"
        "res(e.data.mvProbeResult)});document.getElementById('f').contentWindow."
        "postMessage({mvProbe:" +
        (calls.empty() ? listText : calls) + ",opts:{spoof:" + (spoof ? "true" : "false") +
        "}},'*')})");
  };
  auto dataUrl = [&](const std::string& body) {
    return "data:text/html;charset=utf-8," + urlEncode(body);
  };

  struct Row {
    std::string kind;
    std::function<Val()> run;
  };
  const std::string foreign = foreignPretend();
  const std::vector<Row> rows = {
      {"foreign top page",
       [&] {
         EXPECT_TRUE(showBody(*browser, "<p>foreign</p>", foreign + "/store"));
         return top(false);
       }},
      {"foreign top page redefining its origin",
       [&] {
         EXPECT_TRUE(showBody(*browser, "<p>foreign</p>", foreign + "/store"));
         return top(true);
       }},
      {"foreign frame in our page",
       [&] { return framed("src=\"" + foreignServed() + "/shop/framed\"", false); }},
      {"foreign frame in our page redefining its origin",
       [&] { return framed("src=\"" + foreignServed() + "/shop/framed\"", true); }},
      {"sandboxed frame of our page's own text",
       [&] { return framed("sandbox=\"allow-scripts\" srcdoc=\"<p>s</p>\"", false); }},
      {"data: top document",
       [&] {
         browser->navigate(dataUrl("<p>data</p>"));
         EXPECT_TRUE(pageBecomes("location.protocol+typeof window.__mvProbe", "\"data:function\""));
         return top(false);
       }},
      {"data: frame in our page",
       [&] { return framed("src=\"" + dataUrl("<p>data frame</p>") + "\"", false); }},
      {"blob: document of a foreign page",
       [&] {
         EXPECT_TRUE(showBody(*browser, "<p>foreign</p>", foreign + "/store"));
         js("(location.href=URL.createObjectURL(new Blob(['<p>blob</p>'],{type:'text/html'})),1)");
         EXPECT_TRUE(pageBecomes("location.protocol+typeof window.__mvProbe", "\"blob:function\""));
         return top(false);
       }},
      {"blob: frame of a foreign page",
       [&] {
         EXPECT_TRUE(showBody(*browser,
                              "<script>var f=document.createElement('iframe');f.id='f';"
                              "window.__fl=0;f.onload=function(){__fl++};"
                              "f.src=URL.createObjectURL(new Blob(['<p>blob</p>'],"
                              "{type:'text/html'}));document.body.appendChild(f)</script>",
                              foreign + "/store"));
         EXPECT_TRUE(until([&] { return js("window.__fl>0") == "true"; }, 20s));
         return val(
             "new Promise(res=>{addEventListener('message',e=>{if(e.data&&e.data."
             "mvProbeResult)res(e.data.mvProbeResult)});document.getElementById('f')."
             "contentWindow.postMessage({mvProbe:" +
             listText + "},'*')})");
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Val res = row.run();
    ASSERT_TRUE(res.is_object()) << row.kind << ": no probe answer";
    const Obj& seen = res.as_object().at("seen").as_object();
    RecordProperty(row.kind, Text(seen));
    if (row.kind.find("redefining") != std::string::npos) {
      EXPECT_EQ(jStr(&seen, "origin"), service) << "the page's world kept its own origin";
    }
    const Obj& r = res.as_object().at("r").as_object();
    int refused = 0;
    for (const std::string& n : names) {
      const Arr& roads = r.at(n).as_array();
      std::string w(roads[0].as_string()), e(roads[1].as_string()), h(roads[2].as_string());
      if (n == "mvCloseAsked") {
        // Alive in this document: the wrapper and the bridge carry calls.
        EXPECT_EQ(w, "ok:null") << n;
        EXPECT_EQ(e, "ok:null") << n;
      } else if (n == "mvQuit") {
        EXPECT_EQ(w, "err:expected 0 arguments, got 9") << n;
      } else {
        EXPECT_EQ(w, kRefused) << n << " by its wrapper";
        EXPECT_EQ(e, kRefused) << n << " by a forged bridge event";
        refused += (w == kRefused) + (e == kRefused);
      }
      EXPECT_EQ(h, "absent") << n << ": the page's world reaches the binding's handler";
    }
    std::printf("%-48s %s: %d of %zu calls refused, handler out of reach\n", row.kind.c_str(),
                Text(seen).c_str(), refused, 2 * (names.size() - kEveryDocument.size()));
  }

  // A frame of our own origin is the service's document, but not the page
  // the window shows: what speaks for that page answers the top document
  // only. Nine arguments again, so that an answered call runs nothing.
  {
    SCOPED_TRACE("our own frame");
    Val res = framed("srcdoc=\"<p>ours</p>\"", false, Text(Val(nine)));
    ASSERT_TRUE(res.is_object()) << "no probe answer from our own frame";
    const Obj& r = res.as_object().at("r").as_object();
    const std::set<std::string> topOnly = {"mvApi",     "mvRelayDone",  "mvNetState",
                                           "mvAccount", "mvPanelReady", "mvSyncSite"};
    for (const std::string& n : names) {
      const Arr& roads = r.at(n).as_array();
      const std::string want =
          topOnly.count(n) ? std::string(kRefused)
                           : "err:expected " + std::to_string(argc[n]) + " arguments, got 9";
      EXPECT_EQ(std::string(roads[0].as_string()), want) << n << " by its wrapper";
      EXPECT_EQ(std::string(roads[1].as_string()), want) << n << " by a forged bridge event";
    }
  }

  // Nothing that a refused call would have done happened.
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(browser->window())), title);
  EXPECT_EQ(gExternalOpens.load(), opens);
  EXPECT_EQ(readFile(*dir + "/home.txt"), home);
  EXPECT_EQ(readFile(*dir + "/caption.txt"), caption);
  EXPECT_EQ(syncEngine()->CurrentStatus().Pending, pending);
  EXPECT_EQ(syncHost()->Mobile(), account);
}

// ----- hostile texts -----------------------------------------------------

struct Hostile {
  const char* name;
  std::string in;
  std::string shown;  // what the page reads back (jsStr drops carriage returns)
};

std::vector<Hostile> hostileTexts() {
  const std::string markup =
      "</script><img src=x onerror=\"window.__xss=1\"><script>window.__xss=2</script>";
  return {
      {"quotes", "a\"b'c\\d`e${f}`", "a\"b'c\\d`e${f}`"},
      {"end of script", markup, markup},
      {"comment", "<!--<script>window.__xss=3</script>-->",
       "<!--<script>window.__xss=3</script>-->"},
      {"U+2028 U+2029",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c"},
      {"NUL", std::string("a\0b<\0/script>", 13), std::string("a\0b<\0/script>", 13)},
      {"invalid UTF-8",
       "a\xFF\xFE"
       "b\xC3(c\xE2\x82",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD(c\xEF\xBF\xBD"},
      {"CR LF", "a\r\nb", "a\r\nb"},
  };
}

std::string dropCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// Nothing under `scope` but what was put there: no element made from a
// text, no script of a text run.
std::string clean(const std::string& scope = "body") {
  return "document.querySelectorAll(" + jsStr(scope + " img," + scope + " script[src]") +
         ").length===0&&window.__xss===undefined";
}

TEST_F(BridgeSecurityTest, HostileTextsInScriptsStayText) {
  for (const Hostile& h : hostileTexts()) {
    SCOPED_TRACE(h.name);
    const std::string q = jsq(h.in), s = jsStr(h.in);
    // Evaluated in the page, as the app's calls into it are.
    ASSERT_TRUE(showBody(*browser, "<p id=mark>x</p>", shop->origin() + "/shop/texts"));
    EXPECT_EQ(js("(window.__q=" + q + ",window.__s=" + s + ",1)"), "1");
    Val v = val("[__q,__s]");
    ASSERT_TRUE(v.is_array() && v.as_array().size() == 2) << Text(v);
    EXPECT_EQ(std::string(v.as_array()[0].as_string()), h.shown) << "jsq, evaluated";
    EXPECT_EQ(std::string(v.as_array()[1].as_string()), dropCR(h.shown)) << "jsStr, evaluated";
    EXPECT_EQ(js(clean()), "true");

    // Inside an inline script of a document given as text, as the app's own
    // pages carry them; the rest of the document (the marker) survives.
    ASSERT_TRUE(showBody(*browser, "<script>window.__q=" + q + ";window.__s=" + s +
                                       ";</script><p id=after>after</p>"))
        << "the document after the texts did not run";
    v = val("[__q,__s]");
    ASSERT_TRUE(v.is_array() && v.as_array().size() == 2) << Text(v);
    EXPECT_EQ(std::string(v.as_array()[0].as_string()), h.shown) << "jsq, inline";
    EXPECT_EQ(std::string(v.as_array()[1].as_string()), dropCR(h.shown)) << "jsStr, inline";
    EXPECT_EQ(js(clean() + "&&document.scripts.length===2&&!!document.getElementById('after')"),
              "true");

    // The app's page for a page that cannot be loaded shows the address and
    // the reason, both from outside, as text.
    ASSERT_TRUE(showBody(*browser, ""));
    browser->setHtml(loadErrorPage("en", h.in, h.in, true));
    ASSERT_TRUE(pageBecomes("(document.getElementById('retry')||{}).textContent", "\"Try again\""));
    EXPECT_EQ(text("document.getElementById('url').textContent"), dropCR(h.shown));
    EXPECT_EQ(text("document.getElementById('reason').textContent"), dropCR(h.shown));
    EXPECT_EQ(js(clean()), "true");
  }
}

// The server's messages of refused operations and their local numbers come
// from outside: through the real store and mvSyncConflicts into the sheet,
// as text. The close dialog takes its language from the page's own
// attribute, which a page may set to anything.
TEST_F(BridgeSecurityTest, HostileTextsInTheSheetAndTheCloseDialogStayText) {
  openPanel();
  StorePtr st = syncEngine()->store();
  ASSERT_TRUE(st) << "no store for the signed-in account";
  const std::vector<Hostile> texts = hostileTexts();
  int64_t at = 1700000000000;
  for (size_t i = 0; i < texts.size(); ++i) {
    OutboxRow r;
    r.ClientRef = "hostile-" + std::to_string(i);
    r.SiteID = shop->site();
    r.Kind = "sale";
    r.Data = "{}";
    r.At = at;
    // Newest first in the sheet: the first text at the top.
    r.CreatedAt = at + static_cast<int64_t>(texts.size() - i);
    r.Status = "conflict";
    r.LocalNumber = texts[i].in;
    r.Message = texts[i].in;
    r.DoneAt = at;
    ASSERT_TRUE(st->InsertOp(r).ok()) << texts[i].name;
  }
  syncEngine()->Changed();
  const std::string chip = "⚠ " + std::to_string(texts.size()) + " not accepted";
  ASSERT_TRUE(pageBecomes("(document.getElementById('mvSyncChip')||{}).textContent", jsq(chip)));
  js("(document.getElementById('mvSyncChip').click(),1)");
  ASSERT_TRUE(
      pageBecomes("document.querySelectorAll('.mvCfItem').length", std::to_string(texts.size())));
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].name);
    const std::string item = "document.querySelectorAll('.mvCfItem')[" + std::to_string(i) + "]";
    EXPECT_EQ(text(item + ".querySelector('b').textContent"), "Sale " + texts[i].shown);
    EXPECT_EQ(text(item + ".lastChild.textContent"), texts[i].shown);
    EXPECT_EQ(js(item + ".querySelectorAll('*').length"), "2") << "elements made from a text";
  }
  EXPECT_EQ(js(clean("#mvSheet") + "&&document.querySelectorAll('#mvSheet script').length===0"),
            "true");
  ASSERT_TRUE(screenshot(*browser, artifactDir("bridge_security") + "/sheet.png"));
  js("(document.getElementById('mvAck').click(),1)");
  ASSERT_TRUE(pageBecomes("!!document.getElementById('mvSheet')", "false"));

  // The close dialog: whatever the page's language attribute holds, the
  // dialog shows its own texts (English for a language it does not have).
  // The window's close asks the page the first time; within the next 1.2 s
  // the app asks nobody again, so the page's own function opens the rest.
  bool first = true;
  for (const Hostile& h : texts) {
    SCOPED_TRACE(h.name);
    js("(document.documentElement.setAttribute('lang'," + jsq(h.in) + "),1)");
    if (first)
      browser->close();
    else
      js("(window.mvAskClose(),1)");
    first = false;
    ASSERT_TRUE(pageBecomes("!!document.getElementById('mvQuitAsk')", "true"));
    EXPECT_EQ(text("document.getElementById('mvQuitAsk').textContent"),
              "Close the app?Are you sure you want to close the app?No, stayYes, close");
    EXPECT_EQ(text("document.getElementById('mvQuitAsk').getAttribute('dir')"), "ltr");
    EXPECT_EQ(js(clean("#mvQuitAsk")), "true");
    js("(document.getElementById('mvQaNo').click(),1)");
    ASSERT_TRUE(pageBecomes("!!document.getElementById('mvQuitAsk')", "false"));
  }
  // The page took the question: no native box follows, the window stays.
  pumpFor(1500ms);
  EXPECT_NE(browser->window(), nullptr);
}

// ----- what a session leaves on disk -------------------------------------

// The regular files and folders under `root` with their modes, the web
// engine's profile left out: the web engine's processes make its files with
// the app's umask (077), which app_start_test checks on the real executable.
std::vector<std::pair<std::string, mode_t>> appFiles(const std::string& root) {
  std::vector<std::pair<std::string, mode_t>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == fs::path(root) / "WebKit") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
      continue;
    out.emplace_back(it->path().string(), st.st_mode);
  }
  return out;
}

// A session at the register, online and offline, with reads kept, writes
// queued, a print, the caption, the home page and the window placement
// saved, and everything pushed at the end. Afterwards no cookie and no
// authorization header is in any file the app made (the outbox, the cache
// and their -wal files, the backup, the small files), and every one of
// them, the files made by later writes included, is the user's alone
// (folders 0700, files 0600) although this process's umask is 022.
TEST_F(BridgeSecurityTest, WhatASessionLeavesOnDiskHoldsNoSecretAndIsPrivate) {
  const std::string kCookie = "COOKIE-SECRET-5e1f", kAuth = "AUTH-SECRET-9c1d",
                    kProxy = "PROXY-SECRET-22ab";
  std::optional<PrivateCups> cups;
  std::optional<PrinterPort> port;
  if (!PrivateCups::findCupsd().empty()) {
    cups.emplace();
    port.emplace();
    ASSERT_TRUE(cups->ok()) << cups->failure();
    cupsSetServer(nullptr);
    ASSERT_EQ(cups->lpadmin({"-p", "receipt", "-E", "-v", port->uri(), "-m", "raw"}), "");
  }
  // The account's database is damaged as a crash on a failing disk leaves
  // it (private, as the app made it): the sign-in sets it aside and starts
  // a new one, files made later in the session. Only before the first
  // sign-in of this process: an open database is not to be touched.
  const bool damaged = !syncEngine()->store();
  if (damaged) {
    // The folder is made as the app's first write there makes it.
    const std::string offline = *dir + "/offline";
    ASSERT_TRUE(makeFolders(offline).ok());
    const std::string db = offline + "/morvane_09120000000.db";
    int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string junk(8192, '\x5a');
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
  }
  openPanel();
  const std::string site = shop->site();
  // A cookie of the page's own, sent with every request of the page.
  js("(document.cookie='mvsecret=" + kCookie + "; path=/; Secure',1)");

  auto sell = [&] { EXPECT_NE(page->sell(), "") << "the sale got no answer"; };
  ASSERT_TRUE(page->openShift("500000"));
  sell();

  // A read with the panel's credentials in its headers is kept.
  const std::string read = "/api/store/" + site + "/orders?page=1";
  EXPECT_EQ(js("fetch(" + jsq(read) + ",{headers:{Authorization:'Bearer " + kAuth +
               "','X-Client':'KEEP-READ'}}).then(r=>r.status)"),
            "200");
  ASSERT_TRUE(pageBecomes("mvCacheExact(" + jsq(read) + ").then(r=>r.hit)", "true"));

  if (port) {
    EXPECT_EQ(js("mvPrintRaw('receipt',btoa('receipt\\n'))"), "");
    EXPECT_EQ(port->waitFor(1).size(), 1u) << "the print did not reach the printer";
  }
  EXPECT_EQ(js("mvSetCaption('#336699')"), "");
  EXPECT_EQ(js("mvSetHome(location.href)"), "");
  EXPECT_EQ(js("mvDiag('a line of the session')"), "");
  saveWindowPlan(browser->window());

  // Offline: a sale, the panel's own write with its credentials, and a
  // queued write handed every credential a page could name.
  ASSERT_TRUE(shop->setMode("unreachable"));
  ASSERT_TRUE(until([&] { return js("window.__mvOff") == "true"; }, 60s));
  sell();
  Val put =
      val("fetch('/api/store/" + site +
          "/categories/c1',{method:'PUT',headers:{'Content-Type':'application/json',"
          "Authorization:'Bearer " +
          kAuth + "','X-Client':'KEEP-PANEL-WRITE'},body:'{\"name\":\"n\"}'}).then(r=>r.status)");
  EXPECT_TRUE(put.is_number()) << Text(put);
  Obj headers;
  headers["Cookie"] = "mvsecret=" + kCookie;
  headers["cookie"] = "mvsecret=" + kCookie;
  headers["Authorization"] = "Bearer " + kAuth;
  headers["AUTHORIZATION"] = "Basic " + kAuth;
  headers["Proxy-Authorization"] = "Basic " + kProxy;
  headers["X-Client"] = "KEEP-ENQUEUED";
  Val queued = val("mvEnqueue('PUT','/api/store/" + site + "/categories/c2','{}'," +
                   jsq(Text(headers)) + ",'','en')");
  ASSERT_TRUE(queued.is_object()) << Text(queued);
  EXPECT_EQ(jInt(&queued.as_object(), "status"), 200) << Text(queued);

  // Back: everything goes out, and the rows are rewritten as they finish.
  ASSERT_TRUE(shop->setMode("up"));
  ASSERT_TRUE(until(
      [&] {
        syncEngine()->Kick();
        return syncEngine()->CurrentStatus().Pending == 0;
      },
      90s))
      << syncEngine()->CurrentStatus().JSON();

  const auto files = appFiles(*dir);
  std::string all;  // every byte of every file, for the search below
  std::vector<std::string> names;
  for (const auto& [path, mode] : files) {
    names.push_back(path.substr(dir->size() + 1));
    const mode_t want = S_ISDIR(mode) ? 0700 : 0600;
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", mode & 07777);
    EXPECT_EQ(mode & 07777, want) << path << " is " << shown;
    if (S_ISREG(mode)) all += readFile(path);
  }
  RecordProperty("files", Text(Val(Arr(names.begin(), names.end()))));
  for (const char* must : {"offline", "offline/backup", "window.txt", "caption.txt", "home.txt",
                           "diag.txt", "offline/account.json"})
    EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must << " missing";
  for (const char* part : {".db-wal", ".db-shm", damaged ? ".db.broken-" : ".db-wal"})
    EXPECT_TRUE(
        std::any_of(names.begin(), names.end(),
                    [&](const std::string& n) { return n.find(part) != std::string::npos; }))
        << "no " << part << " file";
  for (const std::string& secret : {kCookie, kAuth, kProxy})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " is stored";
  // The search does see the queued writes: their kept headers are there.
  EXPECT_NE(all.find("KEEP-ENQUEUED"), std::string::npos);
  EXPECT_NE(all.find("KEEP-PANEL-WRITE"), std::string::npos);
  std::printf("%zu files and folders of the app, %zu bytes searched: no secret, all private\n",
              files.size(), all.size());
}

}  // namespace
}  // namespace mv
