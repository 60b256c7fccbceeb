#include "app/shell.h"

#include "app/start_page.h"

namespace mv {

namespace {

Result<std::string> notAvailable(const Arr&) { return Error(Code::kUnavailable, "not available"); }

// A text argument; kInvalid for anything else, so that a page passing a
// number or null hears that nothing was done instead of a quiet success.
Result<std::string> textArg(const Arr& a, size_t i) {
  if (i >= a.size() || !a[i].is_string())
    return Error(Code::kInvalid, "invalid argument: text expected");
  return std::string(a[i].as_string());
}

Result<std::string> none() { return std::string(); }

}  // namespace

Status bindShellFunctions(Browser& b, const ShellContext& ctx) {
  struct Fn {
    const char* name;
    size_t argc;
    BoundFn fn;
  };
  Browser* browser = &b;
  const Fn fns[] = {
      {"mvPrinters", 0, notAvailable},
      {"mvPrintRaw", 2, notAvailable},
      {"mvPrintImage", 2, notAvailable},
      {"mvPaperSize", 1, notAvailable},
      {"mvSetTitle", 1,
       [browser](const Arr& a) -> Result<std::string> {
         // Always succeeds: a title that is not text shows as its JSON text.
         std::string title = a[0].is_string() ? std::string(a[0].as_string()) : Text(a[0]);
         browser->dispatch([browser, title] { browser->setTitle(title); });
         return none();
       }},
      {"mvSetIcon", 1, notAvailable},
      {"mvSetCaption", 1, notAvailable},
      {"mvSyncShortcut", 2, [](const Arr&) -> Result<std::string> { return none(); }},
      {"mvSetHome", 1,
       [dir = ctx.dataDir](const Arr& a) -> Result<std::string> {
         auto url = textArg(a, 0);
         if (!url.ok()) return url.status();
         if (Status s = saveHome(dir, *url); !s.ok()) return s;
         return none();
       }},
      {"mvOpenExternal", 1,
       [open = ctx.openExternal](const Arr& a) -> Result<std::string> {
         auto url = textArg(a, 0);
         if (!url.ok()) return url.status();
         if (Status s = open(*url); !s.ok()) return s;
         return none();
       }},
      {"mvOnline", 0,
       [online = ctx.online](const Arr&) -> Result<std::string> {
         return std::string(online() ? "true" : "false");
       }},
  };
  for (const Fn& f : fns)
    if (Status s = b.bind(f.name, f.argc, f.fn); !s.ok()) return s;
  return Status::Ok();
}

std::string versionScript() { return "window.MorvaneDesktop={version:\"" MV_APP_VERSION "\"};"; }

void registerShellScripts(Browser& b, const ShellContext& ctx) {
  b.init(versionScript());
  b.init(offlineInit(ctx.serviceOrigin, ctx.offline));
}

}  // namespace mv
