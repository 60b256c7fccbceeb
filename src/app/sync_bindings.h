// The page bridge's set-up: the relay host and the engine (one each per
// process), the functions bound into every page through which the page
// interceptor reaches the engine, the engine's notices forwarded into the
// page, and the interceptor script itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/binding.h"
#include "app/relay_host.h"
#include "offline/engine/engine.h"

namespace mv {

struct SyncOptions {
  // Starts the OS network watch; its callback runs on the watch's thread on
  // the first report and on every change. Unset: no watch.
  std::function<void(std::function<void(bool)>)> startOsNet;
  // The OS network state for mvOsNet: -1 no report yet, 0 not connected, 1
  // connected. Unset: -1.
  std::function<int()> osNet;
  // The machine description (a JSON object text). Unset: app_version and
  // computer only.
  std::function<std::string()> systemInfo;
  // The service origin whose documents get the interceptor; empty:
  // serviceOrigin().
  std::string serviceOrigin;
  // Tests: a JSON object of interceptor timings (ms) replacing the defaults,
  // e.g. {"fallback":300}. Keys: see interceptor.js.
  std::string scriptTimesForTesting;
};

// Creates the relay host and the engine for <dataDir>/offline, binds the
// page-bridge functions into `browser`, starts the OS network watch,
// registers the interceptor script and starts the engine. Once per process;
// later calls do nothing. `browser` must outlive the bridge (or
// stopSyncForTesting must run first).
void setupSyncWith(Browser& browser, const std::string& dataDir, SyncOptions options);

// The start-up step (startup_hooks.h): setupSyncWith with the desktop's OS
// network watch (sync_setup_gtk.cpp).
void setupSync(Browser& browser, const std::string& dataDir);

// The content of panel_ready.txt, trimmed; empty when it cannot be read or
// setupSync has not run.
std::string panelReadyURL();
// The relay host's Usable(); false before setupSync.
bool relayUsable();

// The process's relay host and engine; nullptr before setupSync.
jsHost* syncHost();
Engine* syncEngine();

// The interceptor script (with the status display) for documents of
// `serviceOrigin`; `timesJson` an object of timing overrides or empty.
std::string interceptorScript(std::string_view serviceOrigin, std::string_view timesJson = "");

// The origin of the top document at `docUri` ("https://host[:port]", as
// location.origin gives it) when it is one of `service`'s documents
// (isServiceDocOrigin); empty otherwise.
std::string serviceDocOrigin(std::string_view docUri, std::string_view service);

// `script` as it may run in the top document at `docUri`: empty when that
// document is not one of `service`'s (isServiceDocOrigin), else the script
// made to run only while the document evaluating it still has that origin,
// since the window may navigate between this test and the evaluation.
std::string serviceDocScript(std::string_view docUri, std::string_view service,
                             std::string_view script);

// A site id as the bindings accept it: 24 characters of 0-9 and a-f.
bool validSiteID(std::string_view s);

// The machine description given before the machine-description module
// exists: {"app_version":..., "computer":...}.
std::string basicSystemInfo();

// Tests: stops the engine and cuts the bridge's link to the browser, so that
// the browser can be destroyed while the process goes on.
void stopSyncForTesting();

}  // namespace mv
