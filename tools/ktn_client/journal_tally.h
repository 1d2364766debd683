// The postings of one station's journal that may have been booked without
// the station knowing, and what an operator recorded of them: read from
// the journal's bytes as they come (FILE.1's, then FILE's), one line
// through the journal line codec at a time.
//
// Pure: no I/O and no Windows headers, so that the host build tests and
// measures it. Linear in the bytes fed, however long a line is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/journal_line.h"

namespace ktn::client {

// What an operator found in the card system's records for a posting.
enum class Reconciliation { kBooked, kNotBooked };

// The result word of a reconcile line (journal::kResultWords).
std::string_view ResultWord(Reconciliation result);

// The line that records an operator's reconciliation of op, stamped time:
// "reconcile op=N result=booked|not-booked note="..."", the note escaped as
// a message is and every card number in it masked
// (common::MaskCardNumbersIn). FormatLine writes it.
velmora::journal::Line ReconcileLine(std::string_view time, uint64_t op, Reconciliation result,
                                     std::string_view note);

// A posting whose last line leaves it in doubt: an outcome=in-doubt line,
// or only its begun line (cut off in the call).
struct PostingInDoubt {
  // Its last line: the in-doubt line, or the begun line. Values as written.
  velmora::journal::Line line;
  // When it began, for one cut off in the call (begun only, or finished
  // with reason=unfinished by a later load and its begun line read);
  // otherwise its last line's time.
  std::string time;
  // Cut off in the call: no code came.
  bool unfinished = false;
  // The operator's latest reconcile line for its op after its last line,
  // if any (one written before that line was written does not count).
  std::optional<Reconciliation> reconciled;
  // When other postings of the journal (approved, in doubt or reconciled as
  // booked) have its terminal, seq, request date and time and amount, so
  // that the card system's records cannot tell them apart: all their ops
  // with its own, ascending. Empty otherwise.
  std::vector<uint64_t> alike;
};

class JournalTally {
 public:
  // The next bytes of the journal: FILE.1's first, then FILE's. A line may
  // be split over any number of calls.
  void Feed(std::string_view bytes);
  // The end of a file: a last line without its line end is read as torn.
  void EndFile();

  // The postings in doubt, in the order their op first appeared, the
  // reconciled ones too (with their result). Call after the last EndFile.
  std::vector<PostingInDoubt> InDoubt() const;

 private:
  // How a posting stands after the lines read so far.
  enum class State { kBegun, kInDoubt, kApproved, kOther };
  struct Posting {
    std::optional<uint64_t> op;  // none: an older journal's line, a posting of its own
    State state = State::kOther;
    // The begun line's time stamp (all blanks when none was read).
    std::array<char, velmora::journal::kTimeStampLength> begunTime{};
    // The last line while it is begun or in doubt; for the rest only what
    // tells it from others (SameRequestKey), to keep a long journal small.
    std::unique_ptr<velmora::journal::Line> line;
    std::string key;
    std::optional<Reconciliation> reconciled;
  };

  void TakeLine(std::string_view text);
  void TakeOperationLine(velmora::journal::Line&& line);
  void TakeReconcileLine(const velmora::journal::Line& line);

  std::string pending_;  // a line not yet ended
  std::vector<Posting> postings_;
  std::unordered_map<uint64_t, std::size_t> byOp_;
};

}  // namespace ktn::client
