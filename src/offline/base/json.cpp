#include "offline/base/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace mv {

namespace bj = boost::json;

namespace {

// ---------------------------------------------------------------- parsing

// Deep enough for any real document; Boost's parser keeps its own stack, and
// Text recurses once per level.
constexpr std::size_t kMaxDepth = 1000;

// The decimal text of a JSON number as the nearest double. Boost 1.81 does not
// always round its own result correctly, so the text is read again with
// std::from_chars (correctly rounded). Out of range keeps Boost's inf / 0.
double exactNumber(std::string_view s, double fallback) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return fallback;
  return d;
}

// Boost's value-building handler with every number pushed as a double.
struct DoubleHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string num;  // earlier pieces of a number split across writes

  DoubleHandler(unsigned char* buf, std::size_t n) : st(bj::storage_ptr(), buf, n) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    num.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    num.clear();
    st.push_double(static_cast<double>(i));  // correctly rounded
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    num.clear();
    st.push_double(static_cast<double>(u));
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    double v;
    if (num.empty()) {
      v = exactNumber({s.data(), s.size()}, d);
    } else {
      num.append(s.data(), s.size());
      v = exactNumber(num, d);
      num.clear();
    }
    // A number beyond the double range has no faithful value: keeping it as
    // infinity would make the whole text encode as "null" later, and a queued
    // sale stored that way would lose its lines. Refuse the text instead.
    if (!std::isfinite(v)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    st.push_double(v);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options parseOptions() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  // Bytes that are not UTF-8 are kept; Text writes them as U+FFFD.
  o.allow_invalid_utf8 = true;
  return o;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at s[i] ('\\' at i), or -1.
int escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text with every lone surrogate escape (\ud83d without its pair, as
// JavaScript writes a cut emoji) replaced by \ufffd, which Boost rejects.
std::string mendSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    int u = escapeAt(s, i);
    if (u < 0xD800 || u > 0xDFFF) {  // another escape (or none): as written
      out.append(s.data() + i, 2);
      i += 2;
      continue;
    }
    int next = u <= 0xDBFF ? escapeAt(s, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {  // a proper pair
      out.append(s.data() + i, 12);
      i += 12;
    } else {
      out.append("\\ufffd", 6);
      i += 6;
    }
  }
  return out;
}

std::optional<Val> parseOnce(std::string_view text, bj::error_code& ec,
                             const bj::storage_ptr& sp) {
  unsigned char temp[4096];
  bj::basic_parser<DoubleHandler> p(parseOptions(), temp, sizeof temp);
  p.handler().st.reset(sp);
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || n != text.size() || !p.done()) return std::nullopt;
  return p.handler().st.release();
}

std::optional<Val> parseText(std::string_view text, const bj::storage_ptr& sp) {
  bj::error_code ec;
  std::optional<Val> v = parseOnce(text, ec, sp);
  // A lone high surrogate fails as a syntax error, a lone low one as an
  // illegal surrogate; either way, try once more with them replaced.
  if (!v && text.find("\\u") != std::string_view::npos) {
    std::string mended = mendSurrogates(text);
    if (mended != text) {
      ec = {};
      v = parseOnce(mended, ec, sp);
    }
  }
  return v;
}

// ---------------------------------------------------------------- numbers

// Writes d (finite) at out, which has room for kNumMax bytes; returns the end.
constexpr std::size_t kNumMax = 400;  // 1e308 in plain form is 309 digits

char* writeNumber(char* out, double d, bool allowExponent) {
  if (d == 0) {  // -0 too
    *out = '0';
    return out + 1;
  }
  // Whole numbers of up to 2^53 are their own shortest form.
  if (d >= -9007199254740992.0 && d <= 9007199254740992.0) {
    double t = std::trunc(d);
    if (t == d) {
      return std::to_chars(out, out + kNumMax, static_cast<int64_t>(d)).ptr;
    }
  }
  // The shortest round-trip digits and the decimal exponent.
  char sci[32];
  char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  char digits[24] = {};
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    bool eneg = *p == '-';
    ++p;  // sign
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (eneg) exp = -exp;
  }
  char* o = out;
  if (neg) *o++ = '-';
  double a = std::fabs(d);
  if (allowExponent && (a < 1e-6 || a >= 1e21)) {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
    return o;
  }
  if (exp >= nd - 1) {  // all digits before the point, then zeros
    std::memcpy(o, digits, nd);
    o += nd;
    for (int i = 0; i < exp - (nd - 1); ++i) *o++ = '0';
  } else if (exp >= 0) {
    std::memcpy(o, digits, exp + 1);
    o += exp + 1;
    *o++ = '.';
    std::memcpy(o, digits + exp + 1, nd - exp - 1);
    o += nd - exp - 1;
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, nd);
    o += nd;
  }
  return o;
}

double numberOf(const Val& v) {
  switch (v.kind()) {
    case bj::kind::double_:
      return v.get_double();
    case bj::kind::int64:
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- writer

// 0: written as is; 1: needs an escape or a check (see writeString).
struct EscTable {
  unsigned char t[256];
  constexpr EscTable() : t() {
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t[static_cast<unsigned char>('"')] = 1;
    t[static_cast<unsigned char>('\\')] = 1;
    t[static_cast<unsigned char>('<')] = 1;
    t[static_cast<unsigned char>('>')] = 1;
    t[static_cast<unsigned char>('&')] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  }
};
constexpr EscTable kEsc;

// Length of the valid UTF-8 sequence at s[0..n) (n >= 1, s[0] >= 0x80), or
// -k for an invalid maximal subpart of k bytes (one U+FFFD each).
int utf8Len(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= n) return -i;
    unsigned char b = s[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -i;
  }
  return len;
}

// Whether any of the 8 bytes at p needs attention (see kEsc).
inline bool special8(const unsigned char* p) {
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  auto zeroByte = [&](uint64_t y) { return (y - k01) & ~y & k80; };
  uint64_t r = x & k80;              // >= 0x80
  r |= (x - k01 * 0x20) & ~x & k80;  // < 0x20
  r |= zeroByte(x ^ (k01 * '"'));
  r |= zeroByte(x ^ (k01 * '\\'));
  r |= zeroByte(x ^ (k01 * '<'));
  r |= zeroByte(x ^ (k01 * '>'));
  r |= zeroByte(x ^ (k01 * '&'));
  return r != 0;
}

// Byte-order comparison of two keys, inline: keys are short and mostly differ
// in their first byte.
inline bool keyLess(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Writes into one std::string used as a growing buffer: cur_/end_ point into
// its characters, and the string is cut to the written length at the end.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {
    out_->resize(256);
    cur_ = out_->data();
    end_ = cur_ + out_->size();
  }

  // The text; call once, after a successful write.
  void finish() { out_->resize(cur_ - out_->data()); }

  // False when a number is not finite.
  bool value(const Val& v) {
    switch (v.kind()) {
      case bj::kind::null:
        put("null", 4);
        return true;
      case bj::kind::bool_:
        if (v.get_bool())
          put("true", 4);
        else
          put("false", 5);
        return true;
      case bj::kind::int64:
      case bj::kind::uint64:
      case bj::kind::double_:
        return number(numberOf(v));
      case bj::kind::string: {
        const bj::string& s = v.get_string();
        string({s.data(), s.size()});
        return true;
      }
      case bj::kind::array:
        return array(v.get_array());
      case bj::kind::object:
        return object(v.get_object());
    }
    return true;
  }

  bool object(const Obj& o) {
    if (o.empty()) {
      put("{}", 2);
      return true;
    }
    const bj::key_value_pair* b = o.begin();
    const std::size_t n = o.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (!validUtf8(keyOf(b[k]))) return repairedObject(o);
    }
    put('{');
    // Most objects arrive sorted already (our own texts, the server's).
    std::size_t i = 1;
    while (i < n && keyLess(keyOf(b[i - 1]), keyOf(b[i]))) ++i;
    if (i == n) {
      for (i = 0; i < n; ++i)
        if (!member(b[i], i == 0)) return false;
    } else {
      // Pointers to the members, sorted by key, on a shared stack.
      const std::size_t base = stack_.size();
      for (i = 0; i < n; ++i) stack_.push_back(b + i);
      std::sort(stack_.begin() + base, stack_.end(),
                [](const bj::key_value_pair* x, const bj::key_value_pair* y) {
                  return keyLess(keyOf(*x), keyOf(*y));
                });
      for (i = 0; i < n; ++i)
        if (!member(*stack_[base + i], i == 0)) return false;
      stack_.resize(base);
    }
    put('}');
    return true;
  }

  bool array(const Arr& a) {
    put('[');
    bool first = true;
    for (const Val& v : a) {
      if (!first) put(',');
      first = false;
      if (!value(v)) return false;
    }
    put(']');
    return true;
  }

  bool number(double d) {
    if (!std::isfinite(d)) return false;
    reserve(kNumMax);
    cur_ = writeNumber(cur_, d, true);
    return true;
  }

  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Room for the quotes and every byte as it is; escapes reserve more.
    reserve(s.size() + 2);
    *cur_++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    std::size_t pending = s.size();  // bytes from p on, room already reserved
    while (p < end) {
      // The longest run written as it is: plain ASCII and valid UTF-8 other
      // than U+2028 and U+2029.
      const auto* run = p;
      for (;;) {
        while (p + 8 <= end && !special8(p)) p += 8;
        while (p < end && !kEsc.t[*p]) ++p;
        if (p >= end || *p < 0x80) break;
        int len = utf8Len(p, end - p);
        if (len < 0 || (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8)) break;
        p += len;
      }
      if (p > run) {
        std::memcpy(cur_, run, p - run);
        cur_ += p - run;
        pending -= p - run;
      }
      if (p >= end) break;
      unsigned char c = *p;
      if (c >= 0x80) {
        int len = utf8Len(p, end - p);
        std::size_t used = len < 0 ? -len : 3;
        pending -= used;
        reserve(pending + 7);
        if (len < 0) {
          putRaw("\xEF\xBF\xBD", 3);  // U+FFFD
        } else {
          putRaw(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        }
        p += used;
        continue;
      }
      ++p;
      --pending;
      reserve(pending + 7);
      switch (c) {
        case '"':
          putRaw("\\\"", 2);
          break;
        case '\\':
          putRaw("\\\\", 2);
          break;
        case '\n':
          putRaw("\\n", 2);
          break;
        case '\t':
          putRaw("\\t", 2);
          break;
        case '\r':
          putRaw("\\r", 2);
          break;
        case '\b':
          putRaw("\\b", 2);
          break;
        case '\f':
          putRaw("\\f", 2);
          break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          putRaw(e, 6);
        }
      }
    }
    *cur_++ = '"';
  }

 private:
  static std::string_view keyOf(const bj::key_value_pair& kv) {
    return {kv.key().data(), kv.key().size()};
  }

  bool member(const bj::key_value_pair& kv, bool first) {
    if (!first) put(',');
    string(keyOf(kv));
    put(':');
    return value(kv.value());
  }

  static bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
      if (*p < 0x80) {
        ++p;
        continue;
      }
      int len = utf8Len(p, end - p);
      if (len < 0) return false;
      p += len;
    }
    return true;
  }

  // An object with a key that is not UTF-8. Its keys are written with U+FFFD
  // in place of the bad bytes, so they are sorted as written, and two keys
  // that become one keep the later member, as parsing the text back would:
  // otherwise the output would hold the same key twice and its order would
  // depend on bytes no reader sees.
  bool repairedObject(const Obj& o) {
    struct Member {
      std::string key;
      const bj::key_value_pair* kv;
    };
    std::vector<Member> ms;
    ms.reserve(o.size());
    for (const bj::key_value_pair& kv : o) ms.push_back({repairUtf8(keyOf(kv)), &kv});
    std::stable_sort(ms.begin(), ms.end(),
                     [](const Member& x, const Member& y) { return keyLess(x.key, y.key); });
    put('{');
    bool first = true;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (i + 1 < ms.size() && ms[i + 1].key == ms[i].key) continue;  // a later one wins
      if (!first) put(',');
      first = false;
      string(ms[i].key);
      put(':');
      if (!value(ms[i].kv->value())) return false;
    }
    put('}');
    return true;
  }

  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) return;
    std::size_t pos = cur_ - out_->data();
    std::size_t size = out_->size() * 2;
    if (size < pos + n) size = pos + n;
    out_->resize(size);
    cur_ = out_->data() + pos;
    end_ = out_->data() + out_->size();
  }
  void putRaw(const char* s, std::size_t n) {
    std::memcpy(cur_, s, n);
    cur_ += n;
  }
  void put(const char* s, std::size_t n) {
    reserve(n);
    putRaw(s, n);
  }
  void put(char c) {
    reserve(1);
    *cur_++ = c;
  }

  std::string* out_;
  char* cur_;
  char* end_;
  std::vector<const bj::key_value_pair*> stack_;
};

// Walks a text the way Writer would have written it, byte for byte; any
// other form (or invalid JSON) stops it. Each check mirrors what Writer
// emits: a text passing them all reads back to a value whose Text is the
// text itself.
class CanonicalCheck {
 public:
  explicit CanonicalCheck(std::string_view t)
      : p_(reinterpret_cast<const unsigned char*>(t.data())), end_(p_ + t.size()) {}

  bool whole() { return value(0) && p_ == end_; }

 private:
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return depth < kMaxDepth && object(depth + 1);
      case '[':
        return depth < kMaxDepth && array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return word("true", 4);
      case 'f':
        return word("false", 5);
      case 'n':
        return word("null", 4);
      default:
        return number();
    }
  }

  bool word(const char* w, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool object(std::size_t depth) {
    ++p_;  // '{'
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view prev;
    for (bool first = true;; first = false) {
      std::string_view key;
      // The bytes of an escape-free key are the key, so they order as Writer
      // sorts them; strictly ascending also rules out a repeated key, of
      // which the decoded value keeps only the last.
      if (p_ == end_ || *p_ != '"' || !string(&key)) return false;
      if (!first && !keyLess(prev, key)) return false;
      prev = key;
      if (p_ == end_ || *p_++ != ':' || !value(depth)) return false;
      if (p_ == end_) return false;
      const unsigned char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool array(std::size_t depth) {
    ++p_;  // '['
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth) || p_ == end_) return false;
      const unsigned char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // A string as Writer::string writes it. *plainKey, when given, asks for a
  // key: it gets the bytes between the quotes, and any escape fails.
  bool string(std::string_view* plainKey) {
    const unsigned char* from = ++p_;  // past '"'
    while (p_ < end_) {
      while (end_ - p_ >= 8 && !special8(p_)) p_ += 8;
      if (p_ == end_) break;
      const unsigned char c = *p_;
      if (c == '"') {
        if (plainKey) *plainKey = {reinterpret_cast<const char*>(from), std::size_t(p_ - from)};
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        // Two-byte sequences (Persian and Arabic letters) are most of them.
        if (c >= 0xC2 && c <= 0xDF && end_ - p_ >= 2 && (p_[1] & 0xC0) == 0x80) {
          p_ += 2;
          continue;
        }
        const int len = utf8Len(p_, end_ - p_);
        if (len < 0 || (len == 3 && c == 0xE2 && p_[1] == 0x80 && (p_[2] & 0xFE) == 0xA8)) {
          return false;
        }
        p_ += len;
        continue;
      }
      if (!kEsc.t[c]) {
        ++p_;
        continue;
      }
      if (c != '\\' || plainKey || !escape()) return false;
    }
    return false;
  }

  // An escape at p_, only in the one form Writer gives its character.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case 'n':
      case 't':
      case 'r':
      case 'b':
      case 'f':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 6) return false;
    int v = 0;
    for (int i = 2; i < 6; ++i) {
      const unsigned char h = p_[i];
      if (h >= '0' && h <= '9') {
        v = v * 16 + (h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = v * 16 + (h - 'a' + 10);
      } else {
        return false;  // Writer's hex digits are lower case
      }
    }
    const bool shortForm = v == '\n' || v == '\t' || v == '\r' || v == '\b' || v == '\f';
    const bool written = (v < 0x20 && !shortForm) || v == '<' || v == '>' || v == '&' ||
                         v == 0x2028 || v == 0x2029;
    if (!written) return false;
    p_ += 6;
    return true;
  }

  // A number is canonical when it is what writeNumber makes of its value.
  bool number() {
    const unsigned char* from = p_;
    while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                         *p_ == 'e' || *p_ == 'E')) {
      ++p_;
    }
    const std::size_t n = p_ - from;
    if (n == 0) return false;
    const char* s = reinterpret_cast<const char*>(from);
    // Most numbers are plain decimals of at most 15 significant digits: each
    // such decimal is the shortest text of its double (no other of as few
    // digits reads as the same double), which writeNumber writes as it is
    // from 1e-6 on: digits, no leading zero but a lone one before the
    // point, no trailing zero after it.
    if (plainDecimal(s, n)) return true;
    double d = 0;
    auto [end, ec] = std::from_chars(s, s + n, d);
    if (ec != std::errc() || end != s + n || !std::isfinite(d)) return false;
    char buf[kNumMax];
    const char* w = writeNumber(buf, d, true);
    return std::string_view(buf, w - buf) == std::string_view(s, n);
  }

  static bool plainDecimal(const char* s, std::size_t n) {
    std::size_t i = s[0] == '-';
    const std::size_t intFrom = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    const std::size_t intDigits = i - intFrom;
    if (intDigits == 0 || (intDigits > 1 && s[intFrom] == '0')) return false;
    if (i == n) return intDigits <= 15 && !(intFrom == 1 && s[1] == '0');  // not "-0"
    if (s[i] != '.') return false;
    const std::size_t fracFrom = ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i != n || i == fracFrom || s[n - 1] == '0') return false;
    if (s[intFrom] != '0') return intDigits + (n - fracFrom) <= 15;
    std::size_t zeros = 0;  // "0.000…": leading zeros are not significant
    while (s[fracFrom + zeros] == '0') ++zeros;
    return zeros <= 5 && n - fracFrom - zeros <= 15;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Integers to doubles in place; false when a number is not finite.
bool normalize(Val& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      v = static_cast<double>(v.get_int64());
      return true;
    case bj::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return true;
    case bj::kind::double_:
      return std::isfinite(v.get_double());
    case bj::kind::array:
      for (Val& e : v.get_array())
        if (!normalize(e)) return false;
      return true;
    case bj::kind::object:
      for (auto& kv : v.get_object())
        if (!normalize(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

const Val* member(const Obj* o, std::string_view key) {
  if (!o) return nullptr;
  return o->if_contains(bj::string_view(key.data(), key.size()));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A trimmed decimal number ("7", "-1.5", "1e3", "+2"); 0 when not one or not
// finite.
double numberFromText(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return 0;
  }
  if (s.empty()) return 0;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return 0;
  return d;
}

}  // namespace

std::optional<Val> ParseAny(std::string_view text) { return ParseAny(text, bj::storage_ptr()); }

std::optional<Val> ParseAny(std::string_view text, boost::json::storage_ptr sp) {
  try {
    return parseText(text, sp);
  } catch (const std::exception&) {  // allocation failure, limits
    return std::nullopt;
  }
}

std::optional<Obj> ParseJ(std::string_view text) {
  std::optional<Val> v = ParseAny(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

std::string Text(const Val& v) {
  std::string out;
  Writer w(&out);
  if (!w.value(v)) return "null";
  w.finish();
  return out;
}

std::string Text(const Obj& o) {
  std::string out;
  Writer w(&out);
  if (!w.object(o)) return "null";
  w.finish();
  return out;
}

bool IsCanonical(std::string_view text) { return CanonicalCheck(text).whole(); }

std::optional<Obj> clone(const Obj* o) {
  if (!o) return std::nullopt;
  Val copy(*o);                        // deep copy, default storage
  if (!normalize(copy)) return Obj();  // what encoding and decoding would give
  return std::move(copy.get_object());
}

std::string NumberText(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[kNumMax];
  return std::string(buf, writeNumber(buf, d, true));
}

std::string PlainNumber(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[kNumMax];
  return std::string(buf, writeNumber(buf, d, false));
}

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p++);
      continue;
    }
    int len = utf8Len(p, end - p);
    if (len < 0) {
      out += "\xEF\xBF\xBD";
      p += -len;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  return out;
}

std::string vStr(const Val& v) {
  switch (v.kind()) {
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      return std::string(s.data(), s.size());
    }
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: {
      double d = numberOf(v);
      return std::isfinite(d) ? PlainNumber(d) : std::string();
    }
    default:
      return std::string();
  }
}

double vNum(const Val& v) {
  switch (v.kind()) {
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: {
      double d = numberOf(v);
      return std::isfinite(d) ? d : 0;
    }
    case bj::kind::bool_:
      return v.get_bool() ? 1 : 0;
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      return numberFromText({s.data(), s.size()});
    }
    default:
      return 0;
  }
}

std::string jStr(const Obj* o, std::string_view key) {
  const Val* v = member(o, key);
  return v ? vStr(*v) : std::string();
}

double jNum(const Obj* o, std::string_view key) {
  const Val* v = member(o, key);
  return v ? vNum(*v) : 0;
}

int64_t jInt(const Obj* o, std::string_view key) {
  const Val* v = member(o, key);
  return v ? vInt(*v) : 0;
}

int64_t vInt(const Val& v) {
  double d = vNum(v);
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

bool jBool(const Obj* o, std::string_view key) {
  const Val* v = member(o, key);
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return v->get_string() == "true";
  return false;
}

const Arr* jArr(const Obj* o, std::string_view key) {
  const Val* v = member(o, key);
  return v ? v->if_array() : nullptr;
}

const Obj* jObj(const Obj* o, std::string_view key) {
  const Val* v = member(o, key);
  return v ? v->if_object() : nullptr;
}

bool has(const Obj* o, std::string_view key) { return member(o, key) != nullptr; }

Answer okA(const Obj& o) { return Answer{200, Text(o)}; }

}  // namespace mv
