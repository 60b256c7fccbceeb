// The OS network watch on GIO's network monitor. The monitor updates itself
// from its own main context, so the watch thread runs one: the monitor is
// created there and read from a timeout on that same context.
#include <gio/gio.h>

#include <memory>
#include <thread>

#include "app/connectivity.h"

namespace mv {

OsNetState& osNetState() {
  static OsNetState s;
  return s;
}

int osNetValue() {
  OsNetState& s = osNetState();
  if (!s.known.load()) return -1;
  return s.connected.load() ? 1 : 0;
}

namespace {

struct Watch {
  std::function<void(bool)> changed;
  GNetworkMonitor* monitor = nullptr;
  bool reported = false;
};

gboolean readMonitor(gpointer p) {
  auto* w = static_cast<Watch*>(p);
  try {
    bool connected = g_network_monitor_get_connectivity(w->monitor) == G_NETWORK_CONNECTIVITY_FULL;
    OsNetState& s = osNetState();
    bool before = s.connected.load();
    s.connected.store(connected);
    s.known.store(true);
    if (!w->reported || connected != before) {
      w->reported = true;
      if (w->changed) w->changed(connected);
    }
  } catch (...) {
    // A fault in the callback ends nothing: the next round reports again.
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void startOSNet(std::function<void(bool)> changed, std::chrono::milliseconds interval) {
  std::thread([changed = std::move(changed), interval] {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    auto w = std::make_unique<Watch>();
    w->changed = changed;
    w->monitor = g_network_monitor_get_default();
    if (!w->monitor) {
      // No monitor: the state stays unknown for the whole run.
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      return;
    }
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    // The first round right away: the page may ask before 2 s have passed.
    GSource* first = g_idle_source_new();
    g_source_set_callback(
        first,
        [](gpointer p) -> gboolean {
          readMonitor(p);
          return G_SOURCE_REMOVE;
        },
        w.get(), nullptr);
    g_source_attach(first, ctx);
    g_source_unref(first);
    GSource* timer = g_timeout_source_new(static_cast<guint>(interval.count()));
    g_source_set_callback(timer, &readMonitor, w.get(), nullptr);
    g_source_attach(timer, ctx);
    g_source_unref(timer);
    g_main_loop_run(loop);  // for the life of the process
  }).detach();
}

}  // namespace mv
