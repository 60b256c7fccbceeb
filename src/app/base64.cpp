#include "app/base64.h"

namespace mv {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status illegal(size_t at) {
  return Error(Code::kInvalid, "illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int group[4];
  int n = 0;           // sextets in the current group
  int pad = 0;         // "=" seen in the current group
  bool ended = false;  // a padded group closed the data
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return illegal(i);
    if (c == '=') {
      // Padding only fills the last two or one places of a group.
      if (n + pad < 2) return illegal(i);
      pad++;
      if (n + pad == 4) {
        out.push_back(char(group[0] << 2 | group[1] >> 4));
        if (n == 3) out.push_back(char((group[1] & 0xF) << 4 | group[2] >> 2));
        n = pad = 0;
        ended = true;
      }
      continue;
    }
    int v = sextet(c);
    if (v < 0 || pad) return illegal(i);
    group[n++] = v;
    if (n == 4) {
      out.push_back(char(group[0] << 2 | group[1] >> 4));
      out.push_back(char((group[1] & 0xF) << 4 | group[2] >> 2));
      out.push_back(char((group[2] & 0x3) << 6 | group[3]));
      n = 0;
    }
  }
  if (n != 0 || pad != 0) return illegal(text.size());
  return out;
}

}  // namespace mv
