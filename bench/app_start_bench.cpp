// Cold start and memory of the app against Debian's Chromium in --app mode,
// both opening the demo shop's register signed in, in the same run.
//
// The moment compared is the register page's start: its script registers the
// service worker as its first act, so the demo shop's log of the request for
// /desktop-sw.js marks the same point in both browsers without instrumenting
// either. Memory is the resident size of each browser's whole process tree
// (UI, web and network processes) once that point has passed and the page
// has settled. Three rounds each, alternating; medians are compared.
//
// Needs the demo shop, its CA in the system store (scripts/setup), chromium
// and certutil; without them it prints nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "offline/base/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string tempDir(const char* tag) {
  std::string t = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  return mkdtemp(t.data()) ? t : "";
}

// Starts argv in its own process group with `env` added; stdout to `out`
// when given.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int outFd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(outFd >= 0 ? outFd : devnull, 1);
  dup2(devnull, 2);
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  execvp(a[0], a.data());
  _exit(127);
}

void stopGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(20ms);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Resident kilobytes of `root` and every process descended from it.
long treeRssKb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[std::stoi(n)] = ppid;
  }
  long kb = 0;
  for (auto& [pid, pp] : parent) {
    pid_t p = pid;
    while (p > 1 && p != root) p = parent.count(p) ? parent[p] : 0;
    if (p != root) continue;
    std::ifstream s("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(s, l);)
      if (l.rfind("VmRSS:", 0) == 0) kb += std::atol(l.c_str() + 6);
  }
  return kb;
}

// GET `path` from the demo shop's control port (plain HTTP on 127.0.0.1).
std::string controlGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The time at which the shop logged `path` at or after `since`; 0 if not yet.
int64_t loggedAt(int controlPort, const std::string& path, int64_t since) {
  auto rec = mv::ParseJ(controlGet(controlPort, "/record"));
  const mv::Arr* reqs = rec ? mv::jArr(*rec, "requests") : nullptr;
  if (!reqs) return 0;
  for (const mv::Val& r : *reqs) {
    if (!r.is_object()) continue;
    const mv::Obj& o = r.as_object();
    if (mv::jStr(o, "path") == path && mv::jInt(o, "at") >= since) return mv::jInt(o, "at");
  }
  return 0;
}

struct Sample {
  double ms = 0;
  double rssKb = 0;
};

// One cold start: spawn, wait for the page's start, settle, measure, stop.
bool measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             int controlPort, Sample* out) {
  int64_t t0 = nowMs();
  pid_t pid = spawn(argv, env);
  int64_t at = 0;
  for (int i = 0; i < 600 && !at; i++) {
    std::this_thread::sleep_for(50ms);
    at = loggedAt(controlPort, "/desktop-sw.js", t0);
  }
  if (at) {
    std::this_thread::sleep_for(2s);
    out->ms = static_cast<double>(at - t0);
    out->rssKb = static_cast<double>(treeRssKb(pid));
  }
  stopGroup(pid);
  return at != 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  fs::path exe = fs::canonical("/proc/self/exe");
  fs::path bin = exe.parent_path();
  const char* srcEnv = std::getenv("MV_SOURCE_DIR");
  fs::path src = srcEnv ? fs::path(srcEnv) : bin.parent_path();
  std::string chromium = fs::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : "";
  if (chromium.empty() || !fs::exists(bin / "morvane") || !fs::exists(src / "devshop/run") ||
      std::system("command -v certutil >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "app_start_bench: needs chromium, certutil, morvane and the demo shop\n");
    return 0;
  }
  std::vector<pid_t> helpers;
  std::string work = tempDir("mvbench");

  if (!std::getenv("DISPLAY")) {
    int p[2];
    if (pipe(p) != 0) return 1;
    pid_t x = fork();
    if (x == 0) {
      setpgid(0, 0);
      dup2(p[1], 3);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    char num[16] = {};
    ssize_t n = read(p[0], num, sizeof num - 1);
    if (n <= 0) return 1;
    setenv("DISPLAY", (":" + std::string(num, strcspn(num, "\n"))).c_str(), 1);
    helpers.push_back(x);
  }

  int p[2];
  if (pipe(p) != 0) return 1;
  pid_t shop =
      spawn({"python3", (src / "devshop/run").string(), "--port", "0", "--state", work + "/shop"},
            {}, p[1]);
  close(p[1]);
  helpers.push_back(shop);
  FILE* f = fdopen(p[0], "r");
  char line[512];
  std::string origin, control;
  for (int i = 0; i < 2 && fgets(line, sizeof line, f); i++) {
    std::string s(line);
    s.erase(s.find_last_not_of("\r\n") + 1);
    (i == 0 ? origin : control) = i == 0 ? s : s.substr(s.rfind(':') + 1);
  }
  std::string site;
  if (FILE* ps =
          popen(("python3 " + (src / "devshop/run").string() + " --print-site").c_str(), "r")) {
    if (fgets(line, sizeof line, ps)) site = line;
    site.erase(site.find_last_not_of("\r\n") + 1);
    pclose(ps);
  }
  int controlPort = control.empty() ? 0 : std::atoi(control.c_str());
  std::string url = origin + "/dev-login?next=%2Fstore%3Fsite%3D" + site;

  // Chromium trusts its own NSS database, not the system store: each run
  // gets a home whose database trusts the demo shop's CA.
  // devshop/make-ca says where the CA is (as root one per machine).
  std::string tls;
  if (FILE* pd = popen((src / "devshop/make-ca").string().append(" --print-dir").c_str(), "r")) {
    if (fgets(line, sizeof line, pd)) tls = line;
    tls.erase(tls.find_last_not_of("\r\n") + 1);
    pclose(pd);
  }
  fs::path ca = fs::path(tls) / "ca.crt";

  std::vector<double> ourMs, ourKb, chrMs, chrKb;
  for (int round = 0; round < 3 && controlPort; round++) {
    Sample s;
    std::string home = tempDir("mvbench-app");
    if (measure({(bin / "morvane").string(), url},
                {{"XDG_DATA_HOME", home}, {"MORVANE_SERVICE_ORIGIN", origin}}, controlPort, &s)) {
      ourMs.push_back(s.ms);
      ourKb.push_back(s.rssKb);
    }
    fs::remove_all(home);

    std::string chome = tempDir("mvbench-chromium");
    std::string db = chome + "/.pki/nssdb";
    fs::create_directories(db);
    std::string certs = "certutil -d sql:" + db + " -N --empty-password && certutil -d sql:" + db +
                        " -A -t C,, -n morvane-devshop -i " + ca.string();
    if (std::system(certs.c_str()) == 0) {
      std::vector<std::string> argv = {chromium,
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--user-data-dir=" + chome + "/profile",
                                       "--window-size=1440,900",
                                       "--app=" + url};
      if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
      if (measure(argv, {{"HOME", chome}}, controlPort, &s)) {
        chrMs.push_back(s.ms);
        chrKb.push_back(s.rssKb);
      }
    }
    fs::remove_all(chome);
  }

  for (pid_t h : helpers) stopGroup(h);
  fs::remove_all(work);
  if (ourMs.empty() || chrMs.empty()) {
    std::fprintf(stderr, "app_start_bench: a browser never reached the page\n");
    return 1;
  }
  std::fprintf(stderr, "app %.0f ms %.0f MB, chromium %.0f ms %.0f MB (medians)\n", median(ourMs),
               median(ourKb) / 1024, median(chrMs), median(chrKb) / 1024);
  mvbench::Figure("start_to_load_finished_vs_chromium_ratio", median(ourMs) / median(chrMs), "x");
  mvbench::Figure("rss_vs_chromium_ratio", median(ourKb) / median(chrKb), "x");
  return 0;
}
