// The probe goes straight to the service, not through the page: it runs
// before any page exists. libcurl verifies the certificate against the
// system's trust store, as the web view does.
#include <curl/curl.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/connectivity.h"

namespace mv {

namespace {
std::once_flag curlOnce;
size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }

// The system store's folder of hashed certificates, when curl was built with
// one ("" otherwise). Verifying against it reads only the issuers a server's
// chain names; the bundle file makes OpenSSL parse every certificate in it,
// some 230 million instructions at the start and again at each probe of the
// watch, while the window and its web processes are starting.
const std::string& trustFolder() {
  static const std::string folder = [] {
    std::string f;
    CURL* c = curl_easy_init();
    char* path = nullptr;
    if (c && curl_easy_getinfo(c, CURLINFO_CAPATH, &path) == CURLE_OK && path) {
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) f = path;
    }
    if (c) curl_easy_cleanup(c);
    return f;
  }();
  return folder;
}

// One HEAD request; `folderOnly` verifies against the trust folder alone.
CURLcode probeOnce(const std::string& url, std::chrono::milliseconds timeout, bool folderOnly,
                   long* status) {
  CURL* c = curl_easy_init();
  if (!c) return CURLE_FAILED_INIT;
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
  if (folderOnly) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, trustFolder().c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  *status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return rc;
}

}  // namespace

bool probeUrl(const std::string& url, std::chrono::milliseconds timeout) {
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  long status = 0;
  bool folder = !trustFolder().empty();
  CURLcode rc = probeOnce(url, timeout, folder, &status);
  // A store whose folder lacks a certificate its bundle has: the bundle's
  // verdict counts, as it did before the folder was used.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (folder && rc == CURLE_PEER_FAILED_VERIFICATION && left.count() > 0)
    rc = probeOnce(url, left, false, &status);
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
