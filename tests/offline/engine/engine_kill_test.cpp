// The engine killed with SIGKILL at random moments loses and doubles nothing.
//
// The engine runs in a child process, driven as the page drives it: two
// threads of sales, one of cash movements and one of queued panel writes,
// with a thread pulling the catalogue beside them and the engine's own cycle
// pushing. It reaches a model service in this process over a Unix socket
// (one connection per request, as a relay without keep-alive would). The
// service goes up and down, loses answers after applying, answers 503 and
// answers late. Each driver thread reports to this process through a pipe
// before it asks (T) and, once answered, whether the write was saved (S),
// before it goes on: a kill can never lose the record of a saved answer.
//
// This process kills the child at random moments, some of them while a pull
// is being applied, and after some kills damages a page of the catalogue so
// that the next start sets the file aside and carries its pending
// operations over; some kills land during that carrying over, others during
// the daily backup each start makes. After each kill it reads a copy of the
// files as the next start will find them: integrity_check ok, every write
// answered as saved stored exactly once (pending or done, or applied by the
// service when a set-aside dropped its done row), no operation queued twice,
// the catalogue one pull's whole, every backup under its final name whole.
// A queued write offered with the page's own key and cut off by a kill is
// offered again by the next start, as the page would. Finally the service
// stays up and a last start sends everything: each saved write is applied
// exactly once, per shop in the order it was made.
//
// MV_KILLS sets the number of kills (20 unless set; scripts/kills runs 200),
// MV_KILL_SEED the seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "offline/store/store_fixture.h"
#include "offline/support/fake_service.h"

namespace mv::testing {
namespace {

const std::string kShopA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kShopB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const char kOpenShift[] = R"({"id":"5f0000000000000000000001","status":"open","number":1})";
const char kMobile[] = "09120000007";
constexpr int kProducts = 1500;  // enough for a pull's transaction to take a while
// A tag names one write: run * 1e6 + thread * 1e5 + n, so that for one thread
// tags grow in the order the writes were made, across restarts too.
constexpr int64_t kRunTags = 1000000, kThreadTags = 100000;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// --- the child: the engine and its drivers -------------------------------

// A Host whose every request is one connection to the service's socket: the
// request as one JSON line, the answer as one JSON line, or the connection
// closed without one (no answer).
class SocketHost : public Host, public HeaderCaller {
 public:
  explicit SocketHost(std::string path) : path_(std::move(path)) {}
  bool Usable() override { return true; }
  std::string Mobile() override { return kMobile; }
  std::string Name() override { return "Sara"; }
  Result<Answer> Call(std::string_view method, std::string_view path, std::string_view body,
                      std::chrono::milliseconds timeout) override {
    return CallH(method, path, body, {}, timeout);
  }
  Result<Answer> CallH(std::string_view method, std::string_view path, std::string_view body,
                       const std::map<std::string, std::string>& headers,
                       std::chrono::milliseconds timeout) override {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return Error(Code::kUnavailable, "connect failed");
    }
    Obj h;
    for (const auto& [k, v] : headers) h[k] = v;
    Obj req{{"method", method}, {"path", path}, {"body", body}, {"headers", h}};
    std::string in;
    if (sendAll(fd, Text(req) + "\n")) {
      const int64_t end = steadyMs() + timeout.count();
      char buf[65536];
      while (in.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int64_t left = end - steadyMs();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    size_t nl = in.find('\n');
    std::optional<Obj> o = nl == std::string::npos ? std::nullopt : ParseJ(in.substr(0, nl));
    if (!o) return Error(Code::kUnavailable, "no answer");
    return Answer{static_cast<int>(jInt(*o, "status")), jStr(*o, "body")};
  }

 private:
  const std::string path_;
};

int gReport = -1;  // the child's end of the report pipe

// One line to the parent; a single write, so lines of threads never mix.
void report(const std::string& line) {
  std::string s = line + "\n";
  while (::write(gReport, s.data(), s.size()) < 0 && errno == EINTR) {
  }
}

// Each step of a set-aside is reported, and the copying of rows paced, so
// that a kill can land in the middle of it.
void salvageStep(const char* step, int rows) {
  report(std::string("V ") + step + " " + std::to_string(rows));
  ::usleep(std::strcmp(step, "row") == 0 ? 1000 : 5000);
}

struct ChildPlan {
  std::string socket, dir;
  int run = 0;
  bool final = false;  // no writes: push everything, then end
  uint64_t seed = 0;
  // Queued writes offered with the page's own key that got no answer before
  // a kill: the page offers them again, key and all.
  std::vector<int64_t> offerAgain;
};

enum class Kind { kSale, kCash, kHttp };

// A panel write the page queues; with `keyed`, under the page's own key.
Answer queueNote(Engine& e, int64_t tag, bool keyed) {
  const std::string& shop = tag % 2 ? kShopB : kShopA;
  return e.Enqueue("POST", "/api/store/" + shop + "/notes", Text(Obj{{"tag", tag}}),
                   {{"Content-Type", "application/json"}},
                   keyed ? "page-" + std::to_string(tag) : "", "en");
}

// Reports whether the answer said the write was saved (S) or not (N).
void reportAnswer(int64_t tag, const Answer& a) {
  std::optional<Obj> o = ParseJ(a.body);
  bool saved = a.status == 200 && o && jBool(*o, "success");
  report((saved ? "S " : "N ") + std::to_string(tag) + " " +
         (saved ? jStr(*o, "client_ref") : std::to_string(a.status)));
}

[[noreturn]] void writer(Engine& e, Kind kind, int thread, const ChildPlan& plan) {
  std::mt19937_64 rng(plan.seed + thread);
  size_t again = 0;
  for (int64_t n = 0;; ++n) {
    int64_t tag = plan.run * kRunTags + thread * kThreadTags + n;
    bool keyed = kind == Kind::kHttp && rng() % 3 == 0;
    if (kind == Kind::kHttp && again < plan.offerAgain.size()) {
      tag = plan.offerAgain[again++];
      keyed = true;
      --n;
    }
    const std::string& shop = thread == 1 ? kShopB : kShopA;
    Obj body{{"tag", tag}};
    report("T " + std::to_string(tag) + (keyed ? " k" : ""));
    Answer a;
    if (kind == Kind::kSale) {
      body["items"] = Arr{Obj{{"product_id", "p" + std::to_string(rng() % kProducts)},
                              {"qty", 1 + static_cast<int>(rng() % 3)}}};
      a = e.Handle("POST", "/api/store/" + shop + "/pos-order", Text(body), "en");
    } else if (kind == Kind::kCash) {
      body["amount"] = 5;
      body["type"] = "in";
      a = e.Handle("POST", "/api/store/" + shop + "/pos-shift/cash", Text(body), "en");
    } else {
      a = queueNote(e, tag, keyed);
      // The answer takes its time to reach the page (the bridge's dispatch):
      // a kill in between leaves a stored write the page never heard of,
      // which it offers again under its key.
      if (keyed) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    }
    reportAnswer(tag, a);
    // Queued panel writes are replayed one request each: fewer of them, or
    // the queue outgrows what the runs between kills can send.
    const int pause =
        kind == Kind::kHttp ? 20 + static_cast<int>(rng() % 60) : static_cast<int>(rng() % 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SetSalvageHookForTesting(salvageStep);
  SocketHost host(plan.socket);
  // Destroyed only by the final run (the others are killed). Every start makes the day's backup
  // copy (the parent removes it after each kill), so kills land during backups too.
  auto* engine = new SyncEngine(host, plan.dir, plan.dir + "/backup", SystemClock());
  engine->warmups = false;
  StorePtr st = engine->store();
  if (!st) {
    report("E no store: " + engine->CurrentStatus().Notice);
    ::_exit(3);
  }
  report("O " + st->Notice());
  // The shift the server last told of (a set-aside file takes it along).
  for (const std::string& shop : {kShopA, kShopB}) {
    if (st->Get(shop, "shift").empty()) st->Put(shop, "shift", kOpenShift).IgnoreError();
  }
  engine->SetSite(kShopA);
  engine->Start();
  if (plan.final) {
    for (int64_t tag : plan.offerAgain) {
      report("T " + std::to_string(tag) + " k");
      reportAnswer(tag, queueNote(*engine, tag, true));
    }
    report("R");
    while (st->PendingCount() > 0) {
      engine->Kick();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Ended in order, so that the store (and the backup task it waits for)
    // goes away before the process does.
    delete engine;
    st.reset();
    CloseAll();
    report("Z");
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  threads.emplace_back(writer, std::ref(*engine), Kind::kSale, 0, std::cref(plan));
  threads.emplace_back(writer, std::ref(*engine), Kind::kSale, 1, std::cref(plan));
  threads.emplace_back(writer, std::ref(*engine), Kind::kCash, 2, std::cref(plan));
  threads.emplace_back(writer, std::ref(*engine), Kind::kHttp, 3, std::cref(plan));
  threads.emplace_back([engine, st] {
    for (;;) {
      report("P");
      engine->pull(st, kShopA);
      report("p");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  report("R");
  for (std::thread& t : threads) t.join();
  ::_exit(0);
}

// --- this process: the service -------------------------------------------

// The service: applies each operation once per client reference, and finds
// an operation applied under a second reference (a doubled write) by its tag.
class ModelService {
 public:
  enum class Mode { kUp, kFaulty, kDown };
  struct Reply {
    int status = 200;
    std::string body;
    bool drop = false;  // close without an answer
    int64_t delayMs = 0;
  };

  explicit ModelService(uint64_t seed) : rng_(seed) {}
  Mode mode = Mode::kUp;

  Reply Answer(const Obj& req) {
    ++requests;
    const std::string method = jStr(req, "method"), path = jStr(req, "path");
    if (mode == Mode::kDown) return drop();
    int x = static_cast<int>(rng_() % 100);
    bool lostAfter = false;
    int64_t delay = 0;
    if (mode == Mode::kFaulty) {
      if (x < 10) return drop();
      if (x < 15) return Reply{503, "{}"};
      lostAfter = x < 25;
      if (x >= 70) delay = static_cast<int64_t>(rng_() % 300);
    }
    Reply r;
    if (method == "GET" && path.find("/sync/pull") != std::string::npos) {
      r = pull();
    } else if (method == "POST" && path.find("/sync/push") != std::string::npos) {
      r = push(req, path.substr(11, 24));
    } else if (path.find("/notes") != std::string::npos) {
      r = replay(req, path.substr(11, 24));
    } else {
      r = Reply{404, R"({"success":false})"};
    }
    if (lostAfter) {
      ++faults;
      return drop();
    }
    r.delayMs = delay;
    return r;
  }

  // tag -> the reference it was applied under.
  std::map<int64_t, std::string> applied;
  int requests = 0, faults = 0, resent = 0, doubled = 0, outOfOrder = 0, pulls = 0;

 private:
  Reply drop() { return Reply{0, "", true}; }

  void apply(int64_t tag, const std::string& ref, const std::string& shop) {
    if (!refs_.insert(ref).second) {
      ++resent;
      return;
    }
    if (applied.count(tag)) {
      ++doubled;
      ADD_FAILURE() << "tag " << tag << " applied again under " << ref << " (first " << applied[tag]
                    << ")";
      return;
    }
    applied[tag] = ref;
    std::vector<int64_t>& seen = order_[shop + "|" + std::to_string(tag / kThreadTags % 10)];
    if (!seen.empty() && seen.back() > tag) {
      ++outOfOrder;
      ADD_FAILURE() << "tag " << tag << " applied after " << seen.back();
    }
    seen.push_back(tag);
  }

  Reply pull() {
    ++pulls;
    ++version_;
    std::string s = R"({"success":true,"has_shift":true,"shift":)" + std::string(kOpenShift) +
                    R"(,"cursor":)" + std::to_string(version_) + R"(,"categories":[],"products":[)";
    std::string ids;
    for (int i = 0; i < kProducts; ++i) {
      std::string id = "p" + std::to_string(i);
      if (i) {
        s += ',';
        ids += ',';
      }
      s += R"({"id":")" + id + R"(","name":"Product )" + std::to_string(i) + R"(","price":)" +
           std::to_string(100 + i) + R"(,"quantity":1000,"v":)" + std::to_string(version_) + "}";
      ids += '"' + id + '"';
    }
    return Reply{200, s + R"(],"product_ids":[)" + ids + "]}"};
  }

  Reply push(const Obj& req, const std::string& shop) {
    std::optional<Obj> body = ParseJ(jStr(req, "body"));
    const Arr* ops = body ? jArr(*body, "ops") : nullptr;
    if (!ops) return Reply{400, "{}"};
    Arr results;
    for (const Val& v : *ops) {
      const Obj& op = v.as_object();
      std::string ref = jStr(op, "client_ref");
      apply(jInt(jObj(op, "data"), "tag"), ref, shop);
      results.push_back(Obj{{"client_ref", ref},
                            {"status", "ok"},
                            {"server_id", "srv-" + ref},
                            {"response", Obj{{"success", true}, {"client_ref", ref}}}});
    }
    Obj out{{"success", true}, {"results", results}, {"shift", *ParseJ(kOpenShift)}};
    return Reply{200, Text(out)};
  }

  Reply replay(const Obj& req, const std::string& shop) {
    std::string ref = jStr(jObj(req, "headers"), "Idempotency-Key");
    if (ref.empty()) {
      ADD_FAILURE() << "a replay without its Idempotency-Key";
      return Reply{400, "{}"};
    }
    std::optional<Obj> body = ParseJ(jStr(req, "body"));
    apply(body ? jInt(*body, "tag") : -1, ref, shop);
    return Reply{200, R"({"success":true,"id":"srv-)" + ref + R"("})"};
  }

  std::mt19937_64 rng_;
  int64_t version_ = 0;
  std::set<std::string> refs_;
  std::map<std::string, std::vector<int64_t>> order_;  // shop|thread -> tags applied
};

// The service's socket and its connections, served from this process's one
// thread (so that forking the child is safe), with the child's report pipe
// read in the same loop.
class Wire {
 public:
  explicit Wire(const std::string& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listen_, 64) == 0;
  }
  ~Wire() {
    for (Conn& c : conns_) ::close(c.fd);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return ok_; }
  int listenFd() const { return listen_; }

  // Serves for up to ms (one round of waiting at least), reading `pipe` (when >= 0) and handing
  // each line to onLine; ends early when onLine returns true or the pipe reaches its end (then *eof
  // is set).
  void Serve(ModelService& svc, int64_t ms, int pipe,
             const std::function<bool(const std::string&)>& onLine, bool* eof) {
    const int64_t end = steadyMs() + ms;
    for (;;) {
      int64_t now = steadyMs();
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      int64_t wait = std::max<int64_t>(end - now, 0);
      for (Conn& c : conns_) {
        short ev = c.answered ? 0 : POLLIN;
        if (c.answered && now >= c.sendAt) ev |= POLLOUT;
        if (c.answered && now < c.sendAt) wait = std::min(wait, c.sendAt - now);
        fds.push_back({c.fd, ev, 0});
      }
      if (pipe >= 0) fds.push_back({pipe, POLLIN, 0});
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
      const size_t polled = conns_.size();
      for (size_t i = 0; i < polled; ++i) step(svc, conns_[i], fds[i + 1].revents);
      if (fds[0].revents & POLLIN) {
        int fd;
        while ((fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          conns_.push_back(Conn{fd});
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
      if (pipe >= 0 && (fds.back().revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        ssize_t n = ::read(pipe, buf, sizeof buf);
        if (n <= 0) {
          *eof = true;
          return;
        }
        lines_.append(buf, static_cast<size_t>(n));
        size_t nl;
        bool stop = false;
        while ((nl = lines_.find('\n')) != std::string::npos) {
          std::string line = lines_.substr(0, nl);
          lines_.erase(0, nl + 1);
          stop = onLine(line) || stop;
        }
        if (stop) return;
      }
      if (steadyMs() >= end) return;
    }
  }
  // Connections of a child that is gone: what they held is dropped.
  void DropAll() {
    for (Conn& c : conns_) ::close(c.fd);
    conns_.clear();
    lines_.clear();
  }

 private:
  struct Conn {
    int fd;
    std::string in, out;
    bool answered = false;
    int64_t sendAt = 0;
  };
  static void shut(Conn& c) {
    ::close(c.fd);
    c.fd = -1;
  }
  void step(ModelService& svc, Conn& c, short revents) {
    if (!c.answered && (revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) return shut(c);
      c.in.append(buf, static_cast<size_t>(n));
      size_t nl = c.in.find('\n');
      if (nl == std::string::npos) return;
      std::optional<Obj> req = ParseJ(c.in.substr(0, nl));
      ModelService::Reply r = req ? svc.Answer(*req) : ModelService::Reply{400, "{}"};
      if (r.drop) return shut(c);
      c.out = Text(Obj{{"status", r.status}, {"body", r.body}}) + "\n";
      c.answered = true;
      c.sendAt = steadyMs() + r.delayMs;
      return;
    }
    if (c.answered && (revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return shut(c);
      c.out.erase(0, static_cast<size_t>(n));
      if (c.out.empty()) shut(c);
    }
  }

  int listen_ = -1;
  bool ok_ = false;
  std::vector<Conn> conns_;
  std::string lines_;
};

// --- this process: the kills and the checks -------------------------------

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

struct Tally {
  int kills = 0, duringPull = 0, duringSalvage = 0, salvages = 0;
  // Writes found lost or queued twice at some check, each counted once.
  std::set<int64_t> lost, doubledLocal;
  int wrongStatus = 0, unasked = 0, torn = 0;
  int backups = 0, backupTmps = 0;  // complete copies checked, interrupted ones seen
};

class EngineKillTest : public ::testing::Test {
 protected:
  EngineKillTest() : svc(seed()) {}
  static uint64_t seed() { return static_cast<uint64_t>(envInt("MV_KILL_SEED", 19)); }

  std::string dir() { return folder / "offline"; }
  std::string dbPath() { return dir() + "/" + FileName(kMobile); }

  pid_t startChild(const ChildPlan& plan, int* pipeRead) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      ::close(wire->listenFd());
      gReport = p[1];
      runChild(plan);
    }
    ::close(p[1]);
    *pipeRead = p[0];
    return pid;
  }

  // Handles one report line of the child.
  void note(const std::string& line) {
    if (line.empty()) return;
    int64_t tag = line.size() > 2 ? std::atoll(line.c_str() + 2) : 0;
    switch (line[0]) {
      case 'T':
        tried.insert(tag);
        if (line.ends_with(" k")) keyed.insert(tag);
        break;
      case 'S':
        saved[tag] = line.substr(line.find(' ', 2) + 1);
        break;
      case 'N':
        ++refusedAnswers;
        break;
      case 'O':
        opened = true;
        notice = line.size() > 2 ? line.substr(2) : "";
        break;
      case 'E':
        ADD_FAILURE() << line;
        break;
    }
  }

  // The files as the next start finds them, copied, and read.
  void check(const std::string& when) {
    SCOPED_TRACE(when);
    std::string copy = folder / "check.db";
    for (const char* ext : {"", "-wal"}) {
      std::filesystem::remove(copy + ext);
      std::error_code ec;
      std::filesystem::copy_file(dbPath() + ext, copy + ext, ec);
    }
    std::filesystem::remove(copy + "-shm");
    RawDB raw(copy);
    EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
    std::map<int64_t, std::pair<std::string, std::string>> local;  // tag -> (ref, status)
    pending = 0;
    for (const std::string& row :
         raw.Column("SELECT json_array(client_ref, kind, status, data) FROM outbox ORDER BY seq")) {
      std::optional<Val> v = ParseAny(row);
      const Arr& a = v->as_array();
      std::string ref = vStr(a[0]), kind = vStr(a[1]), status = vStr(a[2]);
      std::optional<Obj> data = ParseJ(vStr(a[3]));
      if (kind == "http") data = ParseJ(jStr(data ? &*data : nullptr, "body"));
      int64_t tag = jInt(data ? &*data : nullptr, "tag");
      if (status == "pending") ++pending;
      if (!tried.count(tag)) {
        ++t.unasked;
        ADD_FAILURE() << "a row nobody asked for: " << row;
      }
      if (!local.emplace(tag, std::make_pair(ref, status)).second &&
          t.doubledLocal.insert(tag).second) {
        ADD_FAILURE() << "tag " << tag << " queued twice: " << row;
      }
    }
    for (const auto& [tag, ref] : saved) {
      auto it = local.find(tag);
      if (it == local.end()) {
        // A set-aside carries pending rows only; the service has the others.
        if (t.salvages > 0 && svc.applied.count(tag)) continue;
        if (t.lost.insert(tag).second) {
          ADD_FAILURE() << "tag " << tag << " answered as saved (" << ref << ") is gone";
        }
        continue;
      }
      const auto& [lref, status] = it->second;
      if (status != "pending" && status != "done") {
        ++t.wrongStatus;
        ADD_FAILURE() << "tag " << tag << " answered as saved is " << status;
      }
      auto ap = svc.applied.find(tag);
      if (status == "done" && (ap == svc.applied.end() || ap->second != lref)) {
        ++t.wrongStatus;
        ADD_FAILURE() << "tag " << tag << " is done under " << lref << " but the service "
                      << (ap == svc.applied.end() ? "never applied it" : "applied " + ap->second);
      }
    }
    // A pull is applied whole or not at all.
    for (const std::string& shop : {kShopA, kShopB}) {
      std::string n = raw.One("SELECT COUNT(*) FROM products WHERE site_id = '" + shop + "'");
      if (n == "0") continue;
      std::string versions = raw.One(
          "SELECT group_concat(DISTINCT json_extract(json, '$.v')) FROM products "
          "WHERE site_id = '" +
          shop + "'");
      std::string cursor =
          raw.One("SELECT v FROM kv WHERE site_id = '" + shop + "' AND k = 'cursor'");
      if (n != std::to_string(kProducts) || versions != cursor) {
        ++t.torn;
        ADD_FAILURE() << shop << ": " << n << " products of versions " << versions << ", cursor "
                      << cursor;
      }
    }
  }

  // A backup copy is complete under its final name, or not there; the copies
  // are removed so that the next start makes one again.
  void checkBackups() {
    const std::string bdir = dir() + "/backup";
    std::error_code ec;
    if (!std::filesystem::exists(bdir, ec)) return;
    for (const auto& e : std::filesystem::directory_iterator(bdir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".db")) {
        ++t.backups;
        RawDB raw(e.path().string());
        EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok") << name;
        EXPECT_NE(raw.One("SELECT COUNT(*) FROM outbox"), "<none>") << name;
      } else {
        ++t.backupTmps;  // a copy the kill interrupted: never under the final name
      }
    }
    std::filesystem::remove_all(bdir, ec);
  }

  // Checkpoints the file and overwrites a page of its catalogue, so that the
  // next open finds it broken while every outbox page still reads.
  void damage() {
    std::vector<std::string> pages;
    {
      RawDB raw(dbPath());
      raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
      pages = raw.Column(
          "SELECT pageno FROM dbstat WHERE name = 'products' AND pagetype = 'leaf' ORDER BY "
          "pageno");
    }
    ASSERT_FALSE(pages.empty());
    std::string bytes = ReadFile(dbPath());
    size_t page = std::stoul(pages[pages.size() / 2]), size = 4096;
    ASSERT_LE(page * size, bytes.size());
    for (size_t i = 0; i < size; ++i) bytes[(page - 1) * size + i] = static_cast<char>(i * 7 + 3);
    WriteFile(dbPath(), bytes);
  }

  TempFolder folder;
  ModelService svc;
  std::unique_ptr<Wire> wire;
  std::set<int64_t> tried;
  std::set<int64_t> keyed;               // queued writes offered with the page's own key
  std::map<int64_t, std::string> saved;  // tag -> client reference
  int refusedAnswers = 0;
  int offeredAgain = 0;  // keyed writes offered again after a kill
  bool opened = false;
  std::string notice;  // of the last open
  int pending = 0;     // at the last check
  // The file was damaged; the next start that opens it sets it aside and
  // carries over the rows that were pending then.
  bool damaged = false;
  int pendingBeforeDamage = 0;
  Tally t;
};

TEST_F(EngineKillTest, KilledAtRandomMomentsLosesAndDoublesNothing) {
  const int kills = envInt("MV_KILLS", 20);
  wire = std::make_unique<Wire>(folder / "svc.sock");
  ASSERT_TRUE(wire->ok());
  std::mt19937_64 rng(seed() * 31 + 7);
  auto within = [&](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % (hi - lo + 1));
  };
  const int64_t began = steadyMs();

  for (int run = 0; run <= kills; ++run) {
    const bool final = run == kills;
    // Every fifth run starts on a damaged file; every other one of those is
    // killed while it carries the file's rows over. The run before a damage
    // is killed during a pull.
    const bool killInSalvage = run % 5 == 4 && run / 5 % 2 == 0 && !final;
    const bool killInPull = run % 5 == 3 && !final;
    SCOPED_TRACE("run " + std::to_string(run));
    ChildPlan plan{folder / "svc.sock", dir(), run, final, seed() * 1000 + run, {}};
    for (int64_t tag : keyed) {
      if (!saved.count(tag)) plan.offerAgain.push_back(tag);
    }
    offeredAgain += static_cast<int>(plan.offerAgain.size());
    svc.mode = final || killInPull ? ModelService::Mode::kUp : ModelService::Mode::kFaulty;
    int pipe = -1;
    pid_t pid = startChild(plan, &pipe);
    ASSERT_GT(pid, 0);
    opened = false;
    notice.clear();
    bool eof = false, ready = false, inPull = false, finished = false;
    int salvageLines = 0, salvageTarget = static_cast<int>(within(1, pending + 4));
    int64_t killAt = -1;
    int pullTries = 0;
    const int64_t started = steadyMs();
    int64_t nextMode = started + within(100, 400);
    auto onLine = [&](const std::string& line) {
      note(line);
      if (line == "R") ready = true;
      if (line == "P") inPull = true;
      if (line == "p") inPull = false;
      if (line == "Z") finished = true;
      if (killInSalvage && line[0] == 'V' && ++salvageLines >= salvageTarget) return true;
      if (killInPull && ready && line == "P") return true;
      return false;
    };
    while (!eof) {
      int64_t now = steadyMs();
      if (now - started > (final ? 300000 : 30000)) {
        ADD_FAILURE() << "the child did not get on (ready " << ready << ")";
        ::kill(pid, SIGKILL);
        break;
      }
      if (!final && !killInPull && svc.mode != ModelService::Mode::kUp && now >= nextMode) {
        int m = static_cast<int>(rng() % 3);
        svc.mode = m == 0 ? ModelService::Mode::kDown : ModelService::Mode::kFaulty;
        nextMode = now + within(100, 400);
      }
      if (!final && ready && killAt < 0 && !killInPull) killAt = now + within(50, 1500);
      int64_t slice = killAt >= 0 ? std::max<int64_t>(killAt - now, 0) : 50;
      bool stop = false;
      wire->Serve(
          svc, std::min<int64_t>(slice, 50), pipe,
          [&](const std::string& line) { return stop = onLine(line) || stop; }, &eof);
      if (final) continue;
      if (stop && killInPull) {
        // A few milliseconds into the pull: its answer is being read or
        // applied. A pull that ended sooner waits for the next one.
        wire->Serve(
            svc, within(2, 30), pipe,
            [&](const std::string& l) {
              onLine(l);
              return false;
            },
            &eof);
        if (inPull || ++pullTries >= 20) break;
        continue;
      }
      if (stop && killInSalvage) break;
      if (killAt >= 0 && steadyMs() >= killAt) break;
    }
    if (!final) {
      ::kill(pid, SIGKILL);
      const bool pullOpen = inPull;
      // What the child wrote before it died still counts.
      while (!eof)
        wire->Serve(
            svc, 1000, pipe,
            [&](const std::string& l) {
              onLine(l);
              return false;
            },
            &eof);
      ++t.kills;
      if (killInPull && pullOpen && inPull) ++t.duringPull;
      if (killInSalvage && !opened) ++t.duringSalvage;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe);
    wire->DropAll();
    if (final) {
      EXPECT_TRUE(finished) << "pending rows were left";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      // A child that ended on its own (a sanitizer's report, a crash) is a
      // fault, not a kill.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself: " << status;
    }
    checkBackups();
    // A kill in the middle of a set-aside leaves the work to the next start.
    if (!opened) continue;
    if (damaged) {
      ++t.salvages;
      damaged = false;
      EXPECT_NE(notice.find("(" + std::to_string(pendingBeforeDamage) + " pending ops recovered)"),
                std::string::npos)
          << notice;
    } else {
      EXPECT_EQ(notice, "");
    }
    check("after run " + std::to_string(run));
    if (run % 5 == 3 && !final) {
      pendingBeforeDamage = pending;
      damage();
      damaged = true;
    }
  }

  // Everything is sent, and once.
  EXPECT_EQ(pending, 0);
  for (const auto& [tag, ref] : saved) {
    if (!svc.applied.count(tag) && t.lost.insert(tag).second) {
      ADD_FAILURE() << "tag " << tag << " answered as saved never arrived";
    }
  }
  for (const auto& [tag, ref] : svc.applied) {
    EXPECT_TRUE(tried.count(tag)) << "tag " << tag << " applied but never asked for";
  }
  const int doubled = static_cast<int>(t.doubledLocal.size()) + svc.doubled;
  const int lost = static_cast<int>(t.lost.size());
  std::printf(
      "kills %d (during a pull %d, during a set-aside %d), set-asides %d, writes tried %zu, "
      "answered as saved %zu, refused %d, applied %zu, lost %d, doubled %d, torn pulls %d, resent "
      "and "
      "recognised %d, keyed writes offered again %d, service faults %d, pulls %d, backups checked "
      "%d (%d cut short), %.1f s\n",
      t.kills, t.duringPull, t.duringSalvage, t.salvages, tried.size(), saved.size(),
      refusedAnswers, svc.applied.size(), lost, doubled, t.torn, svc.resent, offeredAgain,
      svc.faults, svc.pulls, t.backups, t.backupTmps, (steadyMs() - began) / 1000.0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(svc.outOfOrder, 0);
  EXPECT_EQ(t.torn, 0);
  if (kills >= 10) {
    EXPECT_GT(t.duringPull, 0);
    EXPECT_GT(t.duringSalvage, 0);
    EXPECT_GT(saved.size(), static_cast<size_t>(kills));
  }
}

}  // namespace
}  // namespace mv::testing
