// Internal to the store files: the connections' page cache sizes, one use of
// a cached prepared statement, and the translation of SQLite result codes
// into our error codes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "offline/base/status.h"

namespace mv {

// Page cache sizes. Everyday statements (a sale, a cache write, a read)
// touch a few dozen pages, and the file is in the kernel's page cache
// anyway; at its cap SQLite reuses its page buffers instead of asking the
// heap for more, so a till open all day holds no more than this however far
// the file grows. A catalogue pull's transaction rewrites tens of megabytes
// and runs with the large cache, given back when it ends.
inline constexpr const char* kEverydayCacheSize = "PRAGMA cache_size = -512";  // KiB
inline constexpr const char* kPullCacheSize = "PRAGMA cache_size = -16384";

// The error code for an SQLite result code. Corruption (and a file that is
// not a database) is kCorrupt; busy and locked are kBusy; permission,
// read-only, full-disk and I/O failures are kIO.
inline Code sqlCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Code::kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Code::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Code::kCorrupt;
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_AUTH:
    case SQLITE_NOLFS:
    case SQLITE_PROTOCOL:
      return Code::kIO;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return Code::kInvalid;
    default:
      return Code::kInternal;
  }
}

// The status for rc with the connection's message (the code's text when the
// connection is gone).
inline Status sqlError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Status(sqlCode(rc), msg ? msg : sqlite3_errstr(rc));
}

// One use of a cached statement: binds in order, steps, reads columns, and
// resets the statement when it goes out of scope so the cache can hand it
// out again. Text is bound without copying: the bound values must outlive
// the use, which they do as arguments of the calling method.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  explicit operator bool() const { return s_ != nullptr; }

  template <class... A>
  Stmt& Bind(const A&... a) {
    int i = 0;
    (bindOne(++i, a), ...);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  // Steps to the end; the error, if any.
  Status Run() {
    int rc;
    while ((rc = sqlite3_step(s_)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? Status() : Error(rc);
  }
  Status Error(int rc) const { return sqlError(sqlite3_db_handle(s_), rc); }

  // UTF-8 text is read as a blob: the bytes are the same, and SQLite then
  // need not copy a value out of its page just to end it with a NUL. A file
  // made in UTF-16 keeps its text in that form, whose bytes are not ours:
  // that text is read as text, which SQLite converts. The text a statement
  // reads from a file is all in the file's encoding, so once one value has
  // shown UTF-8 the rest of this use takes the short way.
  std::string Text(int col) const { return std::string(View(col)); }
  // Valid until the next Step or the end of this use.
  std::string_view View(int col) const {
    const void* p;
    if (utf8_) {
      p = sqlite3_column_blob(s_, col);
    } else {
      sqlite3_value* v = sqlite3_column_value(s_, col);
      const bool text = sqlite3_value_type(v) == SQLITE_TEXT;
      utf8_ = text && sqlite3_value_encoding(v) == SQLITE_UTF8;
      p = text && !utf8_ ? static_cast<const void*>(sqlite3_column_text(s_, col))
                         : sqlite3_column_blob(s_, col);
    }
    return p ? std::string_view(static_cast<const char*>(p), sqlite3_column_bytes(s_, col))
             : std::string_view();
  }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  sqlite3_stmt* raw() const { return s_; }

 private:
  void bindOne(int i, std::string_view v) {
    sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void bindOne(int i, const std::string& v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { bindOne(i, std::string_view(v)); }
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  void bindOne(int i, T v) {
    sqlite3_bind_int64(s_, i, static_cast<sqlite3_int64>(v));
  }

  sqlite3_stmt* s_;
  mutable bool utf8_ = false;  // a text value of this use was UTF-8
};

}  // namespace mv
