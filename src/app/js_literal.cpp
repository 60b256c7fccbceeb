#include "app/js_literal.h"

#include "offline/base/json.h"

namespace mv {

std::string jsStr(std::string_view s) {
  // A script the web view is handed must be UTF-8 throughout: one stray
  // byte would make it refuse the whole script, not just this text.
  const std::string text = repairUtf8(s);
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (char c : text) {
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
