// The bridge's call messages on any text: a bound function runs only for a
// well-formed call of its name with its argument count, from a document it
// answers (the service's documents, its top frame only, or any), and every
// other message is refused with an error.
#include "app/bind_table.h"
#include "app/origin.h"
#include "fuzz_check.h"

namespace {

constexpr const char* kService = "https://shop.example:8443";

struct Calls {
  std::string last;
  int count = 0;
};

mv::BindTable& table(Calls& calls) {
  static mv::BindTable* t = [&calls] {
    auto* t = new mv::BindTable(kService);
    auto record = [&calls](const char* name) {
      return [&calls, name](const mv::Arr&) -> mv::Result<std::string> {
        calls.last = name;
        ++calls.count;
        return std::string("1");
      };
    };
    MV_REQUIRE(t->add("mvDocs", 1, record("mvDocs"), mv::Callers::kServiceDocuments).ok());
    MV_REQUIRE(t->add("mvTop", 2, record("mvTop"), mv::Callers::kServiceTopFrame).ok());
    MV_REQUIRE(t->add("mvAny", 0, record("mvAny"), mv::Callers::kAnyDocument).ok());
    return t;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Calls calls;
  std::string_view in = mv::fuzz::textOf(data, size);
  calls = Calls{};
  mv::Result<std::string> r = table(calls).handle(in);
  mv::Result<mv::BindCall> c = mv::parseBindCall(in);
  if (!c.ok()) {
    MV_REQUIRE(!r.ok() && calls.count == 0);
    return 0;
  }
  MV_REQUIRE(calls.count <= 1);
  if (calls.count == 0) {
    MV_REQUIRE(!r.ok() && !r.status().message().empty());
    return 0;
  }
  MV_REQUIRE(r.ok() && *r == "1" && calls.last == c->name);
  const bool service = mv::isServiceDocOrigin(c->origin, kService);
  if (c->name == "mvDocs") MV_REQUIRE(service && c->args.size() == 1);
  if (c->name == "mvTop") MV_REQUIRE(service && c->top && c->args.size() == 2);
  if (c->name == "mvAny") MV_REQUIRE(c->args.empty());
  return 0;
}
