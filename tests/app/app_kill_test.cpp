// The real app killed with SIGKILL during offline sales in its window, then
// started again: every sale the register was told was saved reaches the demo
// shop, once.
//
// build/morvane runs against the demo shop with the panel's &autosell=1,
// which makes sale after sale through the register's own request and writes
// each answer to diag.txt (mvDiag) before the next one, so that the record
// of a saved answer survives the kill. The shop goes unreachable, sales are
// answered from this computer, the app is killed between two of them at a
// random moment, the database is checked as the next start finds it, the
// shop comes back and the app is started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/support/app_files.h"
#include "app/support/browser_loop.h"
#include "app/support/demo_shop.h"
#include "offline/base/json.h"

namespace mv {
namespace {

using namespace mvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One run of the executable with its own environment; killed at the end.
class App {
 public:
  App(const std::string& root, const std::string& origin, const std::string& url)
      : pid_(startApp(binaryDir() + "/morvane", {url}, root, origin, root + "/app.err")) {}
  ~App() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!waitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The sales diag.txt says were answered as saved: tag -> whether offline.
std::map<std::string, bool> savedSales(const std::string& diag) {
  std::map<std::string, bool> out;
  std::istringstream in(diag);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("page: autosell saved ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 21));
    std::string tag, ref, offline;
    words >> tag >> ref >> offline;
    out[tag] = offline == "offline";
  }
  return out;
}

int countOffline(const std::map<std::string, bool>& sales) {
  int n = 0;
  for (const auto& [tag, offline] : sales) n += offline;
  return n;
}

// One SQL value from a copy of the database as the next start finds it.
std::vector<std::string> column(const std::string& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

std::string copyOf(const std::string& db, const std::string& to) {
  for (const char* ext : {"", "-wal", "-shm"}) fs::remove(to + ext);
  for (const char* ext : {"", "-wal"}) {
    std::error_code ec;
    fs::copy_file(db + ext, to + ext, ec);
  }
  return to;
}

// The shop's sales: tag -> (how many operations carry it, how many applied).
std::map<std::string, std::pair<int, int>> shopSales(const Obj& record) {
  std::map<std::string, std::pair<int, int>> out;
  if (const Arr* ops = jArr(record, "ops")) {
    for (const Val& v : *ops) {
      const Obj& o = v.as_object();
      if (jStr(o, "kind") != "sale") continue;
      std::string tag = jStr(jObj(o, "data"), "tag");
      if (tag.empty()) continue;
      out[tag].first++;
      out[tag].second += jStr(o, "status") == "ok";
    }
  }
  return out;
}

TEST(AppKillTest, SalesAnsweredOfflineBeforeAKillReachTheShopOnceEach) {
  DemoShop shop;
  ASSERT_TRUE(shop.ok()) << "the demo shop did not start";
  TempDir home;
  const std::string root = fs::weakly_canonical(home.path()).string();
  const std::string diagPath = root + "/Morvane/diag.txt";
  const std::string db = root + "/Morvane/offline/morvane_09120000000.db";
  std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));

  std::map<std::string, bool> saved;
  {
    const std::string url = shop.signInUrl("/store?site=" + shop.site() + "&lang=en&autosell=1");
    std::unique_ptr<App> app;
    // The very first load of a fresh profile now and then never starts;
    // starting again is what a person would do.
    bool selling = false;
    for (int attempt = 0; attempt < 3 && !selling; ++attempt) {
      app = std::make_unique<App>(root, shop.origin(), url);
      ASSERT_TRUE(app->ok());
      selling = waitUntil([&] { return savedSales(readFile(diagPath)).size() >= 2; }, 45s);
      if (!selling) app.reset();
    }
    ASSERT_TRUE(selling) << "no sale online\n" << readFile(diagPath) << readFile(root + "/app.err");
    ASSERT_TRUE(shop.setMode("unreachable"));
    const int target = 3 + static_cast<int>(rng() % 8);
    ASSERT_TRUE(
        waitUntil([&] { return countOffline(savedSales(readFile(diagPath))) >= target; }, 90s))
        << "no sale offline\n"
        << readFile(diagPath);
    // Somewhere between two sales, or in the middle of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 700));
    app->Kill();
    saved = savedSales(readFile(diagPath));
  }

  // As the next start finds it: whole, and every offline sale queued once.
  const std::string copy = copyOf(db, root + "/check.db");
  EXPECT_EQ(column(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::map<std::string, int> queued;
  for (const std::string& tag :
       column(copy, "SELECT json_extract(data, '$.tag') FROM outbox WHERE kind = 'sale'")) {
    queued[tag]++;
  }
  for (const auto& [tag, offline] : saved) {
    EXPECT_EQ(queued[tag], 1) << tag << " answered as saved is queued " << queued[tag] << " times";
  }
  const int pendingAtKill =
      std::stoi(column(copy, "SELECT COUNT(*) FROM outbox WHERE status = 'pending'").at(0));

  // The shop is back; the app starts again and sends what waited.
  ASSERT_TRUE(shop.setMode("up"));
  const auto restarted = std::chrono::steady_clock::now();
  App again(root, shop.origin(), shop.signInUrl("/store?site=" + shop.site() + "&lang=en"));
  ASSERT_TRUE(again.ok());
  std::map<std::string, std::pair<int, int>> atShop;
  bool arrived = waitUntil(
      [&] {
        auto rec = shop.record();
        if (!rec) return false;
        atShop = shopSales(*rec);
        for (const auto& [tag, offline] : saved) {
          if (atShop[tag].second < 1) return false;
        }
        return true;
      },
      120s, 500ms);
  EXPECT_TRUE(arrived) << readFile(diagPath);
  const double toArrive =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  ASSERT_TRUE(waitUntil(
      [&] {
        return column(copyOf(db, root + "/check.db"),
                      "SELECT COUNT(*) FROM outbox WHERE status = 'pending'") ==
               std::vector<std::string>{"0"};
      },
      60s, 500ms));
  int lost = 0, doubled = 0;
  for (const auto& [tag, offline] : saved) {
    auto [ops, applied] = atShop[tag];
    lost += applied == 0;
    doubled += ops > 1 || applied > 1;
    EXPECT_EQ(ops, 1) << tag;
    EXPECT_EQ(applied, 1) << tag;
  }
  for (const auto& [tag, counts] : atShop) doubled += counts.first > 1 && !saved.count(tag);
  auto rec = shop.record();
  ASSERT_TRUE(rec);
  std::printf(
      "app kills 1, sales answered as saved %zu (offline %d), pending at the kill %d, lost %d, "
      "doubled %d, resent and recognised by the shop %lld, all at the shop %.1f s after the "
      "restart\n",
      saved.size(), countOffline(saved), pendingAtKill, lost, doubled,
      static_cast<long long>(jInt(jObj(*rec, "applied"), "duplicates")), toArrive);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

}  // namespace
}  // namespace mv
