// A queued operation: one row of the outbox table as stored, and the view of
// it that the register ledger reads.
#pragma once

#include <cstdint>
#include <string>

#include "offline/base/json.h"

namespace mv {

// A queued operation as the register ledger sees it.
struct PendingOp {
  std::string ClientRef;
  std::string Kind;  // sale, cash, cash_undo, shift_open, shift_close, http
  Obj Data;          // the row's data parsed; empty when it is not a JSON object
  std::string ShiftRef;
  int64_t At = 0;  // when it happened, ms
  std::string By;
};

// One row of the outbox table, a field per column, in column order.
struct OutboxRow {
  std::string ClientRef;
  std::string SiteID;
  std::string Kind;
  std::string Data;  // JSON text
  std::string ShiftRef;
  int64_t At = 0;
  std::string By;
  int64_t CreatedAt = 0;
  std::string Status = "pending";  // pending, done, conflict, dropped, seen
  int Attempts = 0;
  int64_t Next = 0;  // next_at
  std::string LocalNumber;
  std::string ServerID;
  std::string Message;
  int64_t DoneAt = 0;
  int64_t Seq = 0;
  int64_t ServerSeen = 0;

  // The queue position: Seq when above 0, else CreatedAt.
  int64_t Created() const { return Seq > 0 ? Seq : CreatedAt; }
  int64_t NextAt() const { return Next; }
  // The row as the ledger reads it (Data parsed; an empty object if not JSON).
  PendingOp Op() const {
    return PendingOp{ClientRef, Kind, ParseJ(Data).value_or(Obj()), ShiftRef, At, By};
  }
};

}  // namespace mv
