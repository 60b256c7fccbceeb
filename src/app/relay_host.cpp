#include "app/relay_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/js_literal.h"
#include "app/start_page.h"
#include "offline/base/json.h"

namespace mv {

std::string jsq(std::string_view text) { return Text(Val(boost::json::string(text))); }

void PageLink::dispatchCall(std::string entry, std::string argsJson) {
  dispatchEval(entryScript(entry, argsJson));
}

Status replaceFileDurably(const std::string& dir, const std::string& name, std::string_view text) {
  if (Status s = makeFolders(dir); !s.ok()) return s;
  const std::string path = dir + "/" + name, tmp = path + ".tmp";
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return Error(Code::kIO, std::strerror(err ? err : EIO));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Code::kIO, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    off += static_cast<size_t>(n);
  }
  // Only the app reads these files (the account, the panel-ready address):
  // private whatever the umask, so an old 0644 file does not stay readable.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
  // The rename itself lives in the folder: without this a power cut can
  // bring back the old file, or none.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error(Code::kIO, std::strerror(errno));
  int rc = ::fsync(dfd), err = errno;
  ::close(dfd);
  if (rc != 0) return Error(Code::kIO, std::strerror(err));
  return Status::Ok();
}

jsHost::jsHost(PageLink& page, std::string dir, Clock& clock)
    : page_(page), dir_(std::move(dir)), clock_(clock) {}

Result<Answer> jsHost::Call(std::string_view method, std::string_view path, std::string_view body,
                            std::chrono::milliseconds timeout) {
  return CallH(method, path, body, {}, timeout);
}

Result<Answer> jsHost::CallH(std::string_view method, std::string_view path, std::string_view body,
                             const std::map<std::string, std::string>& headers,
                             std::chrono::milliseconds timeout) {
  if (page_.onUiThread()) {
    // The page can only answer once the UI thread returns to its loop, so
    // waiting here would freeze the window for the whole time-out.
    std::fprintf(stderr, "morvane: relay request made on the UI thread\n");
#ifndef NDEBUG
    std::abort();
#endif
    return Error(Code::kInternal, "relay request made on the UI thread");
  }
  std::string hdrs = "{}";
  if (!headers.empty()) {
    Obj o;
    for (const auto& [k, v] : headers) o[k] = v;
    hdrs = Text(o);
  }
  auto slot = std::make_shared<Slot>();
  std::string id;
  {
    MutexLock l(mu_);
    if (closed_) return Error(Code::kClosed, "the relay is closed");
    id = "r" + std::to_string(++seq_);
    pend_[id] = slot;
  }
  std::string args =
      "[" + jsq(id) + "," + jsq(method) + "," + jsq(path) + "," + jsq(body) + "," + hdrs + "]";
  // The time-out starts as the script leaves, not when this thread next
  // runs, so a slow scheduler cannot stretch it.
  const Deadline deadline = clock_.After(timeout.count());
  page_.dispatchCall("__mvRelay", std::move(args));

  MutexLock l(mu_);
  while (!slot->answered && !clock_.Passed(deadline)) clock_.WaitUntil(cv_, mu_, deadline);
  if (slot->answered) return std::move(slot->res);
  pend_.erase(id);
  return Error(Code::kUnavailable, kNoAnswer);
}

void jsHost::done(const std::string& id, int status, std::string body, const std::string& err) {
  MutexLock l(mu_);
  auto it = pend_.find(id);
  if (it == pend_.end()) return;
  std::shared_ptr<Slot> slot = std::move(it->second);
  pend_.erase(it);
  if (err.empty())
    slot->res = Answer{status, std::move(body)};
  else
    slot->res = Error(Code::kUnavailable, err);
  slot->answered = true;
  cv_.SignalAll();
}

void jsHost::close() {
  MutexLock l(mu_);
  closed_ = true;
  for (auto& [id, slot] : pend_) {
    slot->res = Error(Code::kClosed, "the relay is closed");
    slot->answered = true;
  }
  pend_.clear();
  cv_.SignalAll();
}

size_t jsHost::PendingForTesting() {
  MutexLock l(mu_);
  return pend_.size();
}

bool jsHost::Usable() {
  if (!net_.load()) return false;
  return clock_.SteadyMs() - netAt_.load() < kNetReportMs;
}

bool jsHost::reportNet(bool usable) {
  bool before = Usable();
  // The time first: a reader that sees the new flag must not pair it with a
  // report time from before the silence.
  netAt_.store(clock_.SteadyMs());
  net_.store(usable);
  return usable != before;
}

std::string jsHost::Mobile() {
  MutexLock l(acctMu_);
  return mobile_;
}

std::string jsHost::Name() {
  MutexLock l(acctMu_);
  return name_;
}

void jsHost::loadAccount() {
  std::ifstream f(dir_ + "/account.json", std::ios::binary);
  std::string mobile, name;
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    if (auto o = ParseJ(ss.str())) {
      // Only text members count: a hand-edited number is no account.
      if (auto* m = o->if_contains("mobile"); m && m->is_string()) mobile = m->as_string();
      if (auto* n = o->if_contains("name"); n && n->is_string()) name = n->as_string();
    }
  }
  MutexLock l(acctMu_);
  mobile_ = std::move(mobile);
  name_ = std::move(name);
}

bool jsHost::setAccount(const std::string& mobile, const std::string& name) {
  bool changed;
  {
    MutexLock l(acctMu_);
    changed = mobile != mobile_;
    mobile_ = mobile;
    name_ = name;
  }
  Obj o;
  o["mobile"] = mobile;
  o["name"] = name;
  // A failed write keeps the previous file; the account still changes for
  // this run.
  (void)replaceFileDurably(dir_, "account.json", Text(o));
  return changed;
}

}  // namespace mv
