// The faults that a control plan may give the simulator's next transaction
// (fault=NAME): one table, each row a fault's name, the phase of the
// transaction it acts in, what it does to that phase's bytes, how the
// connection goes on after them and what the client gets. The plan's
// parser, the server's steps and --help read it; the README's table is
// checked against it. Pure: no sockets, so that the host tests read it too.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ktn::sim {

// The phases of a transaction, in order. Both reply phases end once the
// reply is out.
enum class Phase {
  kNone,        // the fault "none": a normal answer
  kKeyRequest,  // once the key request is read, before any key
  kKey,         // the server's key as it goes out
  kEnvelope,    // once the envelope is read and opened
  kReplyText,   // the reply text, before it is enciphered
  kReply,       // the reply as it goes out, in hex
};

// How the connection goes on once the fault's phase is over.
enum class Then {
  kGoOn,   // the transaction goes on; after the reply an orderly close
  kClose,  // closed at once
  kReset,  // reset
  kHold,   // silence, held open until the client closes or the plan's hold is over
};

// The bytes that a phase sends, as a fault leaves them: in one send, or in
// two apart, the first `split` bytes and then the rest.
struct Outgoing {
  std::string bytes;
  std::optional<std::size_t> split = std::nullopt;
};

// A fault's `at` that stands for half of its phase's bytes.
inline constexpr std::size_t kHalf = std::numeric_limits<std::size_t>::max();

struct Fault {
  std::string_view name;
  Phase phase;
  // What it does to the bytes of its phase with the plan's `at` (or the
  // row's); null: they go out as they are.
  void (*change)(Outgoing& out, std::size_t at);
  std::size_t at;  // when the plan gives none (kHalf: half the bytes)
  Then then;
  std::string_view gives;  // what the client gets, as --help and the README say it
};

// Every fault, "none" first.
std::span<const Fault> Faults();

// The fault of that name, or nullptr.
const Fault* FindFault(std::string_view name);

// What fault does to the bytes of phase, with the plan's at: nothing when
// phase is not the fault's.
void ApplyFault(const Fault& fault, Phase phase, std::optional<std::size_t> at, Outgoing& out);

// The phase as the help and the README name it ("key", "reply text").
std::string_view PhaseName(Phase phase);

// The table as --help prints it: one line a fault, its name, its phase and
// what the client gets.
std::string FaultHelp();

}  // namespace ktn::sim
