// The simulator's kept key pair (--key FILE): the pair as the platform
// exports it (a PRIVATEKEYBLOB), so that a restarted simulator, or a second
// one given the same file, answers with the same key and a station's pin
// of it stays right. The file is the simulator's own: created readable and
// writable by the user who made it only (an access list of that user alone,
// which Wine turns into mode 0600), never printed.
#pragma once

#include <string>

namespace ktn::sim {

struct ServerKey;

// A key pair of bits (512, 1024, 2048 or 4096), exportable, in a context
// without a key container.
bool MakeKeyPair(int bits, ServerKey& out);

enum class KeyFileOutcome { kLoaded, kMade };

// Loads the pair from path into out; when there is no file at path, first
// makes a pair of bits and writes it there. A file that holds no exchange
// key pair of a length the simulator takes is refused, never replaced.
// On failure error says why.
bool LoadOrMakeKeyFile(const std::string& path, int bits, ServerKey& out, KeyFileOutcome& outcome,
                       std::string& error);

}  // namespace ktn::sim
