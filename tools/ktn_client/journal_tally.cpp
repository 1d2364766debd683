// The postings in doubt over a journal's lines.
#include "tools/ktn_client/journal_tally.h"

#include <algorithm>
#include <iterator>

#include "common/card_mask.h"

namespace ktn::client {
namespace {

using velmora::journal::Field;
using velmora::journal::Line;
using velmora::journal::LineKind;
using velmora::journal::Outcome;

// What the card system's records keep of a request (the terminal, seq,
// request date and time and amount), as one text; none when the line lacks
// any of them. The values hold no blank (the codec escapes it).
std::optional<std::string> SameRequestKey(const Line& line) {
  std::string key;
  for (const Field field :
       {Field::kTerminal, Field::kSeq, Field::kRequestDate, Field::kRequestTime, Field::kAmount}) {
    const std::string* value = line.Find(field);
    if (value == nullptr) return std::nullopt;
    key += *value;
    key += ' ';
  }
  return key;
}

constexpr std::string_view kUnfinished = "unfinished";

}  // namespace

std::string_view ResultWord(Reconciliation result) {
  return velmora::journal::kResultWords[static_cast<std::size_t>(result)];
}

Line ReconcileLine(std::string_view time, uint64_t op, Reconciliation result,
                   std::string_view note) {
  Line line;
  line.time = time;
  line.kind = LineKind::kReconcile;
  line.Set(Field::kOp, std::to_string(op));
  line.Set(Field::kResult, ResultWord(result));
  line.Set(Field::kNote, common::MaskCardNumbersIn(note));
  return line;
}

void JournalTally::Feed(std::string_view bytes) {
  // Each byte is looked at once by find and copied at most once into
  // pending_: a line of any length costs its length.
  while (!bytes.empty()) {
    const std::size_t lineFeed = bytes.find('\n');
    if (lineFeed == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    const std::string_view end = bytes.substr(0, lineFeed + 1);
    if (pending_.empty()) {
      TakeLine(end);
    } else {
      pending_.append(end);
      TakeLine(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(end.size());
  }
}

void JournalTally::EndFile() {
  if (!pending_.empty()) TakeLine(pending_);
  std::string().swap(pending_);
}

void JournalTally::TakeLine(std::string_view text) {
  Line line;
  velmora::journal::ParseLine(text, line);
  if (!line.kind) return;
  if (*line.kind == LineKind::kReconcile) {
    TakeReconcileLine(line);
  } else if (velmora::journal::IsPosting(*line.kind)) {
    TakeOperationLine(std::move(line));
  }
}

// A reconcile line counts for the posting as its lines so far leave it;
// for an op that no line read has, it counts for nothing.
void JournalTally::TakeReconcileLine(const Line& line) {
  const std::optional<uint64_t> op = line.Op();
  const std::string* word = line.Find(Field::kResult);
  if (!op || word == nullptr) return;
  const auto at = byOp_.find(*op);
  if (at == byOp_.end()) return;
  for (const Reconciliation result : {Reconciliation::kBooked, Reconciliation::kNotBooked}) {
    if (*word == ResultWord(result)) postings_[at->second].reconciled = result;  // the latest
  }
}

// A posting counts by its last line that ends it; its first line (by op)
// opens it. A line torn before its outcome ends nothing.
void JournalTally::TakeOperationLine(Line&& line) {
  const std::optional<uint64_t> op = line.Op();
  const std::optional<Outcome> outcome = line.OutcomeNamed();
  Posting* posting = nullptr;
  if (op) {
    const auto [at, opened] = byOp_.try_emplace(*op, postings_.size());
    if (!opened) posting = &postings_[at->second];
  }
  if (posting == nullptr) {
    postings_.push_back({});
    posting = &postings_.back();
    posting->op = op;
    posting->begunTime.fill(' ');
    if (outcome == Outcome::kBegun) {
      posting->state = State::kBegun;
      std::copy_n(line.time.begin(), std::min(line.time.size(), posting->begunTime.size()),
                  posting->begunTime.begin());
      posting->line = std::make_unique<Line>(std::move(line));
      return;
    }
  }
  if (!outcome || !velmora::journal::IsFinal(*outcome)) return;
  posting->reconciled.reset();  // what was recorded before this line is not of it
  posting->key.clear();
  posting->line.reset();
  switch (*outcome) {
    case Outcome::kInDoubt:
      posting->state = State::kInDoubt;
      posting->line = std::make_unique<Line>(std::move(line));
      break;
    case Outcome::kApproved:
      posting->state = State::kApproved;
      posting->key = SameRequestKey(line).value_or("");
      break;
    default:
      posting->state = State::kOther;
      std::string().swap(posting->key);
      break;
  }
}

std::vector<PostingInDoubt> JournalTally::InDoubt() const {
  std::vector<PostingInDoubt> inDoubt;
  // The ops of the postings that the card system may hold, by the key of
  // a posting in doubt (no other key is kept).
  std::unordered_map<std::string, std::vector<uint64_t>> alike;
  std::vector<std::optional<std::string>> keys;
  for (const Posting& posting : postings_) {
    if (posting.state != State::kBegun && posting.state != State::kInDoubt) continue;
    PostingInDoubt& entry = inDoubt.emplace_back();
    entry.line = *posting.line;
    const std::string* reason = entry.line.Find(Field::kReason);
    entry.unfinished =
        posting.state == State::kBegun || (reason != nullptr && *reason == kUnfinished);
    const bool begunTimeRead = posting.begunTime.front() != ' ';
    entry.time = entry.unfinished && begunTimeRead
                     ? std::string(posting.begunTime.begin(), posting.begunTime.end())
                     : entry.line.time;
    entry.reconciled = posting.reconciled;
    keys.push_back(posting.op ? SameRequestKey(entry.line) : std::nullopt);
    if (keys.back()) alike.try_emplace(*keys.back());
  }
  std::size_t listed = 0;
  for (const Posting& posting : postings_) {
    const bool isInDoubt = posting.state == State::kBegun || posting.state == State::kInDoubt;
    const std::size_t at = isInDoubt ? listed++ : 0;
    const std::string* key = nullptr;
    if (!posting.op) continue;
    if (posting.state == State::kApproved) {
      key = &posting.key;
    } else if (isInDoubt && inDoubt[at].reconciled != Reconciliation::kNotBooked && keys[at]) {
      key = &*keys[at];
    } else {
      continue;
    }
    if (const auto group = alike.find(*key); group != alike.end()) {
      group->second.push_back(*posting.op);
    }
  }
  for (std::size_t at = 0; at < inDoubt.size(); ++at) {
    if (!keys[at]) continue;
    std::vector<uint64_t> ops = alike.at(*keys[at]);
    if (const std::optional<uint64_t> own = inDoubt[at].line.Op();
        std::find(ops.begin(), ops.end(), *own) == ops.end()) {
      ops.push_back(*own);  // one reconciled as not booked: the others are still alike
    }
    if (ops.size() < 2) continue;
    std::sort(ops.begin(), ops.end());
    inDoubt[at].alike = std::move(ops);
  }
  return inDoubt;
}

}  // namespace ktn::client
