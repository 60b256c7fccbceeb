/*
 * Plays the service for synchronisation tests and supplies the clock and the fixture around the
 * engine. Both call forms build a request and meet in one function, which records it and then
 * takes the reply from the handler or, without one, from the rules. One mutex guards the script
 * and the log, but is not held while a handler runs. The fixture builds the engine on that
 * service, clock and a temporary folder, and its helpers queue rows in the store and read them
 * back.
 */
#include "offline/support/fake_service.h"

#include <thread>

namespace mv::testing {
bool AwaitTrue(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void FakeService::SetMobile(const std::string& mobile) {
  std::lock_guard<std::mutex> l(mu_);
  mobile_ = mobile;
}

void FakeService::SetName(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  name_ = name;
}

void FakeService::SetHandler(Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(h);
}

void FakeService::On(const std::string& method, const std::string& prefix, Reply reply, int times) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back(Rule{method, prefix, std::move(reply), times});
}

std::vector<FakeService::Request> FakeService::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<FakeService::Request> FakeService::Requests(const std::string& method,
                                                        const std::string& prefix) const {
  std::vector<Request> out;
  // Requests() takes the lock itself and the mutex is not recursive, so none is held here; it
  // returns a copy, so moving entries out leaves the log whole.
  for (Request& r : Requests()) {
    if ((method.empty() || r.method == method) && r.path.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

int FakeService::Count(const std::string& method, const std::string& prefix) const {
  return static_cast<int>(Requests(method, prefix).size());
}

void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

std::string FakeService::Mobile() {
  std::lock_guard<std::mutex> l(mu_);
  return mobile_;
}

std::string FakeService::Name() {
  std::lock_guard<std::mutex> l(mu_);
  return name_;
}

Result<Answer> FakeService::Call(std::string_view method, std::string_view path,
                                 std::string_view body, std::chrono::milliseconds timeout) {
  Request r{std::string(method), std::string(path), std::string(body), {}, false, timeout};
  return answer(std::move(r));
}

Result<Answer> FakeService::CallH(std::string_view method, std::string_view path,
                                  std::string_view body,
                                  const std::map<std::string, std::string>& headers,
                                  std::chrono::milliseconds timeout) {
  Request r{std::string(method), std::string(path), std::string(body), headers, true, timeout};
  return answer(std::move(r));
}

Result<Answer> FakeService::answer(Request req) {
  Handler h;
  Reply reply{404, R"({"success":false})"};
  {
    std::lock_guard<std::mutex> l(mu_);
    // Logged before a reply is chosen, so calls that fail are counted too.
    requests_.push_back(req);
    h = handler_;
    if (!h) {
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        // A used-up rule is passed over and an older match takes its place: with an always rule
        // and a newer one of times 2, calls one and two get the newer reply and call three the
        // older.
        if (it->times == 0) continue;
        if ((it->method.empty() || it->method == req.method) &&
            req.path.compare(0, it->prefix.size(), it->prefix) == 0) {
          reply = it->reply;
          if (it->times > 0) --it->times;
          break;
        }
      }
    }
  }
  // The handler runs unlocked: it may be slow or call back into the test.
  if (h) reply = h(req);
  if (reply.error) return Error(Code::kUnavailable, "no answer");
  return Answer{reply.status, reply.body};
}

void StepClock::WaitUntil(CondVar& cv, Mutex& mu, Deadline deadline) {
  if (autoAdvance.load()) {
    int64_t t = steady_.load();
    // Moves the clock only forward, even when several threads wait. From 1000 with deadline 5000
    // it becomes 5000; if another thread has made it 6000 meanwhile, the exchange fails, t becomes
    // 6000 and the loop ends.
    while (t < deadline.steadyMs && !steady_.compare_exchange_weak(t, deadline.steadyMs)) {
    }
    return;
  }
  if (!Passed(deadline)) cv.WaitFor(mu, std::chrono::milliseconds(1));
}

bool SyncEngine::AwaitPulls(int n, std::chrono::milliseconds limit) {
  // Compares with the running total, so to await one more pull, pass the count read beforehand
  // plus one.
  return AwaitTrue([&] { return pullsEnded.load() >= n; }, limit);
}

bool SyncEngine::AwaitWarmEnd(std::chrono::milliseconds limit) {
  // Also true at once when no warm-up has started yet.
  return AwaitTrue([&] { return !warmUp().running(); }, limit);
}

SyncFixture::SyncFixture() {
  svc.SetMobile(kPhone);
  svc.SetName("Sara");
  engine = std::make_unique<SyncEngine>(svc, folder / "offline", "", clock);
}

SyncFixture::~SyncFixture() {
  // Destroying the engine stops it, so this comes before the stores are closed.
  engine.reset();
  CloseAll();  // the registry would outlive the test's folder otherwise
}

StorePtr SyncFixture::St() {
  StorePtr st = engine->store();
  EXPECT_NE(st, nullptr);
  return st;
}

OutboxRow SyncFixture::Queue(const std::string& ref, const std::string& kind,
                             const std::string& site, const std::string& data) {
  OutboxRow r;
  r.ClientRef = ref;
  r.SiteID = site;
  r.Kind = kind;
  r.Data = data;
  r.At = r.CreatedAt = clock.NowMs();
  r.By = "Sara";
  EXPECT_TRUE(St()->InsertOp(r).ok());
  return Row(ref);
}

OutboxRow SyncFixture::QueueHTTP(const std::string& ref, const std::string& method,
                                 const std::string& path, const std::string& body,
                                 const std::string& site) {
  Obj d;
  d["method"] = method;
  d["path"] = path;
  // Kept as a string inside the row's JSON, not as a nested object, even when empty.
  d["body"] = body;
  d["headers"] = Obj{{"Content-Type", "application/json"}};
  return Queue(ref, "http", site, Text(d));
}

OutboxRow SyncFixture::Row(const std::string& ref) {
  std::optional<OutboxRow> r = St()->OpByRef(ref);
  EXPECT_TRUE(r.has_value()) << ref;
  return r.value_or(OutboxRow{});
}

Obj SyncFixture::J(std::string_view text) {
  std::optional<Obj> o = ParseJ(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(Obj());
}

std::string SyncFixture::PushAnswer(const std::vector<std::pair<std::string, std::string>>& results,
                                    const std::string& extra) {
  std::string s = R"({"success":true,"results":[)";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) s += ',';
    // Nothing is escaped, so refs and statuses must be plain text. The pair (a, ok) gives
    // server_id srv-a and message m-a; each result has both, whatever its status.
    s += R"({"client_ref":")" + results[i].first + R"(","status":")" + results[i].second +
         R"(","server_id":"srv-)" + results[i].first + R"(","response":{"message":"m-)" +
         results[i].first + R"("}})";
  }
  s += "]";
  // The extra text is one or more ready-made members without a leading comma, such as "cursor":5.
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

}  // namespace mv::testing
