// The register's operations: sales, cash movements and shift openings and
// closings queued as outbox rows and pushed at once when the service is
// reachable, and the shift reads answered from the server or the ledger.
//
// Register is given only the EngineContext: the immediate push goes through
// the context's PushSite, so it holds no lock of its own and never holds one
// while calling the context, the host or the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "offline/base/json.h"
#include "offline/base/status.h"
#include "offline/base/texts.h"
#include "offline/engine/context.h"
#include "offline/store/outbox_row.h"

namespace mv {

class Register {
 public:
  explicit Register(EngineContext& ctx) : ctx_(ctx) {}
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

  // One register write of `kind` (sale, cash, cash_undo, shift_open,
  // shift_close): checked against the ledger, queued, pushed at once when the
  // host is usable; the server's answer for it, else localAnswer. 400 for a
  // body that is not an object or a sale without lines, 409 need_shift, 500
  // when the row could not be stored.
  Answer op(const StorePtr& st, const std::string& site, std::string_view kind,
            std::string_view body, const Texts& t);
  // What op does once the row is stored: the immediate push and its answer,
  // which follows the row's state after it: the server's answer or the local
  // one while pending or done, a 409 refusal once conflict or dropped. May
  // throw; op then answers the row locally.
  Answer afterQueued(const StorePtr& st, const std::string& site, std::string_view kind,
                     const OutboxRow& row, std::optional<uint64_t> before, const Texts& t);
  // The offline answer for a queued row, from the ledger that now holds it.
  Answer localAnswer(const StorePtr& st, const std::string& site, std::string_view kind,
                     const OutboxRow& row, const Texts& t);
  // GET /pos-shift: keeps the server's shift, answers the local view of it.
  Answer shift(const StorePtr& st, const std::string& site, std::string_view path);
  // GET /pos-shift/report for `id` ("current", a server id or a local one).
  Answer report(const StorePtr& st, const std::string& site, std::string_view id,
                std::string_view path, const Texts& t);
  // GET /pos-shift/history; the first page is kept for offline use.
  Answer history(const StorePtr& st, const std::string& site, std::string_view path, bool firstPage,
                 const Texts& t);

 private:
  EngineContext& ctx_;
};

}  // namespace mv
