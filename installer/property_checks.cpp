// The checks of the installer's properties: what a station takes, each rule
// in words for the installer's log.
#include "installer/property_checks.h"

#include <algorithm>
#include <array>

#include "common/pin_text.h"

namespace velmora::installer {

namespace {

using Kind = PropertyRule::Kind;

constexpr PropertyRule kRules[] = {
    {"SERVERADDRESS", nullptr, Kind::kAddress},
    {"SERVERKEYSHA256", nullptr, Kind::kPins},
    {"PORTNUMBER", "PortNumber", Kind::kNumber, 1, 65535},
    {"CUSTOMERNUMBER", "CustomerNumber", Kind::kNumber, 1, 65535},
    {"TERMINALID", "TerminalID", Kind::kNumber, 1, 99999},
    {"ACCOUNTTYPE", "AccountType", Kind::kNumber, 0, 3},
    {"BILLTYPE", "BillType", Kind::kNumber, 0, 65535},
    {"CONNECTTIMEOUT", "ConnectTimeout", Kind::kNumber, 0, kLongestTimeLimit},
    {"ANSWERTIMEOUT", "AnswerTimeout", Kind::kNumber, 0, kLongestTimeLimit},
    {"JOURNALFILE", "JournalFile", Kind::kPath},
};

// The word that tells the value removes the pin.
constexpr std::string_view kNoPin = "none";

// The names that Windows opens as a device in any folder, with or without
// an extension.
constexpr std::array<std::string_view, 24> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",   "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$",
};

// Decimal digits without a leading zero ("0" itself aside) and their
// value, at most max; false for anything else.
bool ReadDecimal(std::string_view text, uint32_t max, uint32_t& value) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > max) return false;  // before it could overflow: max < 2^32 / 10
  }
  return true;
}

bool IsAddress(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    // The last part runs to the end: a dot in it is no digit.
    const std::size_t end = part < 3 ? text.find('.') : text.size();
    uint32_t value = 0;
    if (end == std::string_view::npos || !ReadDecimal(text.substr(0, end), 255, value))
      return false;
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

bool IsDeviceName(std::string_view component) {
  // "CON.txt", "con ", "COM1.log" open the device as well.
  component = component.substr(0, component.find('.'));
  while (!component.empty() && component.back() == ' ') component.remove_suffix(1);
  return std::any_of(kDeviceNames.begin(), kDeviceNames.end(), [component](std::string_view name) {
    return std::equal(
        name.begin(), name.end(), component.begin(), component.end(),
        [](char upper, char c) { return upper == (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  });
}

bool IsPath(std::string_view text) {
  if (text.size() > kLongestJournalPath) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '|') return false;
  }
  while (!text.empty()) {
    const std::size_t separator = text.find_first_of("\\/");
    if (IsDeviceName(text.substr(0, separator))) return false;
    text.remove_prefix(separator == std::string_view::npos ? text.size() : separator + 1);
  }
  return true;
}

}  // namespace

std::span<const PropertyRule> PropertyRules() { return kRules; }

bool Accepts(const PropertyRule& rule, std::string_view value) {
  switch (rule.kind) {
    case Kind::kNumber: {
      uint32_t number = 0;
      return ReadDecimal(value, rule.max, number) && number >= rule.min;
    }
    case Kind::kAddress:
      return IsAddress(value);
    case Kind::kPins:
      return value == kNoPin || common::ParsePinText(value).has_value();
    case Kind::kPath:
      return IsPath(value);
  }
  return false;
}

std::string Expected(const PropertyRule& rule) {
  switch (rule.kind) {
    case Kind::kNumber:
      return "a decimal number from " + std::to_string(rule.min) + " to " +
             std::to_string(rule.max);
    case Kind::kAddress:
      return "an IPv4 address: four decimal numbers from 0 to 255 without leading zeros, separated "
             "by dots";
    case Kind::kPins:
      return "one SHA-256 pin of 64 hex digits, not all zeros, or two separated by one comma, or "
             "none";
    case Kind::kPath:
      return "a file path of at most " + std::to_string(kLongestJournalPath) +
             " characters without control characters, '\"' or '|', naming no device (CON, PRN, "
             "AUX, NUL, COM1 to COM9, LPT1 to LPT9)";
  }
  return {};
}

}  // namespace velmora::installer
