// The window under a real window manager (openbox on a private Xvfb, so that
// positions, drags and maximize mean something): where it opens, what is
// saved when, the coloured title bar and icon, and the close question with
// the page's dialog and the native box.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/binding.h"
#include "app/caption.h"
#include "app/close_question.h"
#include "app/startup_hooks.h"
#include "app/support/app_files.h"
#include "app/support/browser_loop.h"
#include "app/support/private_display.h"
#include "app/window_icon.h"
#include "app/window_plan.h"

// Xlib last: its macros (Status, Bool) would change the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef Bool

namespace mv {

void PrintTo(const WinRect& r, std::ostream* os) {
  *os << r.L << " " << r.T << " " << r.R << " " << r.B;
}

namespace {

using namespace mvtest;
using namespace std::chrono_literals;

// The work area openbox leaves with these margins on a 1600 x 1000 screen.
constexpr int kScreenW = 1600, kScreenH = 1000, kMarginLeft = 20, kMarginTop = 30;

// Counts the times window.txt is put in place in a folder.
class FileWrites {
 public:
  FileWrites(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileWrites() { close(fd_); }
  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && name_ == e->name) count_++;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

PrivateDisplay* display = nullptr;

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (display) return;
    // Margins make the work area start away from the screen's corner, as a
    // panel would, so that workspace and screen coordinates differ.
    std::string rc = readFile("/etc/xdg/openbox/rc.xml");
    size_t a = rc.find("<margins>"), b = rc.find("</margins>");
    if (a != std::string::npos && b != std::string::npos)
      rc.replace(a, b - a,
                 "<margins><top>" + std::to_string(kMarginTop) + "</top><bottom>0</bottom><left>" +
                     std::to_string(kMarginLeft) + "</left><right>0</right>");
    display = new PrivateDisplay(kScreenW, kScreenH, rc);
    if (display->ok()) setenv("DISPLAY", display->name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
  }

  void SetUp() override {
    ASSERT_TRUE(display && display->ok()) << "no private display with openbox";
    dir = home.path() + "/Morvane";
    std::filesystem::create_directories(dir);
  }

  void TearDown() override {
    if (browser) browser->destroy();
    pumpFor(50ms);
  }

  // Opens the window as the app does: placed before it is shown, the
  // caption loaded, the close question set up.
  void open() {
    BrowserOptions o;
    o.title = "Store";
    o.service_origin = "https://localhost:8443";
    o.before_show = [this](void* w) { placeWindowBeforeShow(w, dir); };
    auto b = CreateBrowser(o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    browser = std::move(*b);
    loadCaption(*browser, dir);
    setupCloseConfirm(*browser);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(widget()); }, 10s));
  }

  GtkWidget* widget() { return static_cast<GtkWidget*>(browser->window()); }
  GtkWindow* window() { return GTK_WINDOW(browser->window()); }
  WebKitWebView* view() { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(browser->window()))); }

  bool maximized() {
    GdkWindow* gw = gtk_widget_get_window(widget());
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_MAXIMIZED);
  }

  // The window as the user sees it on screen, title bar to the web view's
  // bottom edge: the X window's origin from the server, plus where GTK drew
  // the two inside it (GTK keeps invisible resize borders around them).
  WinRect onScreen() {
    GdkWindow* gw = gtk_widget_get_window(widget());
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    GtkAllocation bar, web;
    gtk_widget_get_allocation(gtk_window_get_titlebar(window()), &bar);
    gtk_widget_get_allocation(GTK_WIDGET(view()), &web);
    return {x + bar.x, y + bar.y, x + web.x + web.width, y + web.y + web.height};
  }

  std::string planFile() { return readFile(dir + "/window.txt"); }

  // The message dialogs on screen.
  std::vector<GtkMessageDialog*> nativeBoxes() {
    std::vector<GtkMessageDialog*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        out.push_back(GTK_MESSAGE_DIALOG(l->data));
    g_list_free(all);
    return out;
  }

  // A real drag through the window manager: press on the title bar, move in
  // steps, release.
  void drag(int fromX, int fromY, int dx, int dy) {
    Display* x = XOpenDisplay(display->name().c_str());
    ASSERT_TRUE(x);
    XTestFakeMotionEvent(x, -1, fromX, fromY, 0);
    XFlush(x);
    pumpFor(150ms);
    XTestFakeButtonEvent(x, 1, True, 0);
    XFlush(x);
    pumpFor(150ms);
    const int steps = 20;
    for (int i = 1; i <= steps; i++) {
      XTestFakeMotionEvent(x, -1, fromX + dx * i / steps, fromY + dy * i / steps, 0);
      XFlush(x);
      pumpFor(40ms);  // longer than the whole drag would take to settle
    }
    pumpFor(400ms);  // held still, button down: still dragging
    XTestFakeButtonEvent(x, 1, False, 0);
    XFlush(x);
    XCloseDisplay(x);
  }

  TempDir home;
  std::string dir;
  std::unique_ptr<Browser> browser;
};

TEST_F(WindowTest, OpensWhereTheFileSaysAndStaysThere) {
  std::ofstream(dir + "/window.txt") << "100 100 600 500 0";
  FileWrites writes(dir, "window.txt");
  open();
  pumpFor(1500ms);
  EXPECT_FALSE(maximized());
  EXPECT_EQ(onScreen(),
            (WinRect{kMarginLeft + 100, kMarginTop + 100, kMarginLeft + 600, kMarginTop + 500}));
  EXPECT_EQ(writes.count(), 0) << planFile();
  EXPECT_EQ(planFile(), "100 100 600 500 0");
}

TEST_F(WindowTest, UnusableOrMissingFileOpensMaximized) {
  const int workW = kScreenW - kMarginLeft, workH = kScreenH - kMarginTop;
  struct Case {
    const char* file;  // nullptr: none
    bool max;
    WinRect restored;  // where un-maximizing puts it (screen coordinates)
  } cases[] = {
      // First run: centred in the work area, at most 1440 x 900.
      {nullptr,
       true,
       {kMarginLeft + (workW - 1440) / 2, kMarginTop + (workH - 900) / 2,
        kMarginLeft + (workW - 1440) / 2 + 1440, kMarginTop + (workH - 900) / 2 + 900}},
      {"100 100 600 500 1",
       true,
       {kMarginLeft + 100, kMarginTop + 100, kMarginLeft + 600, kMarginTop + 500}},
      {"100 100 600 500 2",
       false,
       {kMarginLeft + 100, kMarginTop + 100, kMarginLeft + 600, kMarginTop + 500}},
      {"100 100 499 500 1", true, {}},    // 399 wide: no plan
      {"100 100 600 500", true, {}},      // four numbers: no plan
      {"5000 100 5600 500 0", true, {}},  // on no monitor: no plan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    std::filesystem::remove(dir + "/window.txt");
    if (c.file) std::ofstream(dir + "/window.txt") << c.file;
    FileWrites writes(dir, "window.txt");
    open();
    EXPECT_EQ(pumpUntil([&] { return maximized(); }, c.max ? 5s : 1500ms), c.max);
    if (c.max) {
      pumpFor(500ms);
      EXPECT_EQ(onScreen(), (WinRect{kMarginLeft, kMarginTop, kScreenW, kScreenH}));
      EXPECT_EQ(writes.count(), 0) << "the plan's own maximize was saved";
      gtk_window_unmaximize(window());
      ASSERT_TRUE(pumpUntil([&] { return !maximized(); }, 5s));
      pumpFor(800ms);
    }
    if (c.restored.R) {
      EXPECT_EQ(onScreen(), c.restored);
    }
    browser->destroy();
    browser.reset();
    pumpFor(100ms);
  }
}

TEST_F(WindowTest, DragSavesOnceWhenItEndsAndMaximizeSavesWithOne) {
  std::ofstream(dir + "/window.txt") << "100 100 700 600 0";
  FileWrites writes(dir, "window.txt");
  open();
  pumpFor(800ms);
  WinRect at = onScreen();
  // The middle of the title bar, away from its buttons.
  drag(at.L + 200, at.T + 20, 150, 90);
  pumpFor(1200ms);
  EXPECT_EQ(writes.count(), 1) << planFile();
  WinRect now = onScreen();
  EXPECT_EQ(now.L, at.L + 150);
  EXPECT_EQ(now.T, at.T + 90);
  EXPECT_EQ(planFile(), "250 190 850 690 0");

  gtk_window_maximize(window());
  ASSERT_TRUE(pumpUntil([&] { return maximized(); }, 5s));
  pumpFor(800ms);
  EXPECT_EQ(planFile(), "250 190 850 690 1");
  EXPECT_EQ(writes.count(), 2);

  // Minimizing writes nothing; a confirmed close while minimized from
  // maximized writes it as maximized.
  GdkWindow* gw = gtk_widget_get_window(widget());
  gtk_window_iconify(window());
  ASSERT_TRUE(pumpUntil([&] { return gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED; }, 5s));
  pumpFor(800ms);
  EXPECT_EQ(writes.count(), 2);
  std::filesystem::remove(dir + "/window.txt");
  saveWindowPlan(browser->window());
  EXPECT_EQ(planFile(), "250 190 850 690 1");
  gtk_window_deiconify(window());
  ASSERT_TRUE(
      pumpUntil([&] { return !(gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED); }, 5s));
  pumpFor(500ms);
  ASSERT_TRUE(maximized());
  int before = writes.count();

  gtk_window_unmaximize(window());
  ASSERT_TRUE(pumpUntil([&] { return !maximized(); }, 5s));
  pumpFor(800ms);
  EXPECT_EQ(planFile(), "250 190 850 690 0");
  EXPECT_EQ(writes.count(), before + 1) << "a restore is saved at once, and once";
  EXPECT_EQ(onScreen(),
            (WinRect{kMarginLeft + 250, kMarginTop + 190, kMarginLeft + 850, kMarginTop + 690}));
  struct stat st;
  ASSERT_EQ(stat((dir + "/window.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WindowTest, CaptionColoursTheTitleBarAndIconIsSet) {
  std::ofstream(dir + "/window.txt") << "60 40 1060 640 0";
  std::ofstream(dir + "/caption.txt") << "#1E88E5";
  open();
  ASSERT_TRUE(showBody(*browser, "<h1 style='font-family:sans-serif'>Panel</h1>"));
  // A 64 x 64 icon, one colour.
  RgbaPicture icon{64, 64, std::vector<uint8_t>(64 * 64 * 4)};
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {
    icon.rgba[i] = 0xE5;
    icon.rgba[i + 1] = 0x39;
    icon.rgba[i + 2] = 0x35;
    icon.rgba[i + 3] = 0xFF;
  }
  browser->setIcon(icon);
  GdkPixbuf* set = gtk_window_get_icon(window());
  ASSERT_TRUE(set);
  EXPECT_EQ(gdk_pixbuf_get_width(set), 64);
  EXPECT_EQ(gdk_pixbuf_get_pixels(set)[0], 0xE5);

  pumpFor(700ms);
  std::string shot = artifactDir("window") + "/caption_header_bar.png";
  ASSERT_TRUE(display->grab(shot));
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  ASSERT_TRUE(pb);
  WinRect at = onScreen();
  // A spot of the title bar left of the title, away from text and buttons.
  int px = at.L + 30, py = at.T + 10;
  const guchar* p = gdk_pixbuf_get_pixels(pb) + py * gdk_pixbuf_get_rowstride(pb) +
                    px * gdk_pixbuf_get_n_channels(pb);
  EXPECT_EQ((int(p[0]) << 16 | int(p[1]) << 8 | p[2]), 0x1E88E5);
  g_object_unref(pb);

  // Light colour: black title text; an invalid one gives the theme back.
  ASSERT_TRUE(setCaption(*browser, dir, "#A1A1A1").ok());
  pumpFor(300ms);
  ASSERT_TRUE(display->grab(artifactDir("window") + "/caption_light.png"));
  ASSERT_TRUE(setCaption(*browser, dir, "0x1234").ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/caption.txt"));
}

// The test's own snapshot of the web view (the page's dialog is inside it).
bool snapshot(WebKitWebView* v, const std::string& path) {
  struct Slot {
    bool done = false;
    cairo_surface_t* s = nullptr;
  } slot;
  webkit_web_view_get_snapshot(
      v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* o, GAsyncResult* r, gpointer p) {
        auto* s = static_cast<Slot*>(p);
        s->s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
        s->done = true;
      },
      &slot);
  if (!pumpUntil([&] { return slot.done; }, 10s) || !slot.s) return false;
  bool ok = cairo_surface_write_to_png(slot.s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(slot.s);
  return ok;
}

TEST_F(WindowTest, ClosingShowsThePageDialogAndYesQuitsSavingThePlacement) {
  std::ofstream(dir + "/window.txt") << "80 60 1080 760 0";
  open();
  // A document of any origin: closing must work everywhere.
  ASSERT_TRUE(showBody(*browser, "<p>Register</p>"));
  ASSERT_EQ(*evalWait(*browser, "typeof window.mvAskClose"), "\"function\"");
  evalWait(*browser,
           "window.__asks=0;var o=window.mvAskClose;"
           "window.mvAskClose=function(){__asks++;return o();};")
      .status()
      .IgnoreError();
  auto asks = [&] { return *evalWait(*browser, "String(__asks)"); };
  auto dialogs = [&] {
    return *evalWait(*browser, "String(document.querySelectorAll('#mvQuitAsk').length)");
  };

  gtk_window_close(window());
  ASSERT_TRUE(pumpUntil([&] { return dialogs() == "\"1\""; }, 1000ms));
  gtk_window_close(window());  // within 1.2 s: nothing
  pumpFor(1500ms);
  EXPECT_EQ(asks(), "\"1\"");
  EXPECT_TRUE(nativeBoxes().empty()) << "the native box came although the page answered";
  EXPECT_TRUE(gtk_widget_get_visible(widget()));
  EXPECT_EQ(*evalWait(*browser, "document.activeElement.id"), "\"mvQaNo\"");
  EXPECT_EQ(*evalWait(*browser,
                      "[...document.querySelectorAll('#mvQuitAsk div, #mvQuitAsk button')]"
                      ".map(e=>e.children.length?'':e.textContent).filter(Boolean).join('|')"),
            "\"Close the app?|Are you sure you want to close the app?|No, stay|Yes, close\"");
  ASSERT_TRUE(snapshot(view(), artifactDir("window") + "/page_close_dialog.png"));

  // Closing again later asks the page again; its open dialog stays as it is.
  gtk_window_close(window());
  pumpFor(1500ms);
  EXPECT_EQ(asks(), "\"2\"");
  EXPECT_EQ(dialogs(), "\"1\"");
  EXPECT_TRUE(nativeBoxes().empty());

  // No closes the dialog; Yes quits and writes the placement.
  evalWait(*browser, "document.getElementById('mvQaNo').click()").status().IgnoreError();
  EXPECT_EQ(dialogs(), "\"0\"");
  std::filesystem::remove(dir + "/window.txt");
  gtk_window_close(window());
  ASSERT_TRUE(pumpUntil([&] { return dialogs() == "\"1\""; }, 1000ms));
  evalWait(*browser, "document.getElementById('mvQaYes').click()").status().IgnoreError();
  EXPECT_TRUE(pumpUntil([&] { return browser->window() == nullptr; }, 5s)) << "still open";
  EXPECT_EQ(planFile(), "80 60 1080 760 0");
}

TEST_F(WindowTest, PageDialogFollowsTheDocumentLanguage) {
  open();
  struct Case {
    const char* lang;
    const char* dir;
    const char* texts;
  } cases[] = {
      {"fa", "rtl", "خروج از برنامه؟|مطمئنید می خواهید برنامه بسته شود؟|نه، بمانم|بله، خروج"},
      {"ar-EG", "rtl", "إغلاق البرنامج؟|هل أنت متأكد أنك تريد إغلاق البرنامج؟|لا، ابقَ|نعم، إغلاق"},
      {"de", "ltr", "Close the app?|Are you sure you want to close the app?|No, stay|Yes, close"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(showBody(*browser, std::string("<script>document.documentElement.lang='") + c.lang +
                                       "'</script><b>&lt;x&gt;</b>"));
    evalWait(*browser, "window.mvAskClose()").status().IgnoreError();
    EXPECT_EQ(*evalWait(*browser, "document.getElementById('mvQuitAsk').getAttribute('dir')"),
              std::string("\"") + c.dir + "\"");
    EXPECT_EQ(*evalWait(*browser,
                        "[...document.querySelectorAll('#mvQuitAsk div, #mvQuitAsk button')]"
                        ".map(e=>e.children.length?'':e.textContent).filter(Boolean).join('|')"),
              std::string("\"") + c.texts + "\"");
    EXPECT_EQ(*evalWait(*browser, "getComputedStyle(document.getElementById('mvQuitAsk')).zIndex"),
              "\"2147483646\"");
  }
  // In a frame: no function, no dialog.
  ASSERT_TRUE(showBody(*browser, "<iframe id=f srcdoc='<p>x</p>'></iframe>"));
  pumpFor(300ms);
  EXPECT_EQ(*evalWait(*browser, "typeof document.getElementById('f').contentWindow.mvAskClose"),
            "\"undefined\"");
}

TEST_F(WindowTest, SilentPageGetsTheNativeBoxAfterTheWait) {
  std::ofstream(dir + "/window.txt") << "80 60 1080 760 0";
  open();
  ASSERT_TRUE(showBody(*browser, "<p>A page without the question</p>"));
  evalWait(*browser, "delete window.mvAskClose").status().IgnoreError();
  auto start = std::chrono::steady_clock::now();
  gtk_window_close(window());
  pumpFor(900ms);
  EXPECT_TRUE(nativeBoxes().empty()) << "the native box came before 1.2 s";
  ASSERT_TRUE(pumpUntil([&] { return !nativeBoxes().empty(); }, 3s));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1200ms);
  GtkMessageDialog* box = nativeBoxes()[0];
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), window());
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(box)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Store");
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  EXPECT_STREQ(text, "Are you sure you want to close the app?");
  g_free(text);
  // No is the default: the button that has the focus.
  GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
  pumpFor(700ms);
  EXPECT_TRUE(gtk_widget_has_focus(no));
  ASSERT_TRUE(display->grab(artifactDir("window") + "/native_close_box.png"));

  // While it is up, another close does nothing.
  gtk_window_close(window());
  pumpFor(300ms);
  EXPECT_EQ(nativeBoxes().size(), 1u);

  // No: the window stays, and a later close asks again.
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
  pumpFor(200ms);
  EXPECT_TRUE(nativeBoxes().empty());
  EXPECT_TRUE(browser->window());
  gtk_window_close(window());
  ASSERT_TRUE(pumpUntil([&] { return !nativeBoxes().empty(); }, 3s));

  // Yes: closed, with the placement written.
  std::filesystem::remove(dir + "/window.txt");
  gtk_dialog_response(GTK_DIALOG(nativeBoxes()[0]), GTK_RESPONSE_YES);
  EXPECT_TRUE(pumpUntil([&] { return browser->window() == nullptr; }, 5s)) << "still open";
  EXPECT_EQ(planFile(), "80 60 1080 760 0");
}

}  // namespace
}  // namespace mv
