// The update download goes straight to the service, like the start-up
// probe: libcurl, https only, the certificate verified against the system's
// trust store.
#include <curl/curl.h>

#include <ctime>
#include <mutex>

#include "app/self_update.h"

namespace mv {

namespace {

std::once_flag curlOnce;

struct Sink {
  std::string body;
  size_t max;
  bool full = false;  // the limit was reached: the rest is not read
};

// The return value steers libcurl: any count other than the bytes offered aborts the transfer with
// CURLE_WRITE_ERROR. With max 65, 60 bytes held and 10 arriving, room is 5, so five are kept and 0
// is returned. A chunk that fits exactly leaves `full` false.
size_t keep(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // The body never grows past max, so this subtraction cannot wrap.
  size_t len = size * n, room = s->max - s->body.size();
  if (len > room) {
    s->body.append(p, room);
    s->full = true;
    return 0;  // ends the transfer
  }
  s->body.append(p, len);
  return len;
}

}  // namespace

Result<std::string> fetchUpdateFile(const std::string& url, size_t maxBytes,
                                    std::chrono::seconds timeout) {
  // Updates are fetched on worker threads, and libcurl's global set-up must finish before a handle
  // is made.
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return Error(Code::kInternal, "curl_easy_init failed");
  Sink sink{{}, maxBytes};
  char err[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so they need the https limit as well as the first address.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its time-outs, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Reaching the limit is a deliberate stop, so the cut body counts as a success; a write error
  // without `full` stays an error.
  if (rc == CURLE_WRITE_ERROR && sink.full) rc = CURLE_OK;
  if (rc != CURLE_OK)
    return Error(Code::kUnavailable, *err ? std::string(err) : curl_easy_strerror(rc));
  if (status != 200) return Error(Code::kUnavailable, "http " + std::to_string(status));
  return std::move(sink.body);
}

Status downloadUpdate(const UpdateOptions& o, const std::string& version) {
  const std::string path = "/static/apps/" + updateFileName();
  // Taken once, so the file and its signature are asked for with the same `v` and `t`.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto file = fetchUpdateFile(updateURL(o.startOrigin, path, version, now), kUpdateMaxBytes,
                              kUpdateTimeout);
  if (!file.ok()) return file.status();
  if (Status s = checkUpdateFile(*file, executableMagic(), version); !s.ok()) return s;
  if (!o.publicKey.empty()) {
    // One byte over the signature's length: an overlong answer arrives as 65 bytes instead of
    // being cut to a plausible 64.
    auto sig = fetchUpdateFile(updateURL(o.startOrigin, path + ".sig", version, now),
                               kUpdateSigBytes + 1, kUpdateTimeout);
    if (!sig.ok()) return Error(Code::kInvalid, "bad signature (" + sig.status().message() + ")");
    if (Status s = verifyUpdateSignature(*file, *sig, o.publicKey); !s.ok()) return s;
  }
  // The download stays in memory until here, so a failed check leaves the disk untouched.
  return swapIn(o.exe, *file, realSwapFiles());
}

}  // namespace mv
