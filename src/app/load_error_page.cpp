/*
 * Builds the error document by filling a page template with a single script object literal. Texts
 * come from trFor, while the address and reason come from the caller; all of them pass through
 * jsStr, so a quote or "<" in them cannot end the literal or the script. Only the tls flag goes in
 * bare, as a script boolean.
 */
#include "app/load_error_page.h"

#include "app/js_literal.h"
#include "app/lang.h"
#include "page/assets.h"

namespace mv {

std::string loadErrorPage(std::string_view lang, std::string_view url, std::string_view reason,
                          bool tls) {
  std::string_view title =
      tls ? trFor(lang, "گواهی امنیتی فروشگاه پذیرفته نشد",
                  "The shop's security certificate was not accepted",
                  "لم تُقبل شهادة الأمان الخاصة بالمتجر")
          : trFor(lang, "صفحه باز نشد", "The page could not be opened", "تعذّر فتح الصفحة");
  std::string_view why =
      tls ? trFor(lang,
                  "برنامه نتوانست مطمئن شود که با خود فروشگاه در ارتباط است، برای همین صفحه را "
                  "باز نکرد. تاریخ و ساعت رایانه را بررسی کنید؛ اگر درست است، با مدیر سیستم "
                  "تماس بگیرید.",
                  "The app could not make sure that it is talking to the shop itself, so it did "
                  "not open the page. Check the computer's date and time; if they are right, ask "
                  "whoever looks after this computer.",
                  "لم يتمكن البرنامج من التأكد من أنه يتصل بالمتجر نفسه، لذلك لم يفتح الصفحة. "
                  "تحقق من تاريخ الحاسوب ووقته؛ وإن كانا صحيحين فاسأل المسؤول عن هذا الحاسوب.")
          : trFor(lang, "برنامه نتوانست این صفحه را بارگذاری کند. دوباره امتحان کنید.",
                  "The app could not load this page. Please try again.",
                  "لم يتمكن البرنامج من تحميل هذه الصفحة. يرجى المحاولة مرة أخرى.");
  std::string_view retry = trFor(lang, "تلاش دوباره", "Try again", "إعادة المحاولة");
  // Mirrors trFor's fallback so that language code, direction and texts agree: "de" gives English
  // texts with "en" and "ltr", while "ar" keeps "ar" and gets "rtl".
  std::string_view code = lang == "fa" || lang == "ar" ? lang : "en";
  // One marker, replaced once: a text from outside that holds a marker of
  // its own is never looked at again.
  std::string texts = "{lang:" + jsStr(code) + ",dir:" + jsStr(code == "en" ? "ltr" : "rtl") +
                      ",title:" + jsStr(title) + ",why:" + jsStr(why) + ",url:" + jsStr(url) +
                      ",reason:" + jsStr(reason) + ",retry:" + jsStr(retry) +
                      ",tls:" + (tls ? "true" : "false") + "}";
  // Works on a copy of the template. Without the marker in it, the page would come back unchanged,
  // carrying none of these texts.
  return replaceAll(std::string(page::Asset("load_error_page.html")), "/*__MV_TEXTS__*/", texts);
}

}  // namespace mv
