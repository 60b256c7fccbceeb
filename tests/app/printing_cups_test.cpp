// Printing on a real CUPS scheduler of the test's own (tests/app/support/
// private_cups.h): a raw queue to a network receipt printer's port, a driver
// queue for an 80 mm receipt printer whose output the test reads back as
// CUPS raster, an A4 office queue, a label queue, the user's default, an
// unknown name and a scheduler that is not running.
#include <cairo.h>
#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "app/lang.h"
#include "app/printing.h"
#include "app/printing_cups.h"
#include "app/support/private_cups.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;
namespace fs = std::filesystem;

// Packs three bytes into 24 bits and emits four characters, six bits at a time from the top. A
// remainder is padded to four characters: the single byte 65 gives the six-bit values 16 and 16,
// so "QQ==". An empty input gives an empty string.
std::string b64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as an addition because size() is unsigned: size() - 2 would wrap for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 127 would otherwise extend its
    // sign into the bits of its neighbours.
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[v >> s & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += std::string{k[v >> 18 & 63], k[v >> 12 & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
    out += std::string{k[v >> 18 & 63], k[v >> 12 & 63], k[v >> 6 & 63], '='};
  }
  return out;
}

// Cairo may deliver the PNG in several pieces, so the piece is appended to the string passed as
// the closure. Returning success tells cairo to go on.
cairo_status_t appendPng(void* out, const unsigned char* d, unsigned int n) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(d), n);
  return CAIRO_STATUS_SUCCESS;
}

// A w × h receipt picture: the left half opaque black, the right half fully
// transparent, as a page's canvas leaves what it did not paint.
std::string halfBlackPng(int w, int h) {
  // A new ARGB32 image surface starts fully transparent, so the right half needs no drawing of its
  // own.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_rectangle(cr, 0, 0, w / 2, h);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(s, appendPng, &png);
  cairo_surface_destroy(s);
  return png;
}

// One page of CUPS raster, 8-bit grey.
struct RasterPage {
  cups_page_header2_t header;
  std::vector<uint8_t> pixels;
  // The row stride is cupsBytesPerLine, which may be larger than the width. x is used as a byte
  // offset, so this is right for one byte per pixel, and neither coordinate is checked against the
  // page.
  int at(int x, int y) const { return pixels[size_t(y) * header.cupsBytesPerLine + x]; }
};

// Goes through a file because cupsRasterOpen reads from a descriptor. The same job.ras is
// overwritten by the next call, but the returned pages own their pixels and do not depend on it.
std::vector<RasterPage> readRaster(const std::string& bytes, const std::string& dir) {
  std::string path = dir + "/job.ras";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << bytes;
  int fd = open(path.c_str(), O_RDONLY);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  std::vector<RasterPage> pages;
  RasterPage p;
  // Header and pixels alternate in the stream, so a page's pixels must be consumed before the next
  // header can be read. If the raster could not be opened, r is null and the result is empty.
  while (r && cupsRasterReadHeader2(r, &p.header)) {
    p.pixels.resize(size_t(p.header.cupsBytesPerLine) * p.header.cupsHeight);
    // A page cut short ends the loop before it is stored, so a truncated job shows up as a missing
    // page in the tests' page counts.
    if (cupsRasterReadPixels(r, p.pixels.data(), unsigned(p.pixels.size())) != p.pixels.size()) break;
    pages.push_back(p);
  }
  if (r) cupsRasterClose(r);
  close(fd);
  return pages;
}

// The scheduler, its queues and the two ports are made once and shared by the suite. The ports
// therefore keep jobs from earlier tests, and a test compares against the count it took before
// printing.
class PrintingCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves cups_ null, which SetUp turns into a skip rather than a failure.
    if (PrivateCups::findCupsd().empty()) return;
    // The user's lpoptions live under HOME: a folder of the test's own.
    home_ = new TempDirHolder;
    setenv("HOME", home_->path.c_str(), 1);
    // The CUPS client library lets LPDEST and PRINTER name the default queue. Values inherited
    // from the developer's shell would override the default set below.
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    setUiLang("en");
    cups_ = new PrivateCups;
    // Here cups_ stays set but not ok, so SetUp fails the test with the scheduler's own message
    // instead of skipping it.
    if (!cups_->ok()) return;
    cupsSetServer(nullptr);  // read CUPS_SERVER again
    rawPort_ = new PrinterPort;
    driverPort_ = new PrinterPort;
    const std::string ppd = std::string(std::getenv("MV_SOURCE_DIR") ? std::getenv("MV_SOURCE_DIR") : ".") +
                            "/tests/app/data/receipt80.ppd";
    // One lpadmin call per row, in order. The row with -d comes last because a queue must exist
    // before it can become the default.
    for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
             {"-p", "receipt", "-E", "-v", rawPort_->uri(), "-m", "raw"},
             // Made without -E: not accepting jobs.
             {"-p", "closed", "-v", rawPort_->uri(), "-m", "raw"},
             {"-p", "Counter80", "-E", "-v", driverPort_->uri(), "-P", ppd},
             {"-p", "office", "-E", "-v", "file:///dev/null", "-m", "drv:///sample.drv/generic.ppd",
              "-o", "PageSize=A4"},
             {"-p", "label", "-E", "-v", "file:///dev/null", "-m", "drv:///sample.drv/zebra.ppd"},
             {"-d", "receipt"}}) {
      // An error is collected, not asserted, so the remaining queues are still tried. SetUp then
      // shows the whole text in the tests that fail because of it.
      std::string err = cups_->lpadmin(a);
      if (!err.empty()) setupError_ += err + "\n";
    }
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works when setup returned early and some of these
    // were not created.
    delete rawPort_;
    delete driverPort_;
    delete cups_;  // stops cupsd and removes its folder
    delete home_;
    rawPort_ = driverPort_ = nullptr;
    cups_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    // The null check must come first, since the next line dereferences cups_. Skipping or failing
    // here keeps the test body from running.
    if (!cups_) GTEST_SKIP() << "cupsd is not installed (scripts/setup installs the cups package)";
    ASSERT_TRUE(cups_->ok()) << cups_->failure();
    ASSERT_EQ(setupError_, "");
  }
  // Turning the outcome into text lets a comparison with "ok" print the actual message when it
  // fails.
  std::string err(const Status& s) { return s.ok() ? "ok" : s.message(); }
  template <class T>
  std::string err(const Result<T>& r) { return r.ok() ? "ok" : r.status().message(); }

  // The finished job CUPS holds last: its title and document format.
  std::pair<std::string, std::string> lastJob(const std::string& printer) {
    cups_job_t* jobs = nullptr;
    // The 0 asks for the jobs of all users, and CUPS_WHICHJOBS_ALL includes completed ones, which
    // a job may already be by the time it is looked up.
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
    std::pair<std::string, std::string> last;
    int best = 0;
    // Takes the highest id instead of trusting the order of the list. Job ids are positive, so
    // starting from 0 accepts the first job, and a queue without jobs gives two empty strings.
    for (int i = 0; i < n; ++i)
      if (jobs[i].id > best) {
        best = jobs[i].id;
        last = {jobs[i].title ? jobs[i].title : "", jobs[i].format ? jobs[i].format : ""};
      }
    // The title and format were copied into strings above, so they outlive the array freed here.
    cupsFreeJobs(n, jobs);
    return last;
  }

  struct TempDirHolder {
    std::string path;
    TempDirHolder() {
      // mkdtemp writes the final name into its argument, so the template has to be a writable
      // array and not a literal.
      char t[] = "/tmp/mvhome-XXXXXX";
      path = mkdtemp(t);
    }
    ~TempDirHolder() { fs::remove_all(path); }
  };

  Spooler& spooler = cupsSpooler();
  static inline PrivateCups* cups_ = nullptr;
  static inline PrinterPort* rawPort_ = nullptr;
  static inline PrinterPort* driverPort_ = nullptr;
  static inline TempDirHolder* home_ = nullptr;
  static inline std::string setupError_;
};

TEST_F(PrintingCups, ListsEveryQueueWithTheUsersDefault) {
  auto list = spooler.listPrinters();
  ASSERT_TRUE(list.ok()) << err(list);
  // A map keyed by name makes the comparison independent of the order in which CUPS lists the
  // queues.
  std::map<std::string, bool> got;
  for (const PrinterInfo& p : *list) got[p.name] = p.isDefault;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"Counter80", false},
                                              {"closed", false},
                                              {"label", false},
                                              {"office", false},
                                              {"receipt", true}}));
  EXPECT_EQ(defaultPrinter(), "receipt");

  // The user's own default, written in other letter case, wins over the
  // scheduler's and still marks the queue (CUPS then lists it as written).
  fs::create_directories(home_->path + "/.cups");
  std::ofstream(home_->path + "/.cups/lpoptions") << "Default COUNTER80\n";
  list = spooler.listPrinters();
  const std::string userDefault = defaultPrinter();
  // Removed before the checks below, because a failing ASSERT leaves the test at once and would
  // pass this default on to later tests.
  fs::remove(home_->path + "/.cups/lpoptions");
  // The default comes back in the queue's own spelling, while the list below carries the spelling
  // of the lpoptions file.
  EXPECT_EQ(userDefault, "Counter80");
  ASSERT_TRUE(list.ok()) << err(list);
  // The order ignores letter case: "closed" precedes "COUNTER80" because l comes before o. A plain
  // byte order would put the capitals first.
  EXPECT_EQ(printersJson(*list),
            R"([{"default":false,"name":"closed"},{"default":true,"name":"COUNTER80"},)"
            R"({"default":false,"name":"label"},)"
            R"({"default":false,"name":"office"},{"default":false,"name":"receipt"}])");

  // What the page receives.
  auto json = printFunctions(&spooler)[0](Arr());
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"({"default":true,"name":"receipt"})"), std::string::npos) << *json;
}

TEST_F(PrintingCups, RawJobReachesThePrinterByteForByte) {
  std::string bytes;
  // All 256 byte values first, then 200000 pseudo-random ones, 200256 in total. Zeros, line ends
  // and control bytes are thus included, and the fixed seed makes a failure repeatable.
  for (int i = 0; i < 256; ++i) bytes += char(i);
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) bytes += char(rng());
  const size_t before = rawPort_->count();
  ASSERT_EQ(err(printRaw(spooler, "receipt", b64(bytes))), "ok");
  auto jobs = rawPort_->waitFor(before + 1);
  ASSERT_EQ(jobs.size(), before + 1) << "the printer received nothing";
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not 200 KB of binary
  // data.
  EXPECT_TRUE(jobs.back() == bytes) << "received " << jobs.back().size() << " bytes of " << bytes.size();
  EXPECT_EQ(lastJob("receipt"), std::make_pair(std::string("Morvane"), std::string("application/vnd.cups-raw")));
}

TEST_F(PrintingCups, RefusalsNameTheFaultAndSendNothing) {
  // A valid picture, so in the cases that use it the queue or its name is the sole reason for
  // refusal.
  const std::string png = b64(halfBlackPng(8, 8));
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string want;  // the whole text, or a prefix when it ends in ": "
  };
  // The length is given because a string built from the literal alone would end at the zero. All 8
  // bytes, including those after the zero, reach the call.
  const std::string nul("rec\0eipt", 8);
  const Case cases[] = {
      {"raw, empty data", [&] { return err(printRaw(spooler, "receipt", "")); }, "Print data is invalid"},
      {"raw, not Base64", [&] { return err(printRaw(spooler, "receipt", "!!!!")); }, "Print data is invalid"},
      {"raw, bad data to an unknown printer: data first",
       [&] { return err(printRaw(spooler, "nosuch", "A")); }, "Print data is invalid"},
      {"raw, unknown printer", [&] { return err(printRaw(spooler, "nosuch", "QUJD")); }, "Printer not found: "},
      {"raw, queue not accepting jobs", [&] { return err(printRaw(spooler, "closed", "QUJD")); },
       "Could not start printing: "},
      {"raw, zero in the name", [&] { return err(printRaw(spooler, nul, "QUJD")); },
       "Printer not found: \"rec\\u0000eipt\""},
      {"picture, not Base64", [&] { return err(printImage(spooler, "Counter80", "%%%%")); },
       "Print image is invalid"},
      {"picture, empty", [&] { return err(printImage(spooler, "Counter80", "")); }, "Could not read print image"},
      {"picture, not a PNG", [&] { return err(printImage(spooler, "Counter80", "R0lGODlh")); },
       "Could not read print image"},
      {"picture, unknown printer", [&] { return err(printImage(spooler, "nosuch", png)); }, "Printer not found"},
      {"picture, zero in the name", [&] { return err(printImage(spooler, nul, png)); }, "Printer not found"},
      {"picture, raw queue", [&] { return err(printImage(spooler, "receipt", png)); },
       printTextFor("en", PrintText::kImageRawQueue)},
      {"paper, unknown printer", [&] { return err(paperSize(spooler, "nosuch")); }, "Could not open printer"},
      {"paper, zero in the name", [&] { return err(paperSize(spooler, nul)); }, "Could not open printer"},
      {"paper, raw queue has no media", [&] { return err(paperSize(spooler, "receipt")); }, "Could not read size"},
  };
  const size_t raw = rawPort_->count(), driver = driverPort_->count();
  for (const Case& c : cases) {
    std::string got = c.call();
    // A want ending in ": " also requires text after the prefix, so a message that lost its reason
    // fails the case.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
  // CUPS's own words follow the prefix for an unknown queue.
  EXPECT_EQ(err(printRaw(spooler, "nosuch", "QUJD")), "Printer not found: The printer or class does not exist.");
  // The absence of a job cannot be waited for, so a wrongly sent one gets 300 ms to arrive before
  // the counts are compared.
  usleep(300000);
  EXPECT_EQ(rawPort_->count(), raw) << "a refused call reached the receipt printer";
  // No job of a refused call is left behind in the scheduler.
  cups_job_t* jobs = nullptr;
  // A null name covers every queue, and ACTIVE means jobs not yet finished. A failed query returns
  // -1, which fails the check as well.
  int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
  cupsFreeJobs(active, jobs);
  EXPECT_EQ(active, 0) << "jobs left open";
  EXPECT_EQ(driverPort_->count(), driver) << "a refused call reached the driver queue's printer";
}

TEST_F(PrintingCups, TextsFollowTheUiLanguage) {
  setUiLang("fa");
  EXPECT_EQ(err(printRaw(spooler, "receipt", "")), "داده چاپ خراب است");
  EXPECT_TRUE(err(printRaw(spooler, "nosuch", "QUJD")).starts_with("چاپگر پیدا نشد: "));
  setUiLang("ar");
  EXPECT_EQ(err(paperSize(spooler, "nosuch")), "تعذر فتح الطابعة");
  // The language outlives this test and others compare English texts. The checks above are
  // EXPECTs, which do not leave the test, so this line is reached even when one fails.
  setUiLang("en");
}

TEST_F(PrintingCups, PictureOnADriverQueuePrintsAtEightDotsPerMillimetreOverWhite) {
  const size_t before = driverPort_->count();
  ASSERT_EQ(err(printImage(spooler, "Counter80", b64(halfBlackPng(576, 800)))), "ok");
  auto jobs = driverPort_->waitFor(before + 1, 60000);
  ASSERT_EQ(jobs.size(), before + 1) << "the driver queue printed nothing";
  EXPECT_EQ(lastJob("Counter80").first, "Morvane");
  auto pages = readRaster(jobs.back(), cups_->dir());
  ASSERT_EQ(pages.size(), 1u);
  const RasterPage& p = pages[0];
  EXPECT_EQ(p.header.HWResolution[0], 203u);
  // at() treats one byte as one pixel, so the checks below would read wrong places at another
  // depth.
  ASSERT_EQ(p.header.cupsBitsPerPixel, 8u);
  // The driver's raster is the printable area: 72 mm at 203 dpi, 575 dots.
  // The 576-pixel picture fits (576 × 203 / 203.2 = 575.4), so it is drawn
  // 575 dots wide and 798 rows high (800 × 575 / 576) at the top left, its
  // left half black.
  EXPECT_EQ(p.header.cupsWidth, 575u);
  EXPECT_EQ(p.at(100, 10), 0) << "the black half is not black";
  // Row 790 lies inside the 798 drawn rows and row 805 below them, so these two probes bracket the
  // lower edge.
  EXPECT_EQ(p.at(100, 790), 0);
  EXPECT_EQ(p.at(400, 10), 255) << "the transparent half did not print white";
  EXPECT_EQ(p.at(100, 805), 255) << "the picture is taller than 798 rows";
  // Row 10 is scanned for the left and right edges and column 100 for the bottom. The threshold of
  // 128 assigns a blended edge dot to the nearer colour, and -1 remains if nothing black is found.
  int firstBlack = -1, lastBlack = -1, lastRow = -1;
  for (int x = 0; x < int(p.header.cupsWidth); ++x)
    if (p.at(x, 10) < 128) lastBlack = x, firstBlack = firstBlack < 0 ? x : firstBlack;
  for (int y = 0; y < int(p.header.cupsHeight); ++y)
    if (p.at(100, y) < 128) lastRow = y;
  EXPECT_EQ(firstBlack, 0);
  // lastBlack + 1 is the width of the black part. 575 / 2 is 287 in integers, so 286 to 288 dots
  // pass.
  EXPECT_NEAR(lastBlack + 1, 575 / 2, 1);
  EXPECT_NEAR(lastRow + 1, 798, 2);
}

TEST_F(PrintingCups, LongPictureIsSplitIntoPagesOfThePrintableHeight) {
  // 200 mm at 203 dpi is 1598 rows; 1598 × 576 / 575 = 1600 picture rows a
  // page: 3000 rows make two pages, the second 1400 rows (1397 dots) long.
  const size_t before = driverPort_->count();
  ASSERT_EQ(err(printImage(spooler, "Counter80", b64(halfBlackPng(576, 3000)))), "ok");
  auto jobs = driverPort_->waitFor(before + 1, 60000);
  ASSERT_EQ(jobs.size(), before + 1);
  auto pages = readRaster(jobs.back(), cups_->dir());
  ASSERT_EQ(pages.size(), 2u);
  // Row 1590 is close to the end of the 1598-row page, so black there shows that the picture was
  // not broken off early.
  EXPECT_EQ(pages[0].at(100, 1590), 0) << "the first page is not full";
  int lastRow = -1;
  for (int y = 0; y < int(pages[1].header.cupsHeight); ++y)
    if (pages[1].at(100, y) < 128) lastRow = y;
  // 1400 × 575 / 576 is 1397 in integer arithmetic, so a last page of 1395 to 1399 rows passes.
  EXPECT_NEAR(lastRow + 1, 1400 * 575 / 576, 2);
}

TEST_F(PrintingCups, PaperSizeIsTheQueuesDefaultMedia) {
  struct Case {
    const char* printer;
    // In millimetres, at 25.4 / 72 per point: 595 pt gives 209.90 and 842 pt gives 297.04. The
    // label's 4 × 5 in gives 101.6 × 127.
    double w, h;
  };
  // CUPS's A4 from the PostScript driver is 595 × 842 pt; the label
  // driver's default is a 4 × 5 in custom size.
  for (const Case& c : {Case{"office", 209.9, 297.04}, Case{"Counter80", 80, 200}, Case{"label", 101.6, 127}}) {
    auto p = spooler.paperSize(c.printer);
    ASSERT_TRUE(p.ok()) << c.printer << ": " << err(p);
    // The tolerance of 0.02 mm absorbs rounding but still tells the driver's 209.9 mm from the
    // nominal 210 mm of A4.
    EXPECT_NEAR(p->w, c.w, 0.02) << c.printer;
    EXPECT_NEAR(p->h, c.h, 0.02) << c.printer;
  }
}

TEST_F(PrintingCups, WithoutASchedulerEveryCallSaysWhy) {
  const char* saved = std::getenv("CUPS_SERVER");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  std::string dead = cups_->dir() + "/nobody-listens.sock";
  setenv("CUPS_SERVER", dead.c_str(), 1);
  cupsSetServer(nullptr);
  // The three results are gathered first and the server restored before any check, so a failing
  // ASSERT cannot leave later tests pointing at the dead socket.
  auto list = spooler.listPrinters();
  std::string raw = err(printRaw(spooler, "receipt", "QUJD"));
  std::string paper = err(paperSize(spooler, "receipt"));
  setenv("CUPS_SERVER", keep.c_str(), 1);
  cupsSetServer(nullptr);
  ASSERT_FALSE(list.ok()) << "no scheduler listed as no printers";
  EXPECT_NE(list.status().message(), "") << "no text from CUPS";
  // 19 is the length of the prefix, so some reason must follow it.
  EXPECT_TRUE(raw.starts_with("Printer not found: ") && raw.size() > 19) << raw;
  EXPECT_EQ(paper, "Could not open printer");
  EXPECT_EQ(defaultPrinter(), "receipt") << "the scheduler did not come back";
}

TEST_F(PrintingCups, NoPrintersIsAnEmptyList) {
  PrivateCups empty;  // a second scheduler with no queues at all
  ASSERT_TRUE(empty.ok()) << empty.failure();
  // Taken from the suite's scheduler object and not from the environment, which has to name the
  // second scheduler for the calls below.
  const std::string keep = cups_->socket();
  cupsSetServer(nullptr);
  auto list = spooler.listPrinters();
  std::string def = defaultPrinter();
  empty.stop();
  setenv("CUPS_SERVER", keep.c_str(), 1);
  setenv("CUPS_SERVERROOT", cups_->dir().c_str(), 1);
  cupsSetServer(nullptr);
  // No queues is a success with an empty list, unlike the unreachable scheduler above, which has
  // to be an error.
  ASSERT_TRUE(list.ok()) << err(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(def, "");
  EXPECT_EQ(printersJson(*list), "[]");
}

}  // namespace
}  // namespace mv
