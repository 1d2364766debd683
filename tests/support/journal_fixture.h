// Journal lines for the tests that read journals (the plug-in at load,
// ktnclient in-doubt), written by the journal's own writer: a station of
// terminal 00001, customer 1, card ****7890 and the simulator's address.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/journal_line.h"

namespace plugin_test {

using velmora::journal::Field;
using velmora::journal::LineKind;

using JournalFields = std::initializer_list<std::pair<Field, std::string_view>>;

// A card operation's line, its fields set from the writer's texts; a
// posting also carries amount, and every operation seq and the request's
// date and time unless fields say otherwise.
inline velmora::journal::Line OperationLine(std::string_view time, LineKind kind, uint64_t op,
                                            JournalFields fields) {
  velmora::journal::Line line;
  line.time = time;
  line.kind = kind;
  line.Set(Field::kOp, static_cast<int64_t>(op));
  line.Set(Field::kTerminal, "00001");
  line.Set(Field::kCustomer, "1");
  line.Set(Field::kCard, "****7890");
  line.Set(Field::kSeq, static_cast<int64_t>(op));
  line.Set(Field::kRequestDate, "20261218");
  line.Set(Field::kRequestTime, "18:29:58");
  line.Set(Field::kServer, "127.0.0.1:21793");
  for (const auto& [field, value] : fields) line.Set(field, value);
  return line;
}

// A posting's begun line (naming process, when given) and its final line,
// as text.
inline std::string Begun(std::string_view time, uint64_t op, std::string_view amount,
                         std::string_view process = {}) {
  velmora::journal::Line line = OperationLine(
      time, LineKind::kPost, op, {{Field::kAmount, amount}, {Field::kOutcome, "begun"}});
  if (!process.empty()) line.Set(Field::kProcess, process);
  return velmora::journal::FormatLine(line);
}

inline std::string Final(std::string_view time, uint64_t op, std::string_view amount,
                         std::string_view code, std::string_view outcome,
                         std::string_view message) {
  return velmora::journal::FormatLine(OperationLine(time, LineKind::kPost, op,
                                                    {{Field::kAmount, amount},
                                                     {Field::kMs, "30"},
                                                     {Field::kStatus, code == "0" ? "0" : "99"},
                                                     {Field::kCode, code},
                                                     {Field::kOutcome, outcome},
                                                     {Field::kMessage, message}}));
}

// A posting's begun and final lines, begun at 09:00:00 and ended at
// 09:00:03, with its request's seq given: a new load starts seq at 1 again,
// so that two loads' postings may carry the same terminal, seq, request
// date and time and amount.
inline std::string PostingLines(uint64_t op, std::string_view seq, std::string_view amount,
                                std::string_view outcome, std::string_view code) {
  const auto line = [&](std::string_view time, JournalFields fields) {
    velmora::journal::Line l = OperationLine(time, LineKind::kPost, op, fields);
    l.Set(Field::kSeq, seq);
    l.Set(Field::kAmount, amount);
    return velmora::journal::FormatLine(l);
  };
  return line("2026-12-18 09:00:00.000", {{Field::kOutcome, "begun"}}) +
         line("2026-12-18 09:00:03.000", {{Field::kMs, "30"},
                                          {Field::kStatus, code == "0" ? "0" : "99"},
                                          {Field::kCode, code},
                                          {Field::kOutcome, outcome},
                                          {Field::kMessage, "m"}});
}

}  // namespace plugin_test
