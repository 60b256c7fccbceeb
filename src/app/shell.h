// The shell's bound functions and document scripts (start-up steps 11 and
// 12): title, home page, external links, online state, and the version
// object and offline overlay for every document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/binding.h"
#include "app/offline_pages.h"
#include "app/printing.h"

namespace mv {

// What the shell's functions need from the platform; tests pass fakes.
struct ShellContext {
  std::string dataDir;
  std::string serviceOrigin;
  std::function<Status(std::string_view url)> openExternal;
  std::function<bool()> online;  // the online flag, else the relay host's Usable
  OfflineTiming offline;
  Spooler* spooler = nullptr;  // printing; null: the print functions are "not available"
};

// Binds, in this order: mvPrinters, mvPrintRaw, mvPrintImage, mvPaperSize
// (printing.h, through ctx.spooler), mvSetTitle, mvSetIcon, mvSetCaption,
// mvSyncShortcut, mvSetHome, mvOpenExternal, mvOnline. Errors: the first
// failed bind.
Status bindShellFunctions(Browser& b, const ShellContext& ctx);

// The version object script: window.MorvaneDesktop={version:"<version>"};
std::string versionScript();

// Registers the version object, then the offline overlay.
void registerShellScripts(Browser& b, const ShellContext& ctx);

}  // namespace mv
