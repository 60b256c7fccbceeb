#include "app/js_literal.h"

namespace mv {

std::string jsStr(std::string_view s) {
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

std::string entryScript(std::string_view entry, std::string_view argsJson) {
  std::string_view root = entry.substr(0, entry.find('.'));
  std::string_view inner = argsJson.size() >= 2 ? argsJson.substr(1, argsJson.size() - 2) : "";
  std::string out = "window.";
  out.append(root).append("&&window.").append(entry).append("(").append(inner).append(")");
  return out;
}

}  // namespace mv
