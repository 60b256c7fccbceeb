// The browser binding on the real WebKitGTK: bound functions, scripts at
// document start, evaluation, dispatch, title, close veto, and the origin
// gate, with documents given as text (each at the address it pretends to
// have, so no server is needed for the origin cases).
#include "app/binding.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/support/browser_fixture.h"
#include "app/support/browser_loop.h"

namespace mv {
namespace {

using namespace mvtest;

using BindingTest = BrowserFixture;

TEST_F(BindingTest, BoundFunctionsResolveRejectAndCheckArgumentCount) {
  ASSERT_TRUE(browser
                  ->bind("mvEcho", 2,
                         [](const Arr& a) -> Result<std::string> {
                           return Text(Val(Arr{a[0], a[1]}));
                         })
                  .ok());
  ASSERT_TRUE(
      browser->bind("mvNothing", 0, [](const Arr&) -> Result<std::string> { return std::string(); })
          .ok());
  ASSERT_TRUE(
      browser
          ->bind("mvFail", 1,
                 [](const Arr&) -> Result<std::string> { return Error(Code::kIO, "disk full"); })
          .ok());
  show("");
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"mvEcho('a', {b: [1, 2]})", R"(ok:["a",{"b":[1,2]}])"},
      {"mvNothing()", "ok:"},
      {"mvFail('x')", "err:disk full"},
      {"mvEcho('only one')", "err:expected 2 arguments, got 1"},
      {"mvEcho(1, 2, 3)", "err:expected 2 arguments, got 3"},
      {"mvNothing(undefined)", "err:expected 0 arguments, got 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(awaitJs(*browser, c.call), c.want) << c.call;
}

TEST_F(BindingTest, BindingIsPresentFromTheNextDocumentOn) {
  show("");
  ASSERT_TRUE(
      browser->bind("mvLate", 0, [](const Arr&) -> Result<std::string> { return std::string("7"); })
          .ok());
  EXPECT_EQ(*evalWait(*browser, "typeof window.mvLate"), "\"undefined\"");
  show("");
  EXPECT_EQ(awaitJs(*browser, "mvLate()"), "ok:7");
}

TEST_F(BindingTest, BindingTheSameNameTwiceOrABadNameFails) {
  auto fn = [](const Arr&) -> Result<std::string> { return std::string(); };
  EXPECT_TRUE(browser->bind("mvOnce", 0, fn).ok());
  EXPECT_EQ(browser->bind("mvOnce", 0, fn).code(), Code::kInvalid);
  EXPECT_EQ(browser->bind("mv-dash", 0, fn).code(), Code::kInvalid);
  EXPECT_EQ(browser->bind("", 0, fn).code(), Code::kInvalid);
}

TEST_F(BindingTest, InitScriptsRunFirstInOrderAlsoInTextDocuments) {
  browser->init("window.__order=(window.__order||[]).concat('one');");
  ASSERT_TRUE(
      browser->bind("mvMid", 0, [](const Arr&) -> Result<std::string> { return std::string("1"); })
          .ok());
  browser->init("window.__order=window.__order.concat(typeof mvMid);");
  // The document's own first script sees what the init scripts left.
  ASSERT_TRUE(showBody(*browser, "<script>window.__seen=JSON.stringify(window.__order)</script>"));
  EXPECT_EQ(*evalWait(*browser, "window.__seen"), R"("[\"one\",\"function\"]")");
  EXPECT_EQ(*evalWait(*browser, "location.href + ' ' + location.origin"), "\"about:blank null\"");
}

TEST_F(BindingTest, CallsMadeWhileDocumentStartScriptsRunAreAnswered) {
  ASSERT_TRUE(
      browser->bind("mvEarly", 1, [](const Arr& a) -> Result<std::string> { return Text(a[0]); })
          .ok());
  browser->init(
      "window.__early=[];[1,2,3].forEach(function(i){mvEarly(i).then("
      "function(v){__early.push(v)},function(e){__early.push('err:'+e.message)})});");
  for (int round = 0; round < 5; ++round) {
    show("<script>mvEarly(4).then(function(v){__early.push(v)})</script>");
    EXPECT_TRUE(pumpUntil(
        [&] {
          auto r = evalWait(*browser, "__early.slice().sort().join(',')");
          return r.ok() && *r == "\"1,2,3,4\"";
        },
        15s))
        << *evalWait(*browser, "JSON.stringify(__early)");
  }
}

TEST_F(BindingTest, EvalGivesValueOrError) {
  show("");
  EXPECT_EQ(*evalWait(*browser, "({a: 1 + 1})"), R"({"a":2})");
  EXPECT_EQ(*evalWait(*browser, "undefined"), "");
  auto thrown = evalWait(*browser, "throw new Error('boom')");
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.status().message().find("boom"), std::string::npos);
  // The engine never answers such a script; the binding refuses it at once.
  for (std::string bad : {std::string("'\xFF'"), std::string("'a\0b'", 5)}) {
    auto r = evalWait(*browser, bad, 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "the script is not UTF-8");
  }
}

TEST_F(BindingTest, DispatchRunsEverythingInOrderFromManyThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++)
        browser->dispatch([&, t, i] {
          EXPECT_TRUE(browser->onUiThread());
          seen[t].push_back(i);
          ran++;
        });
    });
  // Operations queued from the UI thread itself keep their place too.
  std::vector<int> local;
  for (int i = 0; i < 100; i++) browser->dispatch([&local, i] { local.push_back(i); });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(pumpUntil([&] { return ran == kThreads * kEach && local.size() == 100; }));
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; i++) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  for (int i = 0; i < 100; i++) ASSERT_EQ(local[i], i);
}

// Answers posted for a window that has gone never run: neither those queued
// behind the operation that destroyed it, nor those a thread posts through
// its handle while the Browser is destroyed and freed (the thread goes on
// posting into the closed queue, as a call finishing late would).
TEST_F(BindingTest, AnswersPostedForAWindowThatWentNeverRun) {
  bool ranAfterDestroy = false;
  browser->dispatch([&] { browser->destroy(); });
  browser->dispatch([&] { ranAfterDestroy = true; });
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(ranAfterDestroy) << "an operation ran after the window was destroyed";

  browser.reset();
  SetUp();
  auto post = browser->dispatcher();
  std::atomic<bool> gone{false}, stop{false};
  std::atomic<int> posted{0}, ran{0}, ranAfter{0};
  std::thread worker([&] {
    while (!stop) {
      post([&] {
        ran++;
        if (gone) ranAfter++;
      });
      posted++;
    }
  });
  ASSERT_TRUE(pumpUntil([&] { return ran > 1000; }));
  browser->destroy();
  gone = true;
  browser.reset();
  const int at = posted;
  EXPECT_TRUE(pumpUntil([&] { return posted > at + 1000; }));
  stop = true;
  worker.join();
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(ranAfter, 0);
}

TEST_F(BindingTest, TitleAndCloseVeto) {
  GtkWindow* w = GTK_WINDOW(browser->window());
  EXPECT_STREQ(gtk_window_get_title(w), "Store");
  browser->setTitle("Register 2");
  EXPECT_STREQ(gtk_window_get_title(w), "Register 2");

  int asked = 0;
  bool allow = false;
  browser->setCloseHandler([&] {
    asked++;
    return allow;
  });
  gtk_window_close(w);
  pumpUntil([&] { return asked == 1; });
  pumpFor(std::chrono::milliseconds(50));
  ASSERT_NE(browser->window(), nullptr) << "a vetoed close destroyed the window";
  allow = true;
  gtk_window_close(w);
  EXPECT_TRUE(pumpUntil([&] { return browser->window() == nullptr; }));
  EXPECT_EQ(asked, 2);
  // Dispatch after the window is gone is dropped, not run against it.
  bool ran = false;
  browser->dispatch([&] { ran = true; });
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
}

class OriginGateTest : public BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    ASSERT_TRUE(
        browser
            ->bind("mvSecret", 0,
                   [](const Arr&) -> Result<std::string> { return std::string("\"answer\""); })
            .ok());
    ASSERT_TRUE(browser
                    ->bind(
                        "mvCloseAsked", 0,
                        [](const Arr&) -> Result<std::string> { return std::string("true"); },
                        Callers::kAnyDocument)
                    .ok());
  }
};

TEST_F(OriginGateTest, TopDocumentsAnsweredOnlyForTheServiceOrigin) {
  struct Case {
    std::string base;
    bool answered;
  } cases[] = {
      {std::string(kService) + "/store", true},    {"https://shop1.localhost:8443/store", true},
      {"https://localhost:9443/store", false},  // another port is another origin
      {"https://a.b.localhost:8443/store", false}, {"https://evil-localhost.example/store", false},
      {"http://localhost:8443/store", false},
  };
  for (const Case& c : cases) {
    show("", c.base);
    EXPECT_EQ(awaitJs(*browser, "mvSecret()"),
              c.answered ? "ok:\"answer\"" : "err:not allowed for this page")
        << c.base;
    EXPECT_EQ(awaitJs(*browser, "mvCloseAsked()"), "ok:true") << c.base;
  }
  ASSERT_TRUE(showBody(*browser, ""));
  EXPECT_EQ(awaitJs(*browser, "mvSecret()"), "err:not allowed for this page");
}

TEST_F(OriginGateTest, FramesAnsweredByTheirOwnOrigin) {
  // A sandboxed frame has an opaque origin even though its text comes from
  // the panel; a same-origin frame is the service's own document.
  show(R"(<iframe id="same" srcdoc="<p>x</p>"></iframe>
          <iframe id="foreign" sandbox="allow-scripts" srcdoc="<p>y</p>"></iframe>)");
  ASSERT_TRUE(pumpUntil([&] {
    auto r = evalWait(
        *browser, "document.getElementById('same').contentWindow.document.readyState==='complete'");
    return r.ok() && *r == "true";
  }));
  // The sandboxed frame reports its result by message, as it cannot be read.
  std::string script = R"(new Promise(res => {
      window.addEventListener('message', e => res(e.data));
      const f = document.getElementById('foreign');
      f.srcdoc = "<script>mvSecret().then(v => parent.postMessage('ok:' + v, '*'), " +
                 "e => parent.postMessage('err:' + e.message, '*'))</scr" + "ipt>";
    }))";
  EXPECT_EQ(awaitJs(*browser, script), R"(ok:"err:not allowed for this page")");
  EXPECT_EQ(awaitJs(*browser, "document.getElementById('same').contentWindow.mvSecret()"),
            R"(ok:"answer")");
}

}  // namespace
}  // namespace mv
