// UI language and native texts. The locale variables are read in the order
// gettext gives them precedence, so the app speaks the language the rest of
// the desktop speaks.
#include "app/lang.h"

#include <cstdlib>

namespace mv {

namespace {
// Written at start-up (before any other thread runs), read afterwards.
std::string& langSlot() {
  // The environment is read on the first call, even when that call comes from setUiLang, which
  // then overwrites the result.
  static std::string v = uiLangFromEnv([](const char* n) { return std::getenv(n); });
  return v;
}
}  // namespace

std::string uiLangFromEnv(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    // Set but empty counts as unset: an empty LANGUAGE with LANG "fa_IR.UTF-8" still gives "fa".
    if (!v || !*v) continue;
    std::string_view s(v);
    // Only the start of the value is compared, and the first non-empty variable settles the
    // matter: LANGUAGE "de:fa" gives "en", without a look at the second entry or at LANG.
    if (s.starts_with("ar")) return "ar";
    if (s.starts_with("fa")) return "fa";
    return "en";
  }
  return "en";
}

const std::string& uiLang() { return langSlot(); }

// Assigns without a lock to the very string uiLang() returns by reference, so a reference obtained
// earlier sees the new value.
void setUiLang(std::string lang) { langSlot() = std::move(lang); }

// The three texts share one type, so swapping them still compiles; the order is Persian, English,
// Arabic. The result is a view of the chosen argument and lives only as long as that text does.
std::string_view trFor(std::string_view lang, std::string_view fa, std::string_view en,
                       std::string_view ar) {
  if (lang == "ar") return ar;
  if (lang == "fa") return fa;
  return en;
}

std::string_view tr(std::string_view fa, std::string_view en, std::string_view ar) {
  return trFor(uiLang(), fa, en, ar);
}

std::string_view storeWord() { return tr("فروشگاه", "Store", "المتجر"); }

std::string runtimeMissingText(std::string_view lang) {
  return std::string(trFor(lang, "برای اجرای برنامه «WebKitGTK» لازم است.",
                           "WebKitGTK is required.", "يتطلب البرنامج «WebKitGTK».")) +
         "\n" +
         std::string(trFor(
             lang,
             "با مدیر بسته‌های سیستم نصبش کنید و دوباره باز "
             "کنید.",
             "Please install it with your system's package manager and open the "
             "app again.",
             "يرجى تثبيته من مدير الحزم في النظام ثم فتح البرنامج مرة أخرى."));
}

std::string displayMissingText(std::string_view lang) {
  return std::string(trFor(lang, "صفحه‌ی نمایش باز نشد.", "The display could not be opened.",
                           "تعذّر فتح شاشة العرض.")) +
         "\n" +
         std::string(trFor(lang, "لطفا برنامه را از میز کار خود باز کنید.",
                           "Please open the app from your desktop session.",
                           "يرجى فتح البرنامج من جلسة سطح المكتب."));
}

// Builds four lines when folder and reason hold no line breaks: what failed, the folder, the
// reason, the advice. Both values go in unaltered, outside trFor, so the reason stays in whatever
// language it came in.
std::string dataFolderErrorText(std::string_view lang, std::string_view folder,
                                std::string_view reason) {
  return std::string(trFor(lang, "پوشه‌ی داده‌های برنامه ساخته نشد:",
                           "The app's data folder could not be created:",
                           "تعذّر إنشاء مجلد بيانات البرنامج:")) +
         "\n" + std::string(folder) + "\n" + std::string(reason) + "\n" +
         std::string(trFor(lang,
                           "بررسی کنید که اجازه‌ی نوشتن در آن را دارید و دوباره باز کنید.",
                           "Check that you may write there, then open the app again.",
                           "تحقق من أن لديك إذن الكتابة فيه ثم افتح البرنامج مرة أخرى."));
}

}  // namespace mv
