/*
 * Connects the page's script to the desktop shell: a table pairs each function name with its
 * argument count and handler, and one loop binds them in table order. Handlers check or convert
 * their arguments, pass the work to the browser, the data folder or the context's callbacks, and
 * hand failures back as a Status. Success without a value is an empty string. Separately, two
 * scripts are registered for documents, the version object before the offline overlay.
 */
#include "app/shell.h"

#include "app/caption.h"
#include "app/start_page.h"
#include "app/window_icon.h"

namespace mv {

namespace {

// A text argument; kInvalid for anything else, so that a page passing a
// number or null hears that nothing was done instead of a quiet success.
Result<std::string> textArg(const Arr& a, size_t i) {
  if (i >= a.size() || !a[i].is_string())
    return Error(Code::kInvalid, "invalid argument: text expected");
  return std::string(a[i].as_string());
}

Result<std::string> none() { return std::string(); }

}  // namespace

// The handlers copy the folder and callbacks they need out of `ctx`, but hold the browser as a
// bare pointer, so it must outlive them.
Status bindShellFunctions(Browser& b, const ShellContext& ctx) {
  struct Fn {
    const char* name;
    size_t argc;
    BoundFn fn;
  };
  Browser* browser = &b;
  // The print handlers are matched to their names by position alone; reordering them in
  // printFunctions would bind the wrong ones.
  const auto print = printFunctions(ctx.spooler);
  const Fn fns[] = {
      {"mvPrinters", 0, print[0]},
      {"mvPrintRaw", 2, print[1]},
      {"mvPrintImage", 2, print[2]},
      {"mvPaperSize", 1, print[3]},
      {"mvSetTitle", 1,
       [browser](const Arr& a) -> Result<std::string> {
         // Always succeeds: a title that is not text shows as its JSON text.
         std::string title = a[0].is_string() ? std::string(a[0].as_string()) : Text(a[0]);
         // The title is captured by value because the task may run after this handler has
         // returned.
         browser->dispatch([browser, title] { browser->setTitle(title); });
         return none();
       }},
      {"mvSetIcon", 1,
       [browser](const Arr& a) -> Result<std::string> {
         auto text = textArg(a, 0);
         if (!text.ok()) return text.status();
         if (Status s = setWindowIcon(*browser, *text); !s.ok()) return s;
         return none();
       }},
      {"mvSetCaption", 1,
       [browser, dir = ctx.dataDir](const Arr& a) -> Result<std::string> {
         // Not a colour (a number, null) resets the colours like any other.
         std::string text = a[0].is_string() ? std::string(a[0].as_string()) : "";
         if (Status s = setCaption(*browser, dir, text); !s.ok()) return s;
         return none();
       }},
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
         // Answers in words both ways, since an empty string is what the other handlers here
         // return for "done".
         return std::string(online() ? "true" : "false");
       }},
  };
  // Stops at the first failure; functions bound before it are not unbound here.
  for (const Fn& f : fns)
    if (Status s = b.bind(f.name, f.argc, f.fn); !s.ok()) return s;
  return Status::Ok();
}

// Joined by the compiler, so MV_APP_VERSION must be a string literal, and it enters the script
// unescaped: "1.2.3" gives {version:"1.2.3"}, while a quote inside it would end the script's
// string early.
std::string versionScript() { return "window.MorvaneDesktop={version:\"" MV_APP_VERSION "\"};"; }

void registerShellScripts(Browser& b, const ShellContext& ctx) {
  b.init(versionScript());
  b.init(offlineInit(ctx.serviceOrigin, ctx.offline));
}

}  // namespace mv
