// The relay host: how the offline engine reaches the service. Every server
// request of the engine is handed to the panel page open in the window, which
// performs it with its own fetch (its sign-in cookie, the browser's proxy)
// and hands the answer back through mvRelayDone. The host also keeps the
// page's network report and the signed-in account (saved in account.json so
// the right database opens while offline, before any page has loaded).
//
// Portable: the page is reached through a PageLink, so the host is tested
// without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "offline/base/mutex.h"
#include "offline/engine/engine.h"

namespace mv {

// What the host needs of the window: a script evaluated later on the UI
// thread, and whether the caller is on that thread.
class PageLink {
 public:
  virtual ~PageLink() = default;
  // Any thread: evaluates `script` on the UI thread, in the page that is
  // current when it runs, after everything dispatched before it.
  virtual void dispatchEval(std::string script) = 0;
  // Any thread: calls page function `entry` with the arguments of the JSON
  // array `argsJson` in the same way and order (Browser::callEntry); by
  // default as the script entryScript(entry, argsJson).
  virtual void dispatchCall(std::string entry, std::string argsJson);
  virtual bool onUiThread() const = 0;
};

// `text` as a JSON string literal, quotes included; also a valid page-script
// string literal ('<', '>', '&', U+2028 and U+2029 are escaped).
std::string jsq(std::string_view text);

// Replaces <dir>/<name> with `text` (mode 0600, folders 0700) so that after a crash or a
// power cut the file is either the old one or the new one whole: written to
// <name>.tmp, flushed to the disk, renamed over, and the folder flushed.
// Creates `dir` when missing. Errors (kIO, with the system's text): nothing
// replaced, and no temporary file left behind.
Status replaceFileDurably(const std::string& dir, const std::string& name, std::string_view text);

// The error text of a request the page never answered.
inline constexpr const char* kNoAnswer = "no answer from the page";

// How long a page's network report stays valid.
inline constexpr int64_t kNetReportMs = 90000;

class jsHost final : public Host, public HeaderCaller {
 public:
  // `page` and `clock` must outlive the host; `dir` holds account.json.
  jsHost(PageLink& page, std::string dir, Clock& clock = SystemClock());

  // A relayed request without extra headers; see CallH.
  Result<Answer> Call(std::string_view method, std::string_view path, std::string_view body,
                      std::chrono::milliseconds timeout) override;
  // One request performed by the page: its status (302 for a redirect, 0
  // when the page's fetch failed) and body; an error carrying the page's
  // error text when it gave one, or kNoAnswer (kUnavailable) when no answer
  // came within `timeout`. Never on the UI thread: there it answers
  // kInternal at once (and aborts debug builds), since the page could only
  // answer once the UI thread is free.
  Result<Answer> CallH(std::string_view method, std::string_view path, std::string_view body,
                       const std::map<std::string, std::string>& headers,
                       std::chrono::milliseconds timeout) override MV_EXCLUDES(mu_);

  // Delivers the page's answer to the request `id`; an id not waiting (timed
  // out, answered already, never issued) is ignored. Never blocks.
  void done(const std::string& id, int status, std::string body, const std::string& err)
      MV_EXCLUDES(mu_);

  // True when the page's last report said usable and is less than 90 s old.
  bool Usable() override;
  // Stores the page's report, stamped now. True when Usable() changed by it
  // (a report after 90 s of silence counts as a change).
  bool reportNet(bool usable);

  std::string Mobile() override MV_EXCLUDES(acctMu_);
  std::string Name() override MV_EXCLUDES(acctMu_);
  // Reads <dir>/account.json into Mobile and Name; a missing or unreadable
  // file gives empty texts.
  void loadAccount() MV_EXCLUDES(acctMu_);
  // Stores the account and writes it through account.json.tmp. True when the
  // mobile differs from the one stored before. A failed write keeps the
  // previous file (the account still changes for this run).
  bool setAccount(const std::string& mobile, const std::string& name) MV_EXCLUDES(acctMu_);

  // Ends the relay: every waiting request answers kClosed at once, and so
  // does every later one. For the end of the process (and of a test), when
  // no page will answer any more.
  void close() MV_EXCLUDES(mu_);

  // Requests waiting for their answer.
  size_t PendingForTesting() MV_EXCLUDES(mu_);

 private:
  struct Slot {
    bool answered = false;
    Result<Answer> res = Answer{};
  };

  // Constant after construction.
  PageLink& page_;
  const std::string dir_;
  Clock& clock_;

  Mutex mu_;
  CondVar cv_;                          // signalled by done
  int64_t seq_ MV_GUARDED_BY(mu_) = 0;  // relay requests made
  bool closed_ MV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Slot>> pend_ MV_GUARDED_BY(mu_);

  std::atomic<bool> net_{false};
  // When the last report came, steady ms: only its age is asked, so a wall
  // clock set back cannot keep a silent page "usable".
  std::atomic<int64_t> netAt_{0};

  Mutex acctMu_;
  std::string mobile_ MV_GUARDED_BY(acctMu_);
  std::string name_ MV_GUARDED_BY(acctMu_);
};

}  // namespace mv
