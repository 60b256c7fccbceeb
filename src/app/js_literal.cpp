#include "app/js_literal.h"

#include "offline/base/json.h"

namespace mv {

std::string jsStr(std::string_view text) {
  // A script that is not UTF-8 is never run by the web engine, and a
  // document that is not loses the bytes anyway.
  const std::string s = RepairUtf8(text);
  std::string out = "'";
  out.reserve(s.size() + 2);
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        break;
      case '\0':
        // Kept raw it would end an HTML document handed to the web view.
        out += "\\x00";
        break;
      case '<':
        out += "\\x3c";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

std::string replaceAll(std::string text, std::string_view marker, std::string_view value) {
  if (marker.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string::npos) {
    text.replace(pos, marker.size(), value);
    pos += value.size();
  }
  return text;
}

}  // namespace mv
