// The control command's settings for the next transaction.
#include "tools/transaction_server/control_plan.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

namespace ktn::sim {
namespace {

// Key pairs that the platform makes in seconds; an 8192-bit pair takes it
// minutes, so a test sends such a key as a keyblob.
constexpr int kKeyLengths[] = {512, 1024, 2048, 4096};

}  // namespace

std::string* ReplyField(ReplyFields& f, std::string_view name) {
  if (name == "status") return &f.status;
  if (name == "code") return &f.code;
  if (name == "type3text") return &f.typeThreeText;
  if (name == "type3or4text") return &f.typeThreeOrFourText;
  if (name == "message") return &f.message;
  if (name == "balance") return &f.balance;
  if (name == "number") return &f.number;
  if (name == "text1") return &f.text1;
  if (name == "text2") return &f.text2;
  if (name == "flag") return &f.flag;
  return nullptr;
}

// Settings go into plan word by word, so an error text leaves the earlier words' changes in place.
// A key given twice keeps its last value.
std::string ParsePlan(std::string_view words, Plan& plan) {
  while (!words.empty()) {
    const std::size_t blank = words.find(' ');
    const std::string_view word = words.substr(0, blank);
    // Without a further blank the whole rest goes: npos + 1 would wrap to 0, remove nothing and
    // loop for ever.
    words.remove_prefix(blank == std::string_view::npos ? words.size() : blank + 1);
    // Leading or doubled blanks give empty words, which are no error.
    if (word.empty()) continue;
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) return "want key=value: " + std::string(word);
    const std::string_view key = word.substr(0, eq);
    // Decoded only after the splits at the blank and the first '=', so a value can hold %20 or a
    // further '='.
    const std::optional<std::string> value = PercentDecode(word.substr(eq + 1));
    if (!value) return "bad %XX in " + std::string(key);
    // Stays -1 when the value does not begin with a number. isNumber also wants every character
    // used: "12x" stops at the x, so delay=12x falls through to "bad setting".
    long number = -1;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    const bool isNumber =
        error == std::errc{} && end == value->data() + value->size() && number >= 0;
    if (key == "fault") {
      const Fault* fault = FindFault(*value);
      if (fault == nullptr) return "unknown fault " + *value;
      plan.fault = fault;
    } else if (key == "at" && isNumber) {
      // at=0 is a setting of its own, distinct from an absent at, which leaves the row's default
      // in force.
      plan.at = static_cast<std::size_t>(number);
    } else if (key == "delay" && isNumber) {
      plan.delayMs = static_cast<int>(number);
    } else if (key == "keydelay" && isNumber) {
      plan.keyDelayMs = static_cast<int>(number);
    } else if (key == "hold" && isNumber) {
      plan.holdMs = static_cast<int>(number);
    } else if (key == "keybits" && std::find(std::begin(kKeyLengths), std::end(kKeyLengths),
                                             number) != std::end(kKeyLengths)) {
      plan.keyBits = static_cast<int>(number);
    } else if (key == "keyblob") {
      const std::optional<std::string> blob = FromHex(*value);
      if (!blob) return "keyblob wants hex digits";
      plan.keyBlob = *blob;
    } else if (key == "echo" && isNumber) {
      plan.echo = number != 0;
    } else if (ReplyFields probe; ReplyField(probe, key) != nullptr) {
      // The probe is thrown away and only tells whether the key names a reply field. An empty
      // value is stored too, and so still counts as a replacement.
      plan.reply[std::string(key)] = *value;
    } else {
      return "bad setting " + std::string(word);
    }
  }
  return {};
}

}  // namespace ktn::sim
