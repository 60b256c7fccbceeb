// The register's view of a shop in the local store: the shift the cashier
// sees (the stored server shift with the pending register operations applied,
// see ledger.h), and the remembered server state it starts from.
//
// The register writes and reads themselves (op, localAnswer, shift, report,
// history) are the Register's, in register.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "offline/base/json.h"
#include "offline/register/ledger.h"
#include "offline/store/store.h"

namespace mv {

// The shop's open shift and the shift its last queued closing closed: the
// `shift` key with the shop's pending operations applied, numbered from
// `last_number`. Equal to ApplyLedger of those three readings; each pending
// row's data is parsed once per process, the fold continues from the
// previous call while the queue only grew, and the queue is not read at all
// while the store's pending version says it has not changed.
ShiftView ledger(Store& st, std::string_view site);
// The same view handed to `use` in place, without a copy: a long day's shift
// holds every cash movement. `use` runs under the ledger's lock, so it must
// be quick and must not call into the ledger or the store.
using ShiftViewUse = std::function<void(const ShiftView&)>;
void withLedger(Store& st, std::string_view site, const ShiftViewUse& use);

// The store's pending version (see Store::PendingVersion) while it is open;
// nullopt once closed, so nothing read from a closed store is reused.
std::optional<uint64_t> PendingVersionOf(Store& st);
// Tells the ledger that `row` was queued while the pending version went from
// `before` to `after` (read just before and after InsertOp): when nothing
// else changed, the next ledger() folds it on without reading the queue.
void NoteQueued(Store& st, const OutboxRow& row, std::optional<uint64_t> before,
                std::optional<uint64_t> after);

// `answer` with the shop's VAT settings added (vat_enabled, vat_rate,
// vat_trn); unchanged when the `vat` key holds no JSON object.
Obj vatFields(Store& st, std::string_view site, Obj answer);

// The history answer with the locally known shifts put in: the open and the
// closed shift of the ledger first when the server's list lacks them, the
// server's open shift replaced by the local one, non-objects dropped, and
// `total` raised to the length of the list when below it.
Obj withLocal(Store& st, std::string_view site, Obj answer);

// The stored server shift; nullopt when none is stored, it is "null" or it is
// not a JSON object.
std::optional<Obj> serverShift(Store& st, std::string_view site);
// Stores an object value (and notes its number); anything else, nullptr
// included, stores "null". Stored as a mark (Store::PutMarked), so that a
// pull asked for before it keeps its older shift out; with marksSeen, not
// stored when another mark stored a shift after marksSeen was read. Store
// failures are ignored.
void saveServerShift(Store& st, std::string_view site, const Val* value,
                     std::optional<uint64_t> marksSeen = std::nullopt);
// The writes saveServerShift makes, appended to `out`, for callers that store
// a server shift together with other changes.
void serverShiftWrites(const Val* value, KVWrites& out);
// The writes for what the server's answer to an accepted register write of
// `kind` says of the shift, appended to `out`: its `shift` when it has one
// (the shift opened, changed or, null, closed), and for a closing the number
// of the shift it closed.
void answerShiftWrites(std::string_view kind, const Obj& response, KVWrites& out);
// The write that raises the highest shift number seen to n (none for n <= 0).
void numberWrite(int64_t n, KVWrites& out);
// The highest shift number seen; 0 when missing or not a whole number.
int64_t lastNumber(Store& st, std::string_view site);
// Raises the highest shift number seen to n; it never goes down.
void noteNumber(Store& st, std::string_view site, int64_t n);

// A server identifier: exactly 24 lower-case hexadecimal digits.
bool isServerID(std::string_view id);

}  // namespace mv
