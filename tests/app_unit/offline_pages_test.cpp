/*
 * Checks the offline overlay, the offline page and the card they are tested beside, then swCached,
 * which looks on disk for a service worker's leftovers. The first tests search generated text; the
 * swCached tests build a small folder tree step by step and ask again after each change.
 */
#include "app/offline_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/start_page.h"

namespace mv {
namespace {

namespace fs = std::filesystem;

// Three different numbers show which timing goes where: 111 is looked for in the overlay, 222 in
// the page and 333 in both.
TEST(OfflinePages, EverySettingIsFilledIn) {
  OfflineTiming t{111, 222, 333};
  std::string overlay = offlineInit("https://shop.example:8443", t);
  std::string page =
      offlinePage("https://shop.example:8443/store?a='b'</script>", "https://shop.example:8443", t);
  for (const std::string* s : {&overlay, &page}) {
    EXPECT_EQ(s->find("__MV_"), std::string::npos) << "a marker was left in";
    EXPECT_NE(s->find("333"), std::string::npos);
  }
  EXPECT_NE(overlay.find("'shop.example:8443'"), std::string::npos);
  EXPECT_NE(overlay.find("111"), std::string::npos);
  EXPECT_NE(page.find("222"), std::string::npos);
  // The start URL is quoted: it can neither end the string nor the script.
  EXPECT_NE(page.find(R"('https://shop.example:8443/store?a=\'b\'\x3c/script>')"),
            std::string::npos);
  // The first closing tag after which the body ends must also be the last one, so the URL has
  // added none behind it.
  EXPECT_EQ(page.find("</script>\n</body>"), page.rfind("</script>"));
}

TEST(OfflinePages, CardsInThreeLanguages) {
  EXPECT_NE(offlineCardFor("fa").find("اینترنت قطع است"), std::string::npos);
  EXPECT_NE(offlineCardFor("ar").find("لا يوجد اتصال بالإنترنت"), std::string::npos);
  std::string en = offlineCardFor("de");
  EXPECT_NE(en.find("No internet connection"), std::string::npos);
  EXPECT_NE(en.find("Please check your internet.<br>The app will reconnect automatically."),
            std::string::npos);
  EXPECT_NE(en.find("Waiting for internet…"), std::string::npos);
  EXPECT_NE(en.find("animation:mvb 1.2s infinite"), std::string::npos);
}

// Gives each test a fresh folder, also set as the data folder so that diag.txt is written there.
class SwCached : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string t = (fs::temp_directory_path() / "mvsw-XXXXXX").string();
    dir = mkdtemp(t.data());
    setDataFolder(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string& rel) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << "x";
  }
  std::string dir;
};

TEST_F(SwCached, NeedsBothRegistrationsAndCacheList) {
  EXPECT_FALSE(swCached(dir));
  touch("data/serviceworkers/ServiceWorkerRegistrations-8.sqlite3");
  EXPECT_FALSE(swCached(dir));
  fs::create_directories(dir + "/cache/CacheStorage/ABC");
  EXPECT_FALSE(swCached(dir)) << "a folder without its cache list is no cache";
  touch("cache/CacheStorage/ABC/cacheslist");
  EXPECT_TRUE(swCached(dir));
  // The first line already says yes, so the calls that returned false put no line before it.
  std::ifstream log(dir + "/diag.txt");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find("swCached: yes"), std::string::npos);
}

TEST_F(SwCached, NamesOfOtherFormatVersionsCountAndFoldersDoNot) {
  // With the cache list in place first, the database alone decides the result. The folder ending
  // in -9 stays, so the search must get past it to find the file ending in -10.
  touch("cache/CacheStorage/ABC/cacheslist");
  fs::create_directories(dir + "/data/serviceworkers/ServiceWorkerRegistrations-9.sqlite3");
  EXPECT_FALSE(swCached(dir)) << "a folder under the database's name is no database";
  touch("data/serviceworkers/ServiceWorkerRegistrations-10.sqlite3");
  EXPECT_TRUE(swCached(dir));
}

}  // namespace
}  // namespace mv
