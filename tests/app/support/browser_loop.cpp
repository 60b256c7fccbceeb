/*
 * Lets straight-line test code drive a browser whose answers arrive as main-loop callbacks.
 * Waiting rests on pumpUntil, which iterates the default GLib context: evalWait uses it for one
 * script result, awaitJs polls with evalWait until a promise settles, and jsValue, jsText and
 * screenshot build on awaitJs. showBody tags each document with a token that waitReady looks for.
 * Unrelated callbacks can run during any of these waits, so state seen before a call may have
 * changed after it.
 */
#include "app/support/browser_loop.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/js_literal.h"

namespace mvtest {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    // Non-blocking iterations with a short nap: a blocking one could wait for
    // an event that never comes and miss the deadline.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pumpFor(std::chrono::milliseconds d) {
  pumpUntil([] { return false; }, d);
}

mv::Result<std::string> evalWait(mv::Browser& b, const std::string& script,
                                 std::chrono::milliseconds timeout) {
  // Shared with the callback, which may still fire after a time-out has ended this call. The outer
  // optional says whether an answer came; the Result inside says whether it was a success.
  auto slot = std::make_shared<std::optional<mv::Result<std::string>>>();
  b.eval(script, [slot](mv::Result<std::string> r) { *slot = std::move(r); });
  if (!pumpUntil([&] { return slot->has_value(); }, timeout))
    return mv::Error(mv::Code::kBusy, "evaluation timed out");
  return **slot;
}

std::string awaitJs(mv::Browser& b, const std::string& expr, std::chrono::milliseconds timeout) {
  static int n = 0;
  // Each call gets its own window property, so a promise left over from a call that timed out
  // cannot be taken for this one's.
  std::string key = "__mvAwait" + std::to_string(++n);
  // The expression runs inside a then(), so a synchronous throw ends up as a rejection too. A
  // value of 2 is stored as ok:2, undefined as ok: alone, and an Error with message x as err:x.
  // The closing undefined makes the script return at once with no result of its own.
  std::string script = "window." + key + "=undefined;Promise.resolve().then(()=>(" + expr +
                       ")).then(v=>{window." + key +
                       "='ok:'+(v===undefined?'':JSON.stringify(v));},e=>{window." + key +
                       "='err:'+(e&&e.message!==undefined?e.message:String(e));});undefined;";
  auto started = evalWait(b, script, timeout);
  if (!started.ok()) return "eval failed: " + started.status().message();
  std::string out;
  pumpUntil(
      [&] {
        // null means not settled yet. A settled value carries its ok: or err: prefix, so even a
        // promise of null, stored as ok:null, ends the wait. Each poll pumps the loop with the
        // full timeout of its own, so the whole call can outlast one timeout.
        auto r = evalWait(b, "window." + key + "===undefined?null:window." + key, timeout);
        if (r.ok() && *r != "null" && !r->empty()) {
          out = *r;
          return true;
        }
        return false;
      },
      timeout);
  if (out.size() >= 2 && out.front() == '"') {
    // The value came back as JSON text of a string; unquote it.
    auto parsed = mv::ParseAny(out);
    if (parsed && parsed->is_string()) return std::string(parsed->as_string());
  }
  return out.empty() ? "timed out" : out;
}

std::string jsValue(mv::Browser& b, const std::string& expr, std::chrono::milliseconds timeout) {
  std::string r = awaitJs(b, expr, timeout);
  // ok:5 becomes 5. Other texts pass through unchanged, including the time-out and failed
  // evaluation messages, not just err: ones.
  return r.rfind("ok:", 0) == 0 ? r.substr(3) : r;
}

std::string jsText(mv::Browser& b, const std::string& expr, std::chrono::milliseconds timeout) {
  auto v = mv::ParseAny(jsValue(b, expr, timeout));
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

bool waitReady(mv::Browser& b, const std::string& token, std::chrono::milliseconds timeout) {
  return pumpUntil(
      [&] {
        // A failed evaluation counts as not ready yet and the polling goes on.
        auto r = evalWait(b, "window.__mvTestReady===" + mv::jsStr(token), timeout);
        return r.ok() && *r == "true";
      },
      timeout);
}

bool showBody(mv::Browser& b, const std::string& body, const std::string& base,
              std::chrono::milliseconds timeout) {
  static int n = 0;
  // The previous document can still answer until the new one replaces it; a new token per call
  // (doc1, doc2) keeps its old value from matching.
  std::string token = "doc" + std::to_string(++n);
  // The token script comes last, so inline scripts in the body have run before it is set.
  // Asynchronous work they began may still be pending.
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body +
                     "<script>window.__mvTestReady=" + mv::jsStr(token) + "</script></body></html>";
  if (base.empty())
    b.setHtml(html);
  else
    b.setHtmlAtForTesting(html, base);
  return waitReady(b, token, timeout);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mvtest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own buffer. On failure the path
  // stays empty, and the destructor then removes nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string artifactDir(const std::string& sub) {
  const char* src = std::getenv("MV_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "artifacts" / sub;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

bool screenshot(mv::Browser& b, const std::string& path) {
  GtkWidget* w = static_cast<GtkWidget*>(b.window());
  GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  if (!child || !WEBKIT_IS_WEB_VIEW(child)) return false;
  // The web view draws in its own process: reading the X window back sees
  // whatever it composited last. Its own snapshot renders the document as it
  // is now, once the page has been through two frames (the second one starts
  // only after the first was painted).
  if (awaitJs(b, "new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(()=>r(1))))",
              10s) != "ok:1")
    return false;
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  // Shared with the callback, which may come after a time-out here.
  auto* shot = new std::shared_ptr<Shot>(std::make_shared<Shot>());
  // The heap-held pointer belongs to the callback, this copy to the function; the Shot lives until
  // both are gone.
  std::shared_ptr<Shot> mine = *shot;
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(child), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer p) {
        // Takes ownership of the heap-held pointer, so it is freed when the callback returns.
        std::unique_ptr<std::shared_ptr<Shot>> s(static_cast<std::shared_ptr<Shot>*>(p));
        (*s)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
        (*s)->done = true;
      },
      shot);
  if (!pumpUntil([&] { return mine->done; }, 10s) || !mine->surface) return false;
  bool ok = cairo_surface_write_to_png(mine->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(mine->surface);
  mine->surface = nullptr;
  return ok;
}

bool imagesDiffer(const std::string& a, const std::string& b) {
  cairo_surface_t* x = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* y = cairo_image_surface_create_from_png(b.c_str());
  bool differ = true;
  // Cairo returns an error surface, not null, for a file it cannot read, so the status is checked
  // first and both surfaces can be destroyed in every case.
  if (cairo_surface_status(x) == CAIRO_STATUS_SUCCESS &&
      cairo_surface_status(y) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(x) == cairo_image_surface_get_width(y) &&
      cairo_image_surface_get_height(x) == cairo_image_surface_get_height(y) &&
      cairo_image_surface_get_stride(x) == cairo_image_surface_get_stride(y) &&
      cairo_image_surface_get_format(x) == cairo_image_surface_get_format(y)) {
    // Equal stride and height make n valid for both buffers: a stride of 400 and 50 rows give
    // 20000 bytes. The comparison is exact, with no tolerance for small colour changes.
    size_t n = static_cast<size_t>(cairo_image_surface_get_stride(x)) *
               static_cast<size_t>(cairo_image_surface_get_height(x));
    differ = std::memcmp(cairo_image_surface_get_data(x), cairo_image_surface_get_data(y), n) != 0;
  }
  cairo_surface_destroy(x);
  cairo_surface_destroy(y);
  return differ;
}

}  // namespace mvtest
