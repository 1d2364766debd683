// What the simulator's next transaction does, as a control command sets
// it. A connection that begins with "CTL " carries one command line instead
// of a transaction, and gets one line back, "OK ..." or "ERR ...":
//
//   CTL next SETTINGS   queues a plan for the next transaction connection
//   CTL clear           drops the queued plans
//   CTL ping            "OK transactions=N"
//   CTL quit            stops the server
//
// next and clear change answers: they are taken only from a server started
// with --control, and refused otherwise ("ERR refused: ...", and a "ctl"
// line in its log). ping and quit are always taken.
//
// SETTINGS are blank-separated key=value words; a value writes any byte as
// %XX (a blank as %20, an empty value as nothing after "="):
//   fault=NAME        one of the faults below (none by default)
//   at=N              where split-key and split-reply cut (bytes of the key,
//                     hex characters of the reply), how many bytes
//                     truncated-key and stall-key send and how many hex
//                     characters stall-reply sends; absent: the fault's
//                     default (0 means none for the stalls)
//   keydelay=MS       a pause before the key
//   delay=MS          a pause before the reply
//   hold=MS           how long a held connection (hold-open, the stalls and
//                     the silences) waits for the client to close; 20000
//   keybits=N         the server key of this transaction: a real key pair of
//                     512, 1024, 2048 or 4096 bits
//   keyblob=HEX       these bytes go out in place of the key (no private key
//                     goes with them: an envelope is received and counted,
//                     never opened)
//   echo=1            the reply's message, text1 and text2 carry the
//                     request's fields as decoded (see EchoRequest)
//   status= code= type3text= type3or4text= message= balance= number=
//   text1= text2= flag=
//                     replace that field of the reply (type3text goes out
//                     for request type 3, type3or4text for types 3 and 4)
//
// A held connection's line says how it ended, "hold=peer-closed" or
// "hold=expired", and how many bytes the client sent meanwhile, "sent=N";
// the envelope's word is "envelope=none" when nothing came after the key.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/transaction_server/server_codec.h"

namespace ktn::sim {

// What the next transaction does besides answering: one fault at most.
enum class Fault {
  kNone,
  kCloseAfterKeyRequest,  // no key: the connection closes
  kGarbageKey,            // 276 bytes that are no key blob
  kTruncatedKey,          // the first `at` bytes of the blob, then close
  kSplitKey,              // the key in two sends, apart
  kResetAfterKey,         // the key, then a reset before the envelope
  kCloseAfterEnvelope,    // the envelope read, no reply, orderly close
  kResetAfterEnvelope,    // the envelope read, then a reset
  kBadLrc,                // a reply with a wrong LRC
  kZeroLrc,               // a reply with the LRC 0x00
  kSplitReply,            // the reply in two sends, apart
  kHoldOpen,              // the reply, then the connection stays open
  kStallKey,              // the first `at` bytes of the key, then silence, held
  kSilentAfterEnvelope,   // the envelope read, then silence, held
  kStallReply,            // the first `at` hex characters of the reply, held
  kUnterminatedReply,     // a reply text without its ETX and LRC, held
  kBlockEndZeroLrc,       // a whole reply, ETX at a block's end, LRC 0x00, held
  kSwapBlocks,            // the reply's first two cipher blocks swapped
};

std::string_view FaultName(Fault fault);

struct Plan {
  Fault fault = Fault::kNone;
  std::optional<std::size_t> at;       // split point or length sent; none: the default
  int delayMs = 0;                     // before the reply
  int keyDelayMs = 0;                  // before the key
  int keyBits = 0;                     // 0: the server's default key
  std::optional<std::string> keyBlob;  // sent in place of the key
  int holdMs = 20000;                  // hold-open: how long at most
  bool echo = false;                   // the reply carries the decoded request
  std::map<std::string, std::string, std::less<>> reply;  // fields replaced
};

// Reads the settings of a "next" command into plan: the empty text, or
// what is wrong with them.
std::string ParsePlan(std::string_view settings, Plan& plan);

// The reply field of that name, or nullptr.
std::string* ReplyField(ReplyFields& fields, std::string_view name);

}  // namespace ktn::sim
