// A web process extension for the app's memory diagnostic (scripts/soak),
// loaded only when MORVANE_DIAG_GC names the folder that holds it: on the
// app's message "mv-collect" it runs a full, synchronous collection of the
// process's script heap and answers "gc done", so that a memory sample
// taken then sees only what the page really keeps.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

// Exported by JavaScriptCore; declared only in its private headers.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace {

gboolean onMessage(WebKitWebPage* page, WebKitUserMessage* msg, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(msg), "mv-collect") != 0) return FALSE;
  const char* answer = "gc failed: no frame";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The one context type the collector takes; every world of the page
  // shares its heap.
  JSGlobalContextRef ctx =
      webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (ctx) {
    JSSynchronousGarbageCollectForDebugging(ctx);
    answer = "gc done";
  }
  webkit_user_message_send_reply(msg, webkit_user_message_new(answer, nullptr));
  return TRUE;
}

void onPage(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
  g_signal_connect(ext, "page-created", G_CALLBACK(onPage), nullptr);
}
