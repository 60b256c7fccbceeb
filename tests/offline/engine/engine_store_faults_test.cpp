// The engine over a database it cannot write: a read-only file, folder or
// mount, a file another process has locked, a full disk. None of them is a
// broken file: nothing is set aside, the sync status says why there is no
// store, a sale gets the offline answer (or a clear "not saved"), and once
// the cause is gone every sale is saved. A sale answered as saved is always
// in the outbox. Cases that need another user or a mount of their own run in
// a child process, which takes its privileges and mounts with it when it
// ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "offline/support/engine_fixture.h"

namespace mv {
namespace {

using namespace mv::testing;

constexpr uid_t kNobody = 65534;
const char kOfflineAnswer[] = R"({"offline":true,"success":false})";
const char kSale[] = R"({"items":[{"product_id":"A","qty":1,"price":750,"name":"Tea"}],"pay":"cash"})";

// Runs fn in a child process; what it returned, or "child failed: ..." when
// it did not end normally.
std::string InChild(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    try {
      out = fn();
    } catch (...) {
      out = "child failed: exception";
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed: status " + std::to_string(st);
  return out;
}

// "key=value" lines.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

bool AnyBroken(const std::string& dir) {
  for (const std::string& n : Names(dir)) {
    if (n.find("broken") != std::string::npos) return true;
  }
  return false;
}

// An engine over `dir` with the service unreachable, as the page sees it.
struct Till {
  explicit Till(const std::string& dir) {
    host.SetMobile(kMobile);
    host.SetName("Sara");
    host.SetUsable(false);
    engine = std::make_unique<ScriptedEngine>(host, dir, "", clock);
  }
  ~Till() {
    engine.reset();
    CloseAll();
  }
  Answer Post(const std::string& endpoint, const std::string& body) {
    clock.Advance(1000);
    return engine->Handle("POST", "/api/store/" + kSite + endpoint, body, "en");
  }
  FakeHost host;
  FakeClock clock;
  std::unique_ptr<ScriptedEngine> engine;
};

// The account's database with two pending sales, closed as at exit.
void MakeStore(const std::string& dir) {
  auto s = OpenStore(dir, kMobile, "");
  ASSERT_TRUE(s.ok()) << s.status().message();
  for (const char* ref : {"a", "b"}) ASSERT_TRUE((*s)->InsertOp(Op(ref, kSite)).ok());
  CloseAll();
}

// What the till saw while the database could not be written, then after the
// cause was removed: the sale's answer and the notice each time, and the
// outbox at the end.
std::string Observe(const std::string& dir, const std::function<void()>& mend) {
  SetOpenRetryForTesting(std::chrono::milliseconds(0));
  std::ostringstream out;
  {
    Till till(dir);
    Answer a = till.Post("/pos-order", kSale);
    out << "before.status=" << a.status << "\nbefore.body=" << a.body
        << "\nbefore.notice=" << till.engine->CurrentStatus().Notice
        << "\nbefore.broken=" << AnyBroken(dir) << "\n";
    mend();
    Answer open = till.Post("/pos-shift/open", R"({"opening":0})");
    Answer sale = till.Post("/pos-order", kSale);
    out << "after.open=" << open.status << "\nafter.status=" << sale.status
        << "\nafter.body=" << sale.body << "\nafter.notice=" << till.engine->CurrentStatus().Notice
        << "\n";
    StorePtr st = till.engine->store();
    if (st) {
      std::string refs;
      for (const OutboxRow& r : st->Pending(kSite)) refs += r.ClientRef.size() > 2 ? "+" : r.ClientRef;
      out << "after.pending=" << refs << "\n";
    }
  }
  out << "after.broken=" << AnyBroken(dir) << "\n";
  return out.str();
}

void Become(uid_t uid) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) std::_Exit(3);
}

bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = folder / "offline";
    std::filesystem::create_directories(dir);
    file = dir + "/" + FileName(kMobile);
  }
  void TearDown() override {
    SetOpenRetryForTesting(std::chrono::seconds(5));
    SetBusyTimeoutForTesting(10000);
    CloseAll();
  }
  // The outcome every case shares: no store and the offline answer while
  // the cause lasts, nothing set aside, then the sale saved with the ones
  // before it and a notice that no longer speaks of the database.
  void Expect(const std::map<std::string, std::string>& got, const std::string& why) {
    SCOPED_TRACE(::testing::Message() << "what the till saw:\n" << [&] {
      std::string all;
      for (auto& [k, v] : got) all += k + "=" + v + "\n";
      return all;
    }());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.at("before.status"), "503");
    EXPECT_EQ(got.at("before.body"), kOfflineAnswer);
    EXPECT_EQ(got.at("before.notice").rfind("database: ", 0), 0u);
    EXPECT_NE(got.at("before.notice").find(why), std::string::npos);
    EXPECT_EQ(got.at("before.broken"), "0");
    EXPECT_EQ(got.at("after.open"), "200");
    EXPECT_EQ(got.at("after.status"), "200");
    EXPECT_NE(got.at("after.body").find("Saved offline"), std::string::npos);
    EXPECT_EQ(got.at("after.notice"), "");
    EXPECT_EQ(got.at("after.pending"), "ab++");
    EXPECT_EQ(got.at("after.broken"), "0");
  }

  TempFolder folder;
  std::string dir, file;
};

// Permission bits do not stop root, so as root these run as nobody.
TEST_F(StoreFaultTest, ReadOnlyFileOrFolder) {
  struct Case {
    const char* name;
    const char* path;  // made read-only, then writable again
    bool folder;
    const char* why;
  } cases[] = {
      {"read_only_file", "file", false, "Permission denied"},
      {"read_only_folder", "dir", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    MakeStore(dir);
    const std::string target = c.folder ? dir : file;
    const bool root = ::geteuid() == 0;
    if (root) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(folder.path())) {
        ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(::chown(folder.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(target.c_str(), c.folder ? 0500 : 0400), 0);
    std::string seen = InChild([&] {
      if (root) Become(kNobody);
      return Observe(dir, [&] { ::chmod(target.c_str(), c.folder ? 0700 : 0600); });
    });
    Expect(Lines(seen), c.why);
    ::chmod(target.c_str(), c.folder ? 0700 : 0600);
  }
}

TEST_F(StoreFaultTest, ReadOnlyMount) {
  MakeStore(dir);
  std::string seen = InChild([&]() -> std::string {
    if (!PrivateMounts() || ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return "skip=" + std::string(std::strerror(errno));
    }
    return Observe(dir, [&] { ::umount2(dir.c_str(), MNT_DETACH); });
  });
  auto got = Lines(seen);
  if (got.count("skip")) GTEST_SKIP() << "no mount namespace of our own: " << got["skip"];
  Expect(got, "Read-only file system");
}

// Another process holds the file: it is waited for, then left alone, and
// opened once the holder lets go.
TEST_F(StoreFaultTest, LockedByAnotherProcess) {
  SetBusyTimeoutForTesting(300);
  struct Case {
    const char* name;
    // In the holder: takes the lock; the file stays held until it ends.
    void (*hold)(const std::string& file);
  } cases[] = {
      {"writer_transaction",
       [](const std::string& file) {
         sqlite3* db = nullptr;
         sqlite3_open(file.c_str(), &db);
         sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO kv VALUES ('x', 'held', '1')", nullptr,
                      nullptr, nullptr);
       }},
      {"whole_file_lock",
       [](const std::string& file) {
         int fd = ::open(file.c_str(), O_RDWR);
         struct flock l {};
         l.l_type = F_WRLCK;
         l.l_whence = SEEK_SET;
         ::fcntl(fd, F_SETLK, &l);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    MakeStore(dir);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      c.hold(file);
      char b = 1;
      (void)!::write(ready[1], &b, 1);
      (void)!::read(release[0], &b, 1);  // ends with the test's end of the pipe
      std::_Exit(0);
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    auto got = Lines(Observe(dir, [&] {
      ::close(release[1]);
      ::waitpid(holder, nullptr, 0);
    }));
    for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
    Expect(got, "locked");
  }
}

// A disk with no room left: a sale is answered "not saved" with the reason,
// never "saved"; a start on the full disk leaves the file where it is; once
// there is room every sale is saved, and every one answered as saved is
// there.
TEST_F(StoreFaultTest, FullDisk) {
  std::string seen = InChild([&]() -> std::string {
    if (!PrivateMounts() ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      return "skip=" + std::string(std::strerror(errno));
    }
    SetOpenRetryForTesting(std::chrono::milliseconds(0));
    const std::string filler = dir + "/filler";
    auto fill = [&] {
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      std::string chunk(4096, 'x');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      while (::write(fd, chunk.data(), 1) > 0) {
      }
      ::close(fd);
    };
    std::ostringstream out;
    std::vector<std::string> saved;
    int notSaved = 0, unclear = 0;
    auto sell = [&](Till& till) {
      Answer a = till.Post("/pos-order", kSale);
      std::string ref = jStr(ParseJ(a.body).value_or(Obj()), "client_ref");
      if (a.status == 200 && !ref.empty()) {
        saved.push_back(ref);
      } else if (a.status == 500 && a.body.find("disk is full") != std::string::npos) {
        ++notSaved;
      } else if (a.status != 503) {
        ++unclear;
        out << "unclear=" << a.status << " " << a.body << "\n";
      }
    };
    {
      Till till(dir);
      if (till.Post("/pos-shift/open", R"({"opening":0})").status != 200) return "no shift";
      for (int i = 0; i < 3; ++i) sell(till);
      fill();
      for (int i = 0; i < 5; ++i) sell(till);
      out << "full.not_saved=" << notSaved << "\n";
      ::unlink(filler.c_str());
      for (int i = 0; i < 5; ++i) sell(till);
    }
    // A start on a full disk: no store, the file stays.
    fill();
    {
      Till till(dir);
      Answer a = till.Post("/pos-order", kSale);
      out << "start.status=" << a.status << "\nstart.notice=" << till.engine->CurrentStatus().Notice
          << "\nstart.broken=" << AnyBroken(dir) << "\n";
      ::unlink(filler.c_str());
      for (int i = 0; i < 3; ++i) sell(till);
      out << "start.after_notice=" << till.engine->CurrentStatus().Notice << "\n";
      StorePtr st = till.engine->store();
      int kept = 0;
      for (const std::string& ref : saved) {
        std::optional<OutboxRow> r = st ? st->OpByRef(ref) : std::nullopt;
        kept += r && r->Status == "pending";
      }
      out << "saved=" << saved.size() << "\nkept=" << kept
          << "\npending=" << (st ? st->PendingCount() : -1) << "\nunclear_count=" << unclear << "\n";
    }
    out << "integrity=" << RawDB(dir + "/" + FileName(kMobile)).One("PRAGMA integrity_check")
        << "\nbroken=" << AnyBroken(dir) << "\n";
    return out.str();
  });
  auto got = Lines(seen);
  if (got.count("skip")) GTEST_SKIP() << "no mount namespace of our own: " << got["skip"];
  SCOPED_TRACE(seen);
  std::printf("full disk: %s sales answered saved, %s answered not saved while full, %s of the "
              "saved ones kept, %s unclear answers\n",
              got["saved"].c_str(), got["full.not_saved"].c_str(), got["kept"].c_str(),
              got["unclear_count"].c_str());
  ASSERT_TRUE(got.count("saved")) << seen;
  EXPECT_GT(std::stoi(got["full.not_saved"]), 0) << "the disk never filled";
  EXPECT_EQ(got["unclear_count"], "0");
  EXPECT_EQ(got["start.status"], "503");
  EXPECT_NE(got["start.notice"].find("database: "), std::string::npos);
  EXPECT_EQ(got["start.broken"], "0");
  EXPECT_EQ(got["start.after_notice"], "");
  // 3 before, those of the 5 that found room, 5 after, 3 after the start.
  EXPECT_GE(std::stoi(got["saved"]), 11);
  EXPECT_EQ(got["kept"], got["saved"]);
  EXPECT_EQ(got["pending"], std::to_string(std::stoi(got["saved"]) + 1));  // and the shift
  EXPECT_EQ(got["integrity"], "ok");
  EXPECT_EQ(got["broken"], "0");
}

}  // namespace
}  // namespace mv
