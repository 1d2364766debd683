// The plug-in's settings: what Velmora.ini beside the plug-in puts into the
// requests (through a fake ktnlink.dll), where the file is looked for, and
// the writer that the configuration dialog uses (in this process).
#include <gtest/gtest.h>

#include "common/module_folder.h"
#include "plugin/settings.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

struct SettingsCase {
  const char* name;
  const char* ini;  // null: no file
  std::map<std::string, std::string> expected;
};

TEST(PluginSettings, SettingsFileValuesReachTheRequest) {
  const SettingsCase cases[] = {
      {"no file",
       nullptr,
       {{"address", "127.0.0.1"},
        {"port", "21793"},
        {"customerNumber", "1"},
        {"terminalID", "1"},
        {"accountType", "0"},
        {"billType", "6"}}},
      // The port goes to the library whole; the 16-bit fields take their
      // low 16 bits; a bill type of 0 stays 0 at load.
      {"large and zero",
       "[Settings]\r\nPortNumber=70000\r\nCustomerNumber=70000\r\nTerminalID=123456\r\n"
       "AccountType=3\r\nBillType=0\r\n",
       {{"port", "70000"},
        {"customerNumber", "4464"},
        {"terminalID", "123456"},
        {"accountType", "3"},
        {"billType", "0"}}},
      {"negative and not numbers",
       "[Settings]\r\nTerminalID=-5\r\nCustomerNumber=-1\r\nPortNumber=abc\r\nBillType=7x\r\n",
       {{"terminalID", "-5"}, {"customerNumber", "65535"}, {"port", "0"}, {"billType", "7"}}},
      // The address is not a setting of the file; other sections are not read.
      {"address and other section",
       "[Settings]\r\nServerAddress=10.9.9.9\r\n[Other]\r\nPortNumber=1\r\nTerminalID=9\r\n",
       {{"address", "127.0.0.1"}, {"port", "21793"}, {"terminalID", "1"}}},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StationDir station =
        c.ini != nullptr ? StationDir("fake_ktnlink.dll", c.ini) : StationDir("fake_ktnlink.dll");
    const ProgramResult run = station.Run({"balance", "1234"});
    const auto makes = station.Makes();
    ASSERT_EQ(makes.size(), 1u) << run.output;
    for (const auto& [field, value] : c.expected) EXPECT_EQ(makes[0].at(field), value) << field;
  }
}

TEST(PluginSettings, SettingsFileIsTheOneBesideThePlugin) {
  const StationDir station("fake_ktnlink.dll", "[Settings]\r\nTerminalID=4242\r\n");
  const TempDir elsewhere;
  WriteTextFile(elsewhere.path() / "Velmora.ini", "[Settings]\r\nTerminalID=1111\r\n");

  // Started from another current directory that has a Velmora.ini too.
  RunProgram(station.path() / "station.exe", {"balance", "1"}, elsewhere.path());
  // A plug-in in a third directory, loaded by path: its own file counts,
  // not the station program's.
  const TempDir pluginDir;
  fs::copy_file(BinDir() / "Velmora.dll", pluginDir.path() / "Velmora.dll");
  WriteTextFile(pluginDir.path() / "Velmora.ini", "[Settings]\r\nTerminalID=7777\r\n");
  RunProgram(station.path() / "station.exe",
             {"--plugin", (pluginDir.path() / "Velmora.dll").string(), "balance", "2"},
             elsewhere.path());

  const auto makes = station.Makes();  // both used the station's ktnlink.dll
  ASSERT_EQ(makes.size(), 2u);
  EXPECT_EQ(makes[0].at("terminalID"), "4242");
  EXPECT_EQ(makes[1].at("terminalID"), "7777");
}

// The path is built from the module's directory; one that leaves no room
// for "Velmora.ini" in 255 characters gives no path (and the defaults)
// rather than a cut one.
TEST(PluginSettings, SettingsFilePathIsBesideTheModuleOrEmpty) {
  const TempDir base;
  const auto loadFrom = [](const fs::path& dll) {
    fs::copy_file(FixtureDll("fake_ktnlink.dll"), dll);
    return LoadLibraryA(dll.string().c_str());
  };
  // A directory whose name brings the whole path to length characters.
  const auto directoryOf = [&](std::size_t length) {
    std::string path = base.path().string();
    while (path.size() < length) {
      const std::size_t part = std::min<std::size_t>(60, length - path.size() - 1);
      path += '\\';
      path.append(std::max<std::size_t>(part, 1), 'd');
      fs::create_directory(path);
    }
    return fs::path(path);
  };
  const auto settingsPathOf = [](HMODULE module) {
    velmora::LocateSettingsFile(common::ModuleFolder(module));
    return std::string(velmora::g_settings.FilePath);
  };

  HMODULE plain = loadFrom(base.path() / "f.dll");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(settingsPathOf(plain), (base.path() / "Velmora.ini").string());
  FreeLibrary(plain);

  // 246 + "\f.dll": the module's name fits, the settings path (258) not.
  HMODULE longName = loadFrom(directoryOf(246) / "f.dll");
  ASSERT_NE(longName, nullptr);
  EXPECT_EQ(settingsPathOf(longName), "");
  FreeLibrary(longName);

  // 255 characters fit, 256 not.
  const std::string folder243 = std::string(243, 'x') + "\\";
  velmora::LocateSettingsFile(folder243);
  EXPECT_EQ(std::string(velmora::g_settings.FilePath), folder243 + "Velmora.ini");
  velmora::LocateSettingsFile(std::string(244, 'x') + "\\");
  EXPECT_EQ(std::string(velmora::g_settings.FilePath), "");

  velmora::LoadSettings();
  EXPECT_EQ(velmora::g_settings.PortNumber, 21793);
  EXPECT_EQ(velmora::g_settings.BillType, 6);
}

TEST(PluginSettings, WriteSettingWritesSignedDecimalKeyByKey) {
  using velmora::PluginSettings;
  const TempDir dir;
  const std::string path = (dir.path() / "Velmora.ini").string();
  velmora::LocateSettingsFile(dir.path().string() + "\\");
  ASSERT_EQ(std::string(velmora::g_settings.FilePath), path);
  EXPECT_NE(velmora::WriteSetting(&PluginSettings::PortNumber, 4464), 0);
  EXPECT_NE(velmora::WriteSetting(&PluginSettings::CustomerNumber, -1), 0);
  EXPECT_NE(velmora::WriteSetting(&PluginSettings::TerminalID, INT32_MIN), 0);
  EXPECT_NE(velmora::WriteSetting(&PluginSettings::BillType, 0), 0);
  EXPECT_NE(velmora::WriteSetting(&PluginSettings::PortNumber, 21793), 0);
  std::string text = ReadTextFile(path);
  std::erase(text, '\r');
  EXPECT_EQ(text,
            "[Settings]\nPortNumber=21793\nCustomerNumber=-1\nTerminalID=-2147483648\n"
            "BillType=0\n");

  // Read back through LoadSettings, as at the next load.
  velmora::LoadSettings();
  EXPECT_EQ(velmora::g_settings.PortNumber, 21793);
  EXPECT_EQ(velmora::g_settings.CustomerNumber, -1);
  EXPECT_EQ(velmora::g_settings.TerminalID, INT32_MIN);
  EXPECT_EQ(velmora::g_settings.BillType, 0);
  EXPECT_EQ(velmora::g_settings.AccountType, 0);

  // A file that cannot be written: the platform's failure comes back.
  velmora::LocateSettingsFile((dir.path() / "missing").string() + "\\");
  EXPECT_EQ(velmora::WriteSetting(&PluginSettings::PortNumber, 1), 0);
  // No file at all: nothing is written anywhere.
  velmora::LocateSettingsFile("");
  EXPECT_EQ(velmora::WriteSetting(&PluginSettings::PortNumber, 1), 0);
}

}  // namespace
