#include "app/bind_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/binding.h"
#include "app/dispatch_queue.h"
#include "app/js_literal.h"

namespace mv {
namespace {

std::string call(std::string_view name, std::string_view args, std::string_view origin,
                 bool top = true) {
  Obj o;
  o["n"] = name;
  o["a"] = *ParseAny(args);
  o["o"] = origin;
  o["t"] = top;
  return Text(o);
}

TEST(BindTable, AnswersCheckedCalls) {
  BindTable t("https://localhost:8443");
  ASSERT_TRUE(
      t.add(
           "mvPair", 2,
           [](const Arr& a) -> Result<std::string> { return Text(a[0]) + "|" + Text(a[1]); },
           Callers::kServiceDocuments)
          .ok());
  ASSERT_TRUE(t.add(
                   "mvTop", 0, [](const Arr&) -> Result<std::string> { return std::string("1"); },
                   Callers::kServiceTopFrame)
                  .ok());
  ASSERT_TRUE(t.add(
                   "mvQuit", 0, [](const Arr&) -> Result<std::string> { return std::string(); },
                   Callers::kAnyDocument)
                  .ok());
  const std::string svc = "https://localhost:8443", other = "https://other.example";
  struct Case {
    std::string msg;
    std::string want;  // value, or "!" + error message
  } cases[] = {
      {call("mvPair", "[1,\"x\"]", svc), "1|\"x\""},
      {call("mvPair", "[1,2]", "https://s1.localhost:8443", false), "1|2"},
      {call("mvPair", "[1]", svc), "!expected 2 arguments, got 1"},
      {call("mvPair", "[1,2]", other), "!not allowed for this page"},
      {call("mvPair", "[1,2]", "null", false), "!not allowed for this page"},
      {call("mvTop", "[]", svc), "1"},
      {call("mvTop", "[]", "https://s1.localhost:8443"), "1"},
      // A frame of the service, even of its own origin, is not the page shown.
      {call("mvTop", "[]", svc, false), "!not allowed for this page"},
      {call("mvTop", "[]", "https://s1.localhost:8443", false), "!not allowed for this page"},
      {call("mvTop", "[]", other), "!not allowed for this page"},
      {call("mvQuit", "[]", "null", false), ""},
      {call("mvQuit", "[]", other), ""},
      {call("mvNone", "[]", svc), "!unknown function"},
      {"{\"n\":\"mvPair\",\"a\":{},\"o\":\"x\",\"t\":true}", "!malformed call"},
      {"[]", "!malformed call"},
      {"not json", "!malformed call"},
  };
  for (const Case& c : cases) {
    auto r = t.handle(c.msg);
    EXPECT_EQ(r.ok() ? *r : "!" + r.status().message(), c.want) << c.msg;
  }
  // The origin is checked before anything of the call is used.
  EXPECT_EQ(t.handle(call("mvPair", "[1]", other)).status().message(), "not allowed for this page");
}

TEST(BindTable, NamesMustBeIdentifiersAndUnique) {
  BindTable t("https://localhost:8443");
  auto fn = [](const Arr&) -> Result<std::string> { return std::string(); };
  EXPECT_TRUE(t.add("mv_$1", 0, fn, Callers::kAnyDocument).ok());
  EXPECT_EQ(t.add("mv_$1", 0, fn, Callers::kAnyDocument).code(), Code::kInvalid);
  for (const char* bad : {"", "1mv", "mv-x", "mv x", "mv'x", "a.b"})
    EXPECT_EQ(t.add(bad, 0, fn, Callers::kAnyDocument).code(), Code::kInvalid) << bad;
}

TEST(BindScripts, WrapperQuotesTheName) {
  EXPECT_EQ(bindWrapperScript("mvX"),
            "window['mvX']=function(){return window.__mvBindCall('mvX',arguments);};");
  EXPECT_FALSE(bindCoreScript().empty());
  EXPECT_NE(bindBridgeScript().find(kBindHandler), std::string::npos);
}

TEST(JsStr, EscapesWhatCouldEndTheLiteralOrTheScript) {
  EXPECT_EQ(jsStr("a\\b'c\nd\re</script>"), "'a\\\\b\\'c\\nde\\x3c/script>'");
  EXPECT_EQ(jsStr(""), "''");
  EXPECT_EQ(jsStr("فروشگاه"), "'فروشگاه'");
  // A raw NUL would cut an HTML document given to the web view there.
  EXPECT_EQ(jsStr(std::string("a\0b", 3)), "'a\\x00b'");
  // The web view refuses a script that is not UTF-8 as a whole: each invalid
  // part becomes U+FFFD, as the page's own decoder would show it, and never
  // takes the quote or back-slash after it.
  EXPECT_EQ(jsStr("\x8a"), "'\xEF\xBF\xBD'");
  EXPECT_EQ(jsStr("a\xE2\x80'\xF0\x9F\x98\\"), "'a\xEF\xBF\xBD\\'\xEF\xBF\xBD\\\\'");
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(jsStr("\xED\xA0\x80\xC0\xAF"), "'" + r + r + r + r + r + "'");  // surrogate, overlong
}

// Browser::callEntry's portable form: the same script the page entries were
// always called with, guarded by the document's origin.
TEST(EntryCall, ScriptCallsTheEntryWhenItsObjectExists) {
  struct Case {
    const char* entry;
    const char* args;
    const char* script;
  } cases[] = {
      {"__mvApi.done", R"(["a1",200,"{}"])", R"(window.__mvApi&&window.__mvApi.done("a1",200,"{}"))"},
      {"__mvSync", R"([{"pending":2}])", R"(window.__mvSync&&window.__mvSync({"pending":2}))"},
      {"__mvOsNetChanged", "[]", "window.__mvOsNetChanged&&window.__mvOsNetChanged()"},
  };
  for (const Case& c : cases) EXPECT_EQ(entryScript(c.entry, c.args), c.script) << c.entry;
  EXPECT_EQ(entryCallScript("https://shop.example", "__mvSync", "[1]"),
            R"(if(location.origin==="https://shop.example"){window.__mvSync&&window.__mvSync(1)})");
}

TEST(DispatchQueue, WakesOncePerDrainAndKeepsOrder) {
  std::atomic<int> wakes{0};
  DispatchQueue q([&] { wakes++; });
  std::vector<int> seen;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(q.push([&seen, i] { seen.push_back(i); }));
  EXPECT_EQ(wakes, 1);
  // An operation that queues another: it runs in the next drain, after
  // everything queued before it.
  q.push([&] { q.push([&seen] { seen.push_back(99); }); });
  q.drain();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(wakes, 2);
  q.drain();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 99}));
  q.push([] { throw 1; });
  q.push([&seen] { seen.push_back(100); });
  q.drain();
  EXPECT_EQ(seen.back(), 100) << "a throwing operation stopped the ones after it";
  q.close();
  EXPECT_FALSE(q.push([&seen] { seen.push_back(-1); }));
  q.drain();
  EXPECT_EQ(seen.back(), 100);
}

// What the browser's end relies on: once close() has returned, nothing
// queued before runs (not even the rest of the batch being drained, whose
// operations would touch a destroyed window), and no push under way still
// touches the queue, so its owner may free it at once.
TEST(DispatchQueue, NothingRunsOrTouchesTheQueueOnceClosed) {
  {
    std::vector<int> seen;
    auto q = std::make_unique<DispatchQueue>([] {});
    q->push([&] {
      seen.push_back(1);
      q->close();
    });
    q->push([&] { seen.push_back(2); });
    q->drain();
    EXPECT_EQ(seen, std::vector<int>{1}) << "an operation ran after the close";
  }
  // A worker's answer posted as the owner closes and frees the queue: the
  // owner learns of the push from the wake, as the UI thread learns of it
  // from the drain the wake asks for.
  for (int round = 0; round < 20; round++) {
    std::atomic<bool> woken{false};
    const std::string tag(64, 'w');  // lives in the wake's own captures
    size_t seenTag = 0;
    auto q = std::make_unique<DispatchQueue>([&woken, &seenTag, tag] {
      woken = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      seenTag = tag.size();
    });
    std::thread worker([&] { q->push([] {}); });
    while (!woken) std::this_thread::yield();
    q->close();
    q.reset();
    worker.join();
    EXPECT_EQ(seenTag, 64u);
  }
}

TEST(DispatchQueue, ManyThreadsEachInOrder) {
  std::atomic<bool> woken{false};
  DispatchQueue q([&] { woken = true; });
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> ts;
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    while (!stop) q.drain();
    q.drain();
  });
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) q.push([&seen, t, i] { seen[t].push_back(i); });
    });
  for (auto& th : ts) th.join();
  stop = true;
  ui.join();
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; i++) ASSERT_EQ(seen[t][i], i);
  }
}

}  // namespace
}  // namespace mv
