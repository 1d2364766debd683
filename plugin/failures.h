// The plug-in's own failures, in the shape of the library's table
// (ktnlink/failure.h) and written with the same setter: the station gets
// status 99 and the text; the code goes into the response's resultCode, so
// that every outcome of a card operation has one.
#pragma once

#include "ktnlink/failure.h"

namespace velmora {

inline constexpr ktn::Failure kLibraryNotLoaded{9101, "ktnlink.dll not loaded.", false};
inline constexpr ktn::Failure kInvalidAmount{9102, "Invalid amount specified.", false};
inline constexpr ktn::Failure kCardEntryCancelled{9103, "User cancelled.", false};
// A posting whose card ID dialog was cancelled: the station gets no text.
inline constexpr ktn::Failure kPostingCancelled{9103, "", false};
// An access violation inside the library, in a balance query and in a
// posting.
inline constexpr ktn::Failure kBalanceQueryFault{9191, "Unknown error: 9191", false};
inline constexpr ktn::Failure kPostingFault{9292, "Unknown error: 9292", false};

}  // namespace velmora
