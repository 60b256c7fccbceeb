#include "app/support/browser_loop.h"

#include <gtk/gtk.h>

#include <cstdlib>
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
  auto slot = std::make_shared<std::optional<mv::Result<std::string>>>();
  b.eval(script, [slot](mv::Result<std::string> r) { *slot = std::move(r); });
  if (!pumpUntil([&] { return slot->has_value(); }, timeout))
    return mv::Error(mv::Code::kBusy, "evaluation timed out");
  return **slot;
}

std::string awaitJs(mv::Browser& b, const std::string& expr, std::chrono::milliseconds timeout) {
  static int n = 0;
  std::string key = "__mvAwait" + std::to_string(++n);
  std::string script = "window." + key + "=undefined;Promise.resolve().then(()=>(" + expr +
                       ")).then(v=>{window." + key +
                       "='ok:'+(v===undefined?'':JSON.stringify(v));},e=>{window." + key +
                       "='err:'+(e&&e.message!==undefined?e.message:String(e));});undefined;";
  auto started = evalWait(b, script, timeout);
  if (!started.ok()) return "eval failed: " + started.status().message();
  std::string out;
  pumpUntil(
      [&] {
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

bool waitReady(mv::Browser& b, const std::string& token, std::chrono::milliseconds timeout) {
  return pumpUntil(
      [&] {
        auto r = evalWait(b, "window.__mvTestReady===" + mv::jsStr(token), timeout);
        return r.ok() && *r == "true";
      },
      timeout);
}

bool showBody(mv::Browser& b, const std::string& body, const std::string& base,
              std::chrono::milliseconds timeout) {
  static int n = 0;
  std::string token = "doc" + std::to_string(++n);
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
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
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
  if (!w) return false;
  // Let pending draws reach the window before reading it back.
  pumpFor(std::chrono::milliseconds(700));
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return false;
  int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, width, height);
  if (!pb) return false;
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

}  // namespace mvtest
