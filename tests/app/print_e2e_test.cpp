// The panel's print buttons end to end: the demo register in the app's
// window as main makes it (real WebKitGTK, the shell's bound functions on
// CUPS, the sync bridge, a data folder of its own), a private
// cupsd with a raw queue to a receipt printer's port and an 80 mm driver
// queue. A sale is made and its receipt printed both ways, as a cashier
// would click; the bytes are read where the printer would receive them.
// Screenshots go to artifacts/print/.
#include <gtest/gtest.h>

#include <cairo.h>
#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "app/binding.h"
#include "app/lang.h"
#include "app/printing_cups.h"
#include "app/shell.h"
#include "app/support/browser_loop.h"
#include "app/support/private_cups.h"
#include "app/support/register_page.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;

// Saves the first page of an 8-bit grey CUPS raster stream as a PNG: what
// the thermal head would have printed. False when it is not such a stream.
bool rasterToPng(const std::string& bytes, const std::string& dir, const std::string& png) {
  std::ofstream(dir + "/job.ras", std::ios::binary) << bytes;
  int fd = open((dir + "/job.ras").c_str(), O_RDONLY);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  bool ok = r && cupsRasterReadHeader2(r, &h) && h.cupsBitsPerPixel == 8;
  if (ok) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(h.cupsWidth), int(h.cupsHeight));
    std::vector<uint8_t> line(h.cupsBytesPerLine);
    auto* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (unsigned y = 0; ok && y < h.cupsHeight; ++y) {
      ok = cupsRasterReadPixels(r, line.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
      auto* out = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
      for (unsigned x = 0; x < h.cupsWidth; ++x) out[x] = line[x] * 0x010101u;
    }
    cairo_surface_mark_dirty(s);
    ok = ok && cairo_surface_write_to_png(s, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
  }
  if (r) cupsRasterClose(r);
  close(fd);
  return ok;
}

class PrintE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PrivateCups::findCupsd().empty()) GTEST_SKIP() << "cupsd is not installed (scripts/setup installs cups)";
    ASSERT_TRUE(cups.ok()) << cups.failure();
    cupsSetServer(nullptr);
    ASSERT_TRUE(page.ok()) << "the demo shop did not start";
    const char* src = std::getenv("MV_SOURCE_DIR");
    ASSERT_EQ(cups.lpadmin({"-p", "receipt", "-E", "-v", raw.uri(), "-m", "raw"}), "");
    ASSERT_EQ(cups.lpadmin({"-p", "Counter80", "-E", "-v", driver.uri(), "-P",
                            std::string(src ? src : ".") + "/tests/app/data/receipt80.ppd"}),
              "");
    ASSERT_EQ(cups.lpadmin({"-d", "receipt"}), "");
    setUiLang("en");
    // The print functions bound as main binds them, before the sync bridge.
    RegisterPage::Setup setup;
    setup.bindFirst = [this](Browser& b) {
      ShellContext ctx;
      ctx.dataDir = page.dir;
      ctx.serviceOrigin = page.shop.origin();
      ctx.openExternal = [](std::string_view) { return Status::Ok(); };
      ctx.online = [] { return true; };
      ctx.spooler = &cupsSpooler();
      if (Status s = bindShellFunctions(b, ctx); !s.ok()) return s;
      registerShellScripts(b, ctx);
      return Status::Ok();
    };
    Status s = page.open(setup);
    ASSERT_TRUE(s.ok()) << s.message();
    browser = page.browser.get();
    shots = artifactDir("print");
  }
  std::string js(const std::string& expr) { return page.js(expr); }
  std::string text(const std::string& expr) { return page.text(expr); }
  std::string toast() { return text("document.getElementById('toast').textContent"); }
  // Clicks a print button and waits for the toast it leads to.
  std::string clickAndToast(const std::string& id) {
    js("(document.getElementById('toast').textContent='',document.getElementById('" + id +
       "').click(),1)");
    std::string t;
    pumpUntil([&] { return !(t = toast()).empty(); }, 60s);
    return t;
  }

  PrivateCups cups;
  PrinterPort raw, driver;
  RegisterPage page;
  Browser* browser = nullptr;
  std::string shots;
};

TEST_F(PrintE2ETest, ReceiptButtonsPrintThroughCups) {
  ASSERT_TRUE(page.showRegister()) << "the register did not show its products";
  ASSERT_TRUE(page.openShift("500000")) << "the shift did not open";
  const std::string sale = page.sell();
  ASSERT_NE(sale, "") << "the sale got no answer";
  // The sale's answer shows the last-sale box, whose buttons then say
  // whether printing is there; until then they stand for no sale at all.
  ASSERT_TRUE(pumpUntil(
      [&] {
        return js("!document.getElementById('lastSale').classList.contains('hidden')&&"
                  "!document.getElementById('printRaw').disabled") == "true";
      },
      20s))
      << "the sale was not shown, or the print buttons stayed disabled";
  ASSERT_TRUE(pumpUntil([&] { return !toast().empty(); })) << "the sale showed no message";
  EXPECT_EQ(awaitJs(*browser, "mvPrinters()"),
            R"(ok:[{"default":false,"name":"Counter80"},{"default":true,"name":"receipt"}])");

  // Raw: the register's ESC/POS bytes reach the receipt printer unchanged.
  EXPECT_EQ(clickAndToast("printRaw"), "Sent to the printer");
  auto jobs = raw.waitFor(1);
  ASSERT_EQ(jobs.size(), 1u) << "the receipt printer received nothing";
  const std::string& bytes = jobs[0];
  EXPECT_TRUE(bytes.starts_with("\x1b@")) << "no ESC @ first";
  EXPECT_TRUE(bytes.ends_with("\x1dV\x01")) << "no cut last";
  const std::string number = sale.substr(0, sale.find(" ·"));  // "Order <n>"
  EXPECT_NE(bytes.find(number), std::string::npos) << "the receipt does not name " << number;
  screenshot(*browser, shots + "/1-raw-printed.png");

  // A picture to the raw queue is refused with a reason the cashier can act on.
  EXPECT_EQ(clickAndToast("printPic"), printTextFor("en", PrintText::kImageRawQueue));
  screenshot(*browser, shots + "/2-picture-refused-on-raw-queue.png");
  EXPECT_EQ(raw.count(), 1u) << "a picture reached the raw queue";

  // With the driver queue as default the picture prints, 80 mm wide.
  ASSERT_EQ(cups.lpadmin({"-d", "Counter80"}), "");
  EXPECT_EQ(clickAndToast("printPic"), "Sent to the printer");
  screenshot(*browser, shots + "/3-picture-printed.png");
  EXPECT_TRUE(imagesDiffer(shots + "/1-raw-printed.png", shots + "/3-picture-printed.png"))
      << "the register shows nothing of which print went where";
  jobs = driver.waitFor(1, 60000);
  ASSERT_EQ(jobs.size(), 1u) << "the driver queue's printer received nothing";
  EXPECT_TRUE(rasterToPng(jobs[0], page.data.path(), shots + "/4-printed-receipt.png")) << "not CUPS raster";
}

}  // namespace
}  // namespace mv
