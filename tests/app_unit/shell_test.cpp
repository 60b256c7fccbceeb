// The shell's bound functions through a recording fake of the binding.
#include "app/shell.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/caption.h"
#include "app/external_link.h"
#include "app/startup_hooks.h"
#include "app/window_icon.h"

namespace mv {
namespace {

namespace fs = std::filesystem;

// Records what the shell asks of the window. Calls whose effect no test looks at do nothing, and
// dispatched work is queued and not run, so a test can look at the state in between.
class FakeBrowser : public Browser {
 public:
  void* window() override { return nullptr; }
  Status bind(const std::string& name, size_t argc, BoundFn fn, Callers) override {
    order.push_back(name);
    // The declared argument count is kept beside the function, because call() and the binding test
    // check against it.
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
  void setCaptionColors(std::optional<CaptionColors> c) override { captions.push_back(c); }
  void setIcon(const RgbaPicture& p) override { icons.push_back(p); }
  void run() override {}
  void destroy() override {}
  bool onUiThread() const override { return true; }

  // Calls a bound function as the binding would after its argument check.
  Result<std::string> call(const std::string& name, const std::string& argsJson) {
    // An unknown name throws here, so a misspelt function cannot pass for an error answer.
    auto& [argc, fn] = fns.at(name);
    Arr a = ParseAny(argsJson)->as_array();
    EXPECT_EQ(a.size(), argc) << name;
    return fn(a);
  }

  std::vector<std::string> order, scripts;
  std::map<std::string, std::pair<size_t, BoundFn>> fns;
  std::vector<std::function<void()>> queued;
  std::string title;
  std::vector<std::optional<CaptionColors>> captions;
  std::vector<RgbaPicture> icons;
};

// A w x h RGBA PNG whose pixel i is (i, 2i, 3i, 255 - i) modulo 256, as Base64.
std::string pngBase64(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; i++) {
    // The casts wrap at 256, so neighbouring pixels differ and a shifted or swapped channel would
    // be noticed.
    px[i * 4] = uint8_t(i);
    px[i * 4 + 1] = uint8_t(2 * i);
    px[i * 4 + 2] = uint8_t(3 * i);
    px[i * 4 + 3] = uint8_t(255 - i);
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t n = 0;
  // Only asks for the size; n is set again by the real write and the buffer is cut to it.
  png_image_write_to_memory(&img, nullptr, &n, 0, px.data(), 0, nullptr);
  std::string bytes(n, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, bytes.data(), &n, 0, px.data(), 0, nullptr));
  bytes.resize(n);
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? abc[v & 63] : '=';
  }
  return out;
}

// Binds the shell functions to the fake with a context that has a folder of its own for each test.
// The context's callbacks point back into the fixture, so a test can change online or read opened
// after the binding is done.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVANE_SERVICE_ORIGIN", "https://localhost:8443", 1);
    std::string t = (fs::temp_directory_path() / "mvshell-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the writable buffer of t and not a constant
    // string.
    ctx.dataDir = mkdtemp(t.data());
    ctx.serviceOrigin = "https://localhost:8443";
    // Applies the real address check but notes the address where a real opener would launch
    // something.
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
  // Drops the returned value: a success of whatever kind reads "ok", so tables can compare plain
  // texts.
  std::string err(const Result<std::string>& r) { return r.ok() ? "ok" : r.status().message(); }

  FakeBrowser b;
  ShellContext ctx;
  std::vector<std::string> opened;
  bool online = false;
};

// The order of binding is part of what is checked, so a function added in between fails here until
// the list is changed too.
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

// The fixture gives the context nothing to print with, so the print functions are bound but answer
// with an error. The shortcut call answers ok.
TEST_F(Shell, LaterModulesAnswerNotAvailable) {
  EXPECT_EQ(err(b.call("mvPrinters", "[]")), "not available");
  EXPECT_EQ(err(b.call("mvPrintRaw", R"(["p","AA=="])")), "not available");
  EXPECT_EQ(err(b.call("mvSyncShortcut", R"(["a","b"])")), "ok");
}

// Y is 0.299 R + 0.587 G + 0.114 B. For #1E88E5 that is 8.97 + 79.83 + 26.11 = 114.9, so the text
// is white; black begins above 160. "0x1234" and "+12345" have the right length and would pass a
// lenient number parser, so each character must be a hex digit.
TEST(Caption, ColourTextAndLuminance) {
  struct Case {
    const char* text;
    std::optional<uint32_t> ref;  // COLORREF 0x00BBGGRR
    uint32_t textColor;           // 0xRRGGBB, when valid
  } cases[] = {
      {"#1E88E5", 0xE5881E, 0xFFFFFF},  // Y about 114.9
      {"FFFFFF", 0xFFFFFF, 0x000000},
      {"#A0A0A0", 0xA0A0A0, 0xFFFFFF},  // Y exactly 160
      {"#A1A1A1", 0xA1A1A1, 0x000000},  // Y 161
      {" #abcdef ", 0xEFCDAB, 0x000000},
      {"\t#123456\n", 0x563412, 0xFFFFFF},
      {"##123456", std::nullopt, 0},
      {"12345", std::nullopt, 0},
      {"1234567", std::nullopt, 0},
      {"0x1234", std::nullopt, 0},
      {"+12345", std::nullopt, 0},
      {"# 12345", std::nullopt, 0},
      {"12 345", std::nullopt, 0},
      {"#12345g", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colorRef(c.text), c.ref) << '"' << c.text << '"';
    auto colors = captionColorsFor(c.text);
    ASSERT_EQ(colors.has_value(), c.ref.has_value()) << c.text;
    if (!colors) continue;
    EXPECT_EQ(colors->text, c.textColor) << c.text;
    // Swaps the outer bytes back: the reference 0xE5881E becomes the background 0x1E88E5.
    EXPECT_EQ(colors->background, (*c.ref & 0xFF) << 16 | (*c.ref & 0xFF00) | (*c.ref >> 16 & 0xFF))
        << c.text;
  }
}

// The trimmed text is what gets stored, with its # if it had one. A bad colour is no error for the
// page: it answers ok, deletes the file and puts the caption back to the system's colours by
// passing no value.
TEST_F(Shell, SetCaptionPaintsAndRemembersOnlyValidColours) {
  std::string file = ctx.dataDir + "/caption.txt";
  auto content = [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(err(b.call("mvSetCaption", R"([" #abcdef "])")), "ok");
  EXPECT_EQ(content(), "#abcdef");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(b.captions.size(), 1u);
  EXPECT_EQ(b.captions[0], (CaptionColors{0xABCDEF, 0x000000}));

  // Start-up applies the file as it is.
  FakeBrowser next;
  loadCaption(next, ctx.dataDir);
  // Compares the whole list: one paint, with the same two colours as the live call.
  EXPECT_EQ(next.captions, b.captions);

  for (const char* bad : {R"(["##123456"])", R"(["12345"])", R"(["0x1234"])", R"([""])", "[5]"}) {
    // A good colour goes in before each bad one, so there is a file to delete and a colour to take
    // back.
    ASSERT_EQ(err(b.call("mvSetCaption", R"(["1E88E5"])")), "ok");
    EXPECT_EQ(content(), "1E88E5");
    EXPECT_EQ(err(b.call("mvSetCaption", bad)), "ok") << bad;
    EXPECT_FALSE(fs::exists(file)) << bad;
    EXPECT_EQ(b.captions.back(), std::nullopt) << bad;
  }
  // No file: nothing is painted at start.
  FakeBrowser fresh;
  loadCaption(fresh, ctx.dataDir);
  EXPECT_TRUE(fresh.captions.empty());
  // A failed write is the page's error, with the colour on screen anyway.
  fs::remove_all(ctx.dataDir);
  EXPECT_NE(err(b.call("mvSetCaption", R"(["#222222"])")), "ok");
  EXPECT_EQ(b.captions.back(), (CaptionColors{0x222222, 0xFFFFFF}));
}

TEST_F(Shell, SetIconTakesBase64PngsUpTo256) {
  std::string big = pngBase64(300, 300), max = pngBase64(256, 256), small = pngBase64(3, 2);
  // A JPEG's first bytes (FF D8 FF E0, "JFIF").
  std::string jpeg = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHR8eHR0a";
  // An empty want stands for an error whose wording belongs to a decoder; just its prefix is
  // checked.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {big, "bad icon size"},
      {max, "ok"},
      {small, "ok"},
      {jpeg, kUnknownImageFormat},
      {"data:image/png;base64," + small, "illegal base64 data at input byte 4"},
      {small.substr(0, small.size() - 1), ""},  // padding cut: the decoder's error
      {"", kUnknownImageFormat},
      {max.substr(0, max.size() / 2 / 4 * 4), ""},  // a cut PNG: the decoder's error
  };
  for (const Case& c : cases) {
    // Taken before the call, so a refused picture that still reached the window would be noticed.
    size_t before = b.icons.size();
    // Building the argument list as JSON values and printing it leaves the quoting to the library.
    std::string got = err(b.call("mvSetIcon", Text(Val(Arr{Val(c.text)}))));
    if (*c.want)
      EXPECT_EQ(got, c.want) << c.text.substr(0, 40);
    else
      EXPECT_TRUE(got.starts_with("illegal base64") || got.starts_with("png: ")) << got;
    EXPECT_EQ(b.icons.size(), before + (got == "ok" ? 1 : 0)) << "icon changed on " << got;
  }
  ASSERT_EQ(b.icons.size(), 2u);
  const RgbaPicture& p = b.icons[0];
  EXPECT_EQ(p.width, 256);
  EXPECT_EQ(p.height, 256);
  // Pixels as they are: not premultiplied, not blended.
  size_t i = 1000;
  // Pixel 1000 is (232, 208, 184) with alpha 23. With so low an alpha, premultiplying or blending
  // would change the colours plainly.
  EXPECT_EQ(p.rgba[i * 4], uint8_t(i));
  EXPECT_EQ(p.rgba[i * 4 + 1], uint8_t(2 * i));
  EXPECT_EQ(p.rgba[i * 4 + 2], uint8_t(3 * i));
  EXPECT_EQ(p.rgba[i * 4 + 3], uint8_t(255 - i));
  EXPECT_EQ(err(b.call("mvSetIcon", "[1]")), "invalid argument: text expected");
}

// The bound call only queues the change; the title is set when the queued work runs, which the
// test does by hand.
TEST_F(Shell, SetTitleIsDispatchedNotApplied) {
  ASSERT_TRUE(b.call("mvSetTitle", R"(["Register"])").ok());
  EXPECT_EQ(b.title, "") << "the title changed inside the call";
  ASSERT_EQ(b.queued.size(), 1u);
  b.queued[0]();
  EXPECT_EQ(b.title, "Register");
}

// An address outside the store page is dropped quietly with ok, so the page cannot tell from the
// answer whether it was saved. The query is kept in the file.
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
  // With the folder gone the write fails, and here the page does get the error.
  fs::remove_all(ctx.dataDir);
  EXPECT_NE(err(b.call("mvSetHome", R"(["https://localhost:8443/store"])")), "ok");
}

// The scheme is matched as written, so HTTPS in capitals is refused, unlike in the host test,
// which ignores case.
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
  // Refused addresses leave no trace, and accepted ones are passed on unchanged.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a", "http://example.com/"}));
}

// The context's callback is asked at each call, so the answer follows the flag without a new
// binding. It is JSON text, not a C++ bool.
TEST_F(Shell, OnlineFollowsTheContext) {
  EXPECT_EQ(*b.call("mvOnline", "[]"), "false");
  online = true;
  EXPECT_EQ(*b.call("mvOnline", "[]"), "true");
}

// The version object has to be registered first. Its text is written out here, so a new version
// number needs a change in this test too.
TEST_F(Shell, VersionObjectThenOverlay) {
  registerShellScripts(b, ctx);
  ASSERT_EQ(b.scripts.size(), 2u);
  EXPECT_EQ(b.scripts[0], "window.MorvaneDesktop={version:\"1.0.29\"};");
  EXPECT_NE(b.scripts[1].find("mv-offline"), std::string::npos);
}

}  // namespace
}  // namespace mv
