// The demo panel's register page in the app's real window: a demo shop of
// the test's own, a data folder of its own, a Browser made and bound as main
// makes and binds it (the sync bridge last), signed in to the register.
// The bridge is made once per process, so a process holds one of these.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/binding.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"

namespace mvtest {

class RegisterPage {
 public:
  // The page's check every second instead of every 4 s, so that going
  // offline takes seconds rather than half a minute; thresholds stay.
  static constexpr const char* kQuickChecks = R"({"check":1000,"okFresh":2000})";

  struct Setup {
    // The interceptor's timings (SyncOptions::scriptTimesForTesting).
    std::string scriptTimes = kQuickChecks;
    // The OS network state the bridge reports (SyncOptions::osNet); unset:
    // no report.
    std::function<int()> osNet;
    // The machine description (SyncOptions::systemInfo); unset: the
    // bridge's short one.
    std::function<std::string()> systemInfo;
    // The window placed from the data folder before it shows, as main
    // places it.
    bool placeWindow = false;
    // Binds what main binds before the sync bridge; its error ends open().
    std::function<mv::Status(mv::Browser&)> bindFirst;
  };

  // Starts the demo shop and makes the data folder; the app's service
  // origin (MORVANE_SERVICE_ORIGIN) then names the shop. ok() tells whether
  // the shop started.
  RegisterPage();
  // close(), then the folder and the shop go.
  ~RegisterPage();
  RegisterPage(const RegisterPage&) = delete;
  RegisterPage& operator=(const RegisterPage&) = delete;

  bool ok() const { return shop.ok(); }

  // Points the app at the data folder, makes its profile folder, creates
  // the window and binds `setup.bindFirst`'s functions and the sync bridge.
  // Errors: the folder's, the window's or bindFirst's.
  mv::Status open(const Setup& setup);
  mv::Status open() { return open(Setup()); }
  // Signs in and opens the register page in English; true once it shows its
  // products. The very first load of a fresh profile now and then never
  // starts, so it asks again, as a person would, up to three times.
  bool showRegister();
  // Clicks the register's tab `name` (sell, shift, ...).
  void tab(const std::string& name);
  // Opens a shift with `opening` in the drawer and goes back to the sell
  // tab; true once the shift shows and a product in stock is there to sell.
  bool openShift(const std::string& opening);
  // Sells one of the first product in stock; the register's last-sale line
  // once it changed, "" when the sale got no answer within 30 s.
  std::string sell();
  // Stops the bridge and destroys the window. Idempotent.
  void close();

  // The value of `expr` (which may yield a promise) as JSON text, or
  // "err:<message>" (jsValue).
  std::string js(const std::string& expr, std::chrono::milliseconds timeout = 20s);
  // The string `expr` yields; empty for anything else (jsText).
  std::string text(const std::string& expr);
  // The sync chip's text; empty without a chip.
  std::string chip();

  DemoShop shop;
  TempDir data;
  // The app's data folder: <data>/Morvane.
  const std::string dir;
  std::unique_ptr<mv::Browser> browser;

 private:
  bool closed_ = false;
};

}  // namespace mvtest
