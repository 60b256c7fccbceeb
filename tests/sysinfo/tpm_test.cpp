// The GetCapability command's bytes and the reading of its answer.
#include "sysinfo/tpm.h"

#include <gtest/gtest.h>

#include "sysinfo/support/fake_tpm.h"

namespace mv::sysinfo {
namespace {

using testing::CapResponse;

TEST(GetCapCmd, IsTheTwentyTwoBigEndianBytes) {
  // The third to sixth bytes hold the command's own length, 0x16 = 22. The last twelve ask for
  // capability 6, starting at property 0x105, for 8 properties, which reaches 0x10C, the second
  // firmware word.
  const unsigned char want[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7A, 0x00,
                                0x00, 0x00, 0x06, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x08};
  // The length is passed because the third byte is already zero: a string built from the pointer
  // alone would stop after two bytes.
  EXPECT_EQ(GetCapCmd(), std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(TPMVersion, NamesOnlyTheTwoKnownVersions) {
  EXPECT_EQ(TPMVersion(1), "1.2");
  EXPECT_EQ(TPMVersion(2), "2.0");
  EXPECT_EQ(TPMVersion(0), "");
  EXPECT_EQ(TPMVersion(3), "");
  EXPECT_EQ(TPMVersion(0xFFFFFFFF), "");
}

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits or underscores.
struct ParseCase {
  const char* name;
  std::string response;
  std::string manufacturer, firmware, error;  // error set: the parse fails with it
};

// `drop` must not exceed the length: the subtraction would wrap to a huge count and substr would
// return the whole string.
std::string Cut(std::string s, size_t drop) { return s.substr(0, s.size() - drop); }

class ParseGetCapTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseGetCapTest, Reads) {
  const ParseCase& c = GetParam();
  auto r = ParseGetCap(c.response);
  if (!c.error.empty()) {
    // The streamed text is evaluated only if the assertion fails, that is, when r does hold a
    // value to print.
    ASSERT_FALSE(r.ok()) << "manufacturer " << r->manufacturer << " firmware " << r->firmware;
    EXPECT_EQ(r.status().message(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->manufacturer, c.manufacturer);
  EXPECT_EQ(r->firmware, c.firmware);
}

const uint32_t kIFX = 0x49465800;  // "IFX\0"

// A manufacturer word is read as four characters, high byte first: 0x01497F46 loses 0x01 and 0x7F
// and leaves "IF". A firmware word is two 16-bit decimal halves: 0x00070055 gives 7 and 85, and
// 0x00110000 adds 17 and 0. Property 0x10C counts only when 0x10B is there as well. Length is
// judged before the response code, with 19 bytes, a header without pairs, as the least accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseGetCapTest,
    ::testing::Values(
        ParseCase{
            "FullAnswer",
            CapResponse(
                0, {{0x105, kIFX}, {0x106, 0x534C4239}, {0x10B, 0x00070055}, {0x10C, 0x00110000}}),
            "IFX", "7.85.17.0", ""},
        ParseCase{"OnlyTheFirstFirmwareWord", CapResponse(0, {{0x105, kIFX}, {0x10B, 0x00070055}}),
                  "IFX", "7.85", ""},
        ParseCase{"SecondFirmwareWordAloneIsNoFirmware", CapResponse(0, {{0x10C, 0x00110000}}), "",
                  "", ""},
        ParseCase{"NoPropertiesGivesEmptyTexts", CapResponse(0, {}), "", "", ""},
        ParseCase{"FullSixteenBitHalves",
                  CapResponse(0, {{0x10B, 0xFFFF0000}, {0x10C, 0x0000FFFF}}), "", "65535.0.0.65535",
                  ""},
        ParseCase{
            "LaterPairReplacesEarlier",
            CapResponse(
                0, {{0x105, kIFX}, {0x10B, 0x00010002}, {0x105, 0x49424D00}, {0x10B, 0x00030004}}),
            "IBM", "3.4", ""},
        // The count says 8 but the answer stops after two whole pairs and
        // half of a third: the half pair is not read.
        ParseCase{
            "CountLargerThanThePairsThatFit",
            Cut(CapResponse(0, {{0x105, kIFX}, {0x10B, 0x00070055}, {0x10C, 0x00110000}}, 8), 4),
            "IFX", "7.85", ""},
        // The count is used up before the bytes are.
        ParseCase{"CountSmallerThanThePairs",
                  CapResponse(0, {{0x105, kIFX}, {0x10B, 0x00070055}}, 1), "IFX", "", ""},
        ParseCase{"NonPrintableManufacturerBytesAreDropped", CapResponse(0, {{0x105, 0x01497F46}}),
                  "IF", "", ""},
        ParseCase{"InnerSpaceKeptTrailingSpacesRemoved", CapResponse(0, {{0x105, 0x4E202020}}), "N",
                  "", ""},
        ParseCase{"HighBytesAreNotPrintable", CapResponse(0, {{0x105, 0x41E9FF42}}), "AB", "", ""},
        ParseCase{"NineteenBytesIsEnough", CapResponse(0, {}).substr(0, 19), "", "", ""},
        ParseCase{"ShortResponse", CapResponse(0, {}).substr(0, 18), "", "", "short response"},
        ParseCase{"Empty", "", "", "", "short response"},
        ParseCase{"NonZeroResponseCode", CapResponse(0x101, {{0x105, kIFX}}), "", "",
                  "tpm rc 0x101"},
        ParseCase{"ResponseCodeInLowerCaseHex", CapResponse(0x8028400F, {}), "", "",
                  "tpm rc 0x8028400f"},
        // A short header with a response code that could be read still
        // fails as short.
        ParseCase{"ShortWithCode", CapResponse(0x101, {}).substr(0, 12), "", "", "short response"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mv::sysinfo
