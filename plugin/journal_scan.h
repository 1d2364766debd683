// What the journal's two files say, read line by line, FILE.1 before FILE:
// the largest op in each, and every posting still open (begun, or in doubt
// and not reconciled) with its last line as the file holds it. The plug-in
// keeps one, fed as the files grow, to number its operations, to find the
// postings that a load finishes, and to carry postings across a rotation.
//
// Pure: no I/O and no Windows headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/journal_line.h"

namespace velmora::journal {

// Which of the two files a line is in.
enum class Part : std::size_t {
  kCurrent = 0,  // FILE
  kRotated = 1,  // FILE.1
};

// A posting that is not over: its last line, read and as the file holds it.
struct OpenPosting {
  Line line;
  std::string text;  // the line's bytes, its line end (if it has one) included
  Part part;
};

class JournalScan {
 public:
  // One line of part (ParseLine's length of bytes), after every earlier
  // one. A posting's begun or in-doubt line opens it (again); a final line
  // of another outcome, or a reconcile line of its op, ends it. A line
  // without op (the previous release's) that says in doubt is a posting of
  // its own, told from another by its text.
  void Take(std::string_view text, Part part);
  // FILE has become FILE.1 and a new FILE begins: what was in FILE.1 is
  // gone (unless carried, when its lines are taken again from the new FILE).
  void Rotate();
  void Clear() { *this = JournalScan(); }

  // One more than the largest op in both files.
  uint64_t NextOp() const;
  // The postings whose last line is their begun line, by op.
  std::vector<const OpenPosting*> Begun() const;
  // The open postings whose last line is in part: by op, then the previous
  // release's in the order of their lines.
  std::vector<const OpenPosting*> LastIn(Part part) const;

 private:
  std::array<uint64_t, 2> largest_{};
  std::map<uint64_t, OpenPosting> numbered_;
  // The previous release's, by their text as carried (CarriedLine), in
  // the order first read.
  std::map<std::string, std::pair<uint64_t, OpenPosting>> unnumbered_;
  uint64_t unnumberedRead_ = 0;
};

}  // namespace velmora::journal
