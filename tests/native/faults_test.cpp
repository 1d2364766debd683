// The simulator's fault table: what each fault does to the bytes of its
// phase (and nothing to another phase's), the rows' shape, and the README's
// table and --help, which must say what the table says.
#include "tools/transaction_server/faults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ktnlink/request_message.h"
#include "tools/transaction_server/server_codec.h"

namespace ktn::sim {
namespace {

const Fault& Named(std::string_view name) {
  const Fault* fault = FindFault(name);
  EXPECT_NE(fault, nullptr) << name;
  return fault != nullptr ? *fault : Faults().front();
}

// 20 bytes standing for a key, a reply text whose LRC is given, and 128
// hex characters (two cipher blocks) standing for a reply as sent.
const std::string kKey = "0123456789abcdefghij";
std::string ReplyText(char lrc) {
  return std::string(
             "\x02T\x1C"
             "0\x1C"
             "F\x03") +
         lrc;
}
const std::string kHex = std::string(64, 'A') + std::string(64, 'B');

TEST(Faults, EachChangesTheBytesOfItsPhase) {
  struct Case {
    const char* fault;
    Phase phase;
    std::string bytes;
    std::optional<std::size_t> at;  // the plan's
    std::string changed;
    std::optional<std::size_t> split = std::nullopt;
  };
  const Case cases[] = {
      {"stall-key", Phase::kKey, kKey, std::nullopt, ""},
      {"stall-key", Phase::kKey, kKey, 3, "012"},
      {"truncated-key", Phase::kKey, kKey, std::nullopt, "01234567"},
      {"truncated-key", Phase::kKey, kKey, 100, kKey},
      {"garbage-key", Phase::kKey, kKey, std::nullopt, std::string(20, '\xA5')},
      {"split-key", Phase::kKey, kKey, std::nullopt, kKey, 10},
      {"split-key", Phase::kKey, kKey, 6, kKey, 6},
      {"reset-after-key", Phase::kKey, kKey, std::nullopt, kKey},
      {"bad-lrc", Phase::kReplyText, ReplyText('\x12'), std::nullopt, ReplyText('\x13')},
      // Its lowest bit would make it 0x00, which the text cipher drops.
      {"bad-lrc", Phase::kReplyText, ReplyText('\x01'), std::nullopt, ReplyText('\x03')},
      {"zero-lrc", Phase::kReplyText, ReplyText('\x12'), std::nullopt, ReplyText('\0')},
      {"unterminated-reply", Phase::kReplyText, ReplyText('\x12'), std::nullopt,
       "\x02T\x1C"
       "0\x1C"
       "F"},
      {"block-end-zero-lrc", Phase::kReplyText, ReplyText('\x12'), std::nullopt,
       EndAtBlockWithZeroLrc(ReplyText('\x12'))},
      {"swap-blocks", Phase::kReply, kHex, std::nullopt,
       std::string(64, 'B') + std::string(64, 'A')},
      {"swap-blocks", Phase::kReply, kHex.substr(0, 127), std::nullopt, kHex.substr(0, 127)},
      {"stall-reply", Phase::kReply, kHex, std::nullopt, ""},
      {"stall-reply", Phase::kReply, kHex, 70, kHex.substr(0, 70)},
      {"split-reply", Phase::kReply, kHex, std::nullopt, kHex, 101},
      {"hold-open", Phase::kReply, kHex, 5, kHex},
      // Another phase's bytes are left alone.
      {"truncated-key", Phase::kReply, kHex, std::nullopt, kHex},
      {"bad-lrc", Phase::kReply, kHex, std::nullopt, kHex},
      {"stall-reply", Phase::kKey, kKey, std::nullopt, kKey},
      {"none", Phase::kKey, kKey, 3, kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " in " + std::string(PhaseName(c.phase)));
    Outgoing out{c.bytes};
    ApplyFault(Named(c.fault), c.phase, c.at, out);
    EXPECT_EQ(EscapeForLog(out.bytes), EscapeForLog(c.changed));
    EXPECT_EQ(out.split, c.split);
  }
}

// A fault that acts where nothing is sent must end the connection there;
// one that goes on must change something. Names are unique, "none" first.
TEST(Faults, EveryRowDoesSomething) {
  ASSERT_FALSE(Faults().empty());
  EXPECT_EQ(Faults().front().name, "none");
  std::set<std::string_view> names;
  for (const Fault& f : Faults()) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(names.insert(f.name).second) << "twice in the table";
    EXPECT_EQ(FindFault(f.name), &f);
    EXPECT_FALSE(f.gives.empty());
    if (f.name == "none") continue;
    EXPECT_NE(f.phase, Phase::kNone);
    if (f.phase == Phase::kKeyRequest || f.phase == Phase::kEnvelope) {
      EXPECT_EQ(f.change, nullptr);
      EXPECT_NE(f.then, Then::kGoOn);
    } else {
      EXPECT_TRUE(f.change != nullptr || f.then != Then::kGoOn);
    }
  }
  EXPECT_EQ(FindFault("no-such-fault"), nullptr);
}

// The README's table of faults ("| NAME | phase | what the client gets |")
// and --help: the table's rows, in its order, as they are.
TEST(Faults, TheReadmeAndTheHelpSayWhatTheTableSays) {
  std::ifstream file(KTN_SOURCE_DIR "/tools/transaction_server/README.md");
  ASSERT_TRUE(file) << "no README beside the simulator";
  std::vector<std::string> rows;
  bool inTable = false;
  for (std::string line; std::getline(file, line);) {
    if (line == "| NAME | phase | what the client gets |") {
      inTable = true;
    } else if (inTable && line.starts_with("|---")) {
      continue;
    } else if (inTable && line.starts_with("| ")) {
      rows.push_back(line);
    } else {
      inTable = false;
    }
  }
  std::vector<std::string> expected;
  std::istringstream help(FaultHelp());
  std::vector<std::string> helpLines;
  for (std::string line; std::getline(help, line);) helpLines.push_back(line);
  ASSERT_EQ(helpLines.size(), Faults().size());
  for (std::size_t i = 0; i < Faults().size(); ++i) {
    const Fault& f = Faults()[i];
    expected.push_back("| `" + std::string(f.name) + "` | " + std::string(PhaseName(f.phase)) +
                       " | " + std::string(f.gives) + " |");
    std::istringstream words(helpLines[i]);
    std::string name;
    words >> name;
    EXPECT_EQ(name, f.name);
    EXPECT_NE(helpLines[i].find("  " + std::string(PhaseName(f.phase)) + "  "), std::string::npos)
        << helpLines[i];
    EXPECT_TRUE(helpLines[i].ends_with("  " + std::string(f.gives))) << helpLines[i];
  }
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace ktn::sim
