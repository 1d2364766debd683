// The journal's two files, as the plug-in reads them.
#include "plugin/journal_scan.h"

#include <algorithm>

namespace velmora::journal {

// An op ties a posting's lines together, so a later line replaces or erases the entry that an
// earlier one left in numbered_.
void JournalScan::Take(std::string_view text, Part part) {
  Line line;
  if (ParseLine(text, line).state == LineState::kNone || !line.kind) return;
  const std::optional<uint64_t> op = line.Op();
  if (*line.kind == LineKind::kReconcile) {
    if (op) numbered_.erase(*op);
    return;
  }
  if (!IsOperation(*line.kind)) return;
  if (op) {
    // Counted before the outcome is looked at, so an operation line torn before its outcome still
    // uses up its number.
    uint64_t& largest = largest_[static_cast<std::size_t>(part)];
    largest = std::max(largest, *op);
  }
  if (!IsPosting(*line.kind)) return;
  const std::optional<Outcome> outcome = line.OutcomeNamed();
  if (!outcome) return;  // torn before its outcome: it ends nothing
  const bool open = *outcome == Outcome::kBegun || *outcome == Outcome::kInDoubt;
  if (op) {
    if (open) {
      // The later line replaces text and part too: a posting begun in FILE.1 and in doubt in FILE
      // is then held as kCurrent, and the next Rotate keeps it.
      numbered_[*op] = OpenPosting{std::move(line), std::string(text), part};
    } else {
      numbered_.erase(*op);
    }
    return;
  }
  // Without an op no later line can be matched to this one, so a begun line is not kept and a
  // final one ends nothing.
  if (*outcome != Outcome::kInDoubt) return;
  std::string key = CarriedLine(text);
  const auto found = unnumbered_.find(key);
  // Text seen before keeps its first place but takes the new line and part: A, B, A leaves A at 0
  // and B at 1.
  const uint64_t order = found != unnumbered_.end() ? found->second.first : unnumberedRead_++;
  unnumbered_.insert_or_assign(
      std::move(key), std::pair(order, OpenPosting{std::move(line), std::string(text), part}));
}

void JournalScan::Rotate() {
  // The old FILE.1 entries must go before the rest are relabelled, or the relabelled ones would be
  // erased with them.
  std::erase_if(numbered_, [](const auto& entry) { return entry.second.part == Part::kRotated; });
  std::erase_if(unnumbered_,
                [](const auto& entry) { return entry.second.second.part == Part::kRotated; });
  for (auto& [op, posting] : numbered_) posting.part = Part::kRotated;
  for (auto& [text, entry] : unnumbered_) entry.second.part = Part::kRotated;
  // With 12 in FILE and 9 in FILE.1 this leaves 0 and 12, so NextOp still gives 13.
  largest_[static_cast<std::size_t>(Part::kRotated)] =
      largest_[static_cast<std::size_t>(Part::kCurrent)];
  largest_[static_cast<std::size_t>(Part::kCurrent)] = 0;
}

uint64_t JournalScan::NextOp() const { return std::max(largest_[0], largest_[1]) + 1; }

// The pointers lead into the map's own entries: they dangle once a Take, Rotate or Clear removes
// the posting.
std::vector<const OpenPosting*> JournalScan::Begun() const {
  std::vector<const OpenPosting*> begun;
  for (const auto& [op, posting] : numbered_) {
    if (posting.line.OutcomeNamed() == Outcome::kBegun) begun.push_back(&posting);
  }
  return begun;
}

std::vector<const OpenPosting*> JournalScan::LastIn(Part part) const {
  std::vector<const OpenPosting*> postings;
  for (const auto& [op, posting] : numbered_) {
    if (posting.part == part) postings.push_back(&posting);
  }
  std::vector<const std::pair<uint64_t, OpenPosting>*> older;
  for (const auto& [text, entry] : unnumbered_) {
    if (entry.second.part == part) older.push_back(&entry);
  }
  // The map runs in order of text, so the order of reading has to be restored from the stored
  // number.
  std::sort(older.begin(), older.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : older) postings.push_back(&entry->second);
  return postings;
}

}  // namespace velmora::journal
