// Standard Base64 as icons and pictures from the page arrive in it.
#include "app/base64.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(Base64, DecodesStandardPaddedTextOnly) {
  struct Case {
    const char* in;
    const char* want;  // decoded, or the error
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJD\r\nREVG", "ABCDEF"},  // line breaks are skipped
      {"+/8=", "\xfb\xff"},
      {"QQ", "illegal base64 data at input byte 2"},  // padding missing
      {"QQ=", "illegal base64 data at input byte 3"},
      {"Q===", "illegal base64 data at input byte 1"},
      {"QQ==QUI=", "illegal base64 data at input byte 4"},  // data after the end
      {"QU I=", "illegal base64 data at input byte 2"},
      {"-_8=", "illegal base64 data at input byte 0"},  // the URL alphabet
      {"data:image/png;base64,QQ==", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto r = decodeBase64(c.in);
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace mv
