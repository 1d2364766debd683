// The server key pin that an installer provisions in HKLM\SOFTWARE\Velmora,
// value ServerKeySHA256: handed to ktnlink.dll as KTNSetOptions' pin, and,
// when present but not 64 hex digits, every transaction refused without
// calling the library. End to end against the simulator: its own key
// pinned is approved; another key is refused before anything but the key
// request went out. The value is machine-wide state: this test runs alone
// (RUN_SERIAL) and removes what it wrote.
// The simulator's header brings winsock2.h, which must come before windows.h.
#include "tools/transaction_server/simulator_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "loopback_relay.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kPinValue[] = "ServerKeySHA256";
constexpr char kJournalSettings[] = "[Settings]\r\nJournalFile=journal.log\r\n";
constexpr char kDemoCard[] = "6036001234567890";
constexpr char kKeyEncryptingFailed[] = "RSA Key Encrypting failed.";

const std::string kPin = "00112233445566778899aabbccddeeff0123456789abcdefFEDCBA9876543210";
const std::string kNextPin = "ffeeddccbbaa99887766554433221100fedcba98765432100123456789abcdef";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Either case, as the installer typed it; the library gets the bytes, and
// the journal says only that a pin is set.
TEST(PluginPin, PinGoesToTheLibraryAndNotIntoTheJournal) {
  ProvisioningValue pin(kPinValue);
  pin.SetText(kPin);
  const StationDir station("fake_ktnlink_options.dll",
                           std::string(kJournalSettings) + "ConnectTimeout=3\r\n");
  const ProgramResult run = station.Run({"balance", kDemoCard});
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  bool seen = false;
  for (Call& call : ReadCalls(station.path())) {
    if (call["kind"] != "options") continue;
    seen = true;
    EXPECT_EQ(call["pin"], Lower(kPin));
    EXPECT_EQ(call["connect"], "3000");
  }
  EXPECT_TRUE(seen);
  const std::string journal = ReadTextFile(station.path() / "journal.log");
  EXPECT_NE(journal.find(" pin=set"), std::string::npos) << journal;
  EXPECT_NE(journal.find("options applied"), std::string::npos) << journal;
  EXPECT_EQ(Lower(journal).find(Lower(kPin).substr(0, 16)), std::string::npos) << journal;
}

struct MalformedCase {
  const char* name;
  DWORD type;
  std::string data;  // the bytes stored
};

// Present but not a pin: no transaction reaches the library, each answers
// as a refused server key, and the journal says why. Never unpinned.
TEST(PluginPin, MalformedPinRefusesEveryTransaction) {
  const MalformedCase cases[] = {
      {"63 digits", REG_SZ, kPin.substr(1) + '\0'},
      {"65 digits", REG_SZ, kPin + "0" + '\0'},
      {"not hex", REG_SZ, kPin.substr(1) + "g" + '\0'},
      {"blank inside", REG_SZ, kPin.substr(0, 32) + " " + kPin.substr(33) + '\0'},
      {"empty", REG_SZ, std::string(1, '\0')},
      {"all zero", REG_SZ, std::string(64, '0') + '\0'},
      {"too long for any pin", REG_SZ, std::string(300, 'a') + '\0'},
      {"not a string", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
      {"expandable string", REG_EXPAND_SZ, kPin + '\0'},
      {"two pins, blank after the comma", REG_SZ, kPin + ", " + kNextPin + '\0'},
      {"two pins, the second short", REG_SZ, kPin + "," + kNextPin.substr(1) + '\0'},
      {"a comma and nothing", REG_SZ, kPin + "," + '\0'},
      {"a comma first", REG_SZ, "," + kPin + '\0'},
      {"two commas", REG_SZ, kPin + ",," + kNextPin + '\0'},
      {"three pins", REG_SZ, kPin + "," + kNextPin + "," + kPin + '\0'},
      {"second pin all zero", REG_SZ, kPin + "," + std::string(64, '0') + '\0'},
  };
  ProvisioningValue pin(kPinValue);
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    pin.Set(c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    const StationDir station("fake_ktnlink_options.dll", kJournalSettings);
    const ProgramResult run =
        station.Run({"--check-record", "balance", kDemoCard, "post", kDemoCard, "-10"});
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    const auto reports = ParseReports(run.output);
    ASSERT_EQ(reports.size(), 2u) << run.output;
    EXPECT_TRUE(AllSay(reports, Failed(kKeyEncryptingFailed)));
    EXPECT_EQ(CountLines(run.output, "record: intact"), 2u) << run.output;
    EXPECT_TRUE(station.Makes().empty());
    const auto entries = OperationEntries(station.path() / "journal.log");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(AllHave(
        entries,
        {{"code", "-11012"}, {"outcome", "failed"}, {"reason", "server-key-pin-malformed"}}));
    for (const JournalEntry& entry : entries) EXPECT_EQ(entry.count("seq"), 0u);
    const std::string journal = ReadTextFile(station.path() / "journal.log");
    EXPECT_NE(journal.find(" pin=malformed"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" start pin-malformed "), std::string::npos) << journal;
  }
}

// A pin that an older ktnlink.dll (no KTNSetOptions) cannot take: nothing
// goes to the library, so that the station never runs unpinned.
TEST(PluginPin, PinThatTheLibraryCannotTakeRefusesEveryTransaction) {
  ProvisioningValue pin(kPinValue);
  pin.SetText(kPin);
  const StationDir station("fake_ktnlink.dll", kJournalSettings);
  const ProgramResult run = station.Run({"balance", kDemoCard, "post", kDemoCard, "-10"});
  EXPECT_EQ(run.exitCode, 1u) << run.output;
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 2u) << run.output;
  EXPECT_TRUE(AllSay(reports, Failed(kKeyEncryptingFailed)));
  EXPECT_TRUE(station.Makes().empty());
  const auto entries = OperationEntries(station.path() / "journal.log", true);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(
      AllHave(entries, {{"code", "-11012"}, {"outcome", "failed"}, {"reason", "pin-not-applied"}}));
}

// Two pins, the current key's and the next key's, separated by one comma:
// both go to the library in the 80-byte record.
TEST(PluginPin, TwoPinsGoToTheLibrary) {
  ProvisioningValue pin(kPinValue);
  pin.SetText(kPin + "," + kNextPin);
  const StationDir station("fake_ktnlink_options.dll", kJournalSettings);
  const ProgramResult run = station.Run({"balance", kDemoCard});
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  std::size_t seen = 0;
  for (Call& call : ReadCalls(station.path())) {
    if (call["kind"] != "options") continue;
    ++seen;
    EXPECT_EQ(call["size"], "80");
    EXPECT_EQ(call["pin"], Lower(kPin));
    EXPECT_EQ(call["next"], kNextPin);
  }
  EXPECT_EQ(seen, 2u);  // at load, and before the query
  const std::string journal = ReadTextFile(station.path() / "journal.log");
  EXPECT_NE(journal.find(" pin=set next-pin=set"), std::string::npos) << journal;
  EXPECT_EQ(journal.find(kNextPin.substr(0, 16)), std::string::npos)
      << "the next pin at offset " << journal.find(kNextPin.substr(0, 16));
}

// Options are process-wide and the last call wins: a station program that
// sets its own (no limits, no pin) does not unpin the plug-in's posting,
// which gets the plug-in's own options right before it.
TEST(PluginPin, StationsOwnOptionsDoNotUnpinThePlugin) {
  ProvisioningValue pin(kPinValue);
  pin.SetText(kPin);
  const StationDir station("fake_ktnlink_options.dll",
                           std::string(kJournalSettings) + "ConnectTimeout=5\r\n");
  fs::copy_file(BinDir() / "plugin_options_station.exe",
                station.path() / "plugin_options_station.exe");
  const ProgramResult run = station.Run({kDemoCard, "-10"}, "plugin_options_station.exe");
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_NE(run.output.find("station options=1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("DoCardTransaction status=0"), std::string::npos) << run.output;
  std::vector<std::string> options;
  std::string before;
  for (Call& call : ReadCalls(station.path())) {
    if (call["kind"] == "options") {
      options.push_back(call["pin"] + "/" + call["connect"]);
    } else if (call["kind"] == "make") {
      before = options.empty() ? "" : options.back();
    }
  }
  const std::string plugins = Lower(kPin) + "/5000";
  // The plug-in's at load, the station's, the plug-in's before the posting.
  EXPECT_EQ(options, (std::vector<std::string>{plugins, std::string(64, '0') + "/0", plugins}));
  EXPECT_EQ(before, plugins);
}

struct KeyReasonCase {
  const char* card;       // what the fake ktnlink.dll makes of the key
  const char* reason;     // the line's reason=
  std::string keySha256;  // the line's key-sha256=; "" none
};

// A posting ended by -11012 says why, and which key came when one came in
// this call: a key that neither pin accepts is a pin mismatch; any other
// -11012 is an unusable key. The library keeps the last whole key of the
// process, so a key the pins accept that came before is not taken for
// this call's.
TEST(PluginPin, KeyFailuresSayWhyAndWhichKeyCame) {
  const std::string other = std::string(64, 'a');
  const KeyReasonCase pinned[] = {
      {"KEYCUT-1", "key-unusable", ""},        // no key yet at all
      {"KEY-", "pin-mismatch", other},         // (other appended below)
      {"KEY-", "pin-mismatch", other},         // the same refused key again
      {"KEYCUT-2", "pin-mismatch", other},     // a refused key is the server's
      {"KEY-next", "key-unusable", kNextPin},  // a key the pins accept, unusable
      {"KEYCUT-3", "key-unusable", ""},        // then none came whole
  };
  ProvisioningValue pin(kPinValue);
  pin.SetText(kPin + "," + kNextPin);
  const StationDir station("fake_ktnlink_options.dll", kJournalSettings);
  std::vector<std::string> arguments;
  for (const KeyReasonCase& c : pinned) {
    std::string card = c.card;
    if (card == "KEY-") card += other;
    if (card == "KEY-next") card = "KEY-" + kNextPin;
    arguments.insert(arguments.end(), {"post", card, "-10"});
  }
  const ProgramResult run = station.Run(arguments);
  auto finals = OperationEntries(station.path() / "journal.log");
  ASSERT_EQ(finals.size(), std::size(pinned)) << run.output;
  for (std::size_t i = 0; i < std::size(pinned); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(finals[i].at("code"), "-11012");
    EXPECT_EQ(finals[i].at("outcome"), "failed");
    EXPECT_EQ(finals[i].at("reason"), pinned[i].reason);
    if (pinned[i].keySha256.empty()) {
      EXPECT_EQ(finals[i].count("key-sha256"), 0u);
    } else {
      EXPECT_EQ(finals[i]["key-sha256"], pinned[i].keySha256);
    }
  }
}

// Without a pin any -11012 is an unusable key; a library without
// KTNLastServerKey names no key.
TEST(PluginPin, KeyFailuresWithoutPinOrWithoutTheExport) {
  const std::string key = std::string(64, 'b');
  for (const char* fixture : {"fake_ktnlink_options.dll", "fake_ktnlink.dll"}) {
    SCOPED_TRACE(fixture);
    const bool exported = std::string(fixture) == "fake_ktnlink_options.dll";
    const StationDir station(fixture, kJournalSettings);
    station.Run({"post", "KEY-" + key, "-10"});
    const auto entries = OperationEntries(station.path() / "journal.log");
    ASSERT_FALSE(entries.empty());
    JournalEntry last = entries.back();
    EXPECT_EQ(last["code"], "-11012");
    EXPECT_EQ(last["reason"], "key-unusable");
    EXPECT_EQ(last.count("key-sha256"), exported ? 1u : 0u);
    if (exported) {
      EXPECT_EQ(last["key-sha256"], key);
    }
  }
}

class PluginPinExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start((BinDir() / "transaction_server.exe").string(), "", error)) << error;
    ASSERT_EQ(server_.keySha256().size(), 64u);
  }

  std::string Settings() const {
    return std::string(kJournalSettings) + "PortNumber=" + std::to_string(server_.port()) + "\r\n";
  }

  ktn::sim::SimulatorProcess server_;
};

// A fleet's key rotated with no outage, as the README tells it, through the
// real library: the server's key pinned alone (in upper case), then as the
// next key beside the old one, then as the current one beside the next.
TEST_F(PluginPinExchange, TheServersKeyPassesAsEitherPin) {
  const std::string upper = Upper(server_.keySha256());
  const std::string server = Lower(server_.keySha256());
  for (const std::string& value : {upper, kPin + "," + server, server + "," + kNextPin}) {
    SCOPED_TRACE(value);
    ProvisioningValue pin(kPinValue);
    pin.SetText(value);
    const StationDir station("real", Settings());
    const ProgramResult run = station.Run({"balance", kDemoCard, "post", kDemoCard, "-10"});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    const auto reports = ParseReports(run.output);
    ASSERT_EQ(reports.size(), 2u) << run.output;
    EXPECT_EQ(reports[1].balance, reports[0].balance - 10);
  }
}

// Another key than the pinned one: the library refuses it, and the
// simulator saw the key request and then no envelope: no session key, no
// card ID left the station. Nothing could have been booked.
TEST_F(PluginPinExchange, OtherKeyIsRefusedBeforeTheRequestGoesOut) {
  ProvisioningValue pin(kPinValue);
  std::string other = server_.keySha256();
  other[0] = other[0] == '0' ? '1' : '0';
  pin.SetText(other);
  const StationDir station("real", Settings());
  const ProgramResult run = station.Run({"post", kDemoCard, "-10"});
  EXPECT_EQ(run.exitCode, 1u) << run.output;
  const auto reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 1u) << run.output;
  EXPECT_EQ(reports[0].status, 99);
  EXPECT_EQ(reports[0].message, kKeyEncryptingFailed);
  const auto line = server_.NextLine("txn ", 10000);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("envelope=none"), std::string::npos) << *line;
  auto entries = OperationEntries(station.path() / "journal.log", true);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("outcome"), "begun");
  EXPECT_EQ(entries[1].at("code"), "-11012");
  EXPECT_EQ(entries[1].at("outcome"), "failed");
  // The line names the key that came (the library's KTNLastServerKey).
  EXPECT_EQ(entries[1]["reason"], "pin-mismatch");
  EXPECT_EQ(entries[1]["key-sha256"], Lower(server_.keySha256()));
}

}  // namespace

// --- A key rotation with no restart ---------------------------------------

// The start-up lines "settings ..." and "pin-malformed ..." of the journal,
// from line `from` on (the header left out), each from "start " on.
std::vector<std::string> SettingsLines(const fs::path& journal, std::size_t& from) {
  const std::vector<std::string> lines = JournalLines(journal);
  std::vector<std::string> found;
  for (; from < lines.size(); ++from) {
    const std::size_t start = lines[from].find(" start ");
    if (start == std::string::npos) continue;
    const std::string text = lines[from].substr(start + 1);
    if (text.starts_with("start settings ") || text.starts_with("start pin-malformed ")) {
      found.push_back(text);
    }
  }
  return found;
}

// The station host's commands for count postings, each after a wait, and
// a wait after the last: the test changes what it likes at each wait.
std::vector<std::string> PostingsBetweenWaits(std::size_t count) {
  std::vector<std::string> arguments;
  for (std::size_t i = 0; i < count; ++i) {
    arguments.insert(arguments.end(), {"wait", "post", kDemoCard, "-10"});
  }
  arguments.push_back("wait");
  return arguments;
}

constexpr char kLoadSettings[] =
    "[Settings]\r\nJournalFile=journal.log\r\nPortNumber=4000\r\nTerminalID=7\r\n";

struct RereadStep {
  std::string what;
  std::optional<std::string> pin;  // written before the step; nullopt: the value removed
  std::optional<std::string> ini;  // Velmora.ini written before the step; nullopt: as it was
  // What the posting handed to the library: "PIN NEXT CONNECT ANSWER" (the
  // pins in hex, the limits in milliseconds); nullopt: nothing reached it.
  std::optional<std::string> options;
  std::vector<std::string> lines;  // the settings lines the step added
};

// A station program that stays loaded takes the pin and its time limits
// afresh before each transaction, and the journal shows each change in
// force: a present value replaces the pin (a malformed one refuses), an
// absent one leaves it as it was; the other settings keep their reading
// at load.
TEST(PluginPin, PinAndTimeLimitsAreReadAgainBeforeEachTransaction) {
  const std::string zeros(64, '0');
  const std::string pin = Lower(kPin);
  const std::string settings = "start settings server-address-source=default port=4000 ";
  const std::string changedOthers = std::string(kJournalSettings) +
                                    "PortNumber=5000\r\nTerminalID=8\r\nConnectTimeout=3\r\n" +
                                    "AnswerTimeout=20\r\n";
  const RereadStep table[] = {
      {"as loaded: no pin, the default limits",
       std::nullopt,
       std::nullopt,
       zeros + " " + zeros + " 10000 30000",
       {}},
      {"a pin provisioned, limits written, the port and terminal changed",
       kPin,
       changedOthers,
       pin + " " + zeros + " 3000 20000",
       {settings + "connect-timeout=3 answer-timeout=20 pin=set"}},
      {"the value deleted: the pin stays",
       std::nullopt,
       std::nullopt,
       pin + " " + zeros + " 3000 20000",
       {}},
      {"the same pin in upper case: nothing changed",
       Upper(kPin),
       std::nullopt,
       pin + " " + zeros + " 3000 20000",
       {}},
      {"a malformed value refuses",
       kPin.substr(1),
       std::nullopt,
       std::nullopt,
       {settings + "connect-timeout=3 answer-timeout=20 pin=malformed",
        "start pin-malformed ServerKeySHA256 is not one or two pins of 64 hex digits: every "
        "transaction is refused (-11012)"}},
      {"deleted again: still refused", std::nullopt, std::nullopt, std::nullopt, {}},
      {"two pins",
       kPin + "," + kNextPin,
       std::nullopt,
       pin + " " + kNextPin + " 3000 20000",
       {settings + "connect-timeout=3 answer-timeout=20 pin=set next-pin=set"}},
      {"the limits removed and zero",
       std::nullopt,
       std::string(kJournalSettings) + "AnswerTimeout=0\r\n",
       pin + " " + kNextPin + " 10000 0",
       {settings + "connect-timeout=10(default) answer-timeout=0 pin=set next-pin=set"}},
  };
  ProvisioningValue value(kPinValue);
  const StationDir station("fake_ktnlink_options.dll", kLoadSettings);
  LoadedStation host(station, PostingsBetweenWaits(std::size(table)));
  const fs::path journal = station.path() / "journal.log";
  std::size_t journalRead = 0;
  ASSERT_TRUE(host.ReachWait(1));
  // What the load did.
  SettingsLines(journal, journalRead);
  std::size_t callsRead = ReadCalls(station.path()).size();
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const RereadStep& step = table[i];
    SCOPED_TRACE(step.what);
    if (step.pin) {
      value.SetText(*step.pin);
    } else {
      value.Remove();
    }
    if (step.ini) WriteTextFile(station.path() / "Velmora.ini", *step.ini);
    ASSERT_TRUE(host.Continue());
    ASSERT_TRUE(host.ReachWait(static_cast<int>(i) + 2));
    std::vector<Call> calls = ReadCalls(station.path());
    std::vector<Call> added(calls.begin() + static_cast<std::ptrdiff_t>(callsRead), calls.end());
    callsRead = calls.size();
    if (step.options) {
      ASSERT_EQ(added.size(), 2u);
      EXPECT_EQ(added[0]["kind"], "options");
      EXPECT_EQ(added[0]["pin"] + " " + added[0]["next"] + " " + added[0]["connect"] + " " +
                    added[0]["answer"],
                *step.options);
      EXPECT_EQ(added[1]["kind"], "make");
      EXPECT_EQ(added[1]["port"], "4000");
      EXPECT_EQ(added[1]["terminalID"], "7");
    } else {
      EXPECT_TRUE(added.empty());
      const auto entries = OperationEntries(journal);
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().at("reason"), "server-key-pin-malformed");
    }
    EXPECT_EQ(SettingsLines(journal, journalRead), step.lines);
  }
  const ProgramResult run = host.Finish();
  EXPECT_EQ(ParseReports(run.output).size(), std::size(table)) << run.output;
}

// The simulator with its key pair kept in file (made there at its first
// start).
void StartWithKey(ktn::sim::SimulatorProcess& server, const fs::path& file) {
  std::string error;
  ASSERT_TRUE(server.Start((BinDir() / "transaction_server.exe").string(),
                           "--key " + test_support::QuoteArgument(file.string()), error))
      << error;
  ASSERT_EQ(server.keySha256().size(), 64u);
}

struct RotationStep {
  std::string what;
  std::optional<std::string> pin;      // provisioned before the step; nullopt: as it was
  ktn::sim::SimulatorProcess* server;  // the server behind the station's port
  std::string outcome;                 // the posting's, as journalled
  std::string keySha256;               // a refusal's key-sha256=; "" none
  std::vector<std::string> pinWords;   // the settings lines the step added: their pin words
};

// The operating guide's rotation steps as written, through the real
// library, with one station program loaded for the whole test: two
// simulators with kept keys behind one port (a relay the test switches),
// the current server's key pinned, then (1) both pins, (2) the server
// switched to the next key, (3) the next pin alone; every posting is
// approved. A server that goes back to the old key after step 3, and a
// station that missed step 1, refuse the key with pin-mismatch and name
// the key that came; nothing was sent.
TEST(PluginKeyRotation, AStationThatStaysLoadedFollowsTheRotationSteps) {
  const TempDir keys;
  ktn::sim::SimulatorProcess current;
  ktn::sim::SimulatorProcess next;
  StartWithKey(current, keys.path() / "current.key");
  StartWithKey(next, keys.path() / "next.key");
  ASSERT_NE(current.keySha256(), next.keySha256());
  const std::string currentPin = Lower(current.keySha256());
  const std::string nextPin = Lower(next.keySha256());
  ktn::test::PacedRelay relay(current.port(), {}, {}, nullptr,
                              ktn::test::PacedRelay::kEveryConnection);
  ASSERT_NE(relay.port(), 0);
  const std::string settings =
      std::string(kJournalSettings) + "PortNumber=" + std::to_string(relay.port()) + "\r\n";

  const RotationStep steps[] = {
      {"the current key pinned", std::nullopt, &current, "approved", "", {}},
      {"step 1: both pins",
       currentPin + "," + nextPin,
       &current,
       "approved",
       "",
       {"pin=set next-pin=set"}},
      {"step 2: the server on the next key", std::nullopt, &next, "approved", "", {}},
      {"step 3: the next pin alone", nextPin, &next, "approved", "", {"pin=set"}},
      {"the server back on the old key", std::nullopt, &current, "failed", currentPin, {}},
  };
  ProvisioningValue pin(kPinValue);
  pin.SetText(currentPin);
  const StationDir station("real", settings);
  LoadedStation host(station, PostingsBetweenWaits(std::size(steps)));
  const fs::path journal = station.path() / "journal.log";
  std::size_t journalRead = 0;
  ASSERT_TRUE(host.ReachWait(1));
  SettingsLines(journal, journalRead);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const RotationStep& step = steps[i];
    SCOPED_TRACE(step.what);
    if (step.pin) pin.SetText(*step.pin);
    relay.Retarget(step.server->port());
    ASSERT_TRUE(host.Continue());
    ASSERT_TRUE(host.ReachWait(static_cast<int>(i) + 2));
    const std::optional<std::string> line = step.server->NextLine("txn ", 60000);
    ASSERT_TRUE(line.has_value());
    const auto entries = OperationEntries(journal);
    ASSERT_EQ(entries.size(), i + 1);
    JournalEntry last = entries.back();
    EXPECT_EQ(last["outcome"], step.outcome);
    if (step.keySha256.empty()) {
      EXPECT_EQ(ktn::sim::LineValue(*line, "result"), "0") << *line;
    } else {
      EXPECT_EQ(last["reason"], "pin-mismatch");
      EXPECT_EQ(last["key-sha256"], step.keySha256);
      EXPECT_EQ(ktn::sim::LineValue(*line, "envelope"), "none") << *line;
    }
    std::vector<std::string> pinWords;
    for (const std::string& text : SettingsLines(journal, journalRead)) {
      pinWords.push_back(text.substr(text.find(" pin=") + 1));
    }
    EXPECT_EQ(pinWords, step.pinWords);
  }
  host.Finish();

  // A station that missed step 1 (its pin still the current key's) when
  // the server switched: the next key refused and named.
  pin.SetText(currentPin);
  relay.Retarget(next.port());
  const StationDir missed("real", settings);
  const ProgramResult run = missed.Run({"post", kDemoCard, "-10"});
  EXPECT_EQ(run.exitCode, 1u) << run.output;
  const auto entries = OperationEntries(missed.path() / "journal.log");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(Has(entries[0], {{"code", "-11012"},
                               {"outcome", "failed"},
                               {"reason", "pin-mismatch"},
                               {"key-sha256", nextPin}}));
}
