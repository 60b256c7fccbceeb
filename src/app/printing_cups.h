// The spooler on CUPS (printing_cups.cpp): the scheduler named by
// CUPS_SERVER, the user's client.conf or the system's, as every CUPS client.
#pragma once

#include <string>

#include "app/printing.h"

namespace mv {

// The process's CUPS spooler. UI thread only (CUPS keeps its default
// connection per thread).
Spooler& cupsSpooler();

// The user's default destination as CUPS and lpoptions give it (LPDEST and
// PRINTER included); "" when there is none or no scheduler answers.
std::string defaultPrinter();

}  // namespace mv
