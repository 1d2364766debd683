// After a transaction, nothing of the session key and no copy of the card
// ID is left in the memory of ktnlink.dll or of the plug-in that called it:
// neither in their writable sections, nor on the stack (where the frames of
// the call lay), nor in the heaps, where their freed buffers lie. Looked for
// as an attacker with a memory dump would: a station program of its own
// (exchange_secrets_client) makes one transaction and waits; this test
// plays the server, with the simulator's server code running in this
// process so that it learns the session key the envelope carried, and then
// reads the station program's memory. The platform's RSA decryption leaves
// its plain text in this process's heap; that is why the station's side is
// another process.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/win32_handles.h"
#include "plugin_test_support.h"
#include "test_programs.h"
#include "tools/transaction_server/server.h"

namespace ktn {
namespace {

constexpr char kCard[] = "6036001234567890";  // the one of exchange_secrets_client
constexpr char kMarker[] = "secrets-test marker 0123456789";
constexpr std::size_t kShortestRun = 16;

// The simulator's server on a thread of this process.
class InProcessServer {
 public:
  InProcessServer() {
    sim::Options options;
    options.port = 0;
    options.control = true;  // the cases are set by control commands
    std::promise<uint16_t> listening;
    std::future<uint16_t> port = listening.get_future();
    options.onListening = [&listening](uint16_t p) { listening.set_value(p); };
    options.onSessionKey = [this](std::string_view key) {
      const std::lock_guard lock(mutex_);
      sessionKeys_.emplace_back(key);
    };
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      sim::Server(std::move(options), stop_).Run();
    });
    if (port.wait_for(std::chrono::seconds(60)) == std::future_status::ready) port_ = port.get();
  }
  ~InProcessServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> sessionKeys() {
    const std::lock_guard lock(mutex_);
    return sessionKeys_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> sessionKeys_;
};

// The station program, given arguments (see exchange_secrets_client) and
// input on its stdin, its output read up to its "end" line; it runs until
// this object closes its stdin.
class StationProgram {
 public:
  explicit StationProgram(const std::vector<std::string>& arguments, std::string_view input = "")
      : child_(test_support::BinDir() / "exchange_secrets_client.exe", arguments,
               {{}, test_support::ChildOutput::kPipe, true}) {
    if (!input.empty()) child_.WriteInput(input);
    std::istringstream lines(child_.ReadOutput("\nend"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
    }
  }
  // Waits for the end of the process, not of its output: a process that the
  // plug-in's window code starts (Wine's desktop process) may hold the
  // output pipe past the station's end.
  ~StationProgram() {
    child_.CloseInput();
    if (child_.started() && WaitForSingleObject(child_.process(), 30000) != WAIT_OBJECT_0) {
      TerminateProcess(child_.process(), 1);
    }
  }

  HANDLE process() const { return child_.process(); }
  const std::vector<std::string>& lines() const { return lines_; }

  // The words after "name " on each line that starts so.
  std::vector<std::vector<std::string>> Items(const std::string& name) const {
    std::vector<std::vector<std::string>> items;
    for (const std::string& line : lines_) {
      if (!line.starts_with(name + " ")) continue;
      std::istringstream words(line.substr(name.size() + 1));
      std::vector<std::string> item;
      for (std::string word; words >> word;) item.push_back(word);
      items.push_back(item);
    }
    return items;
  }

 private:
  test_support::ChildProcess child_;
  std::vector<std::string> lines_;
};

// Bytes of another process; pages that cannot be read stay zero.
std::string ReadMemory(HANDLE process, uintptr_t start, std::size_t size) {
  std::string bytes(size, '\0');
  constexpr std::size_t kPage = 4096;
  for (std::size_t at = 0; at < size;) {
    const std::size_t chunk = std::min(size - at, kPage - (start + at) % kPage);
    SIZE_T got = 0;
    ReadProcessMemory(process, reinterpret_cast<const void*>(start + at), bytes.data() + at, chunk,
                      &got);
    at += chunk;
  }
  return bytes;
}

struct Range {
  std::string where;
  uintptr_t start;
  std::size_t size;
};

// The writable sections of the module name loaded at base in process.
std::vector<Range> WritableSections(HANDLE process, const std::string& name, uintptr_t base) {
  std::vector<Range> sections;
  IMAGE_DOS_HEADER dos{};
  IMAGE_NT_HEADERS32 nt{};
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<const void*>(base), &dos, sizeof dos, &got) ||
      dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !ReadProcessMemory(process, reinterpret_cast<const void*>(base + dos.e_lfanew), &nt,
                         sizeof nt, &got) ||
      nt.Signature != IMAGE_NT_SIGNATURE) {
    return sections;
  }
  const uintptr_t table = base + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                          nt.FileHeader.SizeOfOptionalHeader;
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section{};
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(table + i * sizeof section),
                           &section, sizeof section, &got)) {
      break;
    }
    if ((section.Characteristics & IMAGE_SCN_MEM_WRITE) == 0) continue;
    const std::string sectionName(reinterpret_cast<const char*>(section.Name),
                                  strnlen(reinterpret_cast<const char*>(section.Name), 8));
    sections.push_back({name + " " + sectionName, base + section.VirtualAddress,
                        std::max<std::size_t>(section.Misc.VirtualSize, 1)});
  }
  return sections;
}

// What must not be found: the key text whole and every run of it of
// kShortestRun bytes, as ANSI text and as the wide text it is made from;
// the card ID, and a track card ID's card number (the digits before "=").
std::vector<std::pair<std::string, std::string>> Secrets(const std::string& keyText,
                                                         const std::string& card) {
  std::vector<std::pair<std::string, std::string>> secrets;
  secrets.emplace_back("the session key text", keyText);
  for (std::size_t at = 0; at + kShortestRun <= keyText.size(); ++at) {
    secrets.emplace_back("bytes " + std::to_string(at) + " to " +
                             std::to_string(at + kShortestRun - 1) + " of the session key text",
                         keyText.substr(at, kShortestRun));
  }
  std::string wide;
  for (const char c : keyText) {
    wide += c;
    wide += '\0';
  }
  for (std::size_t at = 0; at + kShortestRun <= wide.size(); at += 2) {
    secrets.emplace_back("the session key's wide text from character " + std::to_string(at / 2),
                         wide.substr(at, kShortestRun));
  }
  secrets.emplace_back("the card ID", card);
  if (const std::size_t equals = card.find('='); equals != std::string::npos) {
    secrets.emplace_back("the card number", card.substr(0, equals));
  }
  return secrets;
}

// Reads the station program's memory where the libraries keep or left
// their data (modules libraries), and looks for the session key text and
// the card ID there.
void ExpectNothingLeft(const StationProgram& station, const std::string& keyText,
                       const std::string& card, std::size_t libraries) {
  const auto modules = station.Items("module");
  ASSERT_EQ(modules.size(), libraries);
  std::vector<Range> ranges;
  for (const auto& module : modules) {
    const std::vector<Range> own =
        WritableSections(station.process(), module.at(0), std::stoul(module.at(1), nullptr, 16));
    ASSERT_FALSE(own.empty()) << "no writable section of " << module[0] << " read";
    ranges.insert(ranges.end(), own.begin(), own.end());
  }
  const std::size_t sections = ranges.size();
  const auto stack = station.Items("stack");
  ASSERT_EQ(stack.size(), 1u);
  ranges.push_back({"the stack", std::stoul(stack[0].at(0), nullptr, 16),
                    std::stoul(stack[0].at(1), nullptr, 16)});
  for (const auto& range : station.Items("range")) {
    ranges.push_back(
        {"heap", std::stoul(range[0], nullptr, 16), std::stoul(range[1], nullptr, 16)});
  }
  ASSERT_GT(ranges.size(), sections + 1) << "no heap range";

  // The scan sees what lies in the heaps and on the stack: the station
  // program's markers, each where it said.
  std::set<uintptr_t> markersSeen;
  std::size_t bytesRead = 0;
  const auto secrets = Secrets(keyText, card);
  for (const Range& range : ranges) {
    const std::string bytes = ReadMemory(station.process(), range.start, range.size);
    bytesRead += bytes.size();
    for (std::size_t at = bytes.find(kMarker); at != std::string::npos;
         at = bytes.find(kMarker, at + 1)) {
      markersSeen.insert(range.start + at);
    }
    for (const auto& [what, secret] : secrets) {
      const std::size_t found = bytes.find(secret);
      EXPECT_EQ(found, std::string::npos)
          << what << " found in " << range.where << " at " << std::hex << range.start + found;
    }
  }
  const auto markers = station.Items("marker");
  ASSERT_EQ(markers.size(), 2u);
  for (const auto& marker : markers) {
    EXPECT_TRUE(markersSeen.contains(std::stoul(marker.at(1), nullptr, 16)))
        << "the " << marker[0] << " marker was not found: that memory was not read";
  }
  std::printf("read %zu bytes in %zu ranges (%zu sections of %zu libraries), %zu secrets\n",
              bytesRead, ranges.size(), sections, libraries, secrets.size());
}

// Sends a control command to the in-process server: "OK" when taken.
std::string Control(uint16_t port, const std::string& command) {
  const platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  const std::string line = "CTL " + command + "\n";
  if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      send(s.get(), line.data(), static_cast<int>(line.size()), 0) !=
          static_cast<int>(line.size())) {
    return {};
  }
  std::string answer;
  char c;
  while (recv(s.get(), &c, 1, 0) == 1 && c != '\n') answer += c;
  return answer;
}

// The approval and every way a call can end once the session key has gone
// out: the key schedule, the message, the envelope and the reply buffer are
// wiped on each. Each row runs a station program of its own.
TEST(Secrets, NothingOfTheSessionKeyOrTheCardIsLeftAfterTheCall) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  InProcessServer server;
  ASSERT_NE(server.port(), 0);

  struct Case {
    const char* plan;
    const char* result;       // "approved code" as the station program prints it
    const char* folder = "";  // the library's test build for a stall: "testlimits"
  };
  const Case cases[] = {
      {"", "1 0"},
      {"fault=bad-lrc", "0 -11003"},
      {"fault=close-after-envelope", "0 -11003"},
      {"fault=reset-after-envelope", "0 -11002"},
      {"fault=stall-reply at=70 hold=5000", "0 -11003", "testlimits"},
      {"status=F code=51", "0 51"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.plan ? c.plan : "approved");
    if (*c.plan) {
      ASSERT_EQ(Control(server.port(), std::string("next ") + c.plan), "OK");
    }
    const std::size_t keysBefore = server.sessionKeys().size();
    std::vector<std::string> arguments{std::to_string(server.port())};
    if (*c.folder) arguments.push_back(c.folder);
    const StationProgram station(arguments);
    ASSERT_NE(station.process(), nullptr) << "exchange_secrets_client.exe not started";
    const auto results = station.Items("result");
    ASSERT_EQ(results.size(), 1u) << "station program said nothing";
    EXPECT_EQ(results[0][0] + " " + results[0][1], c.result);
    const std::vector<std::string> keys = server.sessionKeys();
    ASSERT_EQ(keys.size(), keysBefore + 1);
    ASSERT_EQ(keys.back().size(), 38u);
    ExpectNothingLeft(station, keys.back(), kCard, 1);
  }
  WSACleanup();
}

// Through the plug-in: the station hands the card ID in on its stdin and
// wipes its own record after the posting; the plug-in's copies of it (the
// request's, the journal's, the library's) are gone too. The card ID
// dialog's edit control keeps a typed ID in the platform's own buffer,
// which no scan here could tell apart; a station that passes the ID in, as
// here, opens no dialog.
TEST(Secrets, NothingOfTheCardIsLeftAfterAPostingThroughThePlugin) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  InProcessServer server;
  ASSERT_NE(server.port(), 0);
  for (const std::string card : {"6036001234567890", "6036005555666677=2512101"}) {
    SCOPED_TRACE(card);
    const plugin_test::TempDir folder;
    for (const char* file : {"Velmora.dll", "ktnlink.dll"}) {
      std::filesystem::copy_file(test_support::BinDir() / file, folder.path() / file);
    }
    plugin_test::WriteTextFile(folder.path() / "Velmora.ini",
                               "[Settings]\r\nPortNumber=" + std::to_string(server.port()) +
                                   "\r\nJournalFile=journal.txt\r\n");
    const std::size_t keysBefore = server.sessionKeys().size();
    const StationProgram station({"plugin", folder.path().string()}, card + "\n");
    ASSERT_NE(station.process(), nullptr) << "exchange_secrets_client.exe not started";
    const auto results = station.Items("result");
    ASSERT_EQ(results.size(), 1u) << "station program said nothing";
    EXPECT_EQ(results[0][0], "0") << "the posting was not approved";
    const std::vector<std::string> keys = server.sessionKeys();
    ASSERT_EQ(keys.size(), keysBefore + 1);
    ExpectNothingLeft(station, keys.back(), card, 2);
    EXPECT_NE(plugin_test::ReadTextFile(folder.path() / "journal.txt").find("outcome=approved"),
              std::string::npos)
        << "no journal line";
  }
  WSACleanup();
}

}  // namespace
}  // namespace ktn
