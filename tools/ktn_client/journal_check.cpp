// The journal store's verdict on a path, in words.
#include "tools/ktn_client/journal_check.h"

#include "common/printable_text.h"
#include "plugin/journal_file.h"

namespace ktn::client {
namespace {

using velmora::FaultSentence;
using velmora::JournalFault;
using velmora::journal::FileStart;

const char* StartText(FileStart start) {
  switch (start) {
    case FileStart::kJournal:
      return "the journal's own.";
    case FileStart::kPreviousRelease:
      return "a 1.1.0 journal: the plug-in adopts it at its next load (its header first, every "
             "line kept).";
    case FileStart::kEmpty:
      return "empty: the plug-in writes its header with the first line.";
    case FileStart::kForeign:
      // Leaves the switch for the last return, which also serves a value outside the enum. With no
      // default, a compiler that checks enum switches can point out a new FileStart.
      break;
  }
  return "not the journal's.";
}

}  // namespace

int ReportJournal(const std::string& path, std::FILE* out) {
  const velmora::JournalCheck check = velmora::CheckJournal(path);
  const std::string name = common::PrintableText(path);
  // FILE alone decides the exit status; a fault of FILE.1 is printed further down but still gives
  // 0.
  const bool usable = check.file.fault == JournalFault::kNone;
  if (!usable) {
    // The sentence is printed with %s through data(), so it has to end in a NUL.
    std::fprintf(out, "%s: not usable: %s The plug-in refuses every posting.\n", name.c_str(),
                 FaultSentence(check.file.fault).data());
    // Nothing is said of FILE.1 when FILE itself is refused.
    return 1;
  }
  std::fprintf(out, "%s: usable: %s\n", name.c_str(),
               check.file.exists ? StartText(check.file.start)
                                 : "not there yet: the plug-in makes it with its first line.");
  const std::string rotated = common::PrintableText(path + ".1");
  if (check.rotated.fault != JournalFault::kNone) {
    std::fprintf(out, "%s: %s The journal cannot rotate: it grows past 1 MiB.\n", rotated.c_str(),
                 FaultSentence(check.rotated.fault).data());
  } else {
    std::fprintf(out, "%s: %s\n", rotated.c_str(),
                 check.rotated.exists ? StartText(check.rotated.start) : "not there yet.");
  }
  return 0;
}

}  // namespace ktn::client
