// A web process extension for the app's memory diagnostic (scripts/soak),
// loaded only when MORVANE_DIAG_GC names the folder that holds it: on the
// app's message "mv-collect" it runs a full, synchronous collection of the
// process's script heap, gives the allocators' free pages back, and answers
// "gc done" followed by what the page still holds (script heap bytes and
// objects, elements in the document), so that a memory sample taken then
// sees only what the page really keeps and can tell the script heap from
// the rest. It also marks the moment in the page (__mvDiagCollectAt), which
// the soak driver reads to hold its work while a sample is taken.
#include <JavaScriptCore/JavaScript.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>

// Exported by JavaScriptCore; declared only in its private headers.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);
extern "C" JSObjectRef JSGetMemoryUsageStatistics(JSContextRef);
// Exported by the engine's own allocator: gives its free pages back to the
// system, as its scavenger would a little later.
namespace WTF {
void releaseFastMallocFreeMemory();
}

namespace {

// A number the script engine gives back, or -1.
double number(JSContextRef ctx, JSValueRef v) {
  if (!v || !JSValueIsNumber(ctx, v)) return -1;
  return JSValueToNumber(ctx, v, nullptr);
}

double member(JSContextRef ctx, JSObjectRef o, const char* name) {
  JSStringRef s = JSStringCreateWithUTF8CString(name);
  JSValueRef v = JSObjectGetProperty(ctx, o, s, nullptr);
  JSStringRelease(s);
  return number(ctx, v);
}

double evaluate(JSContextRef ctx, const char* script) {
  JSStringRef s = JSStringCreateWithUTF8CString(script);
  JSValueRef v = JSEvaluateScript(ctx, s, nullptr, nullptr, 0, nullptr);
  JSStringRelease(s);
  return number(ctx, v);
}

gboolean onMessage(WebKitWebPage* page, WebKitUserMessage* msg, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(msg), "mv-collect") != 0) return FALSE;
  char answer[256] = "gc failed: no frame";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The one context type the collector takes; every world of the page
  // shares its heap.
  JSGlobalContextRef ctx =
      webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (ctx) {
    // Tells a driver page (devshop/panel/soak.js) that a sample is being
    // taken, so that it starts no new work until the sample is done.
    evaluate(ctx, "window.__mvDiagCollectAt = performance.now()");
    JSSynchronousGarbageCollectForDebugging(ctx);
    WTF::releaseFastMallocFreeMemory();
    malloc_trim(0);
    JSObjectRef st = JSGetMemoryUsageStatistics(ctx);
    std::snprintf(answer, sizeof answer,
                  "gc done heap=%.0f capacity=%.0f extra=%.0f objects=%.0f protected=%.0f nodes=%.0f",
                  member(ctx, st, "heapSize"), member(ctx, st, "heapCapacity"),
                  member(ctx, st, "extraMemorySize"), member(ctx, st, "objectCount"),
                  member(ctx, st, "protectedObjectCount"),
                  evaluate(ctx, "document.getElementsByTagName('*').length"));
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
