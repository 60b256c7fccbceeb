// What the fuzz targets share: a broken property ends the run like a crash,
// so that libFuzzer keeps the input that broke it, and the checks that more
// than one target makes of a text.
#pragma once

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Ends the run when `cond` does not hold, naming it and where it is.
#define MV_REQUIRE(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace mv::fuzz {

inline std::string_view textOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `sep`; at most `most` pieces, the last one keeping
// the rest.
inline std::vector<std::string_view> pieces(std::string_view in, char sep, size_t most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    size_t at = in.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  return out;
}

// Code points of `s` when it is well-formed UTF-8 (no surrogates, no
// overlong forms); false otherwise.
inline bool decodeUtf8(std::string_view s, std::u32string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    char32_t cp;
    int len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    if (out) out->push_back(cp);
    p += len;
  }
  return true;
}

// `s` decoded as a browser decodes UTF-8 bytes: every maximal invalid part
// (Unicode's "best practice", as the WHATWG decoder does it) becomes U+FFFD.
// Written apart from the code under test on purpose.
inline std::u32string lenientUtf8(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(c);
      ++p;
      continue;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    ++p;
    bool bad = false;
    for (int i = 0; i < need; ++i) {
      if (p >= end || *p < lo || *p > hi) {
        bad = true;
        break;
      }
      cp = cp << 6 | (*p & 0x3F);
      ++p;
      lo = 0x80;
      hi = 0xBF;
    }
    out.push_back(bad ? 0xFFFD : cp);
  }
  return out;
}

// Standard Base64 of `b`, padded, as the panel sends pictures and data.
inline std::string base64(std::string_view b) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16;
    if (i + 1 < b.size()) v |= uint32_t(uint8_t(b[i + 1])) << 8;
    if (i + 2 < b.size()) v |= uint8_t(b[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < b.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// True when `text` is standard JSON as any strict reader takes it: valid
// UTF-8, no extensions, nesting up to 1100 levels.
inline bool strictJson(std::string_view text) {
  boost::json::parse_options o;
  o.max_depth = 1100;
  boost::json::error_code ec;
  boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, o);
  return !ec;
}

}  // namespace mv::fuzz
