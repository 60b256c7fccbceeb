// The shell's bound functions through a recording fake of the binding.
#include "app/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/external_link.h"

namespace mv {
namespace {

namespace fs = std::filesystem;

class FakeBrowser : public Browser {
 public:
  void* window() override { return nullptr; }
  Status bind(const std::string& name, size_t argc, BoundFn fn, Callers) override {
    order.push_back(name);
    fns[name] = {argc, std::move(fn)};
    return Status::Ok();
  }
  void init(const std::string& script) override { scripts.push_back(script); }
  void eval(const std::string&, EvalDone) override {}
  void dispatch(std::function<void()> op) override { queued.push_back(std::move(op)); }
  void navigate(const std::string&) override {}
  void setHtml(const std::string&) override {}
  void setHtmlAtForTesting(const std::string&, const std::string&) override {}
  void setTitle(const std::string& t) override { title = t; }
  void present() override {}
  void setCloseHandler(std::function<bool()>) override {}
  void run() override {}
  void destroy() override {}
  bool onUiThread() const override { return true; }

  // Calls a bound function as the binding would after its argument check.
  Result<std::string> call(const std::string& name, const std::string& argsJson) {
    auto& [argc, fn] = fns.at(name);
    Arr a = ParseAny(argsJson)->as_array();
    EXPECT_EQ(a.size(), argc) << name;
    return fn(a);
  }

  std::vector<std::string> order, scripts;
  std::map<std::string, std::pair<size_t, BoundFn>> fns;
  std::vector<std::function<void()>> queued;
  std::string title;
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVANE_SERVICE_ORIGIN", "https://localhost:8443", 1);
    std::string t = (fs::temp_directory_path() / "mvshell-XXXXXX").string();
    ctx.dataDir = mkdtemp(t.data());
    ctx.serviceOrigin = "https://localhost:8443";
    ctx.openExternal = [this](std::string_view url) -> Status {
      if (Status s = checkExternalUrl(url); !s.ok()) return s;
      opened.emplace_back(url);
      return Status::Ok();
    };
    ctx.online = [this] { return online; };
    ASSERT_TRUE(bindShellFunctions(b, ctx).ok());
  }
  void TearDown() override {
    fs::remove_all(ctx.dataDir);
    unsetenv("MORVANE_SERVICE_ORIGIN");
  }
  std::string err(const Result<std::string>& r) { return r.ok() ? "ok" : r.status().message(); }

  FakeBrowser b;
  ShellContext ctx;
  std::vector<std::string> opened;
  bool online = false;
};

TEST_F(Shell, BindsInTheDocumentedOrderWithTheirArgumentCounts) {
  EXPECT_EQ(b.order,
            (std::vector<std::string>{"mvPrinters", "mvPrintRaw", "mvPrintImage", "mvPaperSize",
                                      "mvSetTitle", "mvSetIcon", "mvSetCaption", "mvSyncShortcut",
                                      "mvSetHome", "mvOpenExternal", "mvOnline"}));
  std::map<std::string, size_t> argc = {{"mvPrintRaw", 2},
                                        {"mvPrintImage", 2},
                                        {"mvSetTitle", 1},
                                        {"mvSyncShortcut", 2},
                                        {"mvOnline", 0}};
  for (auto& [name, n] : argc) EXPECT_EQ(b.fns[name].first, n) << name;
}

TEST_F(Shell, LaterModulesAnswerNotAvailable) {
  EXPECT_EQ(err(b.call("mvPrinters", "[]")), "not available");
  EXPECT_EQ(err(b.call("mvPrintRaw", R"(["p","AA=="])")), "not available");
  EXPECT_EQ(err(b.call("mvSetIcon", R"(["AA=="])")), "not available");
  EXPECT_EQ(err(b.call("mvSetCaption", R"(["#123456"])")), "not available");
  EXPECT_EQ(err(b.call("mvSyncShortcut", R"(["a","b"])")), "ok");
}

TEST_F(Shell, SetTitleIsDispatchedNotApplied) {
  ASSERT_TRUE(b.call("mvSetTitle", R"(["Register"])").ok());
  EXPECT_EQ(b.title, "") << "the title changed inside the call";
  ASSERT_EQ(b.queued.size(), 1u);
  b.queued[0]();
  EXPECT_EQ(b.title, "Register");
}

TEST_F(Shell, SetHomeWritesOnlyStorePagesOfTheService) {
  std::string home = ctx.dataDir + "/home.txt";
  EXPECT_EQ(err(b.call("mvSetHome", R"(["https://localhost:8443/settings"])")), "ok");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(err(b.call("mvSetHome", R"(["https://localhost:8443/store?site=1"])")), "ok");
  std::ifstream in(home);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "https://localhost:8443/store?site=1");
  // Anything but text is refused with a clear error, and nothing is written.
  fs::remove(home);
  for (const char* args : {"[5]", "[null]", "[true]", R"([{"url":"https://localhost:8443/store"}])",
                           R"([["https://localhost:8443/store"]])"}) {
    EXPECT_EQ(err(b.call("mvSetHome", args)), "invalid argument: text expected") << args;
  }
  EXPECT_FALSE(fs::exists(home));
  fs::remove_all(ctx.dataDir);
  EXPECT_NE(err(b.call("mvSetHome", R"(["https://localhost:8443/store"])")), "ok");
}

TEST_F(Shell, OpenExternalOnlyWebAddresses) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://example.com/a", "ok"},
      {"http://example.com/", "ok"},
      {"mailto:a@b.c", "invalid argument"},
      {"HTTPS://example.com/", "invalid argument"},
      {"file:///etc/passwd", "invalid argument"},
      {"javascript:alert(1)", "invalid argument"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err(b.call("mvOpenExternal", Text(Val(Arr{Val(c.url)})))), c.want) << c.url;
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a", "http://example.com/"}));
}

TEST_F(Shell, OnlineFollowsTheContext) {
  EXPECT_EQ(*b.call("mvOnline", "[]"), "false");
  online = true;
  EXPECT_EQ(*b.call("mvOnline", "[]"), "true");
}

TEST_F(Shell, VersionObjectThenOverlay) {
  registerShellScripts(b, ctx);
  ASSERT_EQ(b.scripts.size(), 2u);
  EXPECT_EQ(b.scripts[0], "window.MorvaneDesktop={version:\"1.0.29\"};");
  EXPECT_NE(b.scripts[1].find("mv-offline"), std::string::npos);
}

}  // namespace
}  // namespace mv
