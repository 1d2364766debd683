// Arbitrary bytes through the journal line's reader, and what it read
// through the writer and the reader again: the reader never takes more
// than the first line, the writer's line is printable ASCII ending in
// CR LF, and a line once written reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/journal_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace velmora::journal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Line first;
  const Parsed parsed = ParseLine(text, first);
  const std::size_t lineFeed = text.find('\n');
  const std::size_t length = lineFeed == std::string_view::npos ? size : lineFeed + 1;
  if (parsed.length != length) std::abort();
  if (parsed.state == LineState::kWhole && lineFeed == std::string_view::npos) std::abort();
  if (parsed.state == LineState::kTorn && lineFeed != std::string_view::npos) std::abort();
  if (!first.kind) return 0;

  const std::string written = FormatLine(first);
  if (!written.ends_with(kLineEnd)) std::abort();
  for (std::size_t i = 0; i + kLineEnd.size() < written.size(); ++i) {
    const auto byte = static_cast<unsigned char>(written[i]);
    if (byte < 0x20 || byte >= 0x7F) std::abort();
  }
  Line again;
  if (ParseLine(written, again).state != LineState::kWhole || again.kind != first.kind) {
    std::abort();
  }
  if (FormatLine(again) != written) std::abort();
  return 0;
}
