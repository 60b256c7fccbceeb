// Standard Base64 as icons and pictures from the page arrive in it.
#include "app/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace mv {
namespace {

TEST(Base64, DecodesStandardPaddedTextOnly) {
  struct Case {
    std::string in;
    std::string want;  // decoded, or the error
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJD\r\nREVG", "ABCDEF"},  // line breaks are skipped
      {"+/8=", "\xfb\xff"},
      {"AP8A/w==", std::string("\0\xff\0\xff", 4)},  // raw printer data carries zero bytes
      {std::string("Q\0JD", 4), "illegal base64 data at input byte 1"},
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
