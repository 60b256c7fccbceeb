// Printing's portable half: Base64, PNG over white, the picture's
// arithmetic on the worked receipt and office examples, and the order of the
// checks before a spooler (here a recording fake) is reached.
#include "app/printing.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "app/lang.h"

namespace mv {
namespace {

// The drawn width is w × dpi / 203.2, truncated, if that is below the printable width, else the
// printable width. The rows are then cut into bands that fit the printable height, and a band's
// drawn height is its rows × drawn width / w, truncated: 800 × 575 / 576 = 798.
TEST(PictureArithmetic, WorkedExamples) {
  struct Case {
    const char* what;
    int w, h, dpi, pw, ph;
    std::vector<std::array<int, 4>> bands;  // row, rows, drawn width, drawn height
  };
  const Case cases[] = {
      // m = 576 × 203 / 203.2 = 575.43: 575 fits below 576.
      {"receipt at 203 dpi", 576, 800, 203, 576, 100000, {{0, 800, 575, 798}}},
      // m = 1700; rpp = 7016 × 576 / 1700 = 2377.
      {"receipt on an office printer", 576, 3000, 600, 4960, 7016,
       {{0, 2377, 1700, 7015}, {2377, 623, 1700, 1838}}},
      // m = 5905 is not below 4960: the full width.
      {"wide picture", 2000, 100, 600, 4960, 7016, {{0, 100, 4960, 248}}},
      // No density: the printable width.
      {"no density", 300, 10, 0, 600, 1000, {{0, 10, 600, 20}}},
      // m = 576 exactly is not below 576.
      {"exactly the width", 2032, 10, 576, 576 * 10, 1000, {{0, 10, 5760, 28}}},
  };
  for (const Case& c : cases) {
    // Flattened to arrays, the bands are compared in one go, so a wrong count or order fails as
    // well as a wrong number.
    std::vector<std::array<int, 4>> got;
    for (const Band& b : planBands(c.w, c.h, c.dpi, c.pw, c.ph))
      got.push_back({b.row, b.rows, b.width, b.height});
    EXPECT_EQ(got, c.bands) << c.what;
  }
  EXPECT_EQ(targetWidth(2000, 600, 4960), 4960);
  EXPECT_EQ(targetWidth(576, 203, 576), 575);
  // 2032 × 576 / 203.2 is 5760 without a remainder, so both branches lead to the same width.
  EXPECT_EQ(targetWidth(2032, 576, 5760), 5760);
  // Lengths come in hundredths of a millimetre: 7200 × 203 / 2540 = 575.4.
  EXPECT_EQ(devicePixels(7200, 203), 575);  // 72 mm at 203 dpi
}

TEST(PictureArithmetic, PictureNarrowerThanOneDevicePixelFillsTheWidth) {
  // 1 x 203 / 203.2 truncates to 0: no width of its own, so the printable
  // width, as for a picture too wide (this divided by zero before).
  EXPECT_EQ(targetWidth(1, 203, 576), 576);
  // 2 × 100 / 203.2 is 0.98, which shows that the width is truncated and not rounded up to 1.
  EXPECT_EQ(targetWidth(2, 100, 576), 576);
  // One row drawn 576 wide is also 576 high, so not even one fits into 100. All three go into a
  // single band, 3 × 576 = 1728 high.
  auto bands = planBands(1, 3, 203, 576, 100);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].rows, 3);
  EXPECT_EQ(bands[0].width, 576);
  EXPECT_EQ(bands[0].height, 1728);
}

// The width here is 10 × 20320 / 203.2 = 1000. A band of zero rows would leave the next start row
// where it was, and the planning would not end.
TEST(PictureArithmetic, ShortPrintableAreaStillAdvances) {
  // ph × w / tw below one row (50 × 10 / 1000): one page takes the whole
  // picture, however far past the printable height it is drawn.
  auto bands = planBands(10, 50, 20320, 2000, 50);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].rows, 50);
  EXPECT_EQ(bands[0].height, 5000);
}

// Encodes w × h pixels of four bytes each, packed without row padding. The vector must hold that
// many bytes, since libpng is given no length to check against.
std::string png(int w, int h, const std::vector<uint8_t>& rgba) {
  png_image img;
  // libpng expects the fields that are not set below to be zero.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = unsigned(w);
  img.height = unsigned(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call does the writing.
  png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Colours are blended over white by their alpha: black at alpha 128 gives 255 − 128 = 127, and at
// alpha 0 nothing of it is left.
TEST(Picture, TransparentPartsComeOutWhite) {
  // Opaque red, fully transparent black, half-transparent black.
  auto p = decodePicture(png(3, 1, {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128}));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->w, 3);
  EXPECT_EQ(p->h, 1);
  EXPECT_EQ(p->rgb, (std::vector<uint8_t>{255, 0, 0, 255, 255, 255, 127, 127, 127}));
}

TEST(Picture, OnlyPngIsRead) {
  std::string good = png(2, 2, std::vector<uint8_t>(16, 255));
  // The last two inputs begin like a real PNG: the bare eight-byte signature, and a file that
  // stops half way. A check of the signature alone would let them through.
  for (const std::string& bad : {std::string(), std::string("GIF89a\1\0\1\0"), good.substr(0, 8),
                                 good.substr(0, good.size() / 2)})
    EXPECT_FALSE(decodePicture(bad).ok()) << bad.size();
  EXPECT_TRUE(decodePicture(good).ok());
}

// Records what reaches the spooler.
class FakeSpooler : public Spooler {
 public:
  Result<std::vector<PrinterInfo>> listPrinters() override {
    calls.push_back("list");
    // The quotes in the second name are there to show that the answer is escaped as JSON.
    return std::vector<PrinterInfo>{{"Office", false}, {"Receipt \"80\"", true}};
  }
  Status sendRaw(const std::string& printer, const std::string& bytes) override {
    calls.push_back("raw " + printer + " " + bytes);
    return Status::Ok();
  }
  Status sendPicture(const std::string& printer, const Picture& p) override {
    calls.push_back("picture " + printer + " " + std::to_string(p.w) + "x" + std::to_string(p.h));
    return Status::Ok();
  }
  Result<PaperInfo> paperSize(const std::string& printer) override {
    calls.push_back("paper " + printer);
    return PaperInfo{640.0 / 203 * 25.4, 297};
  }
  std::vector<std::string> calls;
};

// Fixes the language to English, because the tests compare message texts.
class PrintCalls : public ::testing::Test {
 protected:
  void SetUp() override { setUiLang("en"); }
  // Picks a function by its place in the list (0 printers, 1 raw, 2 picture, 3 paper size) and
  // folds the result into one string. argsJson must be a valid JSON array, as the parse result is
  // used unchecked.
  std::string call(int fn, const std::string& argsJson) {
    auto r = printFunctions(&s)[fn](ParseAny(argsJson)->as_array());
    return r.ok() ? "ok:" + *r : "err:" + r.status().message();
  }
  FakeSpooler s;
};

TEST_F(PrintCalls, BadInputNeverReachesTheSpooler) {
  // The raw string keeps the escape as text, so it is the JSON parser that turns it into a NUL
  // byte inside the name.
  const std::string nul = R"("a\u0000b")";
  // A valid one-pixel PNG in Base64, needed so that the picture row with a bad printer name gets
  // past decoding and fails on the name.
  const std::string pic = "\"" + [] {
    std::string p = png(1, 1, {0, 0, 0, 255});
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    for (size_t i = 0; i < p.size(); i += 3) {
      uint32_t v = uint8_t(p[i]) << 16 | (i + 1 < p.size() ? uint8_t(p[i + 1]) << 8 : 0) |
                   (i + 2 < p.size() ? uint8_t(p[i + 2]) : 0);
      o += k[v >> 18 & 63];
      o += k[v >> 12 & 63];
      o += i + 1 < p.size() ? k[v >> 6 & 63] : '=';
      o += i + 2 < p.size() ? k[v & 63] : '=';
    }
    return o;
  }() + "\"";
  struct Case {
    int fn;
    std::string args, want;
  };
  // Pictures fail in two stages: "#" is not Base64 and is invalid, whereas "QUJD" decodes to ABC,
  // which is no PNG and cannot be read.
  const Case cases[] = {
      {1, R"(["Receipt",""])", "err:Print data is invalid"},
      {1, R"(["Receipt","**=="])", "err:Print data is invalid"},
      {1, R"(["","nop!"])", "err:Print data is invalid"},  // the data first
      {1, "[" + nul + ",\"QUJD\"]", R"(err:Printer not found: "a\u0000b")"},
      {1, R"(["",  "QUJD"])", R"(err:Printer not found: "")"},
      {1, R"([5, "QUJD"])", "err:invalid argument"},
      {2, R"(["Receipt","#"])", "err:Print image is invalid"},
      {2, R"(["Receipt",""])", "err:Could not read print image"},
      {2, R"(["Receipt","QUJD"])", "err:Could not read print image"},
      {2, "[" + nul + "," + pic + "]", "err:Printer not found"},
      {3, "[" + nul + "]", "err:Could not open printer"},
      {3, "[null]", "err:invalid argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.fn, c.args), c.want) << c.args;
  // The message operand is evaluated only on failure, when the list has an entry to show.
  EXPECT_TRUE(s.calls.empty()) << s.calls[0];

  // Good calls do arrive, which proves that the empty record above came from the refusals and not
  // from an unconnected fake.
  EXPECT_EQ(call(1, R"(["Receipt","QUJD"])"), "ok:");
  EXPECT_EQ(call(2, "[\"Receipt\"," + pic + "]"), "ok:");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"raw Receipt ABC", "picture Receipt 1x1"}));
}

TEST_F(PrintCalls, AnswersAreThePagesJson) {
  EXPECT_EQ(call(0, "[]"),
            R"(ok:[{"default":false,"name":"Office"},{"default":true,"name":"Receipt \"80\""}])");
  // PHYSICALWIDTH 640 at 203 dpi, unrounded.
  EXPECT_EQ(call(3, R"(["Receipt"])"), R"(ok:{"h":297,"w":80.07881773399015})");
}

TEST(PrintFunctions, WithoutASpoolerNotAvailable) {
  // The argument list is empty, yet the answer is not about arguments: the check for a spooler
  // comes first.
  for (const BoundFn& f : printFunctions(nullptr)) EXPECT_EQ(f(Arr()).status().message(), "not available");
}

TEST(PrintTexts, EveryTextInEveryLanguage) {
  EXPECT_EQ(printTextFor("fa", PrintText::kRawCannotSend), "ارسال به چاپگر نشد: ");
  EXPECT_EQ(printTextFor("ar", PrintText::kImagePaperUnknown), "تعذرت قراءة مقاس الورق");
  // A language without texts of its own gets the English ones.
  EXPECT_EQ(printTextFor("de", PrintText::kPaperUnknown), "Could not read size");
  // Relies on the enum running from 0 without gaps and ending in kPaperUnknown; a text added after
  // that one would not be checked.
  for (int t = 0; t <= int(PrintText::kPaperUnknown); ++t)
    for (const char* lang : {"fa", "en", "ar"})
      EXPECT_FALSE(printTextFor(lang, PrintText(t)).empty()) << lang << " " << t;
}

}  // namespace
}  // namespace mv
