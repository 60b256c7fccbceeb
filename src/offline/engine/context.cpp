// The engine's side of what its parts share: the system clock, the sync
// status's JSON form and what counts as having reached the server.
#include "offline/engine/context.h"

namespace mv {
namespace {

// Wall time from NowMs can jump when the system clock is set, so deadlines are measured against
// SteadyMs, which never goes backwards.
class SystemClockImpl final : public Clock {
 public:
  int64_t NowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t SteadyMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void WaitUntil(CondVar& cv, Mutex& mu, Deadline deadline) override MV_REQUIRES(mu) {
    // A deadline of 5000 at steady time 4800 waits at most 200 ms; one already past returns
    // without releasing mu. An early wake also returns, so callers must recheck their condition.
    int64_t left = deadline.steadyMs - SteadyMs();
    if (left <= 0) return;
    cv.WaitFor(mu, std::chrono::milliseconds(left));
  }
};

void appendKey(std::string& out, const char* key) {
  // A lone "{" has size 1, so the first key gets no comma.
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl* c = new SystemClockImpl();
  return *c;
}

// An error status such as 404 or 500 still counts as reached; 0, 502 to 504 and 520 to 530 do not.
bool reached(int status, const Status& err) {
  if (!err.ok() || status == 0) return false;
  if (status == 502 || status == 503 || status == 504) return false;
  if (status >= 520 && status <= 530) return false;
  return true;
}

bool reached(const Result<Answer>& r) {
  if (!r.ok()) return false;
  return reached(r->status, Status());
}

// Keys keep the order written here, where Text would sort them. Mobile and Notice pass through
// Text, which does any escaping.
std::string SyncStatus::JSON() const {
  std::string o = "{";
  appendKey(o, "mobile");
  o += Text(Val(Mobile));
  appendKey(o, "pending");
  o += std::to_string(Pending);
  appendKey(o, "conflicts");
  o += std::to_string(Conflicts);
  appendKey(o, "syncing");
  o += Syncing ? "true" : "false";
  appendKey(o, "offline");
  o += Offline ? "true" : "false";
  appendKey(o, "auth_needed");
  o += AuthNeeded ? "true" : "false";
  appendKey(o, "last_ok_at");
  o += std::to_string(LastOkAt);
  appendKey(o, "products");
  o += std::to_string(Products);
  if (!Notice.empty()) {
    appendKey(o, "notice");
    o += Text(Val(Notice));
  }
  appendKey(o, "warming");
  o += Warming ? "true" : "false";
  appendKey(o, "warm_at");
  o += std::to_string(WarmAt);
  o += '}';
  return o;
}

std::string PullChange::JSON() const {
  return "{\"products\":" + std::to_string(Products) + ",\"deleted\":" + std::to_string(Deleted) +
         ",\"cats\":" + (Cats ? "true" : "false") + "}";
}

}  // namespace mv
