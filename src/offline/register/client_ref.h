// Client references and local order numbers of queued operations.
//
// A client reference is an outbox row's primary key and the idempotency key
// under which the push sends it, so it must never repeat: it is a random
// version-4 UUID drawn from the kernel's cryptographic source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "offline/base/json.h"

namespace mv {

// A fresh version-4 UUID, lower-case 8-4-4-4-12 hexadecimal, from getrandom.
// Never fails: a source that cannot be read aborts rather than repeat keys.
std::string NewRef();
// A page-supplied reference is acceptable: 8 to 64 of A-Z, a-z, 0-9, _ and -.
bool ValidRef(std::string_view ref);
// "L", the whole seconds of `at` (ms) modulo 1e9 in upper-case base 36, then
// the first three characters of `ref` upper-cased (fewer when shorter).
std::string LocalOrderNumber(int64_t at, std::string_view ref);
// The shift record's `id` as text; empty when there is no shift.
std::string ShiftRefOf(const Obj* shift);

}  // namespace mv
