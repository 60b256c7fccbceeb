// Status and Result<T>: how every module reports failure. No exceptions cross
// a module boundary; a function that can fail returns one of these.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace mv {

enum class Code {
  kOk = 0,
  kInvalid,      // the caller's input was malformed
  kNotFound,     // nothing stored under that name
  kBusy,         // locked or busy past the time-out; try again later
  kCorrupt,      // stored data is damaged
  kClosed,       // the object was closed (e.g. after CloseAll)
  kIO,           // the operating system refused a read or write
  kUnavailable,  // a peer (server, page, device) could not be reached
  kInternal,     // a fault of ours
};

// An outcome without a value: ok, or a code with a message for people.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // Explicitly drops a status whose failure the caller has nothing to do about.
  void IgnoreError() const {}

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

inline Status Error(Code code, std::string message) { return Status(code, std::move(message)); }

// A value or an error status; never an "ok" status without a value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {  // NOLINT
    if (std::get<Status>(v_).ok()) v_ = Status(Code::kInternal, "ok status without a value");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  // The error; an ok status when there is a value.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace mv
