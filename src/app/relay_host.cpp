#include "app/relay_host.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "offline/json.h"

namespace mv {

std::string jsq(std::string_view text) { return Text(Val(boost::json::string(text))); }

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
  std::string script = "window.__mvRelay&&window.__mvRelay(";
  script += jsq(id) + "," + jsq(method) + "," + jsq(path) + "," + jsq(body) + "," + hdrs + ")";
  // The time-out starts as the script leaves, not when this thread next
  // runs, so a slow scheduler cannot stretch it.
  const int64_t deadline = clock_.NowMs() + timeout.count();
  page_.dispatchEval(std::move(script));

  MutexLock l(mu_);
  while (!slot->answered && clock_.NowMs() < deadline) clock_.WaitUntil(cv_, mu_, deadline);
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
  return clock_.NowMs() - netAt_.load() < kNetReportMs;
}

bool jsHost::reportNet(bool usable) {
  bool before = Usable();
  // The time first: a reader that sees the new flag must not pair it with a
  // report time from before the silence.
  netAt_.store(clock_.NowMs());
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
  std::string text = Text(o);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::string tmp = dir_ + "/account.json.tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return changed;
    f << text;
    f.flush();
    if (!f) {
      f.close();
      std::filesystem::remove(tmp, ec);
      return changed;
    }
  }
  ::chmod(tmp.c_str(), 0644);
  std::filesystem::rename(tmp, dir_ + "/account.json", ec);
  return changed;
}

}  // namespace mv
