// What the simulator's next transaction does, as a control command sets
// it. A connection that begins with "CTL " carries one command line instead
// of a transaction, and gets one line back, "OK ..." or "ERR ...":
//
//   CTL next SETTINGS   queues a plan for the next transaction connection
//   CTL clear           drops the queued plans
//   CTL ping            "OK transactions=N"
//   CTL quit            stops the server
//
// SETTINGS are blank-separated key=value words; a value writes any byte as
// %XX (a blank as %20, an empty value as nothing after "="):
//   fault=NAME        one of the faults below (none by default)
//   at=N              where split-key and split-reply cut (bytes of the key,
//                     hex characters of the reply) and how many bytes
//                     truncated-key sends; 0 or absent: the fault's default
//   keydelay=MS       a pause before the key
//   delay=MS          a pause before the reply
//   hold=MS           how long hold-open waits for the client to close
//   keybits=1024|2048 the server key of this transaction
//   echo=1            the reply's message, text1 and text2 carry the
//                     request's fields as decoded (see EchoRequest)
//   status= code= row4= row5= message= balance= number= text1= text2= flag=
//                     replace that field of the reply (row 4 goes out for
//                     request type 3, row 5 for types 3 and 4)
#pragma once

#include <cstddef>
#include <map>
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
};

std::string_view FaultName(Fault fault);

struct Plan {
  Fault fault = Fault::kNone;
  std::size_t at = 0;  // split point or truncated length; 0: the fault's default
  int delayMs = 0;     // before the reply
  int keyDelayMs = 0;  // before the key
  int keyBits = 0;     // 0: the server's default key
  int holdMs = 20000;  // hold-open: how long at most
  bool echo = false;   // the reply carries the decoded request
  std::map<std::string, std::string, std::less<>> reply;  // fields replaced
};

// Reads the settings of a "next" command into plan: the empty text, or
// what is wrong with them.
std::string ParsePlan(std::string_view settings, Plan& plan);

// The reply field of that name, or nullptr.
std::string* ReplyField(ReplyFields& fields, std::string_view name);

}  // namespace ktn::sim
