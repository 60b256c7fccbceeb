/*
 * Checks the HTML that loadErrorPage builds from a language, an address, a reason and a
 * certificate flag. The values end up as string literals in the page's script, so the tests search
 * the finished text for the exact escaped form.
 */
#include "app/load_error_page.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

// The address and the engine's reason come from outside: whatever they hold
// stays inside its string, and a marker in them is not replaced again.
TEST(LoadErrorPage, OutsideTextsStayInsideTheirStrings) {
  std::string page = loadErrorPage("en", "https://x.localhost/</script><b>/*__MV_TEXTS__*/",
                                   "bad '\\ \n</SCRIPT> <img src=x onerror=alert(1)>", true);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_EQ(page.find("</SCRIPT>"), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  // Every < arrives as \x3c while > stays as it is. The marker inside the address survives
  // unchanged, which holds only if inserted text is not scanned for markers again.
  EXPECT_NE(page.find("'https://x.localhost/\\x3c/script>\\x3cb>/*__MV_TEXTS__*/'"),
            std::string::npos);
  EXPECT_NE(page.find("'bad \\'\\\\ \\n\\x3c/SCRIPT> \\x3cimg src=x onerror=alert(1)>'"),
            std::string::npos);
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>")) << "one script only";
}

// Languages without texts of their own, here de and xx, fall back to English, including lang and
// dir. The flag picks the heading and is also handed to the script as tls.
TEST(LoadErrorPage, LanguageAndKind) {
  struct Case {
    std::string lang;
    bool tls;
    std::string has;
  } cases[] = {
      {"en", true, "'The shop\\'s security certificate was not accepted'"},
      {"fa", true, "'گواهی امنیتی فروشگاه پذیرفته نشد'"},
      {"ar", false, "'تعذّر فتح الصفحة'"},
      {"de", false, "'The page could not be opened'"},
      {"fa", false, "dir:'rtl'"},
      {"xx", false, "lang:'en',dir:'ltr'"},
      {"en", true, ",tls:true}"},
      {"en", false, ",tls:false}"},
  };
  for (const Case& c : cases)
    EXPECT_NE(loadErrorPage(c.lang, "https://a/", "r", c.tls).find(c.has), std::string::npos)
        << c.lang << " " << c.has;
}

}  // namespace
}  // namespace mv
