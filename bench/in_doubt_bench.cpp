// The in-doubt report over a large journal, beside the floor of finding its
// line ends: the bytes fed in the chunks that ktnclient reads (64 KiB), the
// postings in doubt found, their rows written and totalled. Three shapes of
// 200 and of 400 MB, so that twice the journal shows whether it takes
// twice the time:
//   lines      journal lines (postings: approved, in doubt, declined, cut
//              off), the last one torn
//   one-line   one line without an end: a posting whose message never
//              closes, the whole size
//   half-line  lines for half the size, then one line without an end
// A blocked rotation lets a journal grow that large; 1.2.0's reader took
// 80 s over one 200 MB line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/journal_fixture.h"
#include "tools/ktn_client/in_doubt_report.h"
#include "tools/ktn_client/journal_tally.h"

namespace {

using ktn::client::JournalTally;
using velmora::journal::Field;
using velmora::journal::FormatLine;
using velmora::journal::LineKind;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMegabyte = 1024 * 1024;

enum Shape { kLines, kOneLine, kHalfLine };

// The machine's timings are noisy: each case runs three times; the best
// and the median are reported.
double Minimum(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// Postings' lines until text holds bytes: of every 100, 90 approved, 6 in
// doubt, 3 declined and 1 cut off in the call.
void AppendPostings(std::string& text, std::size_t bytes) {
  for (uint64_t op = 1; text.size() < bytes; ++op) {
    const std::string seq = std::to_string(op % 65535 + 1);
    const std::string amount = std::to_string(op % 2 == 0 ? -static_cast<long>(op % 5000) - 1
                                                          : static_cast<long>(op % 700) + 1);
    switch (op % 100) {
      case 0:
        text += plugin_test::Begun("2026-12-18 09:00:00.000", op, amount);
        break;
      case 1:
      case 2:
      case 3:
        text += plugin_test::PostingLines(op, seq, amount, "declined", "51");
        break;
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:
        text += plugin_test::PostingLines(op, seq, amount, "in-doubt", "-11003");
        break;
      default:
        text += plugin_test::PostingLines(op, seq, amount, "approved", "0");
    }
  }
}

std::string Journal(Shape shape, std::size_t bytes) {
  std::string text(velmora::journal::kJournalHeader);
  text += velmora::journal::kLineEnd;
  text.reserve(bytes + kMegabyte);
  if (shape == kLines) {
    AppendPostings(text, bytes);
    text.resize(bytes);  // the last line torn
    return text;
  }
  if (shape == kHalfLine) AppendPostings(text, bytes / 2);
  // A posting in doubt whose message never ends.
  std::string line = FormatLine(plugin_test::OperationLine(
      "2026-12-18 09:12:03.000", LineKind::kPost, 999999999,
      {{Field::kAmount, "-10"}, {Field::kCode, "-11003"}, {Field::kOutcome, "in-doubt"}}));
  line.resize(line.size() - velmora::journal::kLineEnd.size());
  text += line + " message=\"";
  text.resize(bytes, 'x');
  return text;
}

// The journal of the case's shape and size, made once for its repetitions.
const std::string& JournalFor(const benchmark::State& state) {
  static std::pair<std::pair<int64_t, int64_t>, std::string> made{{-1, -1}, {}};
  const std::pair<int64_t, int64_t> wanted{state.range(0), state.range(1)};
  if (made.first != wanted) {
    made.second.clear();
    made.second.shrink_to_fit();
    made.second = Journal(static_cast<Shape>(wanted.first),
                          static_cast<std::size_t>(wanted.second) * kMegabyte);
    made.first = wanted;
  }
  return made.second;
}

// What ktnclient in-doubt does between its reads and its output.
void BM_InDoubtReport(benchmark::State& state) {
  const std::string& text = JournalFor(state);
  std::size_t listed = 0;
  for (auto _ : state) {
    JournalTally tally;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      tally.Feed(std::string_view(text).substr(at, kChunk));
    }
    tally.EndFile();
    ktn::client::Totals totals;
    std::string out;
    for (const ktn::client::PostingInDoubt& posting : tally.InDoubt()) {
      if (posting.reconciled) continue;
      totals.Add(posting);
      out += ktn::client::TextLine(ktn::client::RowOf("journal.log", posting), false);
      out += '\n';
    }
    out += totals.Line();
    listed = static_cast<std::size_t>(totals.postings());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["listed"] = static_cast<double>(listed);
}

// The floor: the same chunks, each line end found with memchr.
void BM_LineEnds(benchmark::State& state) {
  const std::string& text = JournalFor(state);
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      const char* from = text.data() + at;
      const char* end = from + std::min(kChunk, text.size() - at);
      while ((from = static_cast<const char*>(std::memchr(from, '\n', end - from))) != nullptr) {
        ++lines;
        ++from;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Each case's floor right after its report, so that one journal serves both.
int main(int argc, char** argv) {
  for (const int64_t shape : {kLines, kOneLine, kHalfLine}) {
    for (const int64_t megabytes : {200, 400}) {
      for (const auto& [name, function] : {std::pair{"BM_InDoubtReport", &BM_InDoubtReport},
                                           std::pair{"BM_LineEnds", &BM_LineEnds}}) {
        benchmark::RegisterBenchmark(name, function)
            ->Args({shape, megabytes})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->ComputeStatistics("min", Minimum);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
