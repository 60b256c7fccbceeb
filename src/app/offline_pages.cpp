// The overlay and the offline page are real files (src/page/offline_*.js,
// offline_page.html); here they only get their texts and settings, each
// passed through jsStr so that nothing can end a script or a string early.
#include "app/offline_pages.h"

#include <filesystem>

#include "app/diag_log.h"
#include "app/js_literal.h"
#include "app/lang.h"
#include "app/origin.h"
#include "page/assets.h"

namespace mv {

namespace fs = std::filesystem;

namespace {

// Host plus ":port" as a page's origin shows it (no default port).
std::string originSuffix(std::string_view serviceOrigin) {
  // An origin that does not parse comes back unchanged, so the caller still has some text to show.
  auto u = ParseUrl(serviceOrigin);
  if (!u) return std::string(serviceOrigin);
  std::string port = u->port == "443" ? "" : u->port;
  return u->host + (port.empty() ? "" : ":" + port);
}

// Looks one level deep and stops at the first match. The error_code overloads make a missing or
// unreadable directory, or a failure while stepping through it, count as "no match" instead of
// throwing. `match` is a plain function pointer, so the lambdas given to it cannot capture.
bool anyEntry(const fs::path& dir, bool (*match)(const fs::directory_entry&)) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (match(*it)) return true;
  return false;
}

}  // namespace

// The texts are put into the HTML without escaping, so the translations here must stay free of
// markup characters.
std::string offlineCardFor(std::string_view lang) {
  std::string_view title =
      trFor(lang, "اینترنت قطع است", "No internet connection", "لا يوجد اتصال بالإنترنت");
  std::string_view first = trFor(lang, "لطفا اینترنت را وصل کنید.", "Please check your internet.",
                                 "يرجى التأكد من اتصال الإنترنت.");
  std::string_view second =
      trFor(lang, "برنامه خودش دوباره وصل می شود.", "The app will reconnect automatically.",
            "سيعود البرنامج للاتصال تلقائياً.");
  std::string_view wait =
      trFor(lang, "در انتظار اینترنت…", "Waiting for internet…", "بانتظار الإنترنت…");
  std::string html;
  // The blinking dot below names this animation in its inline style; rename both together.
  html += "<style>@keyframes mvb{50%{opacity:.25}}</style>";
  html += "<div style=\"font-size:54px;line-height:1;margin-bottom:10px\">\xF0\x9F\x93\xA1</div>";
  html += "<div style=\"font-size:22px;font-weight:900;margin-bottom:10px\">" + std::string(title) +
          "</div>";
  html += "<div style=\"font-size:15px;color:#666;line-height:2\">" + std::string(first) + "<br>" +
          std::string(second) + "</div>";
  html +=
      "<div style=\"margin-top:22px;font-size:13px;color:#999;display:flex;align-items:center;"
      "justify-content:center;gap:8px\"><span style=\"display:inline-block;width:10px;"
      "height:10px;border-radius:50%;background:#e5484d;animation:mvb 1.2s infinite\"></span>"
      "<span>" +
      std::string(wait) + "</span></div>";
  return html;
}

// Fills the script template by replacing placeholders one after another. Each replacement also
// runs over what earlier ones inserted, so no inserted text may contain a later placeholder's
// name. The timeout goes in as a bare number, the other values as quoted literals.
std::string offlineJS(std::string_view serviceOrigin, const OfflineTiming& t) {
  std::string s(page::Asset("offline_net.js"));
  s = replaceAll(std::move(s), "__MV_CARD_FA__", jsStr(offlineCardFor("fa")));
  s = replaceAll(std::move(s), "__MV_CARD_AR__", jsStr(offlineCardFor("ar")));
  s = replaceAll(std::move(s), "__MV_CARD_EN__", jsStr(offlineCardFor("en")));
  auto u = ParseUrl(serviceOrigin);
  s = replaceAll(std::move(s), "__MV_DOMAIN__", jsStr(u ? u->host : std::string(serviceOrigin)));
  s = replaceAll(std::move(s), "__MV_ORIGIN__", jsStr(serviceOrigin));
  s = replaceAll(std::move(s), "__MV_NET_TIMEOUT_MS__", std::to_string(t.net_timeout_ms));
  return s;
}

std::string offlineInit(std::string_view serviceOrigin, const OfflineTiming& t) {
  std::string s(page::Asset("offline_overlay.js"));
  // The helper script goes in as code, so it is not passed through jsStr; its own values were
  // quoted in offlineJS.
  s = replaceAll(std::move(s), "/*__MV_OFFLINE_JS__*/", offlineJS(serviceOrigin, t));
  s = replaceAll(std::move(s), "__MV_SUFFIX__", jsStr(originSuffix(serviceOrigin)));
  s = replaceAll(std::move(s), "__MV_CHECK_MS__", std::to_string(t.check_ms));
  return s;
}

std::string offlinePage(std::string_view startUrl, std::string_view serviceOrigin,
                        const OfflineTiming& t) {
  std::string s(page::Asset("offline_page.html"));
  s = replaceAll(std::move(s), "/*__MV_OFFLINE_JS__*/", offlineJS(serviceOrigin, t));
  s = replaceAll(std::move(s), "__MV_START_URL__", jsStr(startUrl));
  s = replaceAll(std::move(s), "__MV_RETRY_MS__", std::to_string(t.retry_ms));
  return s;
}

// Judges by file names alone and reads no contents. Both halves must be present, and the caches
// are looked at only when a registrations file was found.
bool swCached(const std::string& profileDir) {
  fs::path root(profileDir);
  // A name such as "ServiceWorkerRegistrations-8.sqlite3" matches: the start is fixed, and
  // ".sqlite" may stand anywhere after it. An entry that cannot be examined is passed over.
  bool registrations = anyEntry(root / "data" / "serviceworkers", [](const fs::directory_entry& e) {
    std::string n = e.path().filename().string();
    std::error_code ec;
    return e.is_regular_file(ec) && n.starts_with("ServiceWorkerRegistrations") &&
           n.find(".sqlite") != std::string::npos;
  });
  if (!registrations) return false;
  // The list is expected one directory further down, as CacheStorage/<some directory>/cacheslist;
  // one such directory is enough.
  bool caches = anyEntry(root / "cache" / "CacheStorage", [](const fs::directory_entry& e) {
    std::error_code ec;
    if (!e.is_directory(ec)) return false;
    return fs::is_regular_file(e.path() / "cacheslist", ec);
  });
  if (!caches) return false;
  diagLog("swCached: yes");
  return true;
}

}  // namespace mv
