#include "app/start_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/diag_log.h"
#include "app/lang.h"

namespace mv {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "mvunit-XXXXXX").string();
    dir = mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir;
};

using StartUrl = Folder;

TEST_F(StartUrl, ArgumentsAndHomeFile) {
  const std::string service = "https://localhost:8443";
  const std::string fallback = service + "/store";
  write("home.txt", "  https://shop1.localhost:8443/store?site=abc \r\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "https://shop1.localhost:8443/store?site=abc"},
      {{"https://anything.example/x"}, "https://anything.example/x"},
      {{"http://localhost:8443/store"}, fallback},  // not taken, and home.txt not read
      {{"--flag"}, fallback},
      {{"HTTPS://localhost:8443/store"}, fallback},  // the prefix is exact
  };
  for (const Case& c : cases)
    EXPECT_EQ(chooseStartUrl(c.args, dir, service), c.want) << (c.args.empty() ? "" : c.args[0]);
}

TEST_F(StartUrl, HomeFileOfAnotherHostOrHttpIsIgnored) {
  const std::string service = "https://localhost:8443";
  for (const char* home : {"http://localhost:8443/store", "https://other.example/store",
                           "https://evillocalhost/store", ""}) {
    write("home.txt", home);
    EXPECT_EQ(chooseStartUrl({}, dir, service), service + "/store") << home;
  }
  fs::remove(dir + "/home.txt");
  EXPECT_EQ(chooseStartUrl({}, dir, service), service + "/store");
}

TEST_F(StartUrl, SaveHomeOnlyForServiceStorePages) {
  setenv("MORVANE_SERVICE_ORIGIN", "https://localhost:8443", 1);
  EXPECT_TRUE(saveHome(dir, "https://localhost:8443/dashboard").ok());
  EXPECT_FALSE(fs::exists(dir + "/home.txt"));
  EXPECT_TRUE(saveHome(dir, "https://other.example/store").ok());
  EXPECT_FALSE(fs::exists(dir + "/home.txt"));
  ASSERT_TRUE(saveHome(dir, "https://localhost:8443/store?site=1").ok());
  EXPECT_EQ(read("home.txt"), "https://localhost:8443/store?site=1");
  struct stat st;
  ASSERT_EQ(stat((dir + "/home.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the saved page is the user's own";
  Status s = saveHome(dir + "/missing", "https://localhost:8443/store");
  EXPECT_EQ(s.code(), Code::kIO);
  EXPECT_NE(s.message().find("No such file"), std::string::npos) << s.message();
  unsetenv("MORVANE_SERVICE_ORIGIN");
}

TEST(DataFolder, XdgDataHomeElseHome) {
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(dataFolderFromEnv(), "/x/data/Morvane");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as XDG says
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(dataFolderFromEnv(), "/home/u/.local/share/Morvane");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(dataFolderFromEnv(), "Morvane");
}

TEST(DataFolder, ARelativeFolderIsResolvedAgainstTheWorkingDirectory) {
  std::string t = (fs::temp_directory_path() / "mvunit-XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  fs::path before = fs::current_path();
  fs::current_path(t);
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  std::string dir = absoluteFolder(dataFolderFromEnv());
  fs::current_path(before);
  EXPECT_EQ(dir, fs::canonical(t).string() + "/Morvane");
  EXPECT_EQ(absoluteFolder("/x/Morvane"), "/x/Morvane");
  fs::remove_all(t);
}

using Folders = Folder;

// Folders made for the data folder are the user's alone, whatever the
// umask; folders that exist keep the mode someone gave them.
TEST_F(Folders, NewFoldersArePrivateAndExistingOnesKeepTheirMode) {
  ASSERT_EQ(::chmod(dir.c_str(), 0751), 0);
  mode_t old = ::umask(0);
  Status s = makeFolders(dir + "/data/Morvane/WebKit");
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  auto mode = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir), 0751u);
  for (const char* sub : {"/data", "/data/Morvane", "/data/Morvane/WebKit"})
    EXPECT_EQ(mode(dir + sub), 0700u) << sub;

  write("file", "x");
  s = makeFolders(dir + "/file/sub");
  EXPECT_EQ(s.code(), Code::kIO);
  EXPECT_NE(s.message().find(dir + "/file/sub"), std::string::npos) << s.message();
}

using DiagLog = Folder;

TEST_F(DiagLog, LineFormatAndRestartAboveTheLimit) {
  std::string path = dir + "/diag.txt";
  diagLogTo(path, "start up=true");
  std::string line = read("diag.txt");
  // "YYYY-MM-DD HH:MM:SS v1.0.29 start up=true\n"
  ASSERT_EQ(line.size(), 20 + std::string("v" MV_APP_VERSION " start up=true\n").size()) << line;
  EXPECT_EQ(line.substr(19), " v" MV_APP_VERSION " start up=true\n");
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');

  write("diag.txt", std::string(kDiagLogMaxBytes, 'x'));
  diagLogTo(path, "kept");
  EXPECT_GT(fs::file_size(path), static_cast<uintmax_t>(kDiagLogMaxBytes))
      << "exactly 64 KiB is appended to";
  write("diag.txt", std::string(kDiagLogMaxBytes + 1, 'x'));
  diagLogTo(path, "fresh");
  EXPECT_EQ(read("diag.txt").find('x'), std::string::npos);
  EXPECT_NE(read("diag.txt").find("fresh"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  diagLogTo(dir + "/missing/diag.txt", "lost");  // no folder: silently lost
}

TEST(Lang, FirstSetLocaleVariableDecides) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{}, "en"},
      {{{"LANG", "fa_IR.UTF-8"}}, "fa"},
      {{{"LANG", "ar_EG.UTF-8"}}, "ar"},
      {{{"LANGUAGE", "ar:fa"}, {"LANG", "fa_IR.UTF-8"}}, "ar"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "fa_IR"}, {"LANG", "ar_EG"}}, "fa"},
      {{{"LC_MESSAGES", "de_DE"}, {"LANG", "fa_IR"}}, "en"},
      {{{"LANG", "C"}}, "en"},
  };
  for (const Case& c : cases) {
    auto get = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(uiLangFromEnv(get), c.want);
  }
}

TEST(Lang, TextsFollowTheUiLanguage) {
  setUiLang("fa");
  EXPECT_EQ(storeWord(), "فروشگاه");
  setUiLang("ar");
  EXPECT_EQ(storeWord(), "المتجر");
  EXPECT_EQ(tr("f", "e", "a"), "a");
  setUiLang("en");
  EXPECT_EQ(storeWord(), "Store");
  EXPECT_EQ(trFor("de", "f", "e", "a"), "e");
  for (const char* l : {"en", "fa", "ar"}) {
    std::string t = runtimeMissingText(l);
    EXPECT_NE(t.find("WebKitGTK"), std::string::npos) << l;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << "two lines: " << t;
  }
}

}  // namespace
}  // namespace mv
