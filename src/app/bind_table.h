// The portable half of bound functions: the table of functions, the checks a
// call goes through, and the page-side scripts that carry calls and answers.
//
// A call travels: page wrapper (page world) -> DOM CustomEvent -> bridge
// script in an isolated world, which adds the document's real origin and
// whether it is the top frame -> native handler -> BindTable::handle -> the
// answer back by the same road. The page cannot reach the native handler
// directly (it is registered in the isolated world only), and cannot forge
// the origin (the isolated world's `location` is not the page's to change).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "offline/base/json.h"
#include "offline/base/status.h"

namespace mv {

// A bound function: the call's arguments (exactly as many as bound) to the
// JSON text of its value, "" for no value, or an error whose message rejects
// the page's promise.
using BoundFn = std::function<Result<std::string>(const Arr& args)>;

// Which documents a bound function answers.
enum class Callers {
  kServiceDocuments,  // documents of the service origin, top frame or not
  // The top document of the service origin only: for what answers or
  // reports for the page the window shows (the relay's answers, the page's
  // requests and network report, the account), which a framed document of
  // the service must not do in its place.
  kServiceTopFrame,
  kAnyDocument,  // every document (closing the window must always work)
};

// Name of the isolated script world and of the message handler in it.
inline constexpr const char* kBindWorld = "mv-bind";
inline constexpr const char* kBindHandler = "mvbind";

// Ok when `name` is a plain script identifier: [A-Za-z_$][A-Za-z0-9_$]*.
Status checkBindName(std::string_view name);

// One call as the bridge script posts it.
struct BindCall {
  std::string name;
  Arr args;
  std::string origin;  // the calling document's location.origin
  bool top = false;    // the calling document is the top frame
};

// The bridge script's message decoded; kInvalid when it is not an object with
// a text "n", a list "a", a text "o" and a boolean "t".
Result<BindCall> parseBindCall(std::string_view message);

class BindTable {
 public:
  explicit BindTable(std::string serviceOrigin) : service_(std::move(serviceOrigin)) {}

  // Adds a function. Errors: a bad name or one already bound (kInvalid).
  Status add(const std::string& name, size_t argc, BoundFn fn, Callers callers);

  // Answers one message of the bridge script: the function's result, or an
  // error for an unknown function ("unknown function"), a document or frame
  // it does not answer ("not allowed for this page"), a wrong argument count
  // ("expected N arguments, got M") or a malformed message.
  Result<std::string> handle(std::string_view message) const;

 private:
  struct Entry {
    size_t argc;
    BoundFn fn;
    Callers callers;
  };
  const std::string service_;         // constant after construction
  std::map<std::string, Entry> fns_;  // UI thread only
};

// The page-world script defining the call and answer plumbing; registered
// once, before any wrapper.
std::string bindCoreScript();
// The page-world wrapper that defines window[name].
std::string bindWrapperScript(std::string_view name);
// The isolated-world bridge script.
std::string bindBridgeScript();

}  // namespace mv
