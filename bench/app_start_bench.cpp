// Cold start and memory of the app against Debian's Chromium in --app mode,
// both opening the demo shop's register signed in, in the same run.
//
// The moment compared is the register page's start: its script registers the
// service worker as its first act, so the demo shop's log of the request for
// /desktop-sw.js marks the same point in both browsers without instrumenting
// either. Memory is each browser's whole process tree (UI, web and network
// processes, Chromium's zygotes, renderers and utilities) once that point has
// passed and the page has settled: resident size, and proportional set size
// from smaps_rollup, which counts a page shared by several processes once;
// with it the private size, and the PSS of files, anonymous memory and
// shared memory apart, per process, and how many WebKit processes of other
// programs were running (they share the app's library pages and lower its
// PSS).
// Five rounds each (MV_START_ROUNDS), alternating; medians are compared.
//
// Where the time goes, as figures: the app's own timeline (MORVANE_START_TIMES,
// start_timeline.h) from its diagnostic log, the moment each child process
// first appeared, and the shop's log of the first requests, for both browsers.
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

double steadyMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every process descended from `root`, and `root` itself.
std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    std::string line = readFile(e.path() / "stat");
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[std::stoi(n)] = ppid;
  }
  std::vector<pid_t> out;
  for (auto& [pid, pp] : parent) {
    pid_t p = pid;
    while (p > 1 && p != root) p = parent.count(p) ? parent[p] : 0;
    if (p == root) out.push_back(pid);
  }
  return out;
}

// What a process of either browser is, for the per-process figures:
// Chromium's --type (and the utility's service), else the program's name.
std::string processKind(pid_t pid) {
  std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  auto flag = [&cmd](const std::string& name) {
    size_t at = cmd.find(" --" + name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    return cmd.substr(at, cmd.find(' ', at) - at);
  };
  std::string type = flag("type");
  if (type == "utility") {
    std::string sub = flag("utility-sub-type");  // e.g. network.mojom.NetworkService
    sub = sub.substr(0, sub.find('.'));
    return sub.empty() ? "utility" : sub;
  }
  if (!type.empty()) return type == "gpu-process" ? "gpu" : type;
  std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  comm.erase(comm.find_last_not_of("\n") + 1);
  if (comm == "chromium" || comm == "morvane") return "ui";
  if (comm.rfind("WebKitWebProces", 0) == 0) return "web";
  if (comm.rfind("WebKitNetworkPr", 0) == 0) return "network";
  return comm;
}

// PSS moves with what else runs: pages of the libraries that other WebKit
// programs on the machine map too are shared with them and counted in part.
// The private size (USS: pages no other process maps) moves with them too,
// and leaves out every page the tree's own processes share with each other,
// so it is a floor, not a steadier PSS. The PSS is split by what holds it: files (libraries' code and the data their
// relocations dirtied), anonymous memory (heaps, the script engine, stacks)
// and shared memory (the window's X segments, the pictures the web process
// hands over).
struct Memory {
  double pssKb = 0, rssKb = 0, ussKb = 0;
  double filePssKb = 0, anonPssKb = 0, shmPssKb = 0;
  void add(const Memory& o) {
    pssKb += o.pssKb, rssKb += o.rssKb, ussKb += o.ussKb;
    filePssKb += o.filePssKb, anonPssKb += o.anonPssKb, shmPssKb += o.shmPssKb;
  }
};

// Proportional and resident size of one process, from smaps_rollup; the
// private size and the split from smaps, mapping by mapping.
Memory processMemory(pid_t pid) {
  Memory m;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream in(readFile(dir + "/smaps_rollup"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Pss:", 0) == 0) m.pssKb = std::atof(l.c_str() + 4);
    if (l.rfind("Rss:", 0) == 0) m.rssKb = std::atof(l.c_str() + 4);
  }
  std::istringstream maps(readFile(dir + "/smaps"));
  double* kind = &m.anonPssKb;
  for (std::string l; std::getline(maps, l);) {
    size_t colon = l.find(':');
    bool header = colon == std::string::npos || l.find(' ') < colon;
    if (header) {
      // "start-end perms offset dev inode [name]": the name is the sixth field.
      std::istringstream h(l);
      std::string name;
      for (int i = 0; i < 6 && h >> name; i++) {
      }
      if (h.fail() || name.empty() || name[0] != '/')
        kind = &m.anonPssKb;
      else if (name.rfind("/SYSV", 0) == 0 || name.rfind("/memfd:", 0) == 0 ||
               name.rfind("/dev/shm/", 0) == 0)
        kind = &m.shmPssKb;
      else
        kind = &m.filePssKb;
      continue;
    }
    if (l.rfind("Pss:", 0) == 0) *kind += std::atof(l.c_str() + 4);
    if (l.rfind("Private_Clean:", 0) == 0) m.ussKb += std::atof(l.c_str() + 14);
    if (l.rfind("Private_Dirty:", 0) == 0) m.ussKb += std::atof(l.c_str() + 14);
  }
  return m;
}

// WebKit processes running outside `tree`, of other programs: while there
// are any, the app's PSS is lower than it is alone.
int webkitProcessesBeside(const std::vector<pid_t>& tree) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    if (std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
    std::string comm = readFile(e.path() / "comm");
    if (comm.rfind("WebKitWebProces", 0) == 0 || comm.rfind("WebKitNetworkPr", 0) == 0) n++;
  }
  return n;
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
  Memory total;
  std::map<std::string, Memory> byKind;  // summed over the processes of a kind
  int webkitBeside = 0;                  // webkitProcessesBeside when measured
  std::map<std::string, double> times;   // breakdown, milliseconds after the spawn
};

// When the shop saw the browser's first request and the requests of the
// page's way in (the app's start-up probe, the sign-in redirect, the register
// page, the service worker's script), ms after `since`.
void requestTimes(int controlPort, int64_t since, Sample* out) {
  auto rec = mv::ParseJ(controlGet(controlPort, "/record"));
  const mv::Arr* reqs = rec ? mv::jArr(*rec, "requests") : nullptr;
  if (!reqs) return;
  bool first = true;
  for (const mv::Val& r : *reqs) {
    if (!r.is_object()) continue;
    const mv::Obj& o = r.as_object();
    int64_t at = mv::jInt(o, "at");
    if (at < since) continue;
    std::string path = mv::jStr(o, "path");
    path = path.substr(0, path.find('?'));
    if (first) out->times.emplace("request_first", static_cast<double>(at - since));
    first = false;
    static const std::map<std::string, std::string> named = {{"/", "request_probe"},
                                                             {"/dev-login", "request_sign_in"},
                                                             {"/store", "request_store"},
                                                             {"/desktop-sw.js", "request_sw"}};
    if (auto it = named.find(path); it != named.end())
      out->times.emplace(it->second, static_cast<double>(at - since));
  }
}

// The app's own timeline: "start times: name=ms ..." from its diagnostic log.
void appTimes(const std::string& diag, Sample* out) {
  std::string text = readFile(diag);
  size_t at = text.find("start times:");
  if (at == std::string::npos) return;
  std::istringstream in(text.substr(at + 12, text.find('\n', at) - at - 12));
  for (std::string kv; in >> kv;) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) out->times[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
  }
}

// One cold start: spawn, wait for the page's start while noting when each
// kind of child process appears, settle, measure, stop. The app is told
// (MORVANE_START_TIMES) the steady-clock moment of its spawn.
bool measure(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
             int controlPort, const std::string& diag, Sample* out) {
  int64_t t0 = nowMs();
  double s0 = steadyMs();
  if (!diag.empty()) env["MORVANE_START_TIMES"] = std::to_string(static_cast<int64_t>(s0));
  pid_t pid = spawn(argv, env);
  std::set<pid_t> seen;
  int64_t at = 0;
  for (int i = 0; i < 3000 && !at; i++) {
    std::this_thread::sleep_for(10ms);
    for (pid_t p : processTree(pid))
      if (seen.insert(p).second) out->times.emplace("spawn_" + processKind(p), steadyMs() - s0);
    if (i % 5 == 4) at = loggedAt(controlPort, "/desktop-sw.js", t0);
  }
  if (at) {
    std::this_thread::sleep_for(2s);
    out->ms = static_cast<double>(at - t0);
    std::vector<pid_t> tree = processTree(pid);
    for (pid_t p : tree) {
      Memory m = processMemory(p);
      out->byKind[processKind(p)].add(m);
      out->total.add(m);
    }
    out->webkitBeside = webkitProcessesBeside(tree);
    requestTimes(controlPort, t0, out);
  }
  stopGroup(pid);
  if (at && !diag.empty()) appTimes(diag, out);
  return at != 0;
}

// Rounds per browser: MV_START_ROUNDS, else five (scripts/bench).
int rounds() {
  const char* v = std::getenv("MV_START_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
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

  std::vector<Sample> ours, chr;
  const int roundCount = rounds();
  for (int round = 0; round < roundCount && controlPort; round++) {
    Sample s;
    std::string home = tempDir("mvbench-app");
    if (measure({(bin / "morvane").string(), url},
                {{"XDG_DATA_HOME", home}, {"MORVANE_SERVICE_ORIGIN", origin}}, controlPort,
                home + "/Morvane/diag.txt", &s))
      ours.push_back(s);
    fs::remove_all(home);

    Sample c;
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
      if (measure(argv, {{"HOME", chome}}, controlPort, "", &c)) chr.push_back(c);
    }
    fs::remove_all(chome);
  }

  for (pid_t h : helpers) stopGroup(h);
  fs::remove_all(work);
  if (ours.empty() || chr.empty()) {
    std::fprintf(stderr, "app_start_bench: a browser never reached the page\n");
    return 1;
  }
  auto med = [](const std::vector<Sample>& v, auto field) {
    std::vector<double> x;
    for (const Sample& s : v) x.push_back(field(s));
    return median(x);
  };
  double ourMs = med(ours, [](const Sample& s) { return s.ms; });
  double chrMs = med(chr, [](const Sample& s) { return s.ms; });
  double ourPss = med(ours, [](const Sample& s) { return s.total.pssKb; });
  double chrPss = med(chr, [](const Sample& s) { return s.total.pssKb; });
  double ourRss = med(ours, [](const Sample& s) { return s.total.rssKb; });
  double chrRss = med(chr, [](const Sample& s) { return s.total.rssKb; });
  std::fprintf(
      stderr,
      "app %.0f ms %.0f MB PSS %.0f MB RSS, chromium %.0f ms %.0f MB PSS %.0f MB RSS (medians)\n",
      ourMs, ourPss / 1024, ourRss / 1024, chrMs, chrPss / 1024, chrRss / 1024);

  // The breakdown, in the order the moments came in the first round; a
  // moment missing from a round (a process that did not appear) is left out
  // of that round's median.
  auto breakdown = [&med](const std::string& who, const std::vector<Sample>& v) {
    std::vector<std::pair<double, std::string>> order;
    for (auto& [name, ms] : v.front().times) order.emplace_back(ms, name);
    std::sort(order.begin(), order.end());
    for (auto& [first, name] : order) {
      std::vector<Sample> with;
      for (const Sample& s : v)
        if (s.times.count(name)) with.push_back(s);
      mvbench::Figure(who + "_start_" + name + "_ms",
                      med(with, [&name](const Sample& s) { return s.times.at(name); }), "ms");
    }
    std::set<std::string> kinds;
    for (const Sample& s : v)
      for (auto& [k, m] : s.byKind) kinds.insert(k);
    for (const std::string& k : kinds) {
      auto kind = [&k](const Sample& s) {
        auto it = s.byKind.find(k);
        return it == s.byKind.end() ? Memory{} : it->second;
      };
      mvbench::Figure(who + "_pss_" + k + "_mb",
                      med(v, [&kind](const Sample& s) { return kind(s).pssKb / 1024; }), "MB");
      mvbench::Figure(who + "_rss_" + k + "_mb",
                      med(v, [&kind](const Sample& s) { return kind(s).rssKb / 1024; }), "MB");
      mvbench::Figure(who + "_uss_" + k + "_mb",
                      med(v, [&kind](const Sample& s) { return kind(s).ussKb / 1024; }), "MB");
      mvbench::Figure(who + "_pss_" + k + "_files_mb",
                      med(v, [&kind](const Sample& s) { return kind(s).filePssKb / 1024; }), "MB");
      mvbench::Figure(who + "_pss_" + k + "_anon_mb",
                      med(v, [&kind](const Sample& s) { return kind(s).anonPssKb / 1024; }), "MB");
      mvbench::Figure(who + "_pss_" + k + "_shm_mb",
                      med(v, [&kind](const Sample& s) { return kind(s).shmPssKb / 1024; }), "MB");
    }
  };
  breakdown("app", ours);
  breakdown("chromium", chr);
  mvbench::Figure("app_start_ms", ourMs, "ms");
  mvbench::Figure("chromium_start_ms", chrMs, "ms");
  mvbench::Figure("app_pss_mb", ourPss / 1024, "MB");
  mvbench::Figure("chromium_pss_mb", chrPss / 1024, "MB");
  mvbench::Figure("start_to_load_finished_vs_chromium_ratio", ourMs / chrMs, "x");
  mvbench::Figure("rss_vs_chromium_ratio", ourRss / chrRss, "x");
  mvbench::Figure("pss_vs_chromium_ratio", ourPss / chrPss, "x");
  double ourUss = med(ours, [](const Sample& s) { return s.total.ussKb; });
  double chrUss = med(chr, [](const Sample& s) { return s.total.ussKb; });
  mvbench::Figure("app_uss_mb", ourUss / 1024, "MB");
  mvbench::Figure("chromium_uss_mb", chrUss / 1024, "MB");
  mvbench::Figure("uss_vs_chromium_ratio", ourUss / chrUss, "x");
  mvbench::Figure("app_webkit_processes_beside",
                  med(ours, [](const Sample& s) { return double(s.webkitBeside); }), "");
  return 0;
}
