// The register's view of a shop in the local store: the shift the cashier
// sees (the stored server shift with the pending register operations applied,
// see ledger.h), and the remembered server state it starts from.
//
// The register writes and reads themselves (op, localAnswer, shift, report,
// history) are Engine methods, declared in engine.h and built in
// register.cpp, because they reach the server through the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "offline/json.h"
#include "offline/ledger.h"
#include "offline/store.h"

namespace mv {

// The shop's open shift and the shift its last queued closing closed: the
// `shift` key with the shop's pending operations applied, numbered from
// `last_number`. Equal to ApplyLedger of those three readings; each pending
// row's data is parsed once per process and the fold continues from the
// previous call while the queue only grew.
ShiftView ledger(Store& st, std::string_view site);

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
// included, stores "null". Store failures are ignored.
void saveServerShift(Store& st, std::string_view site, const Val* value);
// The highest shift number seen; 0 when missing or not a whole number.
int64_t lastNumber(Store& st, std::string_view site);
// Raises the highest shift number seen to n; it never goes down.
void noteNumber(Store& st, std::string_view site, int64_t n);

// The decimal whole number in `text` (optional sign, nothing else); 0 for
// anything else, as numbers kept in the kv table are read.
int64_t kvNumber(std::string_view text);
// A server identifier: exactly 24 lower-case hexadecimal digits.
bool isServerID(std::string_view id);

}  // namespace mv
