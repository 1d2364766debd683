// A stand-in for the station program: loads the card-reader plug-in, calls
// its exports and prints what they answer. Built twice from this source:
// station.exe offers the station functions GetStationFunctions and
// CreateOKToolbar; station-bare.exe (KTN_STATION_BARE) offers neither, so
// that the plug-in's fallbacks run.
#include "common/win32_handles.h"

#include "common/card_mask.h"
#include "common/module_folder.h"
#include "common/printable_text.h"
#include <commctrl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/interface.h"

namespace {

constexpr char kUsage[] =
    "usage: %s [options] command...\n"
    "Loads the card-reader plug-in and runs the commands in order, in one process:\n"
    "  balance [CARD]       ReadCardInfo (no CARD, or \"\": the card ID dialog)\n"
    "  post CARD CENTS      DoCardTransaction; a negative amount is a deduction\n"
    "  configure            ReaderConfiguration (the configuration dialog)\n"
    "  wait                 prints \"wait N\" (N counts from 1) and reads one line of stdin\n"
    "                       before the next command; a script changes settings meanwhile\n"
    "Options:\n"
    "  --plugin PATH        the plug-in to load (default: Velmora.dll from this program's folder)\n"
    "  --check-record       fill each CardInfo with 0xA5 first and report any byte of the\n"
    "                       station's own that the plug-in changed\n"
    "  --unterminated-card  a CARD of 128 characters or more fills the whole cardID\n"
    "                       field, with no NUL after it\n"
#ifndef KTN_STATION_BARE
    "  --dialog-answer ID   the station's dialog function shows nothing: it reports its\n"
    "                       arguments, writes ID as the card ID and confirms\n"
    "  --dialog-cancel      the same, but cancels\n"
    "  --empty-dialog-slot  GetStationFunctions leaves the dialog slot empty\n"
#endif
    "Each command prints: NAME status=N balance=CENTS cardID=\"****LAST\" message=\"...\"\n"
    "(the message with every byte outside printable ASCII as \\xHH)\n"
    "Exit status: 0 when every card operation was approved, 1 when one was not,\n"
    "2 usage, 3 the plug-in not loadable.\n";

constexpr uint8_t kSentinel = 0xA5;

enum class DialogMode { kReal, kAnswer, kCancel, kEmptySlot };

struct StationOptions {
  std::string pluginPath;
  bool checkRecord = false;
  bool unterminatedCard = false;
  DialogMode dialogMode = DialogMode::kReal;
  std::string dialogAnswer;
};

// The plug-in calls the station functions while it loads, before main has
// anything else to tell them; the options are here for them.
StationOptions g_options;
HMODULE g_plugin = nullptr;
CardInfo* g_currentRecord = nullptr;

}  // namespace

#ifndef KTN_STATION_BARE
namespace {

// The station's modal dialog function: the platform's, or a scripted one
// that shows nothing and reports how it was called.
INT_PTR WINAPI StationDialogBox(HINSTANCE instance, LPCSTR templateName, HWND parent,
                                DLGPROC procedure, LPARAM parameter) {
  if (g_options.dialogMode != DialogMode::kAnswer && g_options.dialogMode != DialogMode::kCancel) {
    return DialogBoxParamA(instance, templateName, parent, procedure, parameter);
  }
  const bool namedTemplate = !IS_INTRESOURCE(templateName);
  const bool intoRecord =
      g_currentRecord != nullptr && parameter == reinterpret_cast<LPARAM>(g_currentRecord->cardID);
  std::printf("dialogBox template=\"%s\" instance=%s parent=%p procedure=%s parameter=%s\n",
              namedTemplate ? templateName : "#", instance == g_plugin ? "plugin" : "other",
              static_cast<void*>(parent), procedure != nullptr ? "set" : "null",
              intoRecord ? "cardID" : "other");
  if (g_options.dialogMode == DialogMode::kCancel) return 0;
  char* cardID = reinterpret_cast<char*>(parameter);
  const std::size_t length =
      std::min(g_options.dialogAnswer.size(), sizeof g_currentRecord->cardID - 1);
  std::memcpy(cardID, g_options.dialogAnswer.data(), length);
  cardID[length] = '\0';
  return 1;
}

}  // namespace

// The station functions that the plug-in looks up in this program.
extern "C" __declspec(dllexport) int32_t
    GetStationFunctions(StationFunctionTable* table, int32_t size) {
  if (table == nullptr || size < static_cast<int32_t>(sizeof *table)) return 0;
  velmora::SetMessageBoxSlot(*table, MessageBoxA);
  if (g_options.dialogMode != DialogMode::kEmptySlot) {
    velmora::SetDialogBoxSlot(*table, StationDialogBox);
  }
  return 1;
}

// A row of text buttons along the bottom of parent, which grows to make
// room; items holds count pairs of (command id, station's number), and a
// button sends its command id to parent. The caller destroys the window.
extern "C" __declspec(dllexport) HWND
    CreateOKToolbar(HWND parent, int32_t count, const int32_t* items) {
  constexpr int32_t kMostButtons = 8;
  if (parent == nullptr || items == nullptr || count <= 0 || count > kMostButtons) return nullptr;
  HWND toolbar = CreateWindowExA(
      0, TOOLBARCLASSNAMEA, nullptr,
      WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | TBSTYLE_LIST | CCS_BOTTOM | CCS_NODIVIDER, 0, 0, 0, 0,
      parent, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (toolbar == nullptr) return nullptr;
  SendMessageA(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  std::vector<TBBUTTON> buttons(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const int32_t command = items[2 * i];
    const char* label = command == IDOK ? "OK" : command == IDCANCEL ? "Cancel" : "Button";
    TBBUTTON& button = buttons[static_cast<std::size_t>(i)];
    button.iBitmap = I_IMAGENONE;
    button.idCommand = command;
    button.fsState = TBSTATE_ENABLED;
    button.fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE | BTNS_SHOWTEXT;
    button.iString = reinterpret_cast<INT_PTR>(label);
  }
  SendMessageA(toolbar, TB_ADDBUTTONSA, buttons.size(), reinterpret_cast<LPARAM>(buttons.data()));
  SendMessageA(toolbar, TB_AUTOSIZE, 0, 0);
  // The dialog grows by the toolbar's height, so that the row sits below
  // the dialog's own controls instead of over them.
  RECT bar{};
  RECT frame{};
  GetWindowRect(toolbar, &bar);
  GetWindowRect(parent, &frame);
  SetWindowPos(parent, nullptr, 0, 0, frame.right - frame.left,
               frame.bottom - frame.top + (bar.bottom - bar.top), SWP_NOMOVE | SWP_NOZORDER);
  SendMessageA(toolbar, TB_AUTOSIZE, 0, 0);
  return toolbar;
}
#endif

namespace {

// An exception that no handler took: say which, and end with its code.
LONG WINAPI ReportUnhandledException(EXCEPTION_POINTERS* exception) {
  std::printf("station: unhandled exception 0x%08lX\n",
              static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
  std::fflush(stdout);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The card ID and its NUL; with --unterminated-card, a card ID of 128
// characters or more fills the field without one, as a careless station
// program may leave it.
void PrepareRecord(CardInfo& record, std::string_view cardID) {
  std::memset(&record, g_options.checkRecord ? kSentinel : 0, sizeof record);
  const std::size_t room = sizeof record.cardID - (g_options.unterminatedCard ? 0 : 1);
  const std::size_t length = std::min(cardID.size(), room);
  std::memcpy(record.cardID, cardID.data(), length);
  if (length < sizeof record.cardID) record.cardID[length] = '\0';
}

// The bytes that stay the station's: stationData whole, and message past
// the plug-in's 255.
void CheckRecord(const CardInfo& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  const auto changed = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (bytes[i] != kSentinel) return static_cast<long>(i);
    }
    return -1L;
  };
  long offset = changed(offsetof(CardInfo, stationData), offsetof(CardInfo, cardID));
  if (offset < 0)
    offset = changed(offsetof(CardInfo, message) + velmora::kMessageLimit, sizeof record);
  if (offset < 0) {
    std::printf("record: intact\n");
  } else {
    std::printf("record: changed at offset %ld\n", offset);
  }
}

void Report(const char* name, int32_t status, const CardInfo& record) {
  // The card ID is shown masked: the host's output may end up in a log.
  const std::string card =
      common::MaskCard({record.cardID, strnlen(record.cardID, sizeof record.cardID)});
  // The message is the server's text: the card masked in it, and escaped,
  // so that no control sequence of its reaches the terminal.
  const std::string message = common::PrintableText(
      common::MaskCardIn({record.message, strnlen(record.message, sizeof record.message)},
                         {record.cardID, strnlen(record.cardID, sizeof record.cardID)}));
  std::printf("%s status=%d balance=%d cardID=\"%s\" message=\"%s\"\n", name,
              static_cast<int>(status), static_cast<int>(record.balance),
              record.cardID[0] != '\0' ? common::PrintableText(card).c_str() : "", message.c_str());
  if (g_options.checkRecord) CheckRecord(record);
  std::fflush(stdout);
}

bool ParseCents(const char* text, int32_t& cents) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  cents = static_cast<int32_t>(value);
  return true;
}

bool IsCommand(std::string_view word) {
  return word == "balance" || word == "post" || word == "configure" || word == "wait";
}

// The wait command: says which wait it is, then holds until stdin gives a
// line or ends.
void WaitForInput(int number) {
  std::printf("wait %d\n", number);
  std::fflush(stdout);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(input, &byte, 1, &got, nullptr) && got == 1 && byte != '\n') {
  }
}

using platform::FindExport;

int Usage(const char* program) {
  std::fprintf(stderr, kUsage, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(ReportUnhandledException);
  InitCommonControls();

  int next = 1;
  for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; ++next) {
    const std::string_view option = argv[next];
    if (option == "--plugin" && next + 1 < argc) {
      g_options.pluginPath = argv[++next];
    } else if (option == "--check-record") {
      g_options.checkRecord = true;
    } else if (option == "--unterminated-card") {
      g_options.unterminatedCard = true;
#ifndef KTN_STATION_BARE
    } else if (option == "--dialog-answer" && next + 1 < argc) {
      g_options.dialogMode = DialogMode::kAnswer;
      g_options.dialogAnswer = argv[++next];
    } else if (option == "--dialog-cancel") {
      g_options.dialogMode = DialogMode::kCancel;
    } else if (option == "--empty-dialog-slot") {
      g_options.dialogMode = DialogMode::kEmptySlot;
#endif
    } else {
      return Usage(argv[0]);
    }
  }
  if (next >= argc) return Usage(argv[0]);
  if (g_options.pluginPath.empty()) g_options.pluginPath = common::ModuleFolder() + "Velmora.dll";

  g_plugin = LoadLibraryA(g_options.pluginPath.c_str());
  if (g_plugin == nullptr) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "station: cannot load %s (error %lu)\n", g_options.pluginPath.c_str(),
                 static_cast<unsigned long>(error));
    return 3;
  }
  const auto readCardInfo = FindExport<ReadCardInfoFn>(g_plugin, "ReadCardInfo");
  const auto doCardTransaction = FindExport<DoCardTransactionFn>(g_plugin, "DoCardTransaction");
  const auto readerConfiguration =
      FindExport<ReaderConfigurationFn>(g_plugin, "ReaderConfiguration");
  if (readCardInfo == nullptr || doCardTransaction == nullptr || readerConfiguration == nullptr) {
    std::fprintf(stderr, "station: %s lacks the card-reader exports\n",
                 g_options.pluginPath.c_str());
    return 3;
  }

  // The record stays the station's: one for every command, in its own
  // storage, as a station keeps it.
  static CardInfo record;
  g_currentRecord = &record;
  bool allApproved = true;
  int waits = 0;
  while (next < argc) {
    const std::string_view command = argv[next++];
    if (command == "balance") {
      const char* cardID = next < argc && !IsCommand(argv[next]) ? argv[next++] : "";
      PrepareRecord(record, cardID);
      const int32_t status = readCardInfo(&record);
      Report("ReadCardInfo", status, record);
      allApproved = allApproved && status == VELMORA_APPROVED;
    } else if (command == "post") {
      int32_t cents = 0;
      if (next + 1 >= argc || !ParseCents(argv[next + 1], cents)) return Usage(argv[0]);
      PrepareRecord(record, argv[next]);
      next += 2;
      const int32_t status = doCardTransaction(&record, cents);
      Report("DoCardTransaction", status, record);
      allApproved = allApproved && status == VELMORA_APPROVED;
    } else if (command == "configure") {
      const int32_t result = readerConfiguration(GetActiveWindow());
      std::printf("ReaderConfiguration result=%d\n", static_cast<int>(result));
      std::fflush(stdout);
    } else if (command == "wait") {
      WaitForInput(++waits);
    } else {
      return Usage(argv[0]);
    }
  }
  // A site check can be scripted on this.
  return allApproved ? 0 : 1;
}
