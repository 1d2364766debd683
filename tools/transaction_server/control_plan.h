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
//   fault=NAME        one of the faults of faults.h (none by default)
//   at=N              the count that the fault's change takes (where it
//                     cuts, or how much of its phase's bytes it sends);
//                     absent: the fault's own
//   keydelay=MS       a pause before the key
//   delay=MS          a pause before the reply
//   hold=MS           how long a connection that a fault holds in silence
//                     waits for the client to close; 20000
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

#include "tools/transaction_server/faults.h"
#include "tools/transaction_server/server_codec.h"

namespace ktn::sim {

// What the next transaction does besides answering: one fault at most.
struct Plan {
  const Fault* fault = &Faults().front();  // never null: "none" by default
  std::optional<std::size_t> at;           // split point or length sent; none: the default
  int delayMs = 0;                         // before the reply
  int keyDelayMs = 0;                      // before the key
  int keyBits = 0;                         // 0: the server's default key
  std::optional<std::string> keyBlob;      // sent in place of the key
  int holdMs = 20000;                      // a held connection: how long at most
  bool echo = false;                       // the reply carries the decoded request
  std::map<std::string, std::string, std::less<>> reply;  // fields replaced
};

// Reads the settings of a "next" command into plan: the empty text, or
// what is wrong with them.
std::string ParsePlan(std::string_view settings, Plan& plan);

// The reply field of that name, or nullptr.
std::string* ReplyField(ReplyFields& fields, std::string_view name);

}  // namespace ktn::sim
