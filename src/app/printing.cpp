// Printing's portable half. Everything the page sends is checked here before
// a spooler sees it, so a bad call never leaves a job behind; the picture's
// arithmetic is the one receipts were laid out for (8 pixels per millimetre,
// shrunk only when wider than the paper), whatever the spooler.
#include "app/printing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/base64.h"
#include "app/lang.h"
#include "app/png_decode.h"
#include "offline/base/json.h"

namespace mv {

namespace {

// A picture larger than this is refused rather than allocated: the page
// renders receipts and labels, a few megapixels at most.
constexpr size_t kMaxPictureBytes = size_t(256) << 20;

// A missing argument and one of another type give the same error.
Result<std::string> textArg(const Arr& a, size_t i) {
  if (i >= a.size() || !a[i].is_string()) return Error(Code::kInvalid, "invalid argument");
  return std::string(a[i].as_string());
}

// The page sees the name it gave, with a zero character spelled out.
std::string quotedName(const std::string& name) { return Text(Val(name)); }

}  // namespace

// The kRaw texts end in ": " because a detail is appended to them, as printRaw does with the
// printer's name; the others stand alone. There is no default case, so a value outside the list
// gives an empty string.
std::string printTextFor(std::string_view lang, PrintText t) {
  std::string_view s;
  switch (t) {
    case PrintText::kDataInvalid:
      s = trFor(lang, "داده چاپ خراب است", "Print data is invalid", "بيانات الطباعة غير صالحة");
      break;
    case PrintText::kRawNotFound:
      s = trFor(lang, "چاپگر پیدا نشد: ", "Printer not found: ", "لم يتم العثور على الطابعة: ");
      break;
    case PrintText::kRawCannotStart:
      s = trFor(lang, "چاپ شروع نشد: ", "Could not start printing: ", "تعذر بدء الطباعة: ");
      break;
    case PrintText::kRawCannotSend:
      s = trFor(lang, "ارسال به چاپگر نشد: ", "Could not send to printer: ",
                "تعذر الإرسال إلى الطابعة: ");
      break;
    case PrintText::kImageInvalid:
      s = trFor(lang, "تصویر چاپ خراب است", "Print image is invalid", "صورة الطباعة غير صالحة");
      break;
    case PrintText::kImageUnreadable:
      s = trFor(lang, "تصویر چاپ خوانده نشد", "Could not read print image",
                "تعذرت قراءة صورة الطباعة");
      break;
    case PrintText::kImageNotFound:
      s = trFor(lang, "چاپگر پیدا نشد", "Printer not found", "لم يتم العثور على الطابعة");
      break;
    case PrintText::kImageCannotStart:
      s = trFor(lang, "چاپ شروع نشد", "Could not start printing", "تعذر بدء الطباعة");
      break;
    case PrintText::kImagePaperUnknown:
      s = trFor(lang, "اندازه کاغذ خوانده نشد", "Could not read paper size",
                "تعذرت قراءة مقاس الورق");
      break;
    case PrintText::kImageRawQueue:
      s = trFor(lang,
                "این چاپگر داده را بی‌تغییر می‌فرستد و تصویر را چاپ نمی‌کند. تصویر را با "
                "صف چاپگری که درایور دارد چاپ کنید، یا فرمان‌های خود چاپگر را با چاپ خام "
                "بفرستید.",
                "This printer queue sends data unchanged and cannot print pictures. Print "
                "pictures through a queue with a driver, or send the printer's own commands "
                "as raw data.",
                "قائمة الطابعة هذه ترسل البيانات دون تغيير ولا تطبع الصور. اطبع الصور عبر "
                "قائمة لها برنامج تشغيل، أو أرسل أوامر الطابعة نفسها كبيانات خام.");
      break;
    case PrintText::kPaperCannotOpen:
      s = trFor(lang, "چاپگر باز نشد", "Could not open printer", "تعذر فتح الطابعة");
      break;
    case PrintText::kPaperUnknown:
      s = trFor(lang, "اندازه خوانده نشد", "Could not read size", "تعذرت قراءة المقاس");
      break;
  }
  return std::string(s);
}

// The language is asked for on each call, so a later change of it shows in the next message.
std::string printText(PrintText t) { return printTextFor(uiLang(), t); }

// Sides may reach 1048576 pixels, and the RGBA form must also fit kMaxPictureBytes. The result has
// three bytes per pixel; transparency is gone once it is blended with white.
Result<Picture> decodePicture(std::string_view png) {
  auto img = decodePng(png, 1 << 20, kMaxPictureBytes);
  if (!img.ok()) return img.status();
  Picture p;
  p.w = img->width;
  p.h = img->height;
  p.rgb.resize(size_t(p.w) * p.h * 3);
  const std::vector<uint8_t>& rgba = img->rgba;
  // Source over opaque white, in the stored (sRGB) values as a canvas draws.
  for (size_t i = 0, n = size_t(p.w) * p.h; i < n; ++i) {
    // Adding 127 rounds to the nearest value. Black at alpha 128 gives (0 + 255 * 127 + 127) / 255
    // = 127; alpha 255 keeps the colour exactly, and alpha 0 gives 255.
    const unsigned a = rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      p.rgb[i * 3 + c] = uint8_t((rgba[i * 4 + c] * a + 255 * (255 - a) + 127) / 255);
  }
  return p;
}

// A C string ends at its first zero character, so a name containing one could stand for a
// different, shorter name.
bool printerNameUsable(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos;
}

// 203.2 is 8 pixels per millimetre times 25.4 millimetres per inch. A picture 576 wide at 300 dpi
// gives 850.39, cut to 850, if the paper is wider than that; otherwise the paper width `pw` is
// used. A dpi of 0 means the resolution is not used, and the picture fills the paper's width.
int targetWidth(int w, int dpi, int pw) {
  if (dpi != 0) {
    // Truncated before the test: a picture narrower than one device pixel
    // (w * dpi < 203.2) would otherwise get width 0, and no band plan.
    const double m = std::trunc(double(w) * dpi / 203.2);
    if (m > 0 && m < pw) return int(m);
  }
  return pw;
}

// Cuts the picture into strips that each fit one page at the scale of targetWidth. With w 576, h
// 2000, dpi 300, pw 900 and ph 1200 the width is 850 and a page holds 1200 * 576 / 850 = 813
// source rows. The bands start at rows 0, 813 and 1626, take 813, 813 and 374 rows, and are 1199,
// 1199 and 551 device pixels high. A size that is not positive gives no bands.
std::vector<Band> planBands(int w, int h, int dpi, int pw, int ph) {
  std::vector<Band> bands;
  if (w <= 0 || h <= 0 || pw <= 0 || ph <= 0) return bands;
  const int64_t tw = targetWidth(w, dpi, pw);
  int64_t rpp = int64_t(ph) * w / tw;
  // When ph * w is less than the target width the division gives 0, and the loop would never
  // advance; the whole picture then becomes one band.
  if (rpp <= 0) rpp = h;
  for (int64_t o = 0; o < h; o += rpp) {
    const int64_t t = std::min<int64_t>(rpp, h - o);
    // The last band may be shorter. Both divisions round down, so a band cut by the page height is
    // never higher than the page.
    bands.push_back({int(o), int(t), int(tw), int(t * tw / w)});
  }
  return bands;
}

// An inch is 2540 hundredths of a millimetre: 8000 (80 mm) at 203 dpi gives 639, rounded down. The
// product is taken in 64 bits to avoid overflow.
int devicePixels(int hundredthsMm, int dpi) { return int(int64_t(hundredthsMm) * dpi / 2540); }

// The data is checked before the name, so a call wrong in both is told about its data. Data that
// decodes to nothing is refused too. An error from the spooler is passed on unchanged.
Status printRaw(Spooler& s, const std::string& printer, std::string_view base64) {
  auto bytes = decodeBase64(base64);
  if (!bytes.ok() || bytes->empty()) return Error(Code::kInvalid, printText(PrintText::kDataInvalid));
  if (!printerNameUsable(printer))
    return Error(Code::kNotFound, printText(PrintText::kRawNotFound) + quotedName(printer));
  return s.sendRaw(printer, *bytes);
}

// Bad base64 and bytes that are not a usable PNG get different messages; the decoder's own text is
// dropped. Empty data passes the first test and fails in decodePicture, whose decoder needs at
// least the 8 signature bytes.
Status printImage(Spooler& s, const std::string& printer, std::string_view base64) {
  auto bytes = decodeBase64(base64);
  if (!bytes.ok()) return Error(Code::kInvalid, printText(PrintText::kImageInvalid));
  auto picture = decodePicture(*bytes);
  if (!picture.ok()) return Error(Code::kInvalid, printText(PrintText::kImageUnreadable));
  if (!printerNameUsable(printer)) return Error(Code::kNotFound, printText(PrintText::kImageNotFound));
  return s.sendPicture(printer, *picture);
}

// An unusable name is answered here without asking the spooler.
Result<PaperInfo> paperSize(Spooler& s, const std::string& printer) {
  if (!printerNameUsable(printer)) return Error(Code::kNotFound, printText(PrintText::kPaperCannotOpen));
  return s.paperSize(printer);
}

// Text does the quoting, so a printer name with quotes or back-slashes still gives valid JSON.
std::string printersJson(const std::vector<PrinterInfo>& list) {
  Arr a;
  for (const PrinterInfo& p : list) a.push_back(Obj{{"name", p.name}, {"default", p.isDefault}});
  return Text(a);
}

std::string paperJson(const PaperInfo& p) { return Text(Obj{{"w", p.w}, {"h", p.h}}); }

// The functions keep the bare pointer `s`, so the spooler must outlive them. Without a spooler all
// four entries still exist and answer kUnavailable, so a caller need not treat that case apart.
std::array<BoundFn, 4> printFunctions(Spooler* s) {
  if (!s) {
    std::array<BoundFn, 4> none;
    none.fill([](const Arr&) -> Result<std::string> {
      return Error(Code::kUnavailable, "not available");
    });
    return none;
  }
  // Callers get these by position: list of printers, raw print, picture print, paper size. Keep
  // the order.
  return {
      [s](const Arr&) -> Result<std::string> {
        auto list = s->listPrinters();
        if (!list.ok()) return list.status();
        return printersJson(*list);
      },
      [s](const Arr& a) -> Result<std::string> {
        // Both arguments are read first, but an error in the name is the one reported when both
        // are wrong.
        auto name = textArg(a, 0), data = textArg(a, 1);
        if (!name.ok()) return name.status();
        if (!data.ok()) return data.status();
        if (Status st = printRaw(*s, *name, *data); !st.ok()) return st;
        // Success carries no value, so the page gets an empty string; the picture function does
        // the same.
        return std::string();
      },
      [s](const Arr& a) -> Result<std::string> {
        auto name = textArg(a, 0), data = textArg(a, 1);
        if (!name.ok()) return name.status();
        if (!data.ok()) return data.status();
        if (Status st = printImage(*s, *name, *data); !st.ok()) return st;
        return std::string();
      },
      [s](const Arr& a) -> Result<std::string> {
        auto name = textArg(a, 0);
        if (!name.ok()) return name.status();
        auto paper = paperSize(*s, *name);
        if (!paper.ok()) return paper.status();
        return paperJson(*paper);
      },
  };
}

}  // namespace mv
