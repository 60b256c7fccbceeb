// Base64 + PNG, as the icon and the printer receive them: any bytes, sent as
// the panel sends them (Base64), go to a raw job as they are, and either give
// a picture whose size and pixel count agree within the limits or a clear
// error; the print bands of a picture cover its rows once each.
#include "app/base64.h"
#include "app/printing.h"
#include "app/window_icon.h"
#include "fuzz_check.h"

namespace {

// A printer that keeps the last picture it was sent.
class KeptSpooler : public mv::Spooler {
 public:
  mv::Result<std::vector<mv::PrinterInfo>> listPrinters() override {
    return std::vector<mv::PrinterInfo>{};
  }
  mv::Status sendRaw(const std::string&, const std::string& bytes) override {
    raw = bytes;
    return mv::Status::Ok();
  }
  mv::Status sendPicture(const std::string&, const mv::Picture& p) override {
    sent = p;
    return mv::Status::Ok();
  }
  mv::Result<mv::PaperInfo> paperSize(const std::string&) override { return mv::PaperInfo{80, 200}; }
  std::optional<mv::Picture> sent;
  std::optional<std::string> raw;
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
  const std::string b64 = mv::fuzz::base64(png);

  mv::Result<mv::RgbaPicture> icon = mv::iconPicture(b64);
  if (icon.ok()) {
    MV_REQUIRE(icon->width > 0 && icon->width <= mv::kMaxIconSide);
    MV_REQUIRE(icon->height > 0 && icon->height <= mv::kMaxIconSide);
    MV_REQUIRE(icon->rgba.size() == size_t(icon->width) * icon->height * 4);
  } else {
    MV_REQUIRE(!icon.status().message().empty());
  }

  KeptSpooler spooler;
  // Raw printer data goes out byte for byte; nothing at all is refused.
  mv::Status raw = mv::printRaw(spooler, "receipt", b64);
  MV_REQUIRE(raw.ok() == !png.empty());
  if (raw.ok()) MV_REQUIRE(spooler.raw && *spooler.raw == png);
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
