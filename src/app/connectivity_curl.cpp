// The probe goes straight to the service, not through the page: it runs
// before any page exists. libcurl verifies the certificate against the
// system's trust store, as the web view does.
#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "app/connectivity.h"

namespace mv {

namespace {
std::once_flag curlOnce;
size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

bool probeUrl(const std::string& url, std::chrono::milliseconds timeout) {
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return false;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: other threads run
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &dropBody);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return rc == CURLE_OK && status > 0;
}

bool isOnline(const std::string& startOrigin) { return probeUrl(startOrigin + "/"); }

std::atomic<bool>& onlineFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void watchOnline(const std::string& startOrigin, bool initial) {
  onlineFlag().store(initial);
  std::thread([origin = startOrigin] {
    for (;;) {
      try {
        bool up = isOnline(origin);
        onlineFlag().store(up);
        std::this_thread::sleep_for(up ? kWatchAfterSuccess : kWatchAfterFailure);
      } catch (...) {
        std::this_thread::sleep_for(kWatchAfterFailure);
      }
    }
  }).detach();
}

}  // namespace mv
