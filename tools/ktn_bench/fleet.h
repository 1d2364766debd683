// ktn_bench --stations N: a fleet of stations against one simulator.
//
// Each station is a process of its own (this program, run with
// --station-worker): ktnlink.dll's calls must not overlap within one
// process (its options and its cipher's key schedule exist once per
// process, unlocked), so N threads of one process would not be N stations.
// The stations load the library, say they are ready, and start together
// on one event; each makes M transactions on its card, balance queries
// and credit postings in turn. The parent reads the balances before and
// after, untimed, and prints one line
//   stations=N transactions=T failed=F per_second=R median_ms=X slowest_ms=Y
// (T = N x M; R over the time from the start until the last station is
// done; X and Y over every transaction), then the ledger check: the sum of
// the approved postings against the change of the balances.
//
// With --with-others GOFILE the fleet is one of several against the same
// simulator, each under a Wine server of its own (scripts/bench-fleet.sh):
// once its stations are ready it prints "ready" and starts them when the
// file GOFILE appears; its line adds began=MS ended=MS (the start and the
// end, milliseconds since 1970, for the sum over the fleets); and since
// the others post to the same cards, the ledger is left to the caller,
// which gets "approved postings C cents".
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/win32_handles.h"
#include "ktnlink/interface.h"

namespace ktn::bench {

// The whole of text as a decimal number of T; false for anything else.
template <typename T>
bool ParseWhole(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// ktnlink.dll from folder (by default this program's) into library, by
// full path, initialised; its KTNMakeTransaction, or null on failure.
KTNMakeTransactionFn LoadLibraryTransaction(platform::UniqueModule& library,
                                            std::string_view folder = {});

struct FleetOptions {
  int stations = 1;
  int transactions = 50;  // per station
  uint16_t port = 0;      // 0: a simulator of the fleet's own
  std::string goFile;     // --with-others: one of several fleets
};

// Exit status: 0 when nothing failed and the ledger is exact, 1 otherwise,
// 2 when the fleet could not start.
int RunFleet(const FleetOptions& options);

// The body of one station (--station-worker): its transactions, reported
// on stdout. argv holds the words after --station-worker.
int RunStation(int argc, char** argv);

}  // namespace ktn::bench
