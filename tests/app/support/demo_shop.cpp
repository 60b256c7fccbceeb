/*
 * Runs the shop script as a child process and talks to it over HTTP. The constructor forks, reads
 * two address lines from a pipe and gets the site id from a second, short run of the script. The
 * control methods each send one blocking request, and the destructor stops the child before
 * deleting its state folder. A failed start throws nothing and leaves an address empty, so ok()
 * must be checked before use.
 */
#include "app/support/demo_shop.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace mvtest {

namespace {

std::string sourceDir() {
  const char* s = std::getenv("MV_SOURCE_DIR");
  return s ? s : ".";
}

// curl may deliver a body in several pieces, so each is appended. Returning less than n * m would
// make curl abort the transfer.
size_t collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

}  // namespace

DemoShop::DemoShop() {
  char tmpl[] = "/tmp/mvshop-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  state_ = tmpl;
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string run = sourceDir() + "/devshop/run";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execlp("python3", "python3", run.c_str(), "--port", "0", "--state", state_.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which must not run or be flushed twice.
    _exit(127);
  }
  // The parent's write end must go before reading, or fgets would never see end of file if the
  // shop died without printing.
  close(fds[1]);
  FILE* f = fdopen(fds[0], "r");
  char line[512];
  // The two lines may come in either order, told apart by prefix: "control abc" leaves abc.
  for (int i = 0; i < 2 && f && fgets(line, sizeof line, f); ++i) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.rfind("https://", 0) == 0) origin_ = s;
    if (s.rfind("control ", 0) == 0) control_ = s.substr(8);
  }
  if (f) fclose(f);
  std::string cmd = "python3 " + run + " --print-site";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (fgets(line, sizeof line, p)) site_ = line;
    while (!site_.empty() && (site_.back() == '\n' || site_.back() == '\r')) site_.pop_back();
    pclose(p);
  }
}

DemoShop::~DemoShop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // The shop saves its state and leaves; one that does not within 20 s
    // is killed, so a test never hangs on its shop.
    int st = 0;
    pid_t r = 0;
    // 200 polls of 100 ms make the 20 s. waitpid returns 0 while the child runs, so r is still 0
    // afterwards only if it never ended.
    for (int i = 0; i < 200 && (r = waitpid(pid_, &st, WNOHANG)) == 0; ++i) usleep(100 * 1000);
    if (r == 0) {
      std::fprintf(stderr, "the demo shop did not end on SIGTERM; killed\n");
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  std::error_code ec;
  if (!state_.empty()) std::filesystem::remove_all(state_, ec);
}

std::string DemoShop::control(const std::string& method, const std::string& path,
                              const std::string& body, long* status) {
  *status = 0;
  std::string out;
  CURL* c = curl_easy_init();
  if (!c) return out;
  std::string url = control_ + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must outlive the transfer. The explicit
    // size lets data with zero bytes through whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // When the transfer itself fails, status stays 0, so callers that compare with 200 report false.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return out;
}

bool DemoShop::setMode(const std::string& mode) {
  long st;
  control("POST", "/mode", "{\"mode\":\"" + mode + "\"}", &st);
  return st == 200;
}

bool DemoShop::refuse(int n) {
  long st;
  control("POST", "/refuse", "{\"count\":" + std::to_string(n) + "}", &st);
  return st == 200;
}

bool DemoShop::live(const std::string& type) {
  long st;
  control("POST", "/live", "{\"t\":\"" + type + "\"}", &st);
  return st == 200;
}

bool DemoShop::reset() {
  long st;
  control("POST", "/reset", "{}", &st);
  return st == 200;
}

bool DemoShop::setUpdateFile(const std::string& name, const std::string& data,
                             const std::string& version) {
  std::string q;
  auto add = [&](const char* k, const std::string& v) {
    // Escaping keeps a value inside its own parameter: name "a b" and version "2" give
    // ?name=a%20b&version=2.
    char* esc = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
    q += (q.empty() ? "?" : "&") + std::string(k) + "=" + (esc ? esc : "");
    curl_free(esc);
  };
  if (!name.empty()) add("name", name);
  if (!version.empty()) add("version", version);
  long st;
  control("POST", "/update-file" + q, data, &st);
  return st == 200;
}

std::optional<mv::Obj> DemoShop::record() {
  long st;
  std::string body = control("GET", "/record", "", &st);
  if (st != 200) return std::nullopt;
  return mv::ParseJ(body);
}

std::string DemoShop::signInUrl(const std::string& next) const {
  // The path's own ? and & must not split the outer query: /store?site=1 is sent as
  // %2Fstore%3Fsite%3D1.
  char* esc = curl_easy_escape(nullptr, next.c_str(), static_cast<int>(next.size()));
  std::string out = origin_ + "/dev-login?next=" + (esc ? esc : "");
  curl_free(esc);
  return out;
}

std::string DemoShop::panelUrl(const std::string& lang) const {
  return origin_ + "/store?site=" + site_ + (lang.empty() ? "" : "&lang=" + lang);
}

}  // namespace mvtest
