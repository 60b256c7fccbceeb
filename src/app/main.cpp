// Start-up and main loop of the desktop app. The steps run on the main
// thread, which creates the window and so becomes the UI thread; their order
// is the documented one, with the steps of other modules called through
// startup_hooks.h.
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/binding.h"
#include "app/collect_on_signal.h"
#include "app/command_line.h"
#include "app/connectivity.h"
#include "app/diag_log.h"
#include "app/external_link.h"
#include "app/install_cleanup.h"
#include "app/lang.h"
#include "app/load_error_page.h"
#include "app/message_box.h"
#include "app/offline_pages.h"
#include "app/origin.h"
#include "app/printing_cups.h"
#include "app/self_update.h"
#include "app/shell.h"
#include "app/single_instance.h"
#include "app/start_page.h"
#include "app/start_timeline.h"
#include "app/startup_hooks.h"
#include "offline/store/store.h"

using namespace mv;

int main(int argc, char** argv) {
  startMark("main");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Answered before GTK, the data folder and the single-instance claim: they
  // need no display, create nothing, and never raise a running window.
  const CommandLine cmd = parseCommandLine(args);
  if (cmd.action == CommandLine::Action::kVersion) {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }
  if (cmd.action == CommandLine::Action::kHelp) {
    std::fputs(helpText(absoluteFolder(dataFolderFromEnv()), serviceOrigin()).c_str(), stdout);
    return 0;
  }

  // The window's WM_CLASS instance and Wayland app id: the desktop id, so
  // that a desktop shows the window under its entry and icon.
  g_set_prgname(MV_APP_ID);

  // Before anything is created: the data folder holds the session cookie
  // and unsent sales, and the web engine makes its files with the process's
  // umask, so everything the app and its engine create is the user's alone.
  ::umask(077);
  // Every engine request and stored answer runs on a thread of its own, and
  // the C library gives threads that run at once heaps of their own, up to
  // eight per processor, each keeping what it once held: over a day of
  // sales and outages the app's memory grew by tens of megabytes. Two heaps
  // serve its few threads that allocate at the same time.
  mallopt(M_ARENA_MAX, 2);
  prepareWebEngine();  // before the probe's thread exists
  (void)uiLang();      // fixed before anything else reads it
  const std::string service = serviceOrigin();

  // Data folder and profile. A relative folder is made absolute here, once,
  // so that every file of the app agrees on where it is.
  const std::string dir = absoluteFolder(dataFolderFromEnv());
  setDataFolder(dir);
  const std::string profile = dir + "/WebKit";
  if (Status s = makeFolders(profile); !s.ok()) {
    msgBox(dataFolderErrorText(uiLang(), dir, s.message()));
    return 1;
  }
  const std::string start = chooseStartUrl(args, dir, service);

  // A second start for the same data folder hands over the page it was
  // asked to open (empty: just come to the front) and ends here.
  awaitPredecessor();  // after mvRestart, the app that started this one still holds the claim
  auto claim = claimInstance(dir, cmd.startUrl);
  if (!claim.ok()) {
    std::fprintf(stderr, "morvane: %s\n", claim.status().message().c_str());
    return 1;
  }
  if (!claim->primary) return 0;

  // The start-up probe runs while the window and its web view are made: its
  // answer is first needed once they exist, and it costs a TLS handshake.
  const std::string origin = startOriginFor(start, service);
  std::future<bool> probe = std::async(std::launch::async, [origin] {
    bool up = isOnline(origin);
    startMark("probe_answered");
    return up;
  });

  // The probe's answer once taken, and whether the first page has been
  // asked for. The web process starts only with the first load and its own
  // start is the longest step before the first page, so a stored panel or
  // an answered probe that found the service has the page asked for as soon
  // as the view exists, before the window is made and placed. Scripts and
  // functions added below still reach the page before its document starts,
  // and no call of the page is answered before the main loop runs.
  std::optional<bool> up;
  bool asked = false;
  auto takeProbe = [&probe, &up] {
    if (!up && probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      up = probe.get();
  };

  BrowserOptions options;
  options.title = std::string(storeWord());
  options.profile_dir = profile;
  options.service_origin = service;
  // A panel that has been ready before, or whose service worker is stored,
  // opens whatever the probe says, so it need not wait for the probe.
  const std::string ready = panelReadyURL();
  const bool stored = !ready.empty() || swCached(profile);
  options.view_ready = [&](Browser& b) {
    takeProbe();
    if (stored || (up && *up)) {
      startMark("navigate");
      b.navigate(start);
      asked = true;
    }
  };
  options.before_show = [dir](void* window) { placeWindowBeforeShow(window, dir); };
  options.show = false;  // shown once the first page is asked for, below
  options.load_failed = [](const std::string& uri, const std::string& reason, bool tls) {
    diagLog("load failed" + std::string(tls ? " (tls)" : "") + ": " + uri + " " + reason);
    return loadErrorPage(uiLang(), uri, reason, tls);
  };
  auto created = CreateBrowser(options);
  if (!created.ok()) {
    msgBox(canOpenDisplay() ? runtimeMissingText(uiLang()) : displayMissingText(uiLang()));
    std::fflush(nullptr);
    _exit(1);  // without waiting for the probe still under way
  }
  Browser& browser = **created;

  loadCaption(browser, dir);
  setupCloseConfirm(browser);
  setupSelfUpdate(browser, origin);

  ShellContext ctx;
  ctx.dataDir = dir;
  ctx.serviceOrigin = service;
  ctx.openExternal = [](std::string_view url) { return openExternal(url); };
  ctx.online = [] { return onlineFlag().load() || relayUsable(); };
  ctx.spooler = &cupsSpooler();
  if (Status s = bindShellFunctions(browser, ctx); !s.ok())
    std::fprintf(stderr, "morvane: %s\n", s.message().c_str());
  registerShellScripts(browser, ctx);

  setupSync(browser, dir);
  startMark("bridge_ready");

  // The window is shown once the first page is asked for, so that the web
  // process starts before the window is drawn; nor does it wait for a slow
  // probe.
  takeProbe();
  if (asked || !up) browser.show();
  if (!up) up = probe.get();
  watchOnline(origin, *up);
  diagLog(std::string("start up=") + (*up ? "true" : "false") + " ready=" + ready +
          " start=" + start);
  if (!asked) {
    startMark("navigate");
    if (*up)
      browser.navigate(start);
    else
      browser.setHtml(offlinePage(start, service));
    browser.show();
  }

  cleanupOldInstall(dir);

  claim->primary->listen([&browser](std::string url) {
    browser.dispatch([&browser, url] {
      diagLog("second start: " + url);
      browser.present();
      if (url.starts_with("https://")) browser.navigate(url);
    });
  });

  // A session that ends or a service manager that stops the app closes the
  // window without the close question, so the databases are still closed
  // in order below.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer b) -> gboolean {
          static_cast<Browser*>(b)->destroy();
          return G_SOURCE_REMOVE;
        },
        &browser);

  collectOnSignal(browser);

  browser.run();
  CloseAllAtExit();
  browser.destroy();
  // Background tasks (watches, engine) end with the process; running static
  // destructors under them could only crash on the way out.
  std::fflush(nullptr);
  _exit(0);
}
