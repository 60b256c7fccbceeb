/*
 * Keeps one constant table of answer messages per language and picks between them by language
 * code. The views point at string literals, so the returned reference and its texts stay valid for
 * the whole run.
 */
#include "offline/base/texts.h"

namespace mv {

namespace {

// Entries fill the fields of Texts by position; a swapped or missing line still compiles but shows
// the wrong message or an empty one.
const Texts kEnglish = {
    "The register is closed, open it first",
    "This needs the internet",
    "Invalid input",
    "The cart is empty",
    "Saved offline, it will be sent later",
    "Shift opened (offline)",
    "Shift closed (offline)",
    "Could not save on this computer",
    "This needs the internet; try again when you are online",
    "Saved on this computer, it will be sent when the internet is back",
};

const Texts kArabic = {
    "الصندوق مغلق، افتحه أولا",
    "هذا يحتاج إلى الإنترنت",
    "مدخلات غير صالحة",
    "السلة فارغة",
    "تم الحفظ بدون إنترنت، سيرسل لاحقا",
    "تم فتح الوردية (بدون إنترنت)",
    "تم إغلاق الوردية (بدون إنترنت)",
    "تعذر الحفظ على هذا الجهاز",
    "هذا يحتاج إلى الإنترنت؛ حاول مرة أخرى عند الاتصال",
    "تم الحفظ على هذا الجهاز، وسيرسل عند عودة الإنترنت",
};

const Texts kPersian = {
    "صندوق بسته است، اول صندوق را باز کن",
    "این بخش اینترنت لازم دارد",
    "ورودی نامعتبر",
    "سبد خالی است",
    "ثبت شد (بدون اینترنت، بعدا ارسال می شود)",
    "شیفت باز شد (بدون اینترنت)",
    "شیفت بسته شد (بدون اینترنت)",
    "ثبت روی این کامپیوتر نشد",
    "این کار اینترنت لازم دارد؛ وقتی وصل شدید دوباره بزنید",
    "روی همین کامپیوتر ثبت شد، با آمدن اینترنت ارسال می شود",
};

}  // namespace

const Texts& texts(std::string_view lang) {
  if (lang == "ar") return kArabic;
  if (lang == "en") return kEnglish;
  // Longer tags end here too: "ar-EG" equals neither code and gets Persian.
  return kPersian;
}

}  // namespace mv
