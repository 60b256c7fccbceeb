// The sync bindings without a display: a Browser that keeps bound functions
// in the real BindTable and records what is evaluated, around the real
// relay host, engine and SQLite store in a temporary folder.
#include "app/sync_bindings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/bind_table.h"
#include "app/start_page.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "https://localhost:8443";
const std::string kSite = "5e7a1c0d9b3f4a2e8c6d0b17";

class FakeBrowser final : public Browser {
 public:
  FakeBrowser() : table_(kService), ui_(std::this_thread::get_id()) {}
  void* window() override { return nullptr; }
  Status bind(const std::string& name, size_t argc, BoundFn fn, Callers callers) override {
    names.push_back(name);
    return table_.add(name, argc, std::move(fn), callers);
  }
  void init(const std::string& script) override { inits.push_back(script); }
  void eval(const std::string& script, EvalDone) override { evals.push_back(script); }
  void dispatch(std::function<void()> op) override {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(op));
  }
  void navigate(const std::string&) override {}
  void setHtml(const std::string&) override {}
  void setHtmlAtForTesting(const std::string&, const std::string&) override {}
  void setTitle(const std::string&) override {}
  void present() override {}
  void setCloseHandler(std::function<bool()>) override {}
  void run() override {}
  void destroy() override {}
  bool onUiThread() const override { return std::this_thread::get_id() == ui_; }
  std::string uri() const override {
    std::lock_guard<std::mutex> l(mu_);
    return uri_;
  }
  void setUri(std::string u) {
    std::lock_guard<std::mutex> l(mu_);
    uri_ = std::move(u);
  }

  // A call as a service document makes it; args is a JSON list.
  Result<std::string> call(const std::string& name, const std::string& args, bool top = true) {
    return table_.handle("{\"n\":\"" + name + "\",\"a\":" + args + ",\"o\":\"" + kService +
                         "\",\"t\":" + (top ? "true" : "false") + "}");
  }
  // Runs what was dispatched so far, as the UI thread would.
  void drain() {
    std::deque<std::function<void()>> ops;
    {
      std::lock_guard<std::mutex> l(mu_);
      ops.swap(queue_);
    }
    for (auto& op : ops) op();
  }
  // Drains until an evaluated script has `prefix` as the start of its body
  // (after the origin guard); that script.
  std::string awaitEval(const std::string& prefix, size_t from = 0,
                        const std::string& needle = "") {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      drain();
      for (size_t i = from; i < evals.size(); ++i)
        if (evals[i].find("){" + prefix) != std::string::npos &&
            evals[i].find(needle) != std::string::npos)
          return evals[i];
      std::this_thread::sleep_for(2ms);
    }
    return "";
  }

  std::vector<std::string> names, inits, evals;

 private:
  BindTable table_;
  const std::thread::id ui_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::string uri_ = std::string(kService) + "/store";
};

std::atomic<int> gOs{-1};

class SyncBindingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("MORVANE_SERVICE_ORIGIN", kService, 1);
    dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                    ("sync_bindings_test_" + std::to_string(::getpid())));
    std::filesystem::remove_all(*dir);
    std::filesystem::create_directories(*dir);
    setDataFolder(dir->string());
    b = new FakeBrowser();
    SyncOptions o;
    o.osNet = [] { return gOs.load(); };
    o.serviceOrigin = kService;
    setupSyncWith(*b, dir->string(), o);
  }
  static void TearDownTestSuite() {
    stopSyncForTesting();
    CloseAll();  // as the app does at exit: the stores' backup tasks end here
    std::filesystem::remove_all(*dir);
  }
  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string ok(const std::string& name, const std::string& args) {
    auto r = b->call(name, args);
    EXPECT_TRUE(r.ok()) << name << args << ": " << r.status().message();
    return r.ok() ? *r : "";
  }

  static FakeBrowser* b;
  static std::filesystem::path* dir;
};

FakeBrowser* SyncBindingsTest::b = nullptr;
std::filesystem::path* SyncBindingsTest::dir = nullptr;

TEST_F(SyncBindingsTest, BoundInOrderWithExactArgumentCounts) {
  struct Fn {
    const char* name;
    size_t argc;
  } fns[] = {{"mvApi", 5},
             {"mvRelayDone", 4},
             {"mvNetState", 1},
             {"mvOsNet", 0},
             {"mvAccount", 2},
             {"mvDiag", 1},
             {"mvPanelReady", 1},
             {"mvSyncStatus", 0},
             {"mvSyncConflicts", 0},
             {"mvSyncAck", 0},
             {"mvSyncNow", 0},
             {"mvSyncDirty", 1},
             {"mvSyncDirtyWrite", 1},
             {"mvImageList", 1},
             {"mvSyncSite", 1},
             {"mvCachePut", 2},
             {"mvCacheExact", 1},
             {"mvCacheGet", 2},
             {"mvWritePlan", 2},
             {"mvEnqueue", 6},
             {"mvSystemInfo", 0}};
  ASSERT_EQ(b->names.size(), std::size(fns));
  for (size_t i = 0; i < std::size(fns); ++i) {
    EXPECT_EQ(b->names[i], fns[i].name);
    Arr args;
    for (size_t k = 0; k <= fns[i].argc; ++k) args.push_back(Val(""));
    auto r = b->call(fns[i].name, Text(Val(args)));
    ASSERT_FALSE(r.ok()) << fns[i].name << " took one argument too many";
    EXPECT_EQ(r.status().message(), "expected " + std::to_string(fns[i].argc) + " arguments, got " +
                                        std::to_string(fns[i].argc + 1));
  }
  // The interceptor is registered once, configured for the service.
  ASSERT_EQ(b->inits.size(), 1u);
  EXPECT_NE(b->inits[0].find(R"({"domain":"localhost","port":"8443"})"), std::string::npos);
  EXPECT_EQ(b->inits[0].find("MV_CFG"), std::string::npos);
  EXPECT_EQ(b->inits[0].find("MV_STATUS_DISPLAY"), std::string::npos);
  EXPECT_NE(b->inits[0].find("window.__mvSync = function"), std::string::npos);
}

TEST_F(SyncBindingsTest, OsNetState) {
  for (int v : {-1, 0, 1}) {
    gOs = v;
    EXPECT_EQ(ok("mvOsNet", "[]"), std::to_string(v));
  }
}

TEST_F(SyncBindingsTest, NoAccountNoStore) {
  ASSERT_EQ(ok("mvAccount", R"(["",""])"), "");
  EXPECT_EQ(ok("mvSyncConflicts", "[]"), "[]");
  EXPECT_EQ(ok("mvImageList", "[\"" + kSite + "\"]"), "[]");
  EXPECT_EQ(ok("mvSyncAck", "[]"), "");
  EXPECT_EQ(ok("mvCacheExact", R"(["/api/me"])"), R"({"hit":false})");
}

TEST_F(SyncBindingsTest, InvalidSiteIdsAreIgnored) {
  for (const std::string& s :
       {std::string("5E7A1C0D9B3F4A2E8C6D0B17"), kSite.substr(1), std::string(""), kSite + "0",
        std::string("5e7a1c0d9b3f4a2e8c6d0b1g")}) {
    EXPECT_FALSE(validSiteID(s)) << s;
    for (const char* fn : {"mvSyncDirty", "mvSyncDirtyWrite", "mvSyncSite"})
      EXPECT_EQ(ok(fn, "[\"" + s + "\"]"), "") << fn;
  }
  EXPECT_TRUE(validSiteID(kSite));
  ok("mvSyncSite", "[\"" + kSite + "\"]");
  EXPECT_EQ(syncEngine()->Site(), kSite);
}

TEST_F(SyncBindingsTest, DiagKeeps300Bytes) {
  ok("mvDiag", "[\"" + std::string(1000, 'x') + "\"]");
  std::string log = readFile(*dir / "diag.txt");
  EXPECT_NE(log.find("page: " + std::string(300, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(log.find(std::string(301, 'x')), std::string::npos);
}

TEST_F(SyncBindingsTest, PanelReady) {
  auto file = *dir / "offline" / "panel_ready.txt";
  struct Case {
    std::string url;
    bool stored;
  } cases[] = {
      {"https://localhost:8443/store", false},
      {"https://evil.example/store?site=" + kSite, false},
      {"http://localhost:8443/store?site=" + kSite, false},
      {"https://localhost:8443/store?site=" + kSite, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    EXPECT_EQ(ok("mvPanelReady", "[\"" + c.url + "\"]"), "") << c.url;
    EXPECT_EQ(std::filesystem::exists(file), c.stored) << c.url;
    EXPECT_EQ(panelReadyURL(), c.stored ? c.url : "") << c.url;
    EXPECT_NE(readFile(*dir / "diag.txt").find("panelReady " + c.url), std::string::npos);
  }
  // A URL that cannot be stored is an error, and the one stored before stays
  // whole: the file is replaced, never rewritten in place.
  std::filesystem::create_directories(*dir / "offline" / "panel_ready.txt.tmp");
  auto r = b->call("mvPanelReady", "[\"https://localhost:8443/store?site=" + kSite + "&x=1\"]");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(panelReadyURL(), cases[std::size(cases) - 1].url);
  std::filesystem::remove(*dir / "offline" / "panel_ready.txt.tmp");
}

TEST_F(SyncBindingsTest, AccountQueuedWriteAndCache) {
  ok("mvAccount", R"(["  09120000000 ", " Sara "])");
  EXPECT_EQ(syncHost()->Mobile(), "09120000000");
  EXPECT_EQ(syncHost()->Name(), "Sara");
  EXPECT_NE(readFile(*dir / "offline" / "account.json").find("09120000000"), std::string::npos);

  // The page has not reported a usable network: writes are queued.
  EXPECT_EQ(ok("mvWritePlan", "[\"post\",\"/api/store/" + kSite + "/coupons\"]"), "\"queue\"");
  // Headers that are not a JSON object still queue the write.
  std::string a = ok("mvEnqueue", "[\"POST\",\"/api/store/" + kSite +
                                      "/coupons\",\"{\\\"code\\\":\\\"A\\\"}\",\"not json\","
                                      "\"key-abcdef12\",\"en\"]");
  auto ans = ParseJ(a);
  ASSERT_TRUE(ans) << a;
  EXPECT_EQ(jInt(&*ans, "status"), 200) << a;
  EXPECT_TRUE(has(&*ans, "body"));
  StorePtr st = syncEngine()->store();
  ASSERT_TRUE(st);
  auto row = st->OpByRef("key-abcdef12");
  ASSERT_TRUE(row) << "the page's key is the row's reference";
  EXPECT_EQ(row->Kind, "http");
  auto status = ParseJ(ok("mvSyncStatus", "[]"));
  ASSERT_TRUE(status);
  EXPECT_GE(jInt(&*status, "pending"), 1);

  // Stored answers: put on a task, then found exactly.
  ok("mvCachePut", "[\"/api/store/" + kSite + "/orders?page=1\",\"{\\\"success\\\":true}\"]");
  std::string hit;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    hit = ok("mvCacheExact", "[\"/api/store/" + kSite + "/orders?page=1\"]");
    if (hit != R"({"hit":false})") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(hit, R"({"body":"{\"success\":true}","hit":true})");
  auto got = ParseJ(ok("mvCacheGet", "[\"/api/store/" + kSite + "/orders?page=1\",\"en\"]"));
  ASSERT_TRUE(got);
  EXPECT_EQ(jInt(&*got, "status"), 200);
  EXPECT_EQ(jStr(&*got, "body"), R"({"success":true})");
}

TEST_F(SyncBindingsTest, ApiAnswersThroughThePage) {
  size_t from = b->evals.size();
  EXPECT_EQ(ok("mvApi", "[\"a7\",\"get\",\"/api/store/" + kSite + "/pos-shift\",\"\",\"en\"]"), "")
      << "the answer comes later, through the page";
  std::string done = b->awaitEval("window.__mvApi&&window.__mvApi.done(\"a7\",", from);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.substr(done.size() - 2), ")}");
}

TEST_F(SyncBindingsTest, RelayDoneReachesTheHost) {
  std::atomic<bool> finished{false};
  Result<Answer> res = Answer{};
  size_t from = b->evals.size();
  std::thread t([&] {
    res = syncHost()->Call("GET", "/api/me", "", 20s);
    finished = true;
  });
  std::string script = b->awaitEval("window.__mvRelay&&window.__mvRelay(", from, "\"/api/me\"");
  ASSERT_FALSE(script.empty());
  std::string id = script.substr(script.find("__mvRelay(") + 10);
  id = id.substr(1, id.find('"', 1) - 1);
  // A frame of the service cannot answer in the page's place: the page's
  // own answer below is the one the request gets.
  auto framed = b->call("mvRelayDone", "[\"" + id + "\",200,\"forged\",\"\"]", false);
  ASSERT_FALSE(framed.ok());
  EXPECT_EQ(framed.status().message(), "not allowed for this page");
  ok("mvRelayDone", "[\"" + id + "\",201,\"body\",\"\"]");
  t.join();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, (Answer{201, "body"}));
}

TEST(InterceptorScript, ConfiguredWithThePortAsDocumentsShowIt) {
  struct Case {
    const char* origin;
    const char* cfg;
  } cases[] = {
      {"https://shop.example", R"({"domain":"shop.example","port":""})"},
      {"https://shop.example:443", R"({"domain":"shop.example","port":""})"},
      {"https://shop.example:8443", R"({"domain":"shop.example","port":"8443"})"},
  };
  for (const Case& c : cases)
    EXPECT_NE(interceptorScript(c.origin).find(c.cfg), std::string::npos) << c.origin;
}

TEST(ServiceDocScript, OnlyServiceTopDocumentsAndOnlyWhileTheyStay) {
  struct Case {
    const char* uri;
    const char* origin;  // the origin the script is held to; "" skipped
  } cases[] = {
      {"https://localhost:8443/store?site=1", "https://localhost:8443"},
      {"https://shop1.localhost:8443/x", "https://shop1.localhost:8443"},
      {"https://LOCALHOST:8443/", "https://localhost:8443"},
      {"https://localhost:9443/store", ""},  // another port is another origin
      {"https://localhost/store", ""},
      {"http://localhost:8443/store", ""},
      {"https://a.b.localhost:8443/", ""},
      {"https://evil.example/?u=https://localhost:8443", ""},
      {"https://localhost:8443@evil.example/", ""},
      {"https://evil.example\\@localhost:8443/", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = serviceDocScript(c.uri, kService, "f()");
    if (!*c.origin) {
      EXPECT_EQ(s, "") << c.uri;
      continue;
    }
    EXPECT_EQ(s, "if(location.origin===\"" + std::string(c.origin) + "\"){f()}") << c.uri;
  }
  // The default port is what location.origin leaves out.
  EXPECT_EQ(serviceDocScript("https://shop.example/store", "https://shop.example:443", "f()"),
            "if(location.origin===\"https://shop.example\"){f()}");
  EXPECT_EQ(serviceDocScript("https://shop.example:443/store", "https://shop.example", "f()"),
            "if(location.origin===\"https://shop.example\"){f()}");
}

TEST_F(SyncBindingsTest, NothingReachesAForeignTopDocument) {
  b->setUri("https://localhost:9443/store");
  size_t from = b->evals.size();
  std::atomic<bool> finished{false};
  Result<Answer> res = Answer{};
  std::thread t([&] {
    res = syncHost()->Call("POST", "/api/store/" + kSite + "/sync/push", "{}", 300ms);
    finished = true;
  });
  while (!finished) {
    b->drain();
    std::this_thread::sleep_for(2ms);
  }
  t.join();
  // The relay host dispatched before it waited: whatever was queued runs now.
  b->drain();
  ASSERT_FALSE(res.ok()) << "a request the page never saw counts as answered";
  EXPECT_EQ(res.status().message(), kNoAnswer);
  for (size_t i = from; i < b->evals.size(); ++i)
    EXPECT_EQ(b->evals[i].find("__mvRelay"), std::string::npos) << b->evals[i];
  b->setUri(std::string(kService) + "/store");
}

TEST_F(SyncBindingsTest, SystemInfo) {
  auto o = ParseJ(ok("mvSystemInfo", "[]"));
  ASSERT_TRUE(o);
  EXPECT_EQ(jStr(&*o, "app_version"), MV_APP_VERSION);
  EXPECT_TRUE(has(&*o, "computer"));
}

}  // namespace
}  // namespace mv
