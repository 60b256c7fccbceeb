// JSON values as every engine module reads and writes them.
//
// Parsing is Boost.JSON with every number turned into a 64-bit double, so
// values read from the server and from the database compare and re-encode the
// same way. Text() is our canonical writer: keys in ascending byte order,
// numbers in their shortest round-trip form, and <, >, &, U+2028, U+2029
// escaped so that the text can be placed inside a page script. The lenient
// readers (jStr, jNum, ...) accept the slightly different types servers send.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

using Val = boost::json::value;
using Obj = boost::json::object;
using Arr = boost::json::array;

// An HTTP-like answer to a page call: a status code and a JSON body.
struct Answer {
  int status = 0;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// The text decoded as a JSON object, numbers as doubles; nullopt when the text
// is not a JSON object (arrays, numbers, null and invalid text included).
// Every number is the correctly rounded double of its decimal text (so
// 123456789012345678 becomes 123456789012345680; 1e400 is infinite and makes
// Text "null"). A repeated key keeps its last value. Nesting deeper than 1000
// levels is invalid. Bytes that are not UTF-8 are kept as they are (Text
// writes them as U+FFFD); lone surrogate escapes ("\ud83d" of a cut emoji)
// decode as U+FFFD.
std::optional<Obj> ParseJ(std::string_view text);
// Any JSON text decoded, by the same rules; nullopt when invalid.
std::optional<Val> ParseAny(std::string_view text);
// ParseAny with the value's memory taken from sp (a monotonic resource
// released after each of many small texts, say); the value must not outlive
// that memory.
std::optional<Val> ParseAny(std::string_view text, boost::json::storage_ptr sp);

// Compact canonical JSON text of `v` (see the file comment); "null" when the
// value cannot be encoded (a non-finite number anywhere in it). Integer-kind
// values (int64, uint64) are written as their double value. Control
// characters are escaped (\n \t \r \b \f short, others \u00xx), as are
// \" and \\; other text is written as UTF-8, invalid bytes as U+FFFD (one
// per maximal invalid part). Keys too: they are sorted as written, and keys
// that become equal so keep the last member, as parsing does.
std::string Text(const Val& v);
std::string Text(const Obj& o);
// Whether `text` is exactly what Text writes for the value it decodes to, told
// from the text alone: a text already in that form can be kept as it is
// instead of written again. False for invalid JSON, and for
// forms Text would change (white space, keys out of order or repeated, other
// escapes, other number forms); a key with an escape also answers false.
bool IsCanonical(std::string_view text);

// A deep copy, as encoding and decoding would give it: integer-kind numbers
// become doubles, and an object holding a non-finite number gives an empty
// object. nullptr gives nullopt.
std::optional<Obj> clone(const Obj* o);

// The number as Text writes it: shortest round-trip form, exponent form only
// below 1e-6 or from 1e21 on ("1e+21", "1e-7"); "null" when not finite.
std::string NumberText(double d);
// The number in plain decimal notation, fewest digits that read back, never an
// exponent (1e21 gives "1" and 21 zeros).
std::string PlainNumber(double d);

// `s` with every invalid maximal UTF-8 part replaced by U+FFFD, as Text
// writes strings.
std::string repairUtf8(std::string_view s);

// Lenient member readers. A nullptr object reads as missing.
// Text: a string as is, a boolean "true"/"false", a number as PlainNumber;
// empty for missing, null, objects and lists.
std::string jStr(const Obj* o, std::string_view key);
// Number: a finite number as is, true 1, false 0, a string trimmed of white
// space read as a finite decimal number; 0 otherwise.
double jNum(const Obj* o, std::string_view key);
// jNum truncated toward zero to int64 (saturating at the int64 limits).
int64_t jInt(const Obj* o, std::string_view key);
// True only for the boolean true or the string "true" exactly.
bool jBool(const Obj* o, std::string_view key);
// The member when it is a list / an object, else nullptr.
const Arr* jArr(const Obj* o, std::string_view key);
const Obj* jObj(const Obj* o, std::string_view key);
// The key is present, whatever its value (null included).
bool has(const Obj* o, std::string_view key);

inline std::string jStr(const Obj& o, std::string_view k) { return jStr(&o, k); }
inline double jNum(const Obj& o, std::string_view k) { return jNum(&o, k); }
inline int64_t jInt(const Obj& o, std::string_view k) { return jInt(&o, k); }
inline bool jBool(const Obj& o, std::string_view k) { return jBool(&o, k); }
inline const Arr* jArr(const Obj& o, std::string_view k) { return jArr(&o, k); }
inline const Obj* jObj(const Obj& o, std::string_view k) { return jObj(&o, k); }
inline bool has(const Obj& o, std::string_view k) { return has(&o, k); }

// The same readers applied to a bare value (an array element, say).
std::string vStr(const Val& v);
double vNum(const Val& v);
int64_t vInt(const Val& v);

// The answer (200, Text(o)).
Answer okA(const Obj& o);

}  // namespace mv
