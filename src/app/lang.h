// The UI language of native texts (window title, message boxes, questions)
// and the two helpers every native text goes through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mv {

// The language chosen from the locale variables: the first of LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG that is set and not empty decides; "ar..." gives
// "ar", "fa..." gives "fa", anything else (and nothing set) "en".
std::string uiLangFromEnv(const std::function<const char*(const char*)>& getenv);

// The process's UI language: set once at start (from the environment unless
// setUiLang was called), "ar", "fa" or "en". setUiLang only before other
// threads start.
const std::string& uiLang();
void setUiLang(std::string lang);

// The version of a text for `lang`: "ar" the Arabic, "fa" the Persian,
// anything else the English.
std::string_view trFor(std::string_view lang, std::string_view fa, std::string_view en,
                       std::string_view ar);
// trFor(uiLang(), ...).
std::string_view tr(std::string_view fa, std::string_view en, std::string_view ar);

// The store word, window title and message-box caption.
std::string_view storeWord();

// The two-line message shown when the window or its web view cannot be made.
std::string runtimeMissingText(std::string_view lang);

// The two-line message shown when there is no display to open the window on.
std::string displayMissingText(std::string_view lang);

// The message shown when the data folder cannot be made: what failed, the
// folder, the system's `reason`, and what to do.
std::string dataFolderErrorText(std::string_view lang, std::string_view folder,
                                std::string_view reason);

}  // namespace mv
