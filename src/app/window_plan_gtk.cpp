// Window placement on GTK: the plan is set on the GtkWindow before it is
// first shown (position, size, maximized), so it never appears at a default
// place first; afterwards configure-event and window-state-event tell where
// it went. A move or resize is saved once it settles (no configure for a
// moment and no mouse button held, which is how the end of a drag shows
// here), a maximize or restore at once.
#include <gtk/gtk.h>

#include <cstring>
#include <string>

#include "app/startup_hooks.h"
#include "app/window_plan.h"

namespace mv {

namespace {

// How long a window must keep still before its rectangle counts as settled.
constexpr guint kSettleMs = 250;

WinRect rectOf(const GdkRectangle& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

GdkMonitor* primaryMonitor(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  return m ? m : gdk_display_get_monitor(d, 0);
}

// The primary monitor's work area in screen coordinates; queried afresh.
WinRect workArea(GdkDisplay* d) {
  GdkMonitor* m = primaryMonitor(d);
  if (!m) return {0, 0, kDefaultWidth, kDefaultHeight};
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  return rectOf(r);
}

std::vector<WinRect> monitors(GdkDisplay* d) {
  std::vector<WinRect> out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; i++) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
    out.push_back(rectOf(r));
  }
  return out;
}

// One per placed window, owned by it; UI thread only, like its signals.
struct Tracker {
  GtkWindow* window = nullptr;
  std::string dataDir;
  // Only X11 lets a client place its window and read its position back; on
  // other backends the position stays the one last known.
  bool positions = true;
  WinRect normal;  // last settled restored rectangle, workspace coordinates
  GdkWindowState state = GdkWindowState(0);
  // What the window does while the plan arrives (its first showing, the
  // maximize asked for) is not the user's: nothing is saved before that.
  bool wantMax = false;
  bool live = false;
  guint settle = 0;
  std::string written;  // window.txt's content as last read or written

  ~Tracker() {
    if (settle) g_source_remove(settle);
  }

  bool isNormal() const {
    return !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED |
                      GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED));
  }

  // GTK sizes a window with its own title bar without the bar; the plan's
  // rectangle is the whole window as the user sees it.
  int barHeight() const {
    GtkWidget* bar = gtk_window_get_titlebar(window);
    if (!bar) return 0;
    int h = gtk_widget_get_allocated_height(bar);
    if (h > 1) return h;
    int min = 0, nat = 0;
    gtk_widget_get_preferred_height(bar, &min, &nat);
    return nat;
  }

  void readNormal() {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    h += barHeight();
    WinRect work = workArea(gtk_widget_get_display(GTK_WIDGET(window)));
    if (positions) {
      gtk_window_get_position(window, &x, &y);
      normal = workspaceRect({x, y, x + w, y + h}, work);
    } else {
      normal.R = normal.L + w;
      normal.B = normal.T + h;
    }
  }

  // `always`: also when the file should hold this already (a confirmed
  // close writes whatever happened to the file meanwhile).
  void save(bool always = false) {
    WinState s;
    s.normal = normal;
    s.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    s.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) && !s.minimized;
    // A minimized window keeps its maximized state beside the hidden one.
    s.restoreToMax = s.minimized && (state & GDK_WINDOW_STATE_MAXIMIZED);
    auto plan = planToSave(s);
    if (!plan) return;
    std::string text = formatWinPlan(*plan);
    if (text == written && !always) return;
    if (writeWinPlanFile(dataDir, *plan).ok()) written = text;
  }

  // A mouse button still held means the user is dragging: not settled yet.
  bool buttonHeld() {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    if (!pointer || !gw) return false;
    GdkModifierType mask = GdkModifierType(0);
    gdk_device_get_state(pointer, gw, nullptr, &mask);
    return mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK);
  }

  void scheduleSettle() {
    if (settle) g_source_remove(settle);
    settle = g_timeout_add(kSettleMs, &Tracker::onSettle, this);
  }

  static gboolean onSettle(gpointer p) {
    auto* t = static_cast<Tracker*>(p);
    if (t->buttonHeld()) return G_SOURCE_CONTINUE;
    t->settle = 0;
    if (t->isNormal()) {
      t->readNormal();
      t->save();
    }
    return G_SOURCE_REMOVE;
  }

  static void onDestroy(GtkWidget*, gpointer p) {
    auto* t = static_cast<Tracker*>(p);
    t->live = false;
    if (t->settle) g_source_remove(t->settle);
    t->settle = 0;
  }

  static gboolean onMap(GtkWidget*, GdkEvent*, gpointer p) {
    auto* t = static_cast<Tracker*>(p);
    if (!t->wantMax) t->live = true;
    return FALSE;
  }

  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer p) {
    auto* t = static_cast<Tracker*>(p);
    if (t->live && t->isNormal()) t->scheduleSettle();
    return FALSE;
  }

  static gboolean onState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    auto* t = static_cast<Tracker*>(p);
    GdkWindowState before = t->state;
    t->state = e->new_window_state;
    bool wasMax = before & GDK_WINDOW_STATE_MAXIMIZED,
         isMax = t->state & GDK_WINDOW_STATE_MAXIMIZED;
    if (!t->live) {
      t->live = isMax && !(t->state & GDK_WINDOW_STATE_WITHDRAWN);
      return FALSE;
    }
    if (wasMax == isMax) return FALSE;
    // A resize still settling belongs to the state before: keep the last
    // settled restored rectangle.
    if (t->settle) {
      g_source_remove(t->settle);
      t->settle = 0;
    }
    t->save();
    if (!isMax) t->scheduleSettle();  // the restored size arrives by configure
    return FALSE;
  }
};

}  // namespace

void placeWindowBeforeShow(void* gtkWindow, const std::string& dataDir) {
  GtkWindow* w = static_cast<GtkWindow*>(gtkWindow);
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  auto* t = new Tracker;
  t->window = w;
  t->dataDir = dataDir;
  // By type name: gdkx.h would bring Xlib's macros (Status) into this file.
  t->positions = std::strcmp(G_OBJECT_TYPE_NAME(d), "GdkX11Display") == 0;
  WinRect work = workArea(d);
  std::optional<std::string> file = readWinPlanFile(dataDir);
  if (file) t->written = *file;
  std::optional<WinPlan> plan = choosePlan(file, work, monitors(d));
  if (plan) {
    WinRect at = screenRect(plan->Normal, work);
    gtk_window_set_position(w, GTK_WIN_POS_NONE);
    gtk_window_move(w, at.L, at.T);
    gtk_window_set_default_size(w, int(plan->Normal.width()),
                                int(plan->Normal.height()) - t->barHeight());
    t->normal = plan->Normal;
    if (plan->Max) gtk_window_maximize(w);
  } else {
    // The binding's default rectangle, centred on the primary monitor, under
    // a maximized window.
    gtk_window_set_position(w, GTK_WIN_POS_NONE);
    GdkRectangle g{0, 0, kDefaultWidth, kDefaultHeight};
    if (GdkMonitor* m = primaryMonitor(d)) gdk_monitor_get_geometry(m, &g);
    int x = g.x + (g.width - kDefaultWidth) / 2, y = g.y + (g.height - kDefaultHeight) / 2;
    t->normal = workspaceRect({x, y, x + kDefaultWidth, y + kDefaultHeight}, work);
    gtk_window_move(w, x, y);
    gtk_window_set_default_size(w, kDefaultWidth, kDefaultHeight - t->barHeight());
    gtk_window_maximize(w);
  }
  t->wantMax = !plan || plan->Max;
  g_signal_connect(w, "map-event", G_CALLBACK(&Tracker::onMap), t);
  g_signal_connect(w, "configure-event", G_CALLBACK(&Tracker::onConfigure), t);
  g_signal_connect(w, "window-state-event", G_CALLBACK(&Tracker::onState), t);
  g_signal_connect(w, "destroy", G_CALLBACK(&Tracker::onDestroy), t);
  g_object_set_data_full(G_OBJECT(w), "mv-window-plan", t,
                         [](gpointer p) { delete static_cast<Tracker*>(p); });
}

void saveWindowPlan(void* gtkWindow) {
  if (!gtkWindow) return;
  auto* t = static_cast<Tracker*>(g_object_get_data(G_OBJECT(gtkWindow), "mv-window-plan"));
  if (!t) return;
  if (t->isNormal()) t->readNormal();
  t->save(true);
}

}  // namespace mv
