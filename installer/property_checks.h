// The installer's public properties that reach a station (its registry
// values and Velmora.ini), each with what the station takes. The
// installer checks every one given before it writes or removes anything,
// and refuses the whole run on a value outside it. Pure, no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::installer {

struct PropertyRule {
  enum class Kind {
    kNumber,   // decimal digits, no sign, no leading zero, from min to max
    kAddress,  // dotted IPv4: four numbers 0 to 255 without leading zeros
    kPins,     // one or two key pins separated by one comma, or "none"
    kPath,     // a file path: no control character, '"' or '|', no device name
  };
  const char* property;  // as msiexec takes it
  const char* setting;   // its key in Velmora.ini [Settings]; nullptr: a registry value's
  Kind kind;
  uint32_t min = 0;  // kNumber
  uint32_t max = 0;
};

// Every property checked: the registry's, then Velmora.ini's in the
// plug-in's settings order.
std::span<const PropertyRule> PropertyRules();

// Whether value is one the station takes for rule's property.
bool Accepts(const PropertyRule& rule, std::string_view value);

// What the station takes for rule's property, in words: "a decimal
// number from 1 to 65535".
std::string Expected(const PropertyRule& rule);

// The longest time limit, in seconds (the plug-in's).
inline constexpr uint32_t kLongestTimeLimit = 3600;

// The longest journal path the plug-in reads whole (its field holds
// MAX_PATH characters with the NUL).
inline constexpr std::size_t kLongestJournalPath = 259;

}  // namespace velmora::installer
