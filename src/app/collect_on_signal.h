// A diagnostic for memory measurements (scripts/soak): with MORVANE_DIAG_GC
// naming the folder of the collector extension (build/webprocess), SIGUSR2
// makes the page's web process run a full garbage collection and the app
// give its freed heap back, so that a sample of the processes' memory shows
// what is really kept. Nothing of it exists without the setting. (SIGUSR1
// is JavaScriptCore's own, for suspending threads.)
#pragma once

#include <string>

namespace mv {

class Browser;

// The extension folder asked for; empty when the diagnostic is off. The web
// context must load it before its first web process starts.
std::string collectorExtensionFolder();

// "app memory: heap_kb=… held_kb=… sqlite_kb=…": the app's heap in use, the
// heap the C library holds from the system, and what of it SQLite uses
// (mostly its page caches), in KiB.
std::string appMemoryLine();

// When the diagnostic is on: each SIGUSR2 gives the app's freed heap back,
// logs appMemoryLine, collects in the window's page and logs "gc done" (or
// why not) in diag.txt.
void collectOnSignal(Browser& browser);

}  // namespace mv
