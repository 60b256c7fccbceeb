// The machine description gathered from fake trees: a /sys with or without a
// TPM and display adapters, os-release files, a small pci.ids, and a TPM 2.0
// on a socket pair.
#include "sysinfo/machine_description.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "sysinfo/support/fake_tpm.h"
#include "sysinfo/support/temp_tree.h"
#include "sysinfo/tpm.h"

namespace mv::sysinfo {
namespace {

using namespace std::chrono_literals;
using testing::CapResponse;
using testing::FakeTpm;
using testing::TempTree;

// Vendors start at the margin, devices after one tab, subsystems after two. Two lines are there to
// mislead: 1c82 in a subsystem line under Intel, and the class section at the end, whose "\t00"
// line looks like a device.
const char* kPciIds =
    "# pci.ids excerpt\n"
    "#\tdevice  device_name\t\t\t\t<-- single tab\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t1638  Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]\n"
    "\t\t1043 16c2  Radeon Vega 8\n"
    "10de  NVIDIA Corporation\n"
    "\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
    "8086  Intel Corporation\n"
    "\t5916  HD Graphics 620\n"
    "\t\t8086 1c82  Not this one\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

// Every source the description reads is pointed into a temporary tree or set to a fixed value, so
// results do not depend on the machine running the tests. Tests change the tree, src or env and
// then gather again.
class MachineDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty /sys: no TPM and no display adapter until a test adds them.
    src.sysRoot = tree.mkdir("sys");
    src.osRelease = {tree.path() + "/etc/os-release", tree.path() + "/usr/lib/os-release"};
    src.pciIds = tree.write("pci.ids", kPciIds);
    src.tpmDevices = {tree.path() + "/dev/tpmrm0", tree.path() + "/dev/tpm0"};
    // Notes each path before opening it, so tests can check which devices were tried and in what
    // order. Nothing exists under dev by default, so an open fails. Tests that replace this
    // function must note the path themselves if they check it.
    src.openTpm = [this](const std::string& path) {
      opened.push_back(path);
      return OpenTpmDevice(path);
    };
    src.tpmTimeout = 2s;
    src.hostName = "till-3";
    src.kernelRelease = "6.1.0-28-amd64";
    // Looks in env at the time of the call, so a test may change the map after SetUp. A variable
    // that is unset gives nullopt, one set to nothing gives an empty text; the remote check
    // depends on that difference.
    src.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    tree.write("etc/os-release",
               "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
               "VERSION_ID=\"12\"\nID=debian\n");
  }
  // Writing the file also creates the tpm0 directory, which is what makes a TPM present.
  void Tpm(const std::string& major) { tree.write("sys/class/tpm/tpm0/tpm_version_major", major); }
  // An empty vendor or device, or a null bootVga, leaves that file out. The directory is made in
  // any case, so a card can exist without ids. A second call with the same name overwrites the
  // files it writes and leaves the others.
  void Card(const std::string& name, const std::string& vendor, const std::string& device,
            const char* bootVga) {
    std::string d = "sys/class/drm/" + name + "/device/";
    if (!vendor.empty()) tree.write(d + "vendor", vendor + "\n");
    if (!device.empty()) tree.write(d + "device", device + "\n");
    if (bootVga) tree.write(d + "boot_vga", std::string(bootVga) + "\n");
    tree.mkdir(d);
  }
  std::string Tpm() { return Text(tpmInfo(src)); }
  std::string Gpu() { return gpuName(src.sysRoot, src.pciIds); }

  TempTree tree;
  MachineSources src;
  std::map<std::string, std::string> env;
  std::vector<std::string> opened;
};

TEST_F(MachineDescriptionTest, WholeDescriptionWithoutATpm) {
  Card("card0", "0x8086", "0x5916", "1");
  // The whole text is compared, with keys in alphabetical order. The "windows" keys carry the
  // Linux values: PRETTY_NAME, the first three kernel numbers and VERSION_ID. The J delimiter is
  // needed because the text contains )" after "bookworm", which would end a plain raw string.
  EXPECT_EQ(Text(describe(src)),
            std::string(R"({"app_version":")") + MV_APP_VERSION +
                R"(","client":"","computer":"till-3","gpu":"Intel Corporation HD )"
                R"(Graphics 620","remote":false,"session":"",)"
                R"J("tpm":{"present":false},"windows":"Debian GNU/Linux 12 (bookworm)",)J"
                R"("windows_build":"6.1.0","windows_release":"12"})");
  EXPECT_TRUE(opened.empty());
}

TEST_F(MachineDescriptionTest, NoUnameLeavesTheSystemKeysOut) {
  // Without a kernel release all three system keys go, although os-release can still be read. The
  // rest of the description stays.
  src.kernelRelease.reset();
  Obj o = describe(src);
  EXPECT_FALSE(o.contains("windows_build"));
  EXPECT_FALSE(o.contains("windows"));
  EXPECT_FALSE(o.contains("windows_release"));
  EXPECT_EQ(jStr(&o, "computer"), "till-3");
}

TEST_F(MachineDescriptionTest, OsReleaseFiles) {
  // Empty: the keys are there, with empty texts.
  tree.write("etc/os-release", "");
  Obj o = describe(src);
  EXPECT_EQ(jStr(&o, "windows"), "");
  EXPECT_EQ(jStr(&o, "windows_release"), "");
  EXPECT_EQ(jStr(&o, "windows_build"), "6.1.0");
  // Missing in /etc: the one under /usr/lib.
  std::filesystem::remove(tree.path() + "/etc/os-release");
  // The second file is read once the first is gone. It also covers single quotes and a bare value.
  tree.write("usr/lib/os-release", "PRETTY_NAME='Fedora Linux 40'\nVERSION_ID=40\n");
  o = describe(src);
  EXPECT_EQ(jStr(&o, "windows"), "Fedora Linux 40");
  EXPECT_EQ(jStr(&o, "windows_release"), "40");
  // Neither: empty texts.
  std::filesystem::remove(tree.path() + "/usr/lib/os-release");
  o = describe(src);
  // Missing files give empty texts, not missing keys, as long as the kernel release is known.
  EXPECT_EQ(jStr(&o, "windows"), "");
  EXPECT_TRUE(o.contains("windows_release"));
}

TEST(OsReleaseValue, Quoting) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In double quotes a backslash is dropped before a quote, a dollar sign or another backslash,
  // but stays before n. Without an end quote the value runs to the end of the line. Blanks around
  // the assignment and a carriage return are ignored, the key must match in full, and the last
  // assignment wins.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$5 \\\\ \\n\"\n", "Say \"hi\" $5 \\ \\n"},
      {"PRETTY_NAME=\"No end quote\n", "No end quote"},
      {"  PRETTY_NAME=\"Indented\"  \r\n", "Indented"},
      {"# PRETTY_NAME=\"comment\"\n", ""},
      {"PRETTY_NAMES=\"other key\"\nXPRETTY_NAME=\"other key\"\n", ""},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"last\"\n", "last"},
      {"PRETTY_NAME=\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(osReleaseValue(c.text, "PRETTY_NAME"), c.want) << c.text;
}

TEST(KernelBuild, FirstThreeNumbers) {
  struct Case {
    const char* release;
    const char* want;
  };
  // Missing numbers become 0, so "6.8-rc1" gives 6.8.0 and "6" gives 6.0.0; numbers after the
  // third are cut off. A text that does not start with a number comes back unchanged.
  const Case cases[] = {
      {"6.1.0-28-amd64", "6.1.0"},
      {"6.10.11+bpo-amd64", "6.10.11"},
      {"4.19.0-21-cloud-amd64", "4.19.0"},
      {"5.15.0.1.2", "5.15.0"},
      {"6.8", "6.8.0"},
      {"6.8-rc1", "6.8.0"},
      {"6.8.", "6.8.0"},
      {"6", "6.0.0"},
      {"abc", "abc"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kernelBuild(c.release), c.want) << c.release;
}

TEST_F(MachineDescriptionTest, RemoteSessionFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool remote;
  };
  // Being set is what counts for the remote variables, not their value. A session name of
  // "Console" or a DISPLAY does not make the session remote.
  const Case cases[] = {
      {{}, false},
      {{{"SESSIONNAME", "Console"}, {"DISPLAY", ":0"}}, false},
      {{{"XRDP_SESSION", "1"}}, true},
      {{{"SSH_CONNECTION", "10.0.0.5 51234 10.0.0.9 22"}}, true},
      {{{"SSH_CLIENT", "10.0.0.5 51234 22"}}, true},
      {{{"SSH_CLIENT", ""}}, true},  // set, even if empty
  };
  for (const Case& c : cases) {
    env = c.env;
    Obj o = describe(src);
    EXPECT_EQ(jBool(&o, "remote"), c.remote) << Text(o);
    EXPECT_EQ(jStr(&o, "session"), c.env.count("SESSIONNAME") ? c.env.at("SESSIONNAME") : "");
  }
  // The session and client texts are taken over as they are from SESSIONNAME and CLIENTNAME.
  env = {{"XRDP_SESSION", "1"}, {"SESSIONNAME", "RDP-Tcp#0"}, {"CLIENTNAME", "FRONT-DESK"}};
  Obj o = describe(src);
  EXPECT_TRUE(jBool(&o, "remote"));
  EXPECT_EQ(jStr(&o, "session"), "RDP-Tcp#0");
  EXPECT_EQ(jStr(&o, "client"), "FRONT-DESK");
}

TEST_F(MachineDescriptionTest, FaultWhileGatheringGivesPanic) {
  // The exception must not leave describe. The error object replaces the whole description, so
  // parts gathered before the fault are not reported either.
  src.env = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(Text(describe(src)), R"({"error":"panic"})");
}

// ----- TPM -----------------------------------------------------------------

TEST_F(MachineDescriptionTest, NoTpmIsNotAnError) {
  EXPECT_EQ(Tpm(), R"({"present":false})");
  EXPECT_TRUE(opened.empty());
}

TEST_F(MachineDescriptionTest, Tpm12IsNotAsked) {
  // The version comes from /sys alone, newline ignored, and major 1 is reported as "1.2". The
  // device is not opened, so there are no manufacturer or firmware keys.
  Tpm("1\n");
  EXPECT_EQ(Tpm(), R"({"interface":0,"present":true,"revision":0,"version":"1.2"})");
  EXPECT_TRUE(opened.empty());
}

TEST_F(MachineDescriptionTest, TpmOfUnknownVersionIsPresentAndNotAsked) {
  // The directory alone is enough for "present"; the version stays empty, and the device is not
  // opened on a guess.
  tree.mkdir("sys/class/tpm/tpm0");  // a kernel without tpm_version_major
  EXPECT_EQ(Tpm(), R"({"interface":0,"present":true,"revision":0,"version":""})");
  EXPECT_TRUE(opened.empty());
}

TEST_F(MachineDescriptionTest, Tpm20AnswersThroughTheResourceManager) {
  Tpm("2\n");
  // Pairs of property and value. The bytes 49 46 58 00 read as "IFX" with the zero dropped. The
  // two firmware words split into 16-bit halves: 0x0007 and 0x0055 give 7.85, 0x0011 and 0x0000
  // give 17.0.
  FakeTpm fake(CapResponse(0, {{0x105, 0x49465800}, {0x10B, 0x00070055}, {0x10C, 0x00110000}}));
  src.openTpm = [&](const std::string& path) -> Result<std::unique_ptr<TpmTransport>> {
    opened.push_back(path);
    return fake.transport();
  };
  EXPECT_EQ(Tpm(), R"({"firmware":"7.85.17.0","interface":0,"manufacturer":"IFX",)"
                   R"("present":true,"revision":0,"version":"2.0"})");
  // One capability command is all the TPM receives, and the raw device is left alone once the
  // first one opens.
  EXPECT_EQ(fake.received(), GetCapCmd());
  EXPECT_EQ(opened, std::vector<std::string>{src.tpmDevices[0]});
}

TEST_F(MachineDescriptionTest, Tpm20WithoutResourceManagerUsesTheRawDevice) {
  Tpm("2\n");
  // Only the manufacturer is answered (49 42 4D is "IBM"). The firmware key is still there, with
  // an empty text.
  FakeTpm fake(CapResponse(0, {{0x105, 0x49424D00}}));
  src.openTpm = [&](const std::string& path) -> Result<std::unique_ptr<TpmTransport>> {
    opened.push_back(path);
    if (path == src.tpmDevices[1]) return fake.transport();
    // The first path fails because it does not exist, and that is what lets the second be tried.
    // Compare Tpm20DeviceThatCannotBeOpened, where the path exists and the search ends.
    return OpenTpmDevice(path);  // does not exist in the tree
  };
  EXPECT_EQ(Tpm(), R"({"firmware":"","interface":0,"manufacturer":"IBM",)"
                   R"("present":true,"revision":0,"version":"2.0"})");
  EXPECT_EQ(opened, src.tpmDevices);
}

// A path that exists but is no device (a socket file) fails to open for
// root as well, as /dev/tpmrm0 (root:tss 0660) does for a cashier.
TEST_F(MachineDescriptionTest, Tpm20DeviceThatCannotBeOpened) {
  Tpm("2\n");
  std::string dev = src.tpmDevices[0];
  // bind creates the socket file but not its directory, so that must exist first.
  tree.mkdir("dev");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Strictly less: the copy below has no bound of its own, and one byte of the zeroed array must
  // remain to end the path.
  ASSERT_LT(dev.size(), sizeof a.sun_path);
  std::copy(dev.begin(), dev.end(), a.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(Tpm(), R"({"error":")" + dev +
                       R"(: No such device or address",)"
                       R"("interface":0,"present":true,"revision":0,"version":"2.0"})");
  // The raw device is not tried behind the resource manager's back.
  EXPECT_EQ(opened, std::vector<std::string>{dev});
  ::close(s);
}

TEST_F(MachineDescriptionTest, Tpm20WithNeitherDevice) {
  Tpm("2\n");
  // With both devices missing, the error names the first path, the resource manager's. Presence
  // and version are still reported, since they come from /sys.
  EXPECT_EQ(Tpm(), R"({"error":")" + src.tpmDevices[0] +
                       R"(: No such file or directory",)"
                       R"("interface":0,"present":true,"revision":0,"version":"2.0"})");
}

TEST_F(MachineDescriptionTest, Tpm20RefusingTheCommandIsLeftOutUnreported) {
  Tpm("2\n");
  // A response code other than 0 with no properties: the TPM did answer, so no error is reported,
  // and the manufacturer and firmware keys are left out.
  FakeTpm fake(CapResponse(0x101, {}));
  src.openTpm = [&](const std::string&) -> Result<std::unique_ptr<TpmTransport>> {
    return fake.transport();
  };
  EXPECT_EQ(Tpm(), R"({"interface":0,"present":true,"revision":0,"version":"2.0"})");
}

TEST_F(MachineDescriptionTest, StuckTpm20EndsAtTheTimeOut) {
  Tpm("2\n");
  FakeTpm fake("", FakeTpm::Mode::kSilent);
  src.openTpm = [&](const std::string&) -> Result<std::unique_ptr<TpmTransport>> {
    return fake.transport();
  };
  // Shorter than the 2 s from SetUp, so the test ends soon. Running out of time is reported as an
  // error beside what /sys already told.
  src.tpmTimeout = 100ms;
  EXPECT_EQ(Tpm(), R"({"error":"TPM did not answer in time","interface":0,"present":true,)"
                   R"("revision":0,"version":"2.0"})");
}

// ----- display adapters ------------------------------------------------------

TEST_F(MachineDescriptionTest, PrimaryAdapterWinsOverAnEarlierOne) {
  // boot_vga "1" marks the primary adapter, which beats the lower card number.
  Card("card0", "0x10de", "0x1c82", "0");
  Card("card1", "0x8086", "0x5916", "1");
  // Connectors and render nodes stand in the same directory and have a device entry too, but must
  // not affect the choice.
  tree.mkdir("sys/class/drm/card0-HDMI-A-1/device");
  tree.mkdir("sys/class/drm/renderD128/device");
  EXPECT_EQ(Gpu(), "Intel Corporation HD Graphics 620");
}

TEST_F(MachineDescriptionTest, WithoutAPrimaryTheFirstNamedAdapter) {
  // card0 has no ids and is passed over. The others go by number: card2 comes before card10,
  // though as text "card10" would sort first.
  Card("card0", "", "", nullptr);  // not PCI (a virtual display)
  Card("card10", "0x8086", "0x5916", "0");
  Card("card2", "0x1002", "0x1638", nullptr);
  EXPECT_EQ(Gpu(),
            "Advanced Micro Devices, Inc. [AMD/ATI] Cezanne [Radeon Vega Series / Radeon "
            "Vega Mobile Series]");
}

TEST_F(MachineDescriptionTest, AdapterNames) {
  struct Case {
    const char* vendor;
    const char* device;
    const char* want;
  };
  // Vendor and device must both be found, the device under its own vendor; otherwise the result is
  // both ids without "0x". A known vendor alone is not named: 10de with 5916 gives "10de:5916".
  // 1043:16c2 stands in the excerpt only as a subsystem.
  const Case cases[] = {
      {"0x10de", "0x1c82", "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]"},
      {"0x1234", "0x1111", "1234:1111"},  // vendor not listed (QEMU's VGA)
      {"0x10de", "0x5916", "10de:5916"},  // another vendor's device id
      {"0x8086", "0x1c82", "8086:1c82"},  // only a subsystem line has it
      {"0x1043", "0x16c2", "1043:16c2"},
  };
  for (const Case& c : cases) {
    // Each pass overwrites the same card0, so the check after the loop still sees the last case.
    Card("card0", c.vendor, c.device, "1");
    EXPECT_EQ(Gpu(), c.want) << c.vendor << ":" << c.device;
  }
  // Without the database: the ids.
  src.pciIds = tree.path() + "/missing.ids";
  EXPECT_EQ(Gpu(), "1043:16c2");
}

TEST_F(MachineDescriptionTest, NoAdapters) {
  // A missing drm directory and an empty one both give an empty name, not an error.
  EXPECT_EQ(Gpu(), "");
  tree.mkdir("sys/class/drm");
  EXPECT_EQ(Gpu(), "");
}

TEST(PciName, DebiansDatabase) {
  // The real database, to check the parser against the full file and not just the excerpt. Skipped
  // where it is not installed.
  const char* path = "/usr/share/misc/pci.ids";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << path << " is missing (package pci.ids; scripts/setup installs it)";
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(pciName(s.str(), 0x8086, 0x5916), "Intel Corporation HD Graphics 620");
  EXPECT_EQ(pciName(s.str(), 0x1af4, 0x1050), "Red Hat, Inc. Virtio 1.0 GPU");
  // pciName gives an empty text for an unknown id; the "1234:1111" form seen in AdapterNames comes
  // from gpuName.
  EXPECT_EQ(pciName(s.str(), 0x1234, 0x1111), "");
}

// ----- once per process ------------------------------------------------------

TEST(SystemInfo, GatheredOnceAndSharedByConcurrentCallers) {
  // Sized before the threads start, so the references they hold stay valid. Each thread writes
  // only its own element, and the results are read after the joins, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = systemInfo(); });
  for (auto& t : threads) t.join();
  // A set of size 1 means all eight callers got the same text.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  auto o = ParseJ(got[0]);
  ASSERT_TRUE(o) << got[0];
  // The values come from the machine running the test, so for these keys only their presence is
  // checked.
  for (const char* key : {"app_version", "computer", "remote", "session", "client", "tpm", "gpu"})
    EXPECT_TRUE(o->contains(key)) << key << " in " << got[0];
  EXPECT_EQ(jStr(&*o, "app_version"), MV_APP_VERSION);
  EXPECT_EQ(systemInfo(), got[0]);
}

}  // namespace
}  // namespace mv::sysinfo
