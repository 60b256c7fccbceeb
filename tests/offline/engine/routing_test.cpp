// Panel request parsing and routing: which calls the engine answers, which go
// to the server, and what the page gets when the server cannot answer.
#include "offline/engine/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "offline/support/engine_fixture.h"

namespace mv::testing {
namespace {

using Query = std::map<std::string, std::string>;

// The query is decoded into a map, so a repeated name keeps its last value: a=1&a=2 gives 2.
// Unlike in the cache key, a broken escape is kept as plain text, as with %zz, and the pair is not
// dropped. Only the first = splits a pair, so a=b=c gives b=c. A shop path with nothing after the
// id has the endpoint "/".
TEST(ParsePanelPathTest, PathsAndQueries) {
  const std::string base = "/api/store/" + kSite;
  struct Case {
    std::string path;
    std::string endpoint;
    Query query;
  } cases[] = {
      {base + "/products?q=ab&page=2", "/products", {{"q", "ab"}, {"page", "2"}}},
      {base, "/", {}},
      {base + "?x=1", "/", {{"x", "1"}}},
      {base + "/", "/", {}},
      {base + "/pos-shift/report?id=", "/pos-shift/report", {{"id", ""}}},
      {base + "/p?a+b=c+d&e%20f=g%20h", "/p", {{"a b", "c d"}, {"e f", "g h"}}},
      {base + "/p?flag&x=", "/p", {{"flag", ""}, {"x", ""}}},
      {base + "/p?&&a=1&&", "/p", {{"a", "1"}}},
      {base + "/p?x=%zz&y%2=1&z=50%", "/p", {{"x", "%zz"}, {"y%2", "1"}, {"z", "50%"}}},
      {base + "/p?s=%2F%2f%C3%A9", "/p", {{"s", "//\xC3\xA9"}}},
      {base + "/p?a=1&a=2", "/p", {{"a", "2"}}},
      {base + "/p?a=b=c", "/p", {{"a", "b=c"}}},
      {base + "/staff_x/a-b/C9", "/staff_x/a-b/C9", {}},
  };
  for (const Case& c : cases) {
    std::optional<PanelReq> r = ParsePanelPath(c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->SiteID, kSite) << c.path;
    EXPECT_EQ(r->Endpoint, c.endpoint) << c.path;
    EXPECT_EQ(r->Query, c.query) << c.path;
  }
}

// The shop id must be exactly 24 lower-case hex digits; the rows with 23 and 25 digits and the
// upper-case one are refused. An endpoint may not hold a dot, colon, plus or percent escape, so it
// is never decoded, and a line break in the query refuses the whole path.
TEST(ParsePanelPathTest, NotPanelRequests) {
  for (const std::string& p : std::vector<std::string>{
           "/api/store/" + kSite + "/products.json",
           "/api/store/" + kSite + "/a:b",
           "/api/store/" + kSite + "/a%20b",
           "/api/store/" + kSite + "/a+b",
           "/api/store/0123456789ABCDEF01234567/products",
           "/api/store/0123456789abcdef0123456/products",
           "/api/store/0123456789abcdef012345678/products",
           "/api/store/" + kSite + "x",
           "/api/me",
           "/api/store/",
           "api/store/" + kSite,
           "/api/store/" + kSite + "/p?a=1\nb",
       }) {
    EXPECT_FALSE(ParsePanelPath(p).has_value()) << p;
  }
}

// Method and endpoint are compared exactly, with case and trailing slash counting. An empty kind
// means the call is not a register write.
TEST(OpKindTest, RegisterWritesOnlyForPost) {
  struct Case {
    const char* method;
    const char* endpoint;
    const char* kind;
  } cases[] = {
      {"POST", "/pos-order", "sale"},
      {"POST", "/pos-shift/cash", "cash"},
      {"POST", "/pos-shift/cash/undo", "cash_undo"},
      {"POST", "/pos-shift/open", "shift_open"},
      {"POST", "/pos-shift/close", "shift_close"},
      {"PUT", "/pos-order", ""},
      {"GET", "/pos-shift/open", ""},
      {"post", "/pos-order", ""},
      {"POST", "/pos-order/", ""},
      {"POST", "/pos-shift", ""},
      {"POST", "/pos-codes", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpKind(c.method, c.endpoint), c.kind) << c.method << " " << c.endpoint;
  }
}

class HandleTest : public EngineFixture {};

TEST_F(HandleTest, PathsOutsideAShopGoToTheServer) {
  host.On("GET", "/api/me", FakeHost::Ok(R"({"name":"Sara"})"));
  // There is no shop id in this path, so the host's reply is passed on and the current shop stays
  // empty.
  EXPECT_EQ(engine->Handle("GET", "/api/me", "", "en"), (Answer{200, R"({"name":"Sara"})"}));
  EXPECT_EQ(engine->Site(), "");
}

TEST_F(HandleTest, WithoutAnAccountEvenCatalogueReadsGoToTheServer) {
  host.SetMobile("");
  // The extra "server" field shows where the answer came from: without an account there is no
  // store, so the local catalogue cannot serve this read.
  host.On("GET", Shop("/products"), FakeHost::Ok(R"({"products":[],"server":1})"));
  EXPECT_EQ(engine->Handle("GET", Shop("/products"), "", "en").body,
            R"({"products":[],"server":1})");
  EXPECT_EQ(engine->Site(), "");  // the shop becomes current only with a store
}

TEST_F(HandleTest, EveryPanelRequestMakesItsShopCurrent) {
  host.On("GET", Shop("/overview", kOther), FakeHost::Ok("{}"));
  engine->Handle("GET", Shop("/overview", kOther), "", "en");
  EXPECT_EQ(engine->Site(), kOther);
  // The current shop must change even when the request cannot be sent, so the switch does not
  // depend on a server answer.
  host.SetUsable(false);
  engine->Handle("DELETE", Shop("/orders/1"), "", "en");
  EXPECT_EQ(engine->Site(), kSite);
}

// The border lies between 499 and 500. Lower statuses such as 401 are the server's own decision
// and reach the page unchanged, while 500 and above, status 0 and a failed call are replaced by
// the offline answer.
TEST_F(HandleTest, ServerAnswersPassThroughAndFailuresBecomeTheOfflineAnswer) {
  const std::string offline = R"({"offline":true,"success":false})";
  struct Case {
    FakeHost::Reply reply;
    Answer want;
  } cases[] = {
      {FakeHost::Ok(R"({"success":true})"), {200, R"({"success":true})"}},
      {FakeHost::Code(201, "created"), {201, "created"}},
      {FakeHost::Code(401, R"({"m":"sign in"})"), {401, R"({"m":"sign in"})"}},
      {FakeHost::Code(499, "x"), {499, "x"}},
      {FakeHost::Code(500, "oops"), {503, offline}},
      {FakeHost::Code(502, "bad gateway"), {503, offline}},
      {FakeHost::Code(0, ""), {503, offline}},
      {FakeHost::Fail(), {503, offline}},
  };
  for (const Case& c : cases) {
    // The empty method matches any method and the URL matches as a prefix, so this reply serves
    // the PUT to /orders/9. Each pass replaces the reply of the one before.
    host.On("", Shop("/orders"), c.reply);
    EXPECT_EQ(engine->Handle("PUT", Shop("/orders/9"), R"({"a":1})", "en"), c.want)
        << c.reply.status;
  }
}

TEST_F(HandleTest, OfflineWriteOfASingleProduct) {
  host.SetUsable(false);
  EXPECT_EQ(engine->Handle("PUT", Shop("/products/p1"), R"({"name":"x"})", "en"),
            (Answer{503, R"({"offline":true,"success":false})"}));
  // An unusable host is not tried at all, so the page gets its answer without waiting for a
  // timeout.
  EXPECT_TRUE(host.Requests().empty());
}

TEST_F(HandleTest, RequestBodiesAsSent) {
  // The prefix covers every endpoint of the shop, so one reply serves the three different paths
  // below.
  host.On("", Shop("/"), FakeHost::Ok("{}"));
  // A body given with a GET is dropped. An empty POST body goes out as {}, and a body that has
  // content is sent unchanged.
  engine->Handle("GET", Shop("/overview"), R"({"ignored":1})", "en");
  engine->Handle("POST", Shop("/notes"), "", "en");
  engine->Handle("PATCH", Shop("/notes/1"), R"({"t":"x"})", "en");
  std::vector<FakeHost::Request> r = host.Requests();
  // Must stop the test on a wrong count, since the lines below index the list.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[1].body, "{}");
  EXPECT_EQ(r[2].body, R"({"t":"x"})");
  for (const auto& q : r) EXPECT_EQ(q.timeout, std::chrono::seconds(15));
}

TEST_F(HandleTest, PosCodesFallBackToNoneAssigned) {
  // When the server cannot answer, this endpoint gives a successful reply with zero codes in place
  // of the usual 503. That covers both an unusable host and a 5xx status; a 403 is a real answer
  // and passes through.
  const Answer none{200, R"({"assigned":0,"success":true})"};
  host.SetUsable(false);
  EXPECT_EQ(engine->Handle("POST", Shop("/pos-codes"), "", "fa"), none);
  host.SetUsable(true);
  host.On("POST", Shop("/pos-codes"), FakeHost::Code(503, ""));
  EXPECT_EQ(engine->Handle("POST", Shop("/pos-codes"), "", "fa"), none);
  host.On("POST", Shop("/pos-codes"), FakeHost::Code(403, R"({"success":false})"));
  EXPECT_EQ(engine->Handle("POST", Shop("/pos-codes"), "", "fa"),
            (Answer{403, R"({"success":false})"}));
  host.On("POST", Shop("/pos-codes"), FakeHost::Ok(R"({"success":true,"assigned":4})"));
  EXPECT_EQ(engine->Handle("POST", Shop("/pos-codes?x=1"), "", "fa").body,
            R"({"success":true,"assigned":4})");
}

// Only GET on exactly /products or /categories gets the local answer here. With the host unusable,
// a call that misses the local route shows up as a 503, which tells the two routes apart.
TEST_F(HandleTest, EndpointsAreComparedExactly) {
  AddProducts({J(R"({"id":"p1","name":"Tea"})")});
  SetReady();
  host.SetUsable(false);
  // The catalogue answer is local; a trailing slash or another method is not it.
  EXPECT_EQ(engine->Handle("GET", Shop("/products?q=te"), "", "en").status, 200);
  EXPECT_EQ(engine->Handle("GET", Shop("/products/"), "", "en").status, 503);
  EXPECT_EQ(engine->Handle("POST", Shop("/products"), "{}", "en").status, 503);
  EXPECT_EQ(engine->Handle("GET", Shop("/categories/"), "", "en").status, 503);
  EXPECT_EQ(engine->Handle("GET", Shop("/categories"), "", "en").status, 200);
}

TEST_F(HandleTest, AFaultInsideIsAnAnswer) {
  // The host throws instead of returning a failed reply. Handle must turn the exception into a 500
  // answer, not the 503 used for an unreachable server, and must not let it reach the caller.
  host.On("", Shop("/"), FakeHost::Throw());
  EXPECT_EQ(engine->Handle("GET", Shop("/overview"), "", "en"),
            (Answer{500, R"({"message":"error","success":false})"}));
  // SetReady() is not called in this test, so the catalogue read goes to the host as well and
  // meets the same exception.
  EXPECT_EQ(engine->Handle("GET", Shop("/products"), "", "en"),
            (Answer{500, R"({"message":"error","success":false})"}));
}

TEST_F(HandleTest, AFaultInABackgroundPullLeavesTheReadAnswered) {
  SetReady();
  // Marking the shop dirty makes a pull due, and the read below sets it off. The replaced onPull
  // throws, but the page's answer comes from local data and must stay a 200.
  engine->MarkDirty(kSite);
  engine->onPull = [](const std::string&, bool, bool) -> bool { throw std::runtime_error("x"); };
  EXPECT_EQ(engine->Handle("GET", Shop("/products"), "", "en").status, 200);
}

}  // namespace
}  // namespace mv::testing
