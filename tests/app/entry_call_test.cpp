// Browser::callEntry on the real WebKitGTK: the fixed script that carries
// engine answers, relayed requests and statuses into the page, with the
// data as arguments. What arrives must be exactly what was sent, in order
// with evaluations, and only in a document that still has the origin.
#include <gtest/gtest.h>

#include "app/binding.h"
#include "app/support/browser_fixture.h"
#include "app/support/browser_loop.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;

class EntryCallTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    if (HasFatalFailure()) return;
    // `this` must be the entry's object: the page's done() reads its map.
    show(
        "<script>window.__t={got:[],f:function(){this.got.push("
        "Array.prototype.slice.call(arguments))}};</script>");
  }
  std::string got() {
    auto r = evalWait(*browser, "JSON.stringify(__t.got)");
    auto v = r.ok() ? ParseAny(*r) : std::nullopt;
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // Waits until everything dispatched before has run in the page.
  void settle() {
    bool marker = false;
    browser->eval("1", [&](Result<std::string>) { marker = true; });
    ASSERT_TRUE(pumpUntil([&] { return marker; }));
  }
};

TEST_F(EntryCallTest, ArgumentsArriveWholeAndInOrderWithEvaluations) {
  // Texts that would end a literal or a script, a line separator, Persian,
  // a number and an object.
  const std::string args =
      R"(["a\"b'c</script>\u2028\\n فروش",7,{"k":[1,2],"n":null}])";
  browser->eval("__t.got.push('before')");
  browser->callEntry(kService, "__t.f", args);
  browser->eval("__t.got.push('after')");
  ASSERT_TRUE(pumpUntil([&] { return got().find("after") != std::string::npos; }));
  // JSON.stringify writes the line separator as it is.
  EXPECT_EQ(got(), std::string(R"(["before",["a\"b'c</script>)") + "\xE2\x80\xA8" +
                       R"(\\n فروش",7,{"k":[1,2],"n":null}],"after"])");
}

TEST_F(EntryCallTest, AnotherOriginOrAMissingEntryGetsNothing) {
  browser->callEntry("https://localhost:9443", "__t.f", "[1]");
  browser->callEntry(kService, "__nothing.here", "[2]");
  browser->callEntry(kService, "__t.missing", "[3]");
  browser->callEntry(kService, "__t.f", "[4]");
  settle();
  ASSERT_TRUE(pumpUntil([&] { return got() != "[]"; }));
  EXPECT_EQ(got(), "[[4]]");
}

}  // namespace
}  // namespace mv
