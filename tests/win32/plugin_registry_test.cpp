// The server address comes from HKLM\SOFTWARE\Velmora, value ServerAddress
// (REG_SZ, at most 127 characters), and from nowhere else. The value is
// machine-wide state: this test runs alone (RUN_SERIAL) and removes what it
// wrote.
#include <gtest/gtest.h>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kValue[] = "ServerAddress";

struct RegistryCase {
  const char* name;
  DWORD type;
  std::string data;  // the bytes stored, exactly
  const char* address;
};

TEST(PluginRegistry, ServerAddressIsProvisionedThroughTheRegistryOnly) {
  const std::string longest(127, '1');
  const RegistryCase cases[] = {
      {"string", REG_SZ, std::string("10.1.2.3", 9), "10.1.2.3"},
      {"string stored without its NUL", REG_SZ, "10.9.8.7", "10.9.8.7"},
      {"127 characters", REG_SZ, longest + '\0', longest.c_str()},
      {"128 characters", REG_SZ, std::string(128, '2') + '\0', "127.0.0.1"},
      {"128 bytes, no NUL", REG_SZ, std::string(128, '3'), "127.0.0.1"},
      {"empty", REG_SZ, std::string(1, '\0'), "127.0.0.1"},
      {"not a string", REG_DWORD, std::string("\x01\x02\x03\x04", 4), "127.0.0.1"},
      {"expandable string", REG_EXPAND_SZ, std::string("10.4.4.4", 9), "127.0.0.1"},
  };
  ProvisioningValue key(kValue);
  for (const RegistryCase& c : cases) {
    SCOPED_TRACE(c.name);
    key.Set(c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    // The file's address key changes nothing.
    const StationDir station("fake_ktnlink.dll", "[Settings]\r\nServerAddress=10.7.7.7\r\n");
    const ProgramResult run = station.Run({"balance", "1234"});
    const auto makes = station.Makes();
    ASSERT_EQ(makes.size(), 1u) << run.output;
    EXPECT_EQ(makes[0].at("address"), c.address);
  }
  key.Remove();
  const StationDir station;
  station.Run({"balance", "1234"});
  ASSERT_EQ(station.Makes().size(), 1u);
  EXPECT_EQ(station.Makes()[0].at("address"), "127.0.0.1");
}

}  // namespace
