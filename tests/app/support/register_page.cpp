/*
 * Drives the shop's register page by running JavaScript in a browser window and waiting until the
 * page shows the expected state. open() comes first, since it creates the browser the scripts run
 * in; then showRegister(), openShift() and sell(), each building on the page state the one before
 * left. close() stops the sync bridge before it destroys the window, and the destructor calls it
 * too.
 */
#include "app/support/register_page.h"

#include <cstdlib>

#include "app/start_page.h"
#include "app/startup_hooks.h"
#include "app/sync_bindings.h"

namespace mvtest {

RegisterPage::RegisterPage() : dir(data.path() + "/Morvane") {
  if (shop.ok()) setenv("MORVANE_SERVICE_ORIGIN", shop.origin().c_str(), 1);
}

RegisterPage::~RegisterPage() { close(); }

mv::Status RegisterPage::open(const Setup& setup) {
  mv::setDataFolder(dir);
  if (mv::Status s = mv::makeFolders(dir + "/WebKit"); !s.ok()) return s;
  mv::BrowserOptions o;
  o.title = "Store";
  o.service_origin = shop.origin();
  o.profile_dir = dir + "/WebKit";
  if (setup.placeWindow) {
    // The folder is captured by value, so the callback does not depend on this object.
    o.before_show = [d = dir](void* w) { mv::placeWindowBeforeShow(w, d); };
  }
  auto b = mv::CreateBrowser(o);
  if (!b.ok()) return b.status();
  browser = std::move(*b);
  if (setup.bindFirst) {
    // An error here leaves `browser` set, so close() still destroys the window.
    if (mv::Status s = setup.bindFirst(*browser); !s.ok()) return s;
  }
  mv::SyncOptions so;
  so.osNet = setup.osNet;
  so.systemInfo = setup.systemInfo;
  so.serviceOrigin = shop.origin();
  so.scriptTimesForTesting = setup.scriptTimes;
  mv::setupSyncWith(*browser, dir, so);
  return mv::Status::Ok();
}

bool RegisterPage::showRegister() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    browser->navigate(shop.signInUrl("/store?site=" + shop.site() + "&lang=en"));
    // js() gives JSON text, hence the comparison with "true". A script error comes back as
    // "err:..." and simply counts as not yet.
    if (pumpUntil([&] { return js("document.querySelectorAll('#grid .prod').length>0") == "true"; },
                  20s)) {
      return true;
    }
  }
  return false;
}

void RegisterPage::tab(const std::string& name) {
  // `name` stands unquoted in the selector, so it must be a plain word: "sell" gives
  // button[data-tab=sell]. The ",1" makes the expression yield a number.
  js("(document.querySelector('nav.tabs button[data-tab=" + name + "]').click(),1)");
}

bool RegisterPage::openShift(const std::string& opening) {
  tab("shift");
  js("(document.getElementById('opening').value='" + opening +
     "',document.getElementById('openShift').click(),1)");
  if (!pumpUntil(
          [&] {
            return js("!document.getElementById('shiftBox').classList.contains('hidden')") ==
                   "true";
          },
          30s))
    return false;
  tab("sell");
  return pumpUntil(
      [&] { return js("!!document.querySelector('#grid .prod:not(.out)')") == "true"; }, 30s);
}

std::string RegisterPage::sell() {
  const std::string line = "document.getElementById('lastSaleText').textContent";
  // Read before the click, because a changed line is the only sign that the sale was answered.
  std::string before = text(line), after;
  js("(document.querySelector('#grid .prod:not(.out)').click(),"
     "document.getElementById('sell').click(),1)");
  bool answered = pumpUntil(
      [&] {
        after = text(line);
        return !after.empty() && after != before;
      },
      30s);
  return answered ? after : "";
}

void RegisterPage::close() {
  if (!browser || closed_) return;
  // `browser` keeps its pointer after destroy(), so this flag is what stops a second round.
  closed_ = true;
  mv::stopSyncForTesting();
  browser->destroy();
  pumpFor(50ms);
}

std::string RegisterPage::js(const std::string& expr, std::chrono::milliseconds timeout) {
  return jsValue(*browser, expr, timeout);
}

std::string RegisterPage::text(const std::string& expr) { return jsText(*browser, expr); }

std::string RegisterPage::chip() {
  return text("(document.getElementById('mvSyncChip')||{}).textContent||''");
}

}  // namespace mvtest
