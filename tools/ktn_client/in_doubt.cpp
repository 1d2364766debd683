// The in-doubt report: the journals read, a station at a time, and their
// rows printed.
#include "tools/ktn_client/in_doubt.h"

#include <fcntl.h>
#include <io.h>

#include "tools/ktn_client/in_doubt_report.h"
#include "tools/ktn_client/journal_files.h"
#include "tools/ktn_client/journal_tally.h"

namespace ktn::client {

namespace {

// The report is written a buffer at a time even to a console or NUL, which
// the C runtime leaves unbuffered (a write per character: a minute for
// 200 MB of journal under Wine).
constexpr std::size_t kOutputBuffer = 64 * 1024;

}  // namespace

int ReportInDoubt(const std::vector<std::string>& paths, bool csv, std::FILE* out) {
  std::setvbuf(out, nullptr, _IOFBF, kOutputBuffer);
  // CSV's own line ends, CR LF, untranslated.
  if (csv) _setmode(_fileno(out), _O_BINARY);
  std::vector<Station> stations;
  bool allRead = StationsOf(paths, stations);
  if (csv) std::fputs(CsvHeader().c_str(), out);
  const bool withStation = stations.size() > 1;
  FilesRead read;
  Totals totals;
  for (const Station& station : stations) {
    JournalTally tally;
    if (!ReadStation(station, tally, read)) allRead = false;
    for (const PostingInDoubt& posting : tally.InDoubt()) {
      if (posting.reconciled) continue;
      totals.Add(posting);
      const Row row = RowOf(station.file, posting);
      if (csv) {
        std::fputs(CsvLine(row).c_str(), out);
      } else {
        std::fprintf(out, "%s\n", TextLine(row, withStation).c_str());
      }
    }
  }
  std::fprintf(csv ? stderr : out, "%s\n", totals.Line().c_str());
  if (!allRead) return 2;
  return totals.postings() == 0 ? 0 : 1;
}

}  // namespace ktn::client
