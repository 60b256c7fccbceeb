// Base64 + PNG, as the icon and the picture printer receive them: any bytes,
// sent as the panel sends them (Base64), either give a picture whose size
// and pixel count agree within the limits or a clear error; the print bands
// of a picture cover its rows once each.
#include "app/base64.h"
#include "app/printing.h"
#include "app/window_icon.h"
#include "fuzz_check.h"

namespace {

std::string encode(std::string_view b) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16;
    if (i + 1 < b.size()) v |= uint32_t(uint8_t(b[i + 1])) << 8;
    if (i + 2 < b.size()) v |= uint8_t(b[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < b.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A printer that keeps the last picture it was sent.
class KeptSpooler : public mv::Spooler {
 public:
  mv::Result<std::vector<mv::PrinterInfo>> listPrinters() override {
    return std::vector<mv::PrinterInfo>{};
  }
  mv::Status sendRaw(const std::string&, const std::string&) override { return mv::Status::Ok(); }
  mv::Status sendPicture(const std::string&, const mv::Picture& p) override {
    sent = p;
    return mv::Status::Ok();
  }
  mv::Result<mv::PaperInfo> paperSize(const std::string&) override { return mv::PaperInfo{80, 200}; }
  std::optional<mv::Picture> sent;
};

void requireBands(int w, int h, int dpi, int pw, int ph) {
  int next = 0;
  for (const mv::Band& b : mv::planBands(w, h, dpi, pw, ph)) {
    MV_REQUIRE(b.row == next && b.rows > 0);
    MV_REQUIRE(b.width > 0 && b.width <= pw);
    next += b.rows;
  }
  MV_REQUIRE(next == h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view png = mv::fuzz::textOf(data, size);
  const std::string b64 = encode(png);

  mv::Result<mv::RgbaPicture> icon = mv::iconPicture(b64);
  if (icon.ok()) {
    MV_REQUIRE(icon->width > 0 && icon->width <= mv::kMaxIconSide);
    MV_REQUIRE(icon->height > 0 && icon->height <= mv::kMaxIconSide);
    MV_REQUIRE(icon->rgba.size() == size_t(icon->width) * icon->height * 4);
  } else {
    MV_REQUIRE(!icon.status().message().empty());
  }

  KeptSpooler spooler;
  mv::Status printed = mv::printImage(spooler, "receipt", b64);
  mv::Result<mv::Picture> pic = mv::decodePicture(png);
  MV_REQUIRE(printed.ok() == pic.ok());
  if (!pic.ok()) return 0;
  MV_REQUIRE(spooler.sent && spooler.sent->rgb == pic->rgb);
  MV_REQUIRE(pic->rgb.size() == size_t(pic->w) * pic->h * 3);
  if (icon.ok()) MV_REQUIRE(icon->width == pic->w && icon->height == pic->h);
  if (pic->w > 0 && pic->h > 0) {
    requireBands(pic->w, pic->h, 203, 576, 2000);
    requireBands(pic->w, pic->h, 0, 384, 1);
    requireBands(pic->w, pic->h, 600, 4960, 7016);
  }
  return 0;
}
