/*
 * Decides whether a call from a page reaches a native function, and builds the scripts that carry
 * it. A message is decoded and its name looked up, then origin, frame and argument count are
 * checked before the function runs. Each refusal returns as an error, so a bound function sees
 * only calls that passed.
 */
#include "app/bind_table.h"

#include "app/js_literal.h"
#include "app/origin.h"
#include "page/assets.h"

namespace mv {

// Ranges are ASCII only, so the bytes of an accented letter are refused. "a1" passes; "1a" and ""
// fail the first test.
Status checkBindName(std::string_view name) {
  auto head = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (name.empty() || !head(name[0])) return Error(Code::kInvalid, "bad function name");
  for (char c : name)
    if (!head(c) && !(c >= '0' && c <= '9')) return Error(Code::kInvalid, "bad function name");
  return Status::Ok();
}

Result<BindCall> parseBindCall(std::string_view message) {
  auto o = ParseJ(message);
  if (!o) return Error(Code::kInvalid, "malformed call");
  const Val* n = o->if_contains("n");
  const Val* a = o->if_contains("a");
  const Val* origin = o->if_contains("o");
  const Val* t = o->if_contains("t");
  if (!n || !n->is_string() || !a || !a->is_array() || !origin || !origin->is_string() || !t ||
      !t->is_bool())
    return Error(Code::kInvalid, "malformed call");
  BindCall c;
  c.name = std::string(n->as_string());
  c.args = a->as_array();
  c.origin = std::string(origin->as_string());
  c.top = t->as_bool();
  return c;
}

Status BindTable::add(const std::string& name, size_t argc, BoundFn fn, Callers callers) {
  if (Status s = checkBindName(name); !s.ok()) return s;
  if (fns_.count(name)) return Error(Code::kInvalid, name + " is bound already");
  fns_[name] = Entry{argc, std::move(fn), callers};
  return Status::Ok();
}

Result<std::string> BindTable::handle(std::string_view message) const {
  auto call = parseBindCall(message);
  if (!call.ok()) return call.status();
  auto it = fns_.find(call->name);
  if (it == fns_.end()) return Error(Code::kNotFound, "unknown function");
  const Entry& e = it->second;
  // Both service settings need the origin; a framed service document passes here and fails the
  // next test under kServiceTopFrame.
  if (e.callers != Callers::kAnyDocument && !isServiceDocOrigin(call->origin, service_))
    return Error(Code::kInvalid, "not allowed for this page");
  if (e.callers == Callers::kServiceTopFrame && !call->top)
    return Error(Code::kInvalid, "not allowed for this page");
  if (call->args.size() != e.argc)
    return Error(Code::kInvalid, "expected " + std::to_string(e.argc) + " arguments, got " +
                                     std::to_string(call->args.size()));
  // Exceptions from the function pass through; GtkBrowser::onCall turns them into "internal
  // error".
  return e.fn(call->args);
}

std::string bindCoreScript() { return std::string(page::Asset("bind_core.js")); }

// Does not check the name itself: GtkBrowser::bind calls this only after add has accepted it. The
// wrapper forwards whatever arguments it gets, leaving the count to handle.
std::string bindWrapperScript(std::string_view name) {
  std::string n = jsStr(name);
  return "window[" + n + "]=function(){return window.__mvBindCall(" + n + ",arguments);};";
}

std::string bindBridgeScript() { return std::string(page::Asset("bind_bridge.js")); }

}  // namespace mv
