// The card ID dialog, shown by ReadCardInfo and DoCardTransaction of the real
// plug-in. This program plays the station program: it exports
// GetStationFunctions, whose slot 4 records the call and runs
// DialogBoxParamA, and CreateOKToolbar. A scripted user acts inside the
// dialog's modal loop (card_dialog_fixture.h).
//
// Without KTN_CARD_DIALOG_STATION_FUNCTIONS the same cases run in a program
// that offers neither function, so the plug-in falls back to the platform's
// dialog function and shows no toolbar.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card_dialog_fixture.h"
#include "plugin/resources/resource.h"
#include "plugin/station_host.h"

using carddlg_test::DialogScript;
using carddlg_test::PluginCopy;
namespace act = carddlg_test::act;

namespace {

constexpr char kTemplatePrompt[] =
    "Please enter your card ID number,\nor swipe your card in the card reader.";
constexpr char kUserCancelled[] = "User cancelled.";
constexpr int32_t kPostedAmount = -10;

#ifdef KTN_CARD_DIALOG_STATION_FUNCTIONS
constexpr bool kStationFunctions = true;
#else
constexpr bool kStationFunctions = false;
#endif

// What the station program saw of the plug-in.
struct StationRecord {
  int getStationFunctionsCalls = 0;
  int32_t tableSize = 0;

  int dialogCalls = 0;
  HINSTANCE dialogInstance = nullptr;
  std::string dialogTemplate;
  HWND dialogParent = nullptr;
  LPARAM dialogParameter = 0;
  INT_PTR dialogResult = -2;

  int toolbarCalls = 0;
  HWND toolbarParent = nullptr;
  int32_t toolbarCount = 0;
  const int32_t* toolbarItems = nullptr;
  HWND toolbar = nullptr;
};
StationRecord g_station;

INT_PTR WINAPI StationDialogBox(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC procedure,
                                LPARAM parameter) {
  ++g_station.dialogCalls;
  g_station.dialogInstance = instance;
  g_station.dialogTemplate = IS_INTRESOURCE(name) ? "#" : name;
  g_station.dialogParent = parent;
  g_station.dialogParameter = parameter;
  g_station.dialogResult = DialogBoxParamA(instance, name, parent, procedure, parameter);
  return g_station.dialogResult;
}

}  // namespace

#ifdef KTN_CARD_DIALOG_STATION_FUNCTIONS
// The station program's functions, looked up by the plug-in at load.
extern "C" __declspec(dllexport) int32_t GetStationFunctions(StationFunctionTable* table,
                                                             int32_t size) {
  ++g_station.getStationFunctionsCalls;
  g_station.tableSize = size;
  table->dialogBox = StationDialogBox;
  return 1;
}

// A hidden, unowned window: only the plug-in's DestroyWindow can end it.
extern "C" __declspec(dllexport) HWND CreateOKToolbar(HWND parent, int32_t count,
                                                      const int32_t* items) {
  ++g_station.toolbarCalls;
  g_station.toolbarParent = parent;
  g_station.toolbarCount = count;
  g_station.toolbarItems = items;
  g_station.toolbar = CreateWindowExA(0, "STATIC", "OK toolbar", WS_POPUP, 0, 0, 100, 20, nullptr,
                                      nullptr, GetModuleHandleA(nullptr), nullptr);
  return g_station.toolbar;
}
#endif

namespace {

// The desktop, the plug-in, the station's window and the scripted user,
// made once per process in this order (the desktop must come first).
class StationEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string desktop = kStationFunctions ? "carddlg-station" : "carddlg-bare";
    if (std::getenv("KTN_CARD_DIALOG_CHILD") != nullptr) desktop += "-child";
    onVirtualDesktop = carddlg_test::UseVirtualDesktop(desktop);
    PluginCopy::Get();
    owner = std::make_unique<carddlg_test::OwnerWindow>();
    script = std::make_unique<DialogScript>();
  }
  void TearDown() override {
    script.reset();
    owner.reset();
  }

  bool onVirtualDesktop = false;
  std::unique_ptr<carddlg_test::OwnerWindow> owner;
  std::unique_ptr<DialogScript> script;
};
StationEnvironment* const g_environment = static_cast<StationEnvironment*>(
    testing::AddGlobalTestEnvironment(new StationEnvironment));

enum class Operation { kReadCardInfo, kDoCardTransaction };

CardInfo* g_info = nullptr;  // the record of the operation under way, for checks in steps

struct OperationResult {
  int32_t status = 0;
  CardInfo before{};
  CardInfo after{};
};

// Runs one card operation with an empty card ID, the station's window
// active, and the script acting in the dialog.
OperationResult RunOperation(Operation operation, std::vector<DialogScript::Step> steps) {
  OperationResult result;
  std::memset(&result.before, 0xA5, sizeof result.before);
  result.before.cardID[0] = '\0';  // empty, with old bytes behind the NUL
  result.after = result.before;

  g_station = StationRecord{.getStationFunctionsCalls = g_station.getStationFunctionsCalls,
                            .tableSize = g_station.tableSize};
  g_environment->owner->Activate();
  EXPECT_EQ(GetActiveWindow(), g_environment->owner->handle());
  g_environment->owner->ResetCount();

  DialogScript& script = *g_environment->script;
  const std::size_t stepCount = steps.size();
  script.Start(std::move(steps));
  g_info = &result.after;
  const PluginCopy& plugin = PluginCopy::Get();
  result.status = operation == Operation::kReadCardInfo
                      ? plugin.readCardInfo()(&result.after)
                      : plugin.doCardTransaction()(&result.after, kPostedAmount);
  g_info = nullptr;
  script.Finish();
  carddlg_test::DispatchQueuedMessages();  // delivers what the plug-in posted to the owner

  EXPECT_EQ(script.dialogsSeen(), 1);
  EXPECT_EQ(script.stepsRun(), stepCount) << "the dialog closed before the script ended";
  EXPECT_FALSE(script.leftOpen()) << "the dialog stayed open after the script";
  EXPECT_FALSE(IsWindow(script.dialog()));
  return result;
}

std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// Checks common to every run: the dialog call, the toolbar's life.
void ExpectStationSaw(bool confirmed) {
  if (!kStationFunctions) return;
  EXPECT_EQ(g_station.getStationFunctionsCalls, 1);
  EXPECT_EQ(g_station.tableSize, 20);
  EXPECT_EQ(g_station.dialogCalls, 1);
  EXPECT_EQ(g_station.dialogInstance, PluginCopy::Get().module());
  EXPECT_EQ(g_station.dialogTemplate, "CardPIN");
  EXPECT_EQ(g_station.dialogParent, g_environment->owner->handle());
  EXPECT_EQ(g_station.dialogResult, confirmed ? 1 : 0);

  EXPECT_EQ(g_station.toolbarCalls, 1);
  EXPECT_EQ(g_station.toolbarParent, g_environment->script->dialog());
  EXPECT_EQ(g_station.toolbarCount, 2);
  ASSERT_NE(g_station.toolbarItems, nullptr);
  // Still readable after the dialog: the table outlives the call.
  const std::array<int32_t, 4> items = {g_station.toolbarItems[0], g_station.toolbarItems[1],
                                        g_station.toolbarItems[2], g_station.toolbarItems[3]};
  EXPECT_EQ(items, (std::array<int32_t, 4>{1, 5, 2, 3}));
  EXPECT_NE(g_station.toolbar, nullptr);
  EXPECT_FALSE(IsWindow(g_station.toolbar)) << "the toolbar outlived the dialog";
}

DialogScript::Step ExpectFocusOnEntry() {
  return [](HWND dialog) { EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_CARD_ENTRY)); };
}

DialogScript::Step ExpectEntryEmpty() {
  return [](HWND dialog) { EXPECT_EQ(carddlg_test::ControlText(dialog, IDC_CARD_ENTRY), ""); };
}

// ---- Entry, Next, Cancel, close: one table -----------------------------------

struct DialogCase {
  const char* name;
  Operation operation;
  std::vector<DialogScript::Step> steps;
  std::string cardID;  // what reaches the record; empty when the user gives up
};

std::vector<DialogCase> DialogCases() {
  const std::string swipe = ";6274011234567890=25121010000000000000?";
  const std::string longEntry = std::string(100, '7') + std::string(50, '8');
  return {
      {"TypedAndNext",
       Operation::kReadCardInfo,
       {ExpectFocusOnEntry(), act::Type("6274011234567890"), act::Click(IDOK)},
       "6274011234567890"},
      {"SwipedWithEnter",
       Operation::kReadCardInfo,
       {act::Type(swipe), act::Key(VK_RETURN)},
       swipe},
      {"SwipedWhilePosting",
       Operation::kDoCardTransaction,
       {act::Type("%B6274011234567890^TEST/CARD^2512?" + swipe), act::Click(IDOK)},
       "%B6274011234567890^TEST/CARD^2512?" + swipe},
      {"LongEntryKeepsFirst127",
       Operation::kReadCardInfo,
       {act::Type(longEntry), act::Click(IDOK)},
       longEntry.substr(0, 127)},
      {"EmptyNextKeepsDialogOpen",
       Operation::kReadCardInfo,
       {act::Click(IDOK),
        [](HWND dialog) {
          EXPECT_TRUE(IsWindowVisible(dialog));
          EXPECT_EQ(g_info->cardID[0], '\0');
          EXPECT_EQ(static_cast<unsigned char>(g_info->cardID[1]), 0xA5) << "field written";
        },
        ExpectFocusOnEntry(), act::Type("42"), act::Click(IDOK)},
       "42"},
      {"PictureClickClearsEntry",
       Operation::kDoCardTransaction,
       {act::Type("999"), act::Click(IDC_CARD_PICTURE), ExpectEntryEmpty(), ExpectFocusOnEntry(),
        act::Type("123"), act::Click(IDOK)},
       "123"},
      {"CancelReading",
       Operation::kReadCardInfo,
       {act::Type("555"), act::Click(IDCANCEL)},
       ""},
      {"CloseBoxReading", Operation::kReadCardInfo, {act::CloseBox()}, ""},
      {"EscapeReading", Operation::kReadCardInfo, {act::Key(VK_ESCAPE)}, ""},
      {"CancelPosting",
       Operation::kDoCardTransaction,
       {act::Type("555"), act::Click(IDCANCEL)},
       ""},
      {"CloseBoxPosting",
       Operation::kDoCardTransaction,
       {act::Type("555"), act::CloseBox()},
       ""},
  };
}

class CardDialogFlow : public testing::TestWithParam<DialogCase> {};

TEST_P(CardDialogFlow, ReachesTheRecord) {
  const DialogCase& c = GetParam();
  const bool confirmed = !c.cardID.empty();
  const OperationResult r = RunOperation(c.operation, c.steps);
  ExpectStationSaw(confirmed);

  EXPECT_EQ(r.status, 99);  // no server listens: even a confirmed ID ends in 99
  EXPECT_EQ(r.after.balance, 0);
  EXPECT_EQ(std::memcmp(r.after.stationData, r.before.stationData, sizeof r.before.stationData),
            0);
  const std::string message = FieldText(r.after.message, sizeof r.after.message);
  const int closeRequests = g_environment->owner->closeRequests();

  if (confirmed) {
    // The characters, then NULs through the field's 128th byte.
    std::array<char, sizeof r.after.cardID> expected{};
    std::memcpy(expected.data(), c.cardID.data(), c.cardID.size());
    EXPECT_EQ(std::memcmp(r.after.cardID, expected.data(), expected.size()), 0)
        << "cardID: " << FieldText(r.after.cardID, sizeof r.after.cardID);
    // The card ID went on to the library, which could not connect.
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, kUserCancelled);
    EXPECT_EQ(closeRequests, 0);
  } else if (c.operation == Operation::kReadCardInfo) {
    EXPECT_EQ(r.after.cardID[0], '\0');
    EXPECT_EQ(message, kUserCancelled);
    EXPECT_EQ(closeRequests, 1) << "the window active at entry was not asked to close";
  } else {
    EXPECT_EQ(std::memcmp(r.after.cardID, r.before.cardID, sizeof r.before.cardID), 0);
    EXPECT_EQ(message, "");
    EXPECT_EQ(closeRequests, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CardDialogFlow, testing::ValuesIn(DialogCases()),
                         [](const testing::TestParamInfo<DialogCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- The prompt from StationText.INI -------------------------------------------

struct PromptCase {
  const char* name;
  const char* stationText;  // file contents; null: no file
  std::string shown;
};

class CardDialogPrompt : public testing::TestWithParam<PromptCase> {
 protected:
  void TearDown() override { PluginCopy::Get().WriteStationText(nullptr); }
};

TEST_P(CardDialogPrompt, IsShown) {
  const PromptCase& c = GetParam();
  PluginCopy::Get().WriteStationText(c.stationText);
  std::string shown;
  RunOperation(Operation::kDoCardTransaction,
               {[&shown](HWND dialog) { shown = carddlg_test::ControlText(dialog, 100); },
                act::CloseBox()});
  EXPECT_EQ(shown, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardDialogPrompt,
    testing::Values(
        PromptCase{"NoFile", nullptr, kTemplatePrompt},
        PromptCase{"NoSection", "[Other]\r\n1=Elsewhere\r\n", kTemplatePrompt},
        PromptCase{"NoKey", "[Tessaron]\r\n2=Another prompt\r\n", kTemplatePrompt},
        PromptCase{"EmptyValue", "[Tessaron]\r\n1=\r\n", kTemplatePrompt},
        PromptCase{"OneLine", "[Tessaron]\r\n1=Swipe your card\r\n", "Swipe your card"},
        PromptCase{"TwoLines", "[Tessaron]\r\n1=First line\\nSecond line\r\n",
                   "First line \nSecond line"},
        PromptCase{"ThreeLines", "[Tessaron]\r\n1=A\\nB\\n\\nC\r\n", "A \nB \n \nC"},
        PromptCase{"DoubledBackslash", "[Tessaron]\r\n1=back\\\\nslash\r\n", "back\\ \nslash"},
        PromptCase{"LongPromptKeeps511",
                   "[Tessaron]\r\n1="
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "\r\n",
                   std::string(511, 'x')}),
    [](const testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

}  // namespace
