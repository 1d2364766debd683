// The plug-in's options for ktnlink.dll: its time limits and key pins,
// handed over with KTNSetOptions. The library's options are process-wide
// and the last call wins, so a station program that sets its own would
// change the plug-in's transactions: the plug-in hands its own over again
// right before each of them. Also the library's last server key, which
// tells a journal line which key came when the key check failed.
#pragma once

#include <cstdint>

#include "plugin/settings.h"

namespace velmora {

enum class OptionsOutcome { kApplied, kRefused, kNotExported, kLibraryNotLoaded };

// Binds KTNSetOptions and KTNLastServerKey once the library is loaded;
// either may be missing from an older library.
void BindOptionFunctions();

// Hands the time limits and the pins to the library. An older library
// without KTNSetOptions runs as it always did. A malformed pin is not
// passed: the card operations refuse every transaction instead.
OptionsOutcome ApplyTransactionOptions();

// The last whole server key that the library saw, by KTNLastServerKey;
// nothing when none came yet or the library has no such export.
struct ServerKeySample {
  bool received = false;
  uint8_t sha256[32] = {};
  uint32_t bits = 0;
};
ServerKeySample SampleServerKey();

// Why a transaction ended with -11012, from the samples taken right before
// and right after it (see KeyFailureOf in the .cpp for how a key is told to
// be this transaction's).
struct KeyFailure {
  const char* reason = nullptr;  // "pin-mismatch" or "key-unusable"
  bool showsKey = false;         // sha256 is the key that came
  uint8_t sha256[32] = {};
};
KeyFailure KeyFailureOf(const ServerKeySample& before, const ServerKeySample& after,
                        const ServerKeyPin& pin);

}  // namespace velmora
