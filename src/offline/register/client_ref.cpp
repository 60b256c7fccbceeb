#include "offline/register/client_ref.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace mv {

namespace {

// Fills `buf` from the kernel's random source, retrying short reads and
// interrupts. Before the pool is ready getrandom blocks, which is what we want.
void fillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A reference that might repeat could make the server drop a sale as a
      // duplicate; stopping is the lesser harm.
      std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace

std::string NewRef() {
  unsigned char b[16];
  fillRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0f]);
  }
  return s;
}

bool ValidRef(std::string_view ref) {
  if (ref.size() < 8 || ref.size() > 64) return false;
  for (char c : ref) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string LocalOrderNumber(int64_t at, std::string_view ref) {
  // Times before 1970 would give a negative remainder; their magnitude keeps
  // the number made of base-36 digits.
  int64_t secs = (at / 1000) % 1000000000;
  uint64_t v = static_cast<uint64_t>(secs < 0 ? -secs : secs);
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string b36;
  do {
    b36.insert(b36.begin(), digits[v % 36]);
    v /= 36;
  } while (v > 0);
  std::string out = "L" + b36;
  for (char c : ref.substr(0, 3))
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return out;
}

std::string ShiftRefOf(const Obj* shift) { return shift ? jStr(shift, "id") : std::string(); }

}  // namespace mv
