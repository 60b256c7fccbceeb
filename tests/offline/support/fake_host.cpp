/*
 * Answers the engine's calls from a list of scripted rules and lets tests see when a thread is
 * blocked in a call or on the clock. One mutex guards the script, the request log and the hang
 * state, and one condition variable serves both the calls that hang and the test waiting for them.
 * The clock keeps the deadlines of its current waiters, so a test can wait for a sleeper before it
 * moves time.
 */
#include "offline/support/fake_host.h"

#include <stdexcept>
#include <thread>

namespace mv::testing {

FakeHost::FakeHost() = default;

FakeHost::~FakeHost() { ReleaseHangs(); }

void FakeHost::SetMobile(const std::string& mobile) {
  std::lock_guard<std::mutex> l(mu_);
  mobile_ = mobile;
}

void FakeHost::SetName(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  name_ = name;
}

std::string FakeHost::Mobile() {
  std::lock_guard<std::mutex> l(mu_);
  return mobile_;
}

std::string FakeHost::Name() {
  std::lock_guard<std::mutex> l(mu_);
  return name_;
}

void FakeHost::On(const std::string& method, const std::string& prefix, Reply reply) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back(Rule{method, prefix, std::move(reply)});
}

std::vector<FakeHost::Request> FakeHost::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

int FakeHost::Count(const std::string& method, const std::string& prefix) const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const Request& r : requests_) {
    if ((method.empty() || r.method == method) && r.path.compare(0, prefix.size(), prefix) == 0) {
      ++n;
    }
  }
  return n;
}

void FakeHost::ReleaseHangs() {
  std::lock_guard<std::mutex> l(mu_);
  released_ = true;
  cv_.notify_all();
}

bool FakeHost::AwaitHanging(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return hanging_ >= n; });
}

Result<Answer> FakeHost::Call(std::string_view method, std::string_view path, std::string_view body,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  requests_.push_back(Request{std::string(method), std::string(path), std::string(body), timeout});
  Reply reply{404, R"({"success":false})"};
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if ((it->method.empty() || it->method == method) &&
        path.substr(0, it->prefix.size()) == it->prefix) {
      // Copied, because the wait below gives up the lock and On() may then grow the rules and move
      // them.
      reply = it->reply;
      break;
    }
  }
  if (reply.hang) {
    ++hanging_;
    // Wakes AwaitHanging(), which shares this condition variable with the hanging calls; hence
    // notify_all.
    cv_.notify_all();
    // Bounded, so that a test that forgets to release cannot hang the run.
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_; });
    --hanging_;
    return Error(Code::kUnavailable, "request abandoned");
  }
  if (reply.error) return Error(Code::kUnavailable, "no answer");
  if (reply.raise) throw std::runtime_error("host broke");
  return Answer{reply.status, reply.body};
}

void FakeClock::WaitUntil(CondVar& cv, Mutex& mu, Deadline deadline) {
  std::multiset<int64_t>::iterator it;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Waiters may share a deadline, so the entry is kept as an iterator and erased alone; other
    // inserts and erases leave it valid.
    it = sleepers_.insert(deadline.steadyMs);
  }
  // May return before the deadline, after about a millisecond, so the caller has to check and wait
  // again.
  if (!Passed(deadline)) cv.WaitFor(mu, std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> l(mu_);
  sleepers_.erase(it);
}

bool FakeClock::HasSleeper(int64_t deadlineMs) {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_.count(deadlineMs) > 0;
}

bool FakeClock::AwaitSleeper(int64_t deadlineMs, std::chrono::milliseconds limit) {
  return Eventually([&] { return HasSleeper(deadlineMs); }, limit);
}

}  // namespace mv::testing
