// The faults' table and what each does to the bytes of its phase.
#include "tools/transaction_server/faults.h"

#include <algorithm>
#include <cstdint>

#include "ktnlink/request_message.h"
#include "ktnlink/text_cipher.h"
#include "tools/transaction_server/server_codec.h"

namespace ktn::sim {
namespace {

// The changes, each over the bytes of a phase.

void Garble(Outgoing& out, std::size_t) { out.bytes.assign(out.bytes.size(), '\xA5'); }

// The smaller of the two lengths, since resize would otherwise pad with NULs: at=8 on 5 bytes
// keeps all 5, and at=0 leaves nothing.
void Cut(Outgoing& out, std::size_t at) { out.bytes.resize(std::min(out.bytes.size(), at)); }

// The bytes stay whole here; only the place of the cut is noted for whoever sends them.
void Split(Outgoing& out, std::size_t at) { out.split = at; }

// A reply text's LRC changed in its lowest bit, or in the next one where
// that would make it 0x00 (which the text cipher would drop).
void WrongLrc(Outgoing& out, std::size_t) {
  // The LRC is the text's last byte in this phase. 0x41 becomes 0x40, but 0x01 would become 0x00
  // and so turns into 0x03.
  const auto lrc = static_cast<uint8_t>(out.bytes.back());
  out.bytes.back() = static_cast<char>((lrc ^ 0x01) != 0 ? lrc ^ 0x01 : lrc ^ 0x02);
}

void ZeroLrc(Outgoing& out, std::size_t) { out.bytes.back() = '\0'; }

// Cutting at the ETX's own index takes the ETX and the LRC behind it away together. The text must
// hold an ETX.
void DropEtx(Outgoing& out, std::size_t) { out.bytes.resize(out.bytes.find(kETX)); }

void EtxAtBlockEnd(Outgoing& out, std::size_t) { out.bytes = EndAtBlockWithZeroLrc(out.bytes); }

void SwapBlocks(Outgoing& out, std::size_t) {
  std::string& hex = out.bytes;
  // With fewer than two whole blocks the second range would run past the end, so such a reply goes
  // out unchanged.
  if (hex.size() < 2 * kHexBlockLength) return;
  std::swap_ranges(hex.begin(), hex.begin() + kHexBlockLength, hex.begin() + kHexBlockLength);
}

// "none" must stay the first row, because a new Plan takes the front of the table as its fault. A
// null change means that the row acts only through its Then. The split-reply default, 64 + 37 =
// 101, is odd, so the cut falls between the two hex digits of one byte.
constexpr Fault kFaults[] = {
    {"none", Phase::kNone, nullptr, 0, Then::kGoOn, "a normal answer"},
    {"close-after-key-request", Phase::kKeyRequest, nullptr, 0, Then::kClose,
     "no key: the connection closes"},
    {"stall-key", Phase::kKey, Cut, 0, Then::kHold,
     "the key's first at=N bytes (none by default), then silence"},
    {"garbage-key", Phase::kKey, Garble, 0, Then::kGoOn, "as many bytes as the key, all 0xA5"},
    {"truncated-key", Phase::kKey, Cut, 8, Then::kClose,
     "the key's first at=N bytes (8 by default), then close"},
    {"split-key", Phase::kKey, Split, kHalf, Then::kGoOn,
     "the key in two sends, apart, cut at at=N (half by default)"},
    {"reset-after-key", Phase::kKey, nullptr, 0, Then::kReset,
     "the key, then a reset before the envelope"},
    {"close-after-envelope", Phase::kEnvelope, nullptr, 0, Then::kClose,
     "the envelope read, no reply, an orderly close"},
    {"reset-after-envelope", Phase::kEnvelope, nullptr, 0, Then::kReset,
     "the envelope read, then a reset"},
    {"silent-after-envelope", Phase::kEnvelope, nullptr, 0, Then::kHold,
     "the envelope read, then silence"},
    {"bad-lrc", Phase::kReplyText, WrongLrc, 0, Then::kGoOn, "a reply whose LRC is wrong"},
    {"zero-lrc", Phase::kReplyText, ZeroLrc, 0, Then::kGoOn, "a reply whose LRC is 0x00"},
    {"unterminated-reply", Phase::kReplyText, DropEtx, 0, Then::kHold,
     "a whole reply text without its ETX and LRC, then silence"},
    {"block-end-zero-lrc", Phase::kReplyText, EtxAtBlockEnd, 0, Then::kHold,
     "a whole reply whose ETX is the last byte of its last block and whose LRC is 0x00, so "
     "that nothing tells the client it is complete; then silence"},
    {"swap-blocks", Phase::kReply, SwapBlocks, 0, Then::kGoOn,
     "the reply with its first two cipher blocks swapped (the LRC left as it was)"},
    {"stall-reply", Phase::kReply, Cut, 0, Then::kHold,
     "the reply's first at=N hex characters (none by default), then silence"},
    {"split-reply", Phase::kReply, Split, 64 + 37, Then::kGoOn,
     "the reply in two sends, apart, cut at at=N (101 by default)"},
    {"hold-open", Phase::kReply, nullptr, 0, Then::kHold, "the reply, then silence"},
};

}  // namespace

// The table is static, so a Plan can keep a pointer to one of its rows for as long as the program
// runs.
std::span<const Fault> Faults() { return kFaults; }

// The match is exact, case included. "none" is a row like the others, so fault=none puts a plan
// back to the normal answer.
const Fault* FindFault(std::string_view name) {
  const auto it = std::find_if(std::begin(kFaults), std::end(kFaults),
                               [name](const Fault& f) { return f.name == name; });
  return it == std::end(kFaults) ? nullptr : &*it;
}

// Only the bytes or the split point change here; the fault's Then is left to the caller. A fault
// of another phase, or one without a change, leaves out untouched.
void ApplyFault(const Fault& fault, Phase phase, std::optional<std::size_t> at, Outgoing& out) {
  if (fault.phase != phase || fault.change == nullptr) return;
  // A given 0 wins over the row's value: truncated-key with at=0 sends no key bytes, while without
  // at it sends 8.
  const std::size_t n = at.value_or(fault.at);
  // Half can be worked out only now that the length is known: 149 bytes are split at 74, rounded
  // down.
  fault.change(out, n == kHalf ? out.bytes.size() / 2 : n);
}

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kNone:
      return "none";
    case Phase::kKeyRequest:
      return "key request";
    case Phase::kKey:
      return "key";
    case Phase::kEnvelope:
      return "envelope";
    case Phase::kReplyText:
      return "reply text";
    case Phase::kReply:
      return "reply";
  }
  // Reached only by a value outside the enum. With no default label in the switch, a compiler can
  // warn when a new phase lacks its case.
  return "?";
}

std::string FaultHelp() {
  std::string help;
  for (const Fault& f : kFaults) {
    std::string line = "  " + std::string(f.name);
    // Pads the name column to 27 characters, with at least two blanks after the name. The longest
    // name, close-after-key-request, fits exactly: 2 + 23 + 2 = 27. A longer one would push its
    // own line's columns right rather than be cut.
    line.resize(std::max<std::size_t>(line.size() + 2, 27), ' ');
    line += PhaseName(f.phase);
    // The phase column ends at 40 in the same way; "key request" just fills it, 27 + 11 + 2.
    line.resize(std::max<std::size_t>(line.size() + 2, 40), ' ');
    help += line + std::string(f.gives) + '\n';
  }
  return help;
}

}  // namespace ktn::sim
