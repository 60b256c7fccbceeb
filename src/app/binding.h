// The browser binding: one application window holding one web view, and the
// handful of operations the shell and the page bridge use on it. The
// WebKitGTK body is binding_gtk.cpp; the call table, the page-side scripts
// and the dispatch queue are portable (bind_table.h, dispatch_queue.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bind_table.h"
#include "app/png_decode.h"
#include "offline/base/status.h"

namespace mv {

class Browser;

struct BrowserOptions {
  std::string title;
  int width = 1440;
  int height = 900;
  // Profile folder: data/ and cache/ of the website data manager and the
  // cookie database go inside. Empty: an ephemeral profile (tests only).
  std::string profile_dir;
  // Documents whose origin passes isServiceDocOrigin against this are
  // answered by functions bound with Callers::kServiceDocuments.
  std::string service_origin;
  // The web engine's preferred language (Accept-Language, navigator.language);
  // empty: the UI language.
  std::string language;
  // Runs once the web view exists, before the window is made and placed: a
  // first page asked for here has its web process start meanwhile.
  std::function<void(Browser&)> view_ready;
  // Runs with the GtkWindow* before the window is first shown (placement).
  std::function<void(void* gtk_window)> before_show;
  // False: the window is made hidden and first appears at show(). The app
  // navigates first, so that the web process, whose start is most of the
  // wait for the first page, is launched before the window is drawn.
  bool show = true;
  // Runs on the UI thread when the window's own page (not a frame in it)
  // fails to load: its address, the engine's reason, and whether the
  // server's certificate was refused. Its HTML is shown at that address
  // instead of the engine's error page; "" keeps the engine's. A load that
  // was stopped or became a download is no failure.
  std::function<std::string(const std::string& uri, const std::string& reason, bool tls)>
      load_failed;
};

// A title bar's colours, each 0xRRGGBB.
struct CaptionColors {
  uint32_t background = 0, text = 0;
  bool operator==(const CaptionColors&) const = default;
};

// Whether a display can be opened: false tells a missing display apart from
// a web engine that cannot start.
bool canOpenDisplay();

// Sets what the web engine takes only from the environment (its web and
// network processes inherit it), leaving any value the user set. Call before
// any thread starts, as setenv is not safe beside other threads' getenv;
// CreateBrowser calls it too, which is then a no-op.
void prepareWebEngine();

// The result of an evaluation: the value as JSON text ("" for undefined), or
// the script's error.
using EvalDone = std::function<void(Result<std::string>)>;

class Browser {
 public:
  virtual ~Browser() = default;

  // The native window (a GtkWindow*); null after destroy.
  virtual void* window() = 0;

  // From the next document on, every document has a global function `name`
  // returning a promise; see BindTable::add for the rules. Errors: a bad
  // name or a name bound before (kInvalid).
  virtual Status bind(const std::string& name, size_t argc, BoundFn fn,
                      Callers callers = Callers::kServiceDocuments) = 0;

  // `script` runs at the start of every later document, in every frame,
  // before the document's own scripts, in registration order.
  virtual void init(const std::string& script) = 0;

  // Runs `script` in the current top document. UI thread only (checked: off
  // the UI thread the call is refused with an error to `done`, and aborts in
  // debug builds). `done`, when given, gets the result on the UI thread; a
  // script that is not UTF-8 (or holds a NUL) is refused with kInvalid.
  virtual void eval(const std::string& script, EvalDone done = {}) = 0;

  // Calls page function `entry` (entryScript) with the arguments of the JSON
  // array `argsJson` in the current top document, while that document's
  // origin is still `origin`. UI thread only; in order with eval. Meant for
  // calls made over and over with new data (engine answers, relayed
  // requests, statuses): the browser's own form keeps the script text the
  // same for every call, where the page would compile and keep each new text
  // as a script of its own. This default evaluates the equivalent script.
  virtual void callEntry(const std::string& origin, const std::string& entry,
                         const std::string& argsJson);

  // Any thread: queues `op` to run on the UI thread; queued operations run in
  // the order queued. Dropped after destroy.
  virtual void dispatch(std::function<void()> op) = 0;
  // Any thread: a handle that queues as dispatch does and may outlive this
  // Browser, for a thread that can still answer after the window has gone:
  // what it is given after destroy (or after the Browser itself) is dropped,
  // never run. This default queues through the Browser itself, which must
  // then outlive the handle.
  virtual std::function<void(std::function<void()>)> dispatcher() {
    return [this](std::function<void()> op) { dispatch(std::move(op)); };
  }

  virtual void navigate(const std::string& url) = 0;
  // Shows `html` as the document, with no network request: an about:blank
  // document with a null origin.
  virtual void setHtml(const std::string& html) = 0;
  // Tests: shows `html` as a document whose address (and origin) is `base`,
  // still with no network request for the document itself.
  virtual void setHtmlAtForTesting(const std::string& html, const std::string& base) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Brings the window to the front and gives it the keyboard focus.
  virtual void present() = 0;
  // Shows a window made with options.show false, the keyboard focus on the
  // web view; does nothing once shown.
  virtual void show() {}

  // Colours the window's title bar; none gives it the theme's colours back.
  virtual void setCaptionColors(std::optional<CaptionColors>) {}
  // Sets the window's icon.
  virtual void setIcon(const RgbaPicture&) {}
  // Requests a close, as the window's close button does: the close handler
  // decides. Queued: the close happens after the caller has returned.
  virtual void close() {}

  // Asked on every close request (window manager or gtk_window_close); false
  // keeps the window open. Without a handler every close goes through.
  virtual void setCloseHandler(std::function<bool()> allow) = 0;

  // The UI thread's main loop; returns once the window has been destroyed.
  virtual void run() = 0;
  // Destroys the window and its web view (run() then returns). Idempotent.
  virtual void destroy() = 0;

  // True on the thread that created the browser.
  virtual bool onUiThread() const = 0;

  // UI thread only: the address of the current top document (during a
  // navigation, the one being loaded); "" when none is known, which no
  // origin test passes.
  virtual std::string uri() const { return ""; }
};

// The script Browser::callEntry evaluates by default:
// "if(location.origin===<origin>){<entryScript>}".
std::string entryCallScript(const std::string& origin, const std::string& entry,
                            const std::string& argsJson);

// Initialises GTK when needed and creates the window with its web view, shown
// (after options.before_show) unless options.show is false. The calling
// thread becomes the UI thread.
// Errors: kUnavailable when no display can be opened or the web view cannot
// be made.
Result<std::unique_ptr<Browser>> CreateBrowser(const BrowserOptions& options);

}  // namespace mv
