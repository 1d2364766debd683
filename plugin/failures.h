// The plug-in's own failures, in the shape of the library's table
// (ktnlink/failure.h) and written with the same setter: the station gets
// status 99 and the text; the code goes into the response's resultCode, so
// that every outcome of a card operation has one.
#pragma once

#include "ktnlink/failure.h"

namespace velmora {

using ktn::Reach;

inline constexpr ktn::Failure kLibraryNotLoaded{9101, "ktnlink.dll not loaded.", false,
                                                Reach::kNothingSent};
inline constexpr ktn::Failure kInvalidAmount{9102, "Invalid amount specified.", false,
                                             Reach::kNothingSent};
inline constexpr ktn::Failure kCardEntryCancelled{9103, "User cancelled.", false,
                                                  Reach::kNothingSent};
// A posting whose card ID dialog was cancelled: the station gets no text.
inline constexpr ktn::Failure kPostingCancelled{9103, "", false, Reach::kNothingSent};
// A posting whose begun line the journal could not write: nothing goes to
// the library. The message also says why (SetJournalFailure).
inline constexpr ktn::Failure kJournalUnwritable{9104, "Journal cannot be written.", false,
                                                 Reach::kNothingSent};
// An access violation inside the library, in a balance query and in a
// posting: the library may have sent the request before it faulted.
inline constexpr ktn::Failure kBalanceQueryFault{9191, "Unknown error: 9191", false,
                                                 Reach::kMayHaveReached};
inline constexpr ktn::Failure kPostingFault{9292, "Unknown error: 9292", false,
                                            Reach::kMayHaveReached};

inline constexpr ktn::Failure kPluginFailures[] = {
    kLibraryNotLoaded,  kInvalidAmount,     kCardEntryCancelled,
    kJournalUnwritable, kBalanceQueryFault, kPostingFault,
};

// The library's or the plug-in's row for code; null for a code of the
// server's (a decline).
inline const ktn::Failure* FindFailure(int32_t code) {
  const ktn::Failure* library = ktn::FindFailure(ktn::kLibraryFailures, code);
  return library != nullptr ? library : ktn::FindFailure(kPluginFailures, code);
}

}  // namespace velmora
