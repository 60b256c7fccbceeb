/*
 * Checks the stages of replacing the program with a newer one: comparing versions, building the
 * download address, judging the received bytes, telling the page and swapping the files. Apart
 * from the swap, the stages are tested as plain functions of their inputs. The swap works through
 * a set of file operations supplied by the caller, so an in-memory fake can record their order and
 * make a chosen one fail. No network or disk is used.
 */
#include "app/self_update.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace mv {
namespace {

TEST(VerNewer, ComparesPartsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.0.30", "1.0.29", true},
      {"1.0.29", "1.0.29", false},
      {"1.0.28", "1.0.29", false},
      {"1.0.29.0", "1.0.29", false},
      {"1.0.29", "1.0.29.0", false},
      {"1.0.29.1", "1.0.29", true},
      {"1.0.100", "1.0.29", true},  // numbers, not text
      {"1.1", "1.0.29", true},
      {"2", "1.0.29", true},
      {"0.9.99", "1.0.29", false},
      {"1.0.x", "1.0.0", false},  // a part that is no number counts 0
      {"1.0.x", "0.9", true},
      {"1.0.30-beta", "1.0.29", false},
      {"", "0", false},
      {"01.0.30", "1.0.29", true},
      // Parts longer than a 64-bit number still compare as numbers.
      {"1.0.0000000000000000030", "1.0.29", true},
      {"1.0.0000000000000000029", "1.0.29", false},
      {"588888888888888888878887", "1.0.29", true},
      {"1.0.99999999999999999999", "1.0.99999999999999999998", true},
      {"1.0.99999999999999999998", "1.0.99999999999999999999", false},
  };
  for (const Case& c : cases) EXPECT_EQ(verNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Stricter than the comparison above: two to four dot-separated groups of ASCII digits and nothing
// else. The refused list includes a letter O and a full-width 1, which look like digits, and a
// trailing newline.
TEST(UpdateVersion, TwoToFourDigitGroups) {
  for (const char* v : {"1.0", "1.0.30", "1.0.30.7", "0.0", "10.20.30.40"})
    EXPECT_TRUE(updateVersionOK(v)) << v;
  for (const char* v : {"2", "1.0.30.7.1", "v1.0.30", "1.0.30-beta", "1..30", "1.0.", ".1.0",
                        "1.0.3O", "１.0.30", "1.0.30\n", " 1.0.30", ""})
    EXPECT_FALSE(updateVersionOK(v)) << v;
}

TEST(UpdateURL, PathVersionAndCacheBreaker) {
  EXPECT_EQ(updateURL("https://a.shop.example:8443", "/static/apps/morvane-linux-x86_64", "1.0.30",
                      1766000000),
            "https://a.shop.example:8443/static/apps/morvane-linux-x86_64?v=1.0.30&t=1766000000");
}

TEST(UpdateFile, SizeMagicAndVersionText) {
  // Split in two because E is a hex digit: written as one literal, the escape would run on into
  // the letters.
  const std::string magic = "\x7f" "ELF";
  // Pads between head and tail, so the file has the exact size while the magic stays at its start
  // and the version at its end. A head and tail that are already long enough are left alone.
  auto build = [&](size_t size, std::string head, std::string tail) {
    std::string s = head + tail;
    if (s.size() < size) s.insert(head.size(), size - s.size(), 'x');
    return s;
  };
  struct Case {
    const char* what;
    std::string data;
    bool ok;
  } cases[] = {
      {"exactly 1 MiB", build(kUpdateMinBytes, magic, "1.0.30"), true},
      {"version in the middle", build(kUpdateMinBytes, magic + "..1.0.30..", ""), true},
      {"one byte short", build(kUpdateMinBytes - 1, magic, "1.0.30"), false},
      {"no ELF magic", build(kUpdateMinBytes, "MZ", "1.0.30"), false},
      {"an HTML page", build(kUpdateMinBytes, "<!doctype html>", "1.0.30"), false},
      {"another version", build(kUpdateMinBytes, magic, "1.0.31"), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    Status s = checkUpdateFile(c.data, magic, "1.0.30");
    EXPECT_EQ(s.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(s.message(), "bad file") << c.what;
    }
  }
}

TEST(UpdateReadyScript, QuotedStatusAndVersion) {
  EXPECT_EQ(updateReadyScript("ready", "1.0.30"),
            R"(window.mvUpdateReady&&window.mvUpdateReady("ready","1.0.30"))");
  EXPECT_EQ(updateReadyScript("fail", "1\"</script>"),
            R"(window.mvUpdateReady&&window.mvUpdateReady("fail","1\"\u003c/script\u003e"))");
}

// Files in memory; one operation can be made to fail.
struct FakeFiles {
  std::map<std::string, std::string> files;
  std::vector<std::string> log;
  std::string failWrite, failRenameFrom;

  // The operations capture this object, so it must outlive them and stay where it is.
  SwapFiles ops() {
    SwapFiles fs;
    fs.writeExecutable = [this](const std::string& p, std::string_view d) -> Status {
      log.push_back("write " + p);
      if (p == failWrite) {
        files[p] = "part";  // a disk that filled up half way
        return Error(Code::kIO, "No space left on device");
      }
      files[p] = std::string(d);
      return Status::Ok();
    };
    fs.remove = [this](const std::string& p) {
      log.push_back("remove " + p);
      files.erase(p);
    };
    fs.rename = [this](const std::string& from, const std::string& to) -> Status {
      log.push_back("rename " + from + " " + to);
      // A source that does not exist fails too, as with a real rename, so steps run in the wrong
      // order show up as errors.
      if (from == failRenameFrom || !files.count(from)) return Error(Code::kIO, "rename " + from);
      files[to] = files[from];
      files.erase(from);
      return Status::Ok();
    };
    return fs;
  }
};

TEST(SwapIn, NewFileInPlaceOldOneBeside) {
  FakeFiles f;
  f.files = {{"/a/morvane", "v29"}, {"/a/morvane.old", "v28"}};
  ASSERT_TRUE(swapIn("/a/morvane", "v30", f.ops()).ok());
  EXPECT_EQ(f.files, (std::map<std::string, std::string>{{"/a/morvane", "v30"},
                                                         {"/a/morvane.old", "v29"}}));
  // The new file is written in full before the running one is touched, and the two renames come
  // last, so the name is vacant only between them.
  EXPECT_EQ(f.log, (std::vector<std::string>{"write /a/morvane.new", "remove /a/morvane.old",
                                             "rename /a/morvane /a/morvane.old",
                                             "rename /a/morvane.new /a/morvane"}));
}

// A failure up to the first rename also clears away the .new file, even a half-written one. After
// a failed second rename v29 is back under its own name, although it had already been moved to
// .old.
TEST(SwapIn, EveryFailureLeavesAWholeExecutable) {
  struct Case {
    const char* what;
    std::string failWrite, failRename;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"write fails", "/a/morvane.new", "", {{"/a/morvane", "v29"}}},
      {"first rename fails", "", "/a/morvane", {{"/a/morvane", "v29"}}},
      // The new file stays as a leftover; the next start removes it.
      {"second rename fails", "", "/a/morvane.new",
       {{"/a/morvane", "v29"}, {"/a/morvane.new", "v30"}}},
  };
  for (const Case& c : cases) {
    FakeFiles f;
    f.files = {{"/a/morvane", "v29"}};
    f.failWrite = c.failWrite;
    f.failRenameFrom = c.failRename;
    EXPECT_FALSE(swapIn("/a/morvane", "v30", f.ops()).ok()) << c.what;
    EXPECT_EQ(f.files, c.after) << c.what;
  }
}

}  // namespace
}  // namespace mv
