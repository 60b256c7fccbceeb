// Self-update: the panel offers a version through mvSelfUpdate, the app
// downloads that build of its own executable from the service, checks it and
// swaps it in beside the running file, tells the page through
// window.mvUpdateReady, and mvRestart starts the new file.
//
// The portable rules (versions, address, file checks, the swap plan, the
// page callback) live in self_update.cpp; the platform parts (the running
// executable, starting a process, the bindings) in self_update_linux.cpp,
// the download in self_update_curl.cpp and the signature check in
// update_signature_sodium.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "offline/base/status.h"

namespace mv {

class Browser;

inline constexpr const char* kAppVersion = MV_APP_VERSION;
inline constexpr size_t kUpdateMinBytes = 1 << 20;      // smaller is no build of ours
inline constexpr size_t kUpdateMaxBytes = 200u << 20;   // read no further
inline constexpr std::chrono::seconds kUpdateTimeout{600};
inline constexpr std::chrono::seconds kLeftoverDelay{5};
inline constexpr size_t kUpdateKeyBytes = 32;  // Ed25519 public key
inline constexpr size_t kUpdateSigBytes = 64;  // Ed25519 detached signature

// True when version `a` is newer than `b`: parts split at '.', compared as
// decimal numbers, a missing or non-numeric part counting 0.
bool verNewer(std::string_view a, std::string_view b);

// True when `v` is two to four groups of ASCII digits joined by dots.
bool updateVersionOK(std::string_view v);

// startOrigin + path + "?v=" + version + "&t=" + unixSeconds.
std::string updateURL(std::string_view startOrigin, std::string_view path,
                      std::string_view version, int64_t unixSeconds);

// Ok when `data` is at least kUpdateMinBytes long, begins with `magic` and
// contains `version`; otherwise kInvalid "bad file".
Status checkUpdateFile(std::string_view data, std::string_view magic, std::string_view version);

// The page callback: window.mvUpdateReady&&window.mvUpdateReady("<status>","<version>").
std::string updateReadyScript(std::string_view status, std::string_view version);

// The file operations of a swap; tests replace one to make it fail.
struct SwapFiles {
  // Writes `data` to `path` (mode 0755), flushed to the disk.
  std::function<Status(const std::string& path, std::string_view data)> writeExecutable;
  std::function<void(const std::string& path)> remove;  // errors ignored
  std::function<Status(const std::string& from, const std::string& to)> rename;
};

// Puts `data` in place of the executable `exe`: writes exe.new, removes
// exe.old, renames exe to exe.old and exe.new to exe. A failed step is
// undone so that `exe` is always a whole executable: the old one, or the
// new one after success. Errors: the failed step's.
Status swapIn(const std::string& exe, std::string_view data, const SwapFiles& fs);

// --- platform parts ---

// The running executable with links resolved (/proc/self/exe); the
// unresolved path when resolving fails.
std::string myExe();

// The update file's name under /static/apps/ for this platform, e.g.
// "morvane-linux-x86_64".
std::string updateFileName();

// The first bytes of an executable of this platform (ELF).
std::string_view executableMagic();

// Why `exe` cannot be replaced by the app itself (a packaged install under
// /usr/ outside /usr/local/, or a folder the user cannot write); empty when
// it can.
std::string notSelfUpdatable(const std::string& exe);

// The real file operations: 0755 file flushed to the disk, unlink, rename.
SwapFiles realSwapFiles();

// The public key the build was given (MORVANE_UPDATE_PUBKEY, 64 hex digits),
// as 32 bytes; empty when none was given.
std::string builtInUpdateKey();

// Ok when `sig` is a valid Ed25519 detached signature of `data` by the
// 32-byte `publicKey`; kInvalid "bad signature" otherwise.
Status verifyUpdateSignature(std::string_view data, std::string_view sig,
                             std::string_view publicKey);

// One GET of `url` (https only, certificate verified) with an overall
// time-out: the body, at most `maxBytes` of it. Errors: the transport's
// text, or "http <status>" for any status but 200.
Result<std::string> fetchUpdateFile(const std::string& url, size_t maxBytes,
                                    std::chrono::seconds timeout);

struct UpdateOptions {
  std::string exe;          // E: the file to replace and to restart
  std::string startOrigin;  // where the update file is fetched from
  // 32 bytes: the download must carry a valid signature (same address with
  // ".sig" after the path); empty: no signature is asked for.
  std::string publicKey;
  std::chrono::milliseconds leftoverDelay = kLeftoverDelay;
  // Closes the window without the close question.
  std::function<void()> quit;
};

// Fetches, checks and swaps in the update `version` (the options' address,
// key and executable). Errors: the transport's text, "http <status>", "bad
// file", "bad signature", or the swap's.
Status downloadUpdate(const UpdateOptions& o, const std::string& version);

// Starts `exe` with no arguments in the current folder, no shell. The child
// is told to wait for this process to end before it claims the data folder.
Status startAgain(const std::string& exe);

// In a process started by startAgain: waits (at most `limit`) until the app
// that started it has ended, so that this one can take the data folder's
// claim. Does nothing in any other start.
void awaitPredecessor(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Binds mvSelfUpdate and mvRestart for the running executable, fetching
// from `startOrigin`; removes the swap's leftovers 5 s from now.
void setupSelfUpdate(Browser& b, const std::string& startOrigin);
// The same with every setting given (tests).
void setupSelfUpdateWith(Browser& b, UpdateOptions o);

}  // namespace mv
