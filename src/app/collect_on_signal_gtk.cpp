/*
 * Installs a SIGUSR2 source that trims the heap, logs the memory figures and messages the page,
 * whose reply is logged later from a callback. GLib runs the source from the main loop rather than
 * in signal context, so allocating, logging and GTK calls are allowed there.
 */
#include "app/collect_on_signal.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "app/binding.h"
#include "app/diag_log.h"
#include "offline/store/store.h"

namespace mv {

std::string collectorExtensionFolder() {
  const char* v = std::getenv("MORVANE_DIAG_GC");
  return v ? v : "";
}

std::string appMemoryLine() {
  // Every arena, and the large blocks mapped on their own; held minus in
  // use is what the C library keeps free inside its heaps (fragments).
  struct mallinfo2 m = mallinfo2();
  auto kb = [](size_t bytes) { return std::to_string(bytes / 1024); };
  // Large mapped blocks are counted apart from the arenas, so hblkhd is added to both sums.
  // Division rounds down: 2047 bytes show as 1.
  return "app memory: heap_kb=" + kb(m.uordblks + m.hblkhd) + " held_kb=" + kb(m.arena + m.hblkhd) +
         " sqlite_kb=" + kb(static_cast<size_t>(SqliteMemoryUsed()));
}

void collectOnSignal(Browser& browser) {
  if (collectorExtensionFolder().empty()) return;
  // The source stays installed and keeps a bare pointer, so the browser must outlive the main
  // loop's use of it.
  g_unix_signal_add(
      SIGUSR2,
      [](gpointer p) -> gboolean {
        // Trimmed first, so the logged held figure reflects what was given back.
        malloc_trim(0);
        diagLog(appMemoryLine());
        auto* window = static_cast<GtkWidget*>(static_cast<Browser*>(p)->window());
        GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        if (!child || !WEBKIT_IS_WEB_VIEW(child)) {
          diagLog("gc failed: no web view");
          return G_SOURCE_CONTINUE;
        }
        webkit_web_view_send_message_to_page(
            WEBKIT_WEB_VIEW(child), webkit_user_message_new("mv-collect", nullptr), nullptr,
            [](GObject* view, GAsyncResult* res, gpointer) {
              GError* err = nullptr;
              WebKitUserMessage* reply =
                  webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), res, &err);
              // A null reply means failure; otherwise the message's name is itself the log text.
              if (reply) {
                diagLog(webkit_user_message_get_name(reply));
                g_object_unref(reply);
              } else {
                diagLog(std::string("gc failed: ") + (err ? err->message : "no answer"));
                g_clear_error(&err);
              }
            },
            nullptr);
        return G_SOURCE_CONTINUE;
      },
      &browser);
}

}  // namespace mv
