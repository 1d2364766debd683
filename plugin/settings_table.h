// The plug-in's settings table: every key of [Settings] in Velmora.ini, its
// default and its field of the settings record. LoadSettings and
// WriteSetting look every key up here; the build prints it for the
// packaging scripts (settings_table_text.cpp).
#pragma once

#include <windows.h>

#include <cstdint>

#include "ktnlink/interface.h"
#include "plugin/settings.h"

namespace velmora {

// Every key of [Settings], in the order LoadSettings reads them: a number
// with its default, or a text (default empty). A number with a source is a
// time limit in seconds, held to 0 to kLongestTimeoutSeconds and read
// again before each transaction.
struct Setting {
  const char* key;
  int32_t defaultValue;
  int32_t PluginSettings::*number;
  char (PluginSettings::*text)[MAX_PATH];
  LimitSource PluginSettings::*source = nullptr;
};
inline constexpr Setting kSettings[] = {
    {"PortNumber", ktn::kDefaultServerPort, &PluginSettings::PortNumber, nullptr},
    {"CustomerNumber", 1, &PluginSettings::CustomerNumber, nullptr},
    {"TerminalID", 1, &PluginSettings::TerminalID, nullptr},
    {"AccountType", 0, &PluginSettings::AccountType, nullptr},
    {"BillType", kDefaultBillType, &PluginSettings::BillType, nullptr},
    {"ConnectTimeout", kDefaultConnectTimeoutSeconds, &PluginSettings::ConnectTimeout, nullptr,
     &PluginSettings::ConnectTimeoutSource},
    {"AnswerTimeout", kDefaultAnswerTimeoutSeconds, &PluginSettings::AnswerTimeout, nullptr,
     &PluginSettings::AnswerTimeoutSource},
    {"JournalFile", 0, nullptr, &PluginSettings::JournalFile},
};

}  // namespace velmora
