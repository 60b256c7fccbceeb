// jsq and jsStr on any text. Each output is read back by the JavaScript
// string-literal rules (a reader written here, apart from the code under
// test): it must be well-formed UTF-8, as the web view takes a script, hold
// no raw NUL, stay one literal of its quote, and read as the input with
// invalid UTF-8 replaced by U+FFFD and, for jsStr, carriage returns dropped.
// jsq may also not show '<', '>', '&', U+2028 or U+2029 raw; jsStr not '<'.
#include "app/js_literal.h"
#include "app/relay_host.h"
#include "fuzz_check.h"

namespace {

int hex(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

void putUnit(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(char16_t(cp));
  } else {
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  }
}

// The string value of the JavaScript string literal `src` (code points of
// the script text), in UTF-16 code units as JavaScript holds it; nullopt
// when `src` is not exactly one string literal.
std::optional<std::u16string> readLiteral(const std::u32string& src) {
  if (src.size() < 2) return std::nullopt;
  const char32_t q = src.front();
  if ((q != '\'' && q != '"') || src.back() != q) return std::nullopt;
  std::u16string out;
  const size_t end = src.size() - 1;
  for (size_t i = 1; i < end; ++i) {
    char32_t c = src[i];
    if (c == q || c == '\n' || c == '\r') return std::nullopt;  // ends it, or a syntax error
    if (c != '\\') {
      putUnit(out, c);
      continue;
    }
    if (++i >= end) return std::nullopt;
    c = src[i];
    auto hexRun = [&](size_t n) -> long {
      if (i + n >= end) return -1;
      long v = 0;
      for (size_t k = 1; k <= n; ++k) {
        int h = hex(src[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      i += n;
      return v;
    };
    switch (c) {
      case 'b': out.push_back(0x08); break;
      case 'f': out.push_back(0x0C); break;
      case 'n': out.push_back(0x0A); break;
      case 'r': out.push_back(0x0D); break;
      case 't': out.push_back(0x09); break;
      case 'v': out.push_back(0x0B); break;
      case '\n': case 0x2028: case 0x2029: break;  // line continuation
      case '\r':
        if (i + 1 < end && src[i + 1] == '\n') ++i;
        break;
      case '0':
        if (i + 1 < end && src[i + 1] >= '0' && src[i + 1] <= '9') return std::nullopt;
        out.push_back(0);
        break;
      case 'x': {
        long v = hexRun(2);
        if (v < 0) return std::nullopt;
        out.push_back(char16_t(v));
        break;
      }
      case 'u': {
        long v = hexRun(4);
        if (v < 0) return std::nullopt;  // \u{...} is never written by the functions
        out.push_back(char16_t(v));
        break;
      }
      default:
        if (c >= '1' && c <= '9') return std::nullopt;  // octal escapes: not in strict code
        putUnit(out, c);  // a character that stands for itself
    }
  }
  return out;
}

// What the literal must read as: the input's text as the browser would take
// it (invalid UTF-8 as U+FFFD), carriage returns dropped when asked.
std::u16string expected(std::string_view in, bool dropCR) {
  std::u16string out;
  for (char32_t cp : mv::fuzz::lenientUtf8(in)) {
    if (dropCR && cp == '\r') continue;
    putUnit(out, cp);
  }
  return out;
}

void check(std::string_view in, const std::string& lit, bool dropCR, std::string_view never) {
  MV_REQUIRE(lit.find('\0') == std::string::npos);
  for (char c : never) MV_REQUIRE(lit.find(c) == std::string::npos);
  std::u32string src;
  MV_REQUIRE(mv::fuzz::decodeUtf8(lit, &src));
  std::optional<std::u16string> value = readLiteral(src);
  MV_REQUIRE(value.has_value());
  MV_REQUIRE(*value == expected(in, dropCR));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = mv::fuzz::textOf(data, size);
  const std::string q = mv::jsq(in);
  check(in, q, false, "<>&");
  MV_REQUIRE(q.find("\xE2\x80\xA8") == std::string::npos && q.find("\xE2\x80\xA9") == std::string::npos);
  check(in, mv::jsStr(in), true, "<");
  return 0;
}
