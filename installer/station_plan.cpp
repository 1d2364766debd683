// The plan's text both ways.
#include "installer/station_plan.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "common/hex.h"

namespace velmora::installer {

namespace {

using Kind = ValueChange::Kind;

// The runs' words, in the order of Run.
constexpr std::string_view kRunWords[] = {"install", "upgrade", "uninstall"};

bool IsName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::string Hex(const std::string& data) {
  return ktn::hex::Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// One entry of the plan into plan; false when it is none that EncodePlan
// writes.
bool DecodeEntry(std::string_view entry, Plan& plan) {
  const std::size_t mark = entry.find_first_of("=:");
  if (mark == std::string_view::npos || !IsName(entry.substr(0, mark))) return false;
  std::string name(entry.substr(0, mark));
  std::string_view rest = entry.substr(mark + 1);
  if (entry[mark] == ':') {
    std::optional<std::string> text = ktn::hex::Decode(rest);
    if (!text) return false;
    plan.settings.push_back({std::move(name), std::move(*text)});
    return true;
  }
  if (rest.empty()) return false;
  ValueChange change;
  switch (rest.front()) {
    case 'L':
      change.kind = Kind::kLeave;
      break;
    case 'R':
      change.kind = Kind::kRemove;
      break;
    case 'W':
      change.kind = Kind::kWrite;
      break;
    case 'P':
      change.kind = Kind::kRestore;
      break;
    default:
      return false;
  }
  rest.remove_prefix(1);
  if (change.kind == Kind::kWrite || change.kind == Kind::kRestore) {
    std::optional<std::string> data = ktn::hex::Decode(rest);
    if (!data) return false;
    change.data = std::move(*data);
  } else if (!rest.empty()) {
    return false;
  }
  plan.values.push_back({std::move(name), std::move(change)});
  return true;
}

}  // namespace

std::string EncodePlan(const Plan& plan) {
  std::string text(kRunWords[static_cast<std::size_t>(plan.run)]);
  for (const PlannedChange& planned : plan.values) {
    text += ';' + planned.name + '=';
    switch (planned.change.kind) {
      case Kind::kLeave:
        text += 'L';
        break;
      case Kind::kRemove:
        text += 'R';
        break;
      case Kind::kWrite:
        text += 'W' + Hex(planned.change.data);
        break;
      case Kind::kRestore:
        text += 'P' + Hex(planned.change.data);
        break;
    }
  }
  for (const PlannedSetting& setting : plan.settings) {
    text += ';' + setting.key + ':' + Hex(setting.text);
  }
  return text;
}

std::optional<Plan> DecodePlan(std::string_view text) {
  std::size_t end = std::min(text.find(';'), text.size());
  const auto word = std::find(std::begin(kRunWords), std::end(kRunWords), text.substr(0, end));
  if (word == std::end(kRunWords)) return std::nullopt;
  Plan plan;
  plan.run = static_cast<Run>(word - std::begin(kRunWords));
  while (end < text.size()) {
    const std::size_t start = end + 1;
    end = std::min(text.find(';', start), text.size());
    if (!DecodeEntry(text.substr(start, end - start), plan)) return std::nullopt;
  }
  return plan;
}

}  // namespace velmora::installer
