// The browser binding on GTK 3 and WebKitGTK 4.1. Bound functions are script
// message handlers with reply, registered in an isolated world so that each
// call carries its document's real origin (see bind_table.h); scripts run at
// document start as user scripts; dispatch drains a queue from one main-loop
// source.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/binding.h"
#include "app/collect_on_signal.h"
#include "app/diag_log.h"
#include "app/dispatch_queue.h"
#include "app/lang.h"
#include "app/origin.h"
#include "app/start_timeline.h"

namespace mv {

namespace {

// How often one navigation is asked for again after the preconnect's own
// certificate check cancelled it (GtkBrowser::retriedAfterPreconnectCancel).
constexpr int kPreconnectCancelRetries = 3;

// The style class of our title bar, which the caption colours select.
constexpr const char* kCaptionClass = "mv-caption";

// Browser::callEntry's one script: `n` names the page function ("__mvSync",
// "__mvApi.done"), `a` is the JSON text of its arguments, `o` the origin the
// document must still have. Missing functions are skipped, as entryScript's
// guard does.
constexpr const char* kEntryCallBody =
    "if(location.origin!==o)return;var t=window,f=window,p=n.split('.');"
    "for(var i=0;i<p.length&&f!=null;i++){t=f;f=f[p[i]];}"
    "if(typeof f==='function')f.apply(t,JSON.parse(a));";

// The dispatch source: ready once a push marks it, until it has run.
GSourceFuncs kWakeFuncs = {
    nullptr,
    nullptr,
    [](GSource* s, GSourceFunc drain, gpointer q) -> gboolean {
      g_source_set_ready_time(s, -1);
      return drain(q);
    },
    nullptr,
    nullptr,
    nullptr,
};

struct EvalRequest {
  EvalDone done;
};

class GtkBrowser final : public Browser {
 public:
  explicit GtkBrowser(const BrowserOptions& o)
      : table_(o.service_origin), ui_(std::this_thread::get_id()) {
    // One source of the UI thread's loop, made here, drains the queue; a
    // push from any thread only marks it ready. A worker so hands the UI
    // thread nothing but its operations, under the queue's own lock (an
    // allocation per wake, handed over through GLib's locks, is invisible to
    // the thread sanitizer). The source's data is the queue itself: the
    // source goes before the queue does (onDestroy, the destructor).
    wake_ = g_source_new(&kWakeFuncs, sizeof(GSource));
    std::shared_ptr<GSource> src(g_source_ref(wake_), &g_source_unref);
    queue_ = std::make_shared<DispatchQueue>([src] { g_source_set_ready_time(src.get(), 0); });
    g_source_set_callback(
        wake_,
        [](gpointer q) -> gboolean {
          static_cast<DispatchQueue*>(q)->drain();
          return G_SOURCE_CONTINUE;
        },
        queue_.get(), nullptr);
    g_source_attach(wake_, nullptr);
  }

  ~GtkBrowser() override {
    destroy();
    // Also when there never was a window: a handle may still hold the
    // queue, and its operations hold this browser.
    queue_->close();
    g_source_destroy(wake_);
    g_source_unref(wake_);
  }

  Status create(const BrowserOptions& o) {
    WebKitWebsiteDataManager* data = nullptr;
    if (o.profile_dir.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string d = o.profile_dir + "/data", c = o.profile_dir + "/cache";
      data = webkit_website_data_manager_new("base-data-directory", d.c_str(),
                                             "base-cache-directory", c.c_str(), nullptr);
    }
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    startMark("context");
    // Without persistent storage the sign-in cookie is lost at every start.
    if (!o.profile_dir.empty()) {
      std::string cookies = o.profile_dir + "/cookies.sqlite";
      webkit_cookie_manager_set_persistent_storage(
          webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    g_object_unref(data);
    // The service's address is looked up while the web process starts, not
    // after it asks for the first page.
    if (auto u = ParseUrl(o.service_origin); u && !u->host.empty())
      webkit_web_context_prefetch_dns(ctx, u->host.c_str());
    webkit_web_context_set_sandbox_enabled(ctx, TRUE);
    if (std::string d = collectorExtensionFolder(); !d.empty())
      webkit_web_context_set_web_extensions_directory(ctx, d.c_str());
    // Accept-Language and navigator.language: the service answers in the
    // language of the app's own texts.
    const std::string lang = o.language.empty() ? uiLang() : o.language;
    const gchar* langs[] = {lang.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(ctx, langs);

    ucm_ = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kBindHandler,
                                                                                kBindWorld)) {
      g_object_unref(ctx);
      return Error(Code::kUnavailable, "cannot register the binding's message handler");
    }
    std::string signal = std::string("script-message-with-reply-received::") + kBindHandler;
    g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&GtkBrowser::onCall), this);
    std::string bridge = bindBridgeScript();
    WebKitUserScript* world = webkit_user_script_new_for_world(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBindWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, world);
    webkit_user_script_unref(world);
    init(bindCoreScript());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The panel is flat pages and forms, which the engine paints on the CPU
    // as fast; composited GPU drawing costs the web process a GL driver and
    // its compositor threads (about 130 MB proportional size of the ~180 MB
    // it has), and on the tills without a working GPU driver a software GL
    // that is slower than plain painting.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                     "user-content-manager", ucm_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ctx);
    if (!view_) return Error(Code::kUnavailable, "cannot create the web view");
    startMark("view");
    if (startTimesOn()) traceStart();
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    if (o.load_failed) {
      loadFailed_ = o.load_failed;
      g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&GtkBrowser::onTlsFailed),
                       this);
      g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkBrowser::onLoadFailed), this);
      g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkBrowser::onLoadChanged), this);
    }

    if (o.view_ready) o.view_ready(*this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own title bar, so that the panel can colour it (setCaptionColors);
    // it must be in place before the window is first shown.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), kCaptionClass);
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
    gtk_widget_show(bar);  // so that its height is known before the window shows
    gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
    // The installed theme icon named like the program (main names it by the
    // desktop id) until the panel sets its own; none when not installed.
    if (const char* id = g_get_prgname()) gtk_window_set_icon_name(GTK_WINDOW(window_), id);
    gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer view) -> gboolean {
                       gtk_widget_grab_focus(GTK_WIDGET(view));
                       return FALSE;
                     }),
                     view_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkBrowser::onDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkBrowser::onDestroy), this);
    if (o.before_show) o.before_show(window_);
    if (o.show) show();
    return Status::Ok();
  }

  void show() override {
    if (!window_ || shown_) return;
    shown_ = true;
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    startMark("shown");
  }

  void* window() override { return window_; }

  Status bind(const std::string& name, size_t argc, BoundFn fn, Callers callers) override {
    if (Status s = table_.add(name, argc, std::move(fn), callers); !s.ok()) return s;
    init(bindWrapperScript(name));
    return Status::Ok();
  }

  void init(const std::string& script) override {
    if (!ucm_) return;
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  void eval(const std::string& script, EvalDone done) override {
    if (!onUiThread()) {
      std::fprintf(stderr, "morvane: eval called off the UI thread\n");
#ifndef NDEBUG
      std::abort();
#endif
      if (done) dispatch([done] { done(Error(Code::kInternal, "eval called off the UI thread")); });
      return;
    }
    if (!view_) {
      if (done) done(Error(Code::kClosed, "the window is closed"));
      return;
    }
    // The engine drops such a script without a word: its callback would
    // never come.
    if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) {
      if (done) done(Error(Code::kInvalid, "the script is not UTF-8"));
      return;
    }
    auto* req = new EvalRequest{std::move(done)};
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        &GtkBrowser::onEvalDone, req);
  }

  void callEntry(const std::string& origin, const std::string& entry,
                 const std::string& argsJson) override {
    if (!onUiThread()) {
      std::fprintf(stderr, "morvane: callEntry called off the UI thread\n");
#ifndef NDEBUG
      std::abort();
#endif
      return;
    }
    if (!view_) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "o", g_variant_new_string(origin.c_str()));
    g_variant_builder_add(&b, "{sv}", "n", g_variant_new_string(entry.c_str()));
    g_variant_builder_add(&b, "{sv}", "a", g_variant_new_string(argsJson.c_str()));
    // WebKit takes its own reference without sinking a floating one: the
    // arguments (the whole answer) would never be freed.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&b));
    webkit_web_view_call_async_javascript_function(view_, kEntryCallBody, -1, args, nullptr,
                                                   nullptr, nullptr, &GtkBrowser::onCallDone,
                                                   nullptr);
    g_variant_unref(args);
  }

  void dispatch(std::function<void()> op) override { queue_->push(std::move(op)); }

  std::function<void(std::function<void()>)> dispatcher() override {
    return [q = queue_](std::function<void()> op) { q->push(std::move(op)); };
  }

  void navigate(const std::string& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }

  void setHtml(const std::string& html) override {
    if (view_) webkit_web_view_load_html(view_, html.c_str(), nullptr);
  }

  void setHtmlAtForTesting(const std::string& html, const std::string& base) override {
    if (view_) webkit_web_view_load_html(view_, html.c_str(), base.c_str());
  }

  void setTitle(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }

  void present() override {
    if (!window_) return;
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void setCaptionColors(std::optional<CaptionColors> c) override {
    if (!window_) return;
    if (!caption_) {
      caption_ = gtk_css_provider_new();
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_),
                                                GTK_STYLE_PROVIDER(caption_),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    std::string css;
    if (c) {
      char bg[8], fg[8];
      std::snprintf(bg, sizeof bg, "#%06X", c->background & 0xFFFFFF);
      std::snprintf(fg, sizeof fg, "#%06X", c->text & 0xFFFFFF);
      // The same in the backdrop state: the colour is the panel's, not a
      // focus cue.
      std::string bar = std::string("headerbar.") + kCaptionClass;
      css = bar + "," + bar + ":backdrop{background:" + bg + ";color:" + fg +
            ";border-color:" + bg + ";box-shadow:none;text-shadow:none}" + bar + " .title," + bar +
            ":backdrop .title," + bar + " button," + bar + ":backdrop button{color:" + fg +
            ";-gtk-icon-shadow:none;text-shadow:none}";
    }
    gtk_css_provider_load_from_data(caption_, css.c_str(), -1, nullptr);
  }

  void setIcon(const RgbaPicture& pic) override {
    if (!window_ || pic.width <= 0 || pic.height <= 0) return;
    GBytes* bytes = g_bytes_new(pic.rgba.data(), pic.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, pic.width,
                                              pic.height, pic.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(window_), pb);  // the window keeps its own reference
    g_object_unref(pb);
  }

  void close() override {
    dispatch([this] {
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }

  void setCloseHandler(std::function<bool()> allow) override { closeAllow_ = std::move(allow); }

  void run() override {
    if (!window_) return;
    running_ = true;
    gtk_main();
    running_ = false;
  }

  void destroy() override {
    if (window_) gtk_widget_destroy(window_);  // onDestroy clears the pointers
  }

  bool onUiThread() const override { return std::this_thread::get_id() == ui_; }

  std::string uri() const override {
    const gchar* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return u ? u : "";
  }

 private:
  // The web engine's side of the start's timeline (start_timeline.h): the
  // first page's load and its first drawing, written to the diagnostic log
  // once the load has finished.
  void traceStart() {
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       switch (e) {
                         case WEBKIT_LOAD_STARTED:
                           startMark("load_started");
                           break;
                         case WEBKIT_LOAD_REDIRECTED:
                           startMark("load_redirected");
                           break;
                         case WEBKIT_LOAD_COMMITTED:
                           startMark("load_committed");
                           static_cast<GtkBrowser*>(self)->committed_ = true;
                           break;
                         case WEBKIT_LOAD_FINISHED:
                           startMark("load_finished");
                           static bool written = false;
                           if (!written) diagLog(startTimesLine());
                           written = true;
                           break;
                       }
                     }),
                     this);
    // The first drawing of the view once the first document is committed:
    // the page's first paint, as near as the window can tell.
    g_signal_connect(view_, "draw",
                     G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
                       if (static_cast<GtkBrowser*>(self)->committed_) startMark("first_paint");
                       return FALSE;
                     }),
                     this);
  }

  static gboolean onCall(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self) {
    auto* b = static_cast<GtkBrowser*>(self);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    Result<std::string> r = Error(Code::kInvalid, "malformed call");
    if (text) {
      try {
        r = b->table_.handle(text);
      } catch (...) {
        r = Error(Code::kInternal, "internal error");
      }
      g_free(text);
    }
    if (r.ok()) {
      JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), r->c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, r.status().message().c_str());
    }
    return TRUE;
  }

  static void onCallDone(GObject* view, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    JSCValue* v =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (v) g_object_unref(v);
    g_clear_error(&err);
  }

  static void onEvalDone(GObject* view, GAsyncResult* res, gpointer p) {
    std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(p));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (!req->done) {
      if (v) g_object_unref(v);
      g_clear_error(&err);
      return;
    }
    if (!v) {
      std::string why = err ? err->message : "evaluation failed";
      g_clear_error(&err);
      req->done(Error(Code::kInvalid, why));
      return;
    }
    std::string out;
    if (!jsc_value_is_undefined(v)) {
      char* json = jsc_value_to_json(v, 0);
      if (json) out = json;
      g_free(json);
    }
    g_object_unref(v);
    req->done(std::move(out));
  }

  bool showLoadError(const gchar* uri, const std::string& reason, bool tls) {
    std::string u = uri ? uri : "";
    std::string html = loadFailed_(u, reason, tls);
    if (html.empty() || !view_) return false;
    webkit_web_view_load_alternate_html(view_, html.c_str(), u.c_str(), nullptr);
    return true;
  }

  static gboolean onTlsFailed(WebKitWebView*, gchar* uri, GTlsCertificate*,
                              GTlsCertificateFlags errors, gpointer self) {
    std::string why = "TLS certificate refused (";
    struct Flag {
      GTlsCertificateFlags bit;
      const char* name;
    } flags[] = {{G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown issuer"},
                 {G_TLS_CERTIFICATE_BAD_IDENTITY, "wrong host name"},
                 {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not valid yet"},
                 {G_TLS_CERTIFICATE_EXPIRED, "expired"},
                 {G_TLS_CERTIFICATE_REVOKED, "revoked"},
                 {G_TLS_CERTIFICATE_INSECURE, "insecure"}};
    bool first = true;
    for (const Flag& f : flags)
      if (errors & f.bit) {
        why += first ? "" : ", ";
        why += f.name;
        first = false;
      }
    why += first ? "unusable)" : ")";
    return static_cast<GtkBrowser*>(self)->showLoadError(uri, why, true) ? TRUE : FALSE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* b = static_cast<GtkBrowser*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
      ++b->loadsStarted_;
      b->loadStartedAt_ = std::chrono::steady_clock::now();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      b->cancelRetries_ = 0;
    }
  }

  // Before a main-frame load WebKit preconnects to its host. When that
  // preconnect refuses the server's certificate it cancels itself, and
  // libsoup may already have handed its half-open connection to the page's
  // own request, which then ends a moment after it started with GIO's
  // "Operation was cancelled": it never saw the certificate, so neither
  // load-failed-with-tls-errors nor the right page would follow (a "Try
  // again" on our certificate page is exactly that case). Such a load is
  // asked for again, which checks the certificate itself. Only early (the
  // preconnect's own time-out, 10 s, cancels the same way against a host
  // that never answers: that one is a real failure), a few times at most
  // (the new load preconnects again and may lose the same race), and not
  // when another load started in between.
  bool retriedAfterPreconnectCancel(WebKitLoadEvent event, const gchar* uri, const GError* err) {
    if (!err || !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
    if (event != WEBKIT_LOAD_STARTED || !uri || !g_str_has_prefix(uri, "https:")) return false;
    if (std::chrono::steady_clock::now() - loadStartedAt_ > std::chrono::seconds(5)) return false;
    if (cancelRetries_ >= kPreconnectCancelRetries) return false;
    ++cancelRetries_;
    uint64_t started = loadsStarted_;
    std::string again = uri;
    queue_->push([this, started, again] {
      if (view_ && loadsStarted_ == started) webkit_web_view_load_uri(view_, again.c_str());
    });
    return true;
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* err,
                               gpointer self) {
    auto* b = static_cast<GtkBrowser*>(self);
    if (b->retriedAfterPreconnectCancel(event, uri, err)) return TRUE;
    if (err && (g_error_matches(err, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(err, WEBKIT_POLICY_ERROR,
                                WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                g_error_matches(err, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD) ||
                err->domain == WEBKIT_DOWNLOAD_ERROR))
      return FALSE;
    std::string why = err ? err->message : "load failed";
    return b->showLoadError(uri, why, false) ? TRUE : FALSE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* b = static_cast<GtkBrowser*>(self);
    return b->closeAllow_ && !b->closeAllow_() ? TRUE : FALSE;
  }

  static void onDestroy(GtkWidget* w, gpointer self) {
    auto* b = static_cast<GtkBrowser*>(self);
    if (b->caption_) {
      gtk_style_context_remove_provider_for_screen(gtk_widget_get_screen(w),
                                                   GTK_STYLE_PROVIDER(b->caption_));
      g_clear_object(&b->caption_);
    }
    b->window_ = nullptr;
    b->view_ = nullptr;
    if (b->ucm_) {
      g_signal_handlers_disconnect_by_data(b->ucm_, b);
      g_object_unref(b->ucm_);
      b->ucm_ = nullptr;
    }
    b->queue_->close();
    g_source_destroy(b->wake_);
    if (b->running_) gtk_main_quit();
  }

  BindTable table_;                       // UI thread only
  const std::thread::id ui_;              // constant after construction
  std::shared_ptr<DispatchQueue> queue_;  // constant after construction
  GSource* wake_ = nullptr;               // constant after construction; drains queue_
  GtkWidget* window_ = nullptr;           // UI thread only, null once destroyed
  WebKitWebView* view_ = nullptr;         // owned by window_
  WebKitUserContentManager* ucm_ = nullptr;
  std::function<bool()> closeAllow_;
  GtkCssProvider* caption_ = nullptr;  // UI thread only; made on first use
  std::function<std::string(const std::string&, const std::string&, bool)> loadFailed_;
  // Main-frame loads started so far and when the last one started; loads
  // asked for again since the last commit (retriedAfterPreconnectCancel).
  uint64_t loadsStarted_ = 0;                              // UI thread only
  std::chrono::steady_clock::time_point loadStartedAt_;    // UI thread only
  int cancelRetries_ = 0;                                  // UI thread only
  bool running_ = false;
  bool shown_ = false;      // UI thread only
  bool committed_ = false;  // UI thread only; the start's timeline only
};

}  // namespace

bool canOpenDisplay() { return gtk_init_check(nullptr, nullptr); }

void prepareWebEngine() {
  // Without the DMA-BUF renderer the UI process hands the web process no GPU
  // device, so it loads no GL driver before launching it: the first page
  // comes about 70 ms sooner here, and nothing is lost, as the view paints
  // on the CPU anyway (see the acceleration policy).
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Nothing of the app draws with GL, yet two steps on the UI thread load the
  // GL driver (some 250 million instructions of relocations) before the web
  // process can be launched: GDK's GLX probe when it opens the display, and
  // WebKit's EGL query for the GPU's render node that it hands to the web
  // process. Naming the node spares the query: the first one there is, else
  // the one a single GPU gets, which on a machine without any names none, as
  // the query would have found none.
  g_setenv("GDK_GL", "disable", FALSE);
  if (!g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE")) {
    std::string node = "/dev/dri/renderD128";
    if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr)) {
      std::string first;
      while (const gchar* n = g_dir_read_name(dri))
        if (g_str_has_prefix(n, "renderD") && (first.empty() || std::string(n) < first)) first = n;
      g_dir_close(dri);
      if (!first.empty()) node = "/dev/dri/" + first;
    }
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", node.c_str(), TRUE);
  }
}

Result<std::unique_ptr<Browser>> CreateBrowser(const BrowserOptions& options) {
  prepareWebEngine();
  if (!gtk_init_check(nullptr, nullptr)) return Error(Code::kUnavailable, "cannot open a display");
  startMark("gtk");
  auto b = std::make_unique<GtkBrowser>(options);
  if (Status s = b->create(options); !s.ok()) return s;
  return std::unique_ptr<Browser>(std::move(b));
}

}  // namespace mv
