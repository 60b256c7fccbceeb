// Local printing for the panel: the printer list, raw jobs in the printer's
// own command language, pictures the page rendered, and the paper size.
//
// The portable half: what is checked before a printer is touched (Base64,
// PNG, printer names), the picture's arithmetic (target width, rows per
// page, bands), the error texts and the answers' JSON. The spooler calls
// are behind `Spooler`; printing_cups.cpp is the CUPS body.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/bind_table.h"
#include "offline/base/status.h"

namespace mv {

struct PrinterInfo {
  std::string name;
  bool isDefault = false;  // JSON "default"
};

// Physical paper size in millimetres, unrounded.
struct PaperInfo {
  double w = 0;
  double h = 0;
};

// A decoded picture over opaque white: 8-bit R, G, B per pixel, rows top
// first, no padding.
struct Picture {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgb;
};

// One page of a picture job: source rows [row, row + rows), drawn at the top
// left of the printable area as width × height device pixels.
struct Band {
  int row = 0;
  int rows = 0;
  int width = 0;
  int height = 0;
};

// Every error text the printing functions give, in the UI language.
enum class PrintText {
  kDataInvalid,      // raw: bad or empty Base64
  kRawNotFound,      // raw: prefix, the spooler's message follows
  kRawCannotStart,   // raw: prefix
  kRawCannotSend,    // raw: prefix
  kImageInvalid,     // picture: bad Base64
  kImageUnreadable,  // picture: not a PNG we can read
  kImageNotFound,
  kImageCannotStart,
  kImagePaperUnknown,
  kImageRawQueue,    // picture: the queue passes bytes through unfiltered
  kPaperCannotOpen,  // paper size
  kPaperUnknown,
};

// `t` in the UI language (uiLang()).
std::string printText(PrintText t);
// `t` in `lang` ("fa", "ar", anything else English).
std::string printTextFor(std::string_view lang, PrintText t);

// A PNG (and only a PNG) composited over opaque white. Errors: kInvalid when
// the bytes are not a PNG, are damaged, or would need more than 256 MiB.
Result<Picture> decodePicture(std::string_view png);

// A name CUPS can be asked about: not empty and without a zero character
// (a C string would cut it short and name another printer).
bool printerNameUsable(std::string_view name);

// The picture's width in device pixels: w at 203.2 pixels per inch when that
// is above 0 and below the printable width pw, else pw.
int targetWidth(int w, int dpi, int pw);

// The pages of a w × h picture on a printer of `dpi` whose printable area
// is pw × ph device pixels (both above 0): one band per page.
std::vector<Band> planBands(int w, int h, int dpi, int pw, int ph);

// Hundredths of a millimetre as whole device pixels at `dpi`, truncated as a
// driver reports its printable area.
int devicePixels(int hundredthsMm, int dpi);

// What the bound functions need from the platform's spooler. Each call
// runs on the UI thread and returns once the spooler has the job; names
// given have passed printerNameUsable.
class Spooler {
 public:
  virtual ~Spooler() = default;
  // The printers in the spooler's order, the user's default marked. No
  // printers: an empty list. Errors: the spooler's message.
  virtual Result<std::vector<PrinterInfo>> listPrinters() = 0;
  // One raw job of `bytes` (not empty). Errors: a kRaw* prefix and the
  // spooler's message.
  virtual Status sendRaw(const std::string& printer, const std::string& bytes) = 0;
  // One job with a page per band. Errors: the kImage* texts.
  virtual Status sendPicture(const std::string& printer, const Picture& picture) = 0;
  // The default paper of `printer`. Errors: the kPaper* texts.
  virtual Result<PaperInfo> paperSize(const std::string& printer) = 0;
};

// printRaw: Base64 checked first, then the name, then one raw job.
Status printRaw(Spooler& s, const std::string& printer, std::string_view base64);
// printImage: Base64, PNG, the name, then the job.
Status printImage(Spooler& s, const std::string& printer, std::string_view base64);
// paperSize: the name, then the spooler.
Result<PaperInfo> paperSize(Spooler& s, const std::string& printer);

// [{"name":..,"default":..},...] and {"w":..,"h":..}.
std::string printersJson(const std::vector<PrinterInfo>& list);
std::string paperJson(const PaperInfo& p);

// The bodies of mvPrinters, mvPrintRaw, mvPrintImage and mvPaperSize, in
// that order; each answers "not available" when `s` is null.
std::array<BoundFn, 4> printFunctions(Spooler* s);

}  // namespace mv
