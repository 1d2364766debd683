// The card ID dialog, shown by ReadCardInfo and DoCardTransaction of the real
// plug-in. This program plays the station program: it exports
// GetStationFunctions, whose slot 4 records the call and runs
// DialogBoxParamA, and CreateOKToolbar. A scripted user acts inside the
// dialog's modal loop (dialog_driver.h).
//
// Without KTN_CARD_DIALOG_STATION_FUNCTIONS the same cases run in a program
// that offers neither function, so the plug-in falls back to the platform's
// dialog function and shows no toolbar.
#include "common/win32_handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "card_dialog_fixture.h"
#include "dialog_driver.h"
#include "dialog_layout.h"
#include "resource_reader.h"
#include "test_programs.h"
#include "plugin/resources/resource.h"
#include "plugin/interface.h"

using carddlg_test::PluginCopy;
using dialog_test::DialogDriver;
using dialog_test::ModuleResource;
using dialog_test::ResourceBytes;
using dialog_test::ResourceReader;
namespace act = dialog_test::act;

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

}  // namespace

#ifdef KTN_CARD_DIALOG_STATION_FUNCTIONS
namespace {

// Slot 4: records the call, then shows the dialog as the platform does.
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

// The station program's functions, looked up by the plug-in at load.
extern "C" __declspec(dllexport) int32_t
    GetStationFunctions(StationFunctionTable* table, int32_t size) {
  ++g_station.getStationFunctionsCalls;
  g_station.tableSize = size;
  velmora::SetDialogBoxSlot(*table, StationDialogBox);
  return 1;
}

// A hidden, unowned window: only the plug-in's DestroyWindow can end it.
extern "C" __declspec(dllexport) HWND
    CreateOKToolbar(HWND parent, int32_t count, const int32_t* items) {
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
    if (!dialog_test::UseVirtualDesktop(desktop)) {
      std::fprintf(stderr, "note: no virtual desktop of its own; no caption in the picture\n");
    }
    PluginCopy::Get();
    owner = std::make_unique<carddlg_test::OwnerWindow>();
    driver = std::make_unique<DialogDriver>();
  }
  void TearDown() override {
    driver.reset();
    owner.reset();
  }

  std::unique_ptr<carddlg_test::OwnerWindow> owner;
  std::unique_ptr<DialogDriver> driver;
};
StationEnvironment* const g_environment =
    static_cast<StationEnvironment*>(testing::AddGlobalTestEnvironment(new StationEnvironment));

enum class Operation { kReadCardInfo, kDoCardTransaction };

CardInfo* g_info = nullptr;  // the record of the operation under way, for checks in steps

struct OperationResult {
  int32_t status = 0;
  CardInfo before{};
  CardInfo after{};
};

// Runs one card operation with an empty card ID, the station's window
// active, and the script acting in the dialog.
OperationResult RunOperation(Operation operation, DialogDriver::Steps steps) {
  OperationResult result;
  std::memset(&result.before, 0xA5, sizeof result.before);
  result.before.cardID[0] = '\0';  // empty, with old bytes behind the NUL
  result.after = result.before;

  StationRecord fresh;
  fresh.getStationFunctionsCalls = g_station.getStationFunctionsCalls;  // made at load
  fresh.tableSize = g_station.tableSize;
  g_station = fresh;
  g_environment->owner->Activate();
  EXPECT_EQ(GetActiveWindow(), g_environment->owner->handle());
  g_environment->owner->ResetCount();

  const PluginCopy& plugin = PluginCopy::Get();
  if (plugin.readCardInfo() == nullptr || plugin.doCardTransaction() == nullptr) {
    ADD_FAILURE() << "the plug-in is not loaded";
    return result;
  }
  DialogDriver& driver = *g_environment->driver;
  const std::size_t stepCount = steps.size();
  driver.DriveNext(std::move(steps));
  g_info = &result.after;
  result.status = operation == Operation::kReadCardInfo
                      ? plugin.readCardInfo()(&result.after)
                      : plugin.doCardTransaction()(&result.after, kPostedAmount);
  g_info = nullptr;
  driver.Stop();
  dialog_test::DispatchQueuedMessages();  // delivers what the plug-in posted to the owner

  EXPECT_TRUE(driver.ready());
  EXPECT_EQ(driver.dialogsSeen(), 1);
  EXPECT_EQ(driver.stepsRun(), stepCount) << "the dialog closed before the script ended";
  EXPECT_EQ(driver.leftOpen(), 0) << "the dialog stayed open after the script";
  EXPECT_EQ(driver.stuckQueues(), 0) << "the queue never emptied before a step";
  EXPECT_FALSE(IsWindow(driver.firstDialog()));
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
  EXPECT_EQ(g_station.toolbarParent, g_environment->driver->firstDialog());
  EXPECT_EQ(g_station.toolbarCount, 2);
  ASSERT_NE(g_station.toolbarItems, nullptr);
  // Still readable after the dialog: the table outlives the call.
  const std::array<int32_t, 4> items = {g_station.toolbarItems[0], g_station.toolbarItems[1],
                                        g_station.toolbarItems[2], g_station.toolbarItems[3]};
  EXPECT_EQ(items, (std::array<int32_t, 4>{1, 5, 2, 3}));
  EXPECT_NE(g_station.toolbar, nullptr);
  EXPECT_FALSE(IsWindow(g_station.toolbar)) << "the toolbar outlived the dialog";
}

DialogDriver::Step ExpectFocusOnEntry() {
  return [](HWND dialog) { EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_CARD_ENTRY)); };
}

DialogDriver::Step ExpectEntryEmpty() {
  return [](HWND dialog) { EXPECT_EQ(dialog_test::ControlText(dialog, IDC_CARD_ENTRY), ""); };
}

// ---- Entry, Next, Cancel, close: one table -----------------------------------

struct DialogCase {
  const char* name;
  Operation operation;
  DialogDriver::Steps steps;
  std::string cardID;  // what reaches the record; empty when the user gives up
};

std::vector<DialogCase> DialogCases() {
  const std::string swipe = ";6274011234567890=25121010000000000000?";
  const std::string longEntry = std::string(100, '7') + std::string(50, '8');
  return {
      {"TypedAndNext",
       Operation::kReadCardInfo,
       {ExpectFocusOnEntry(), act::Type(IDC_CARD_ENTRY, "6274011234567890"), act::Click(IDOK)},
       "6274011234567890"},
      {"SwipedWithEnter",
       Operation::kReadCardInfo,
       {act::Type(IDC_CARD_ENTRY, swipe), act::Key(VK_RETURN)},
       swipe},
      {"SwipedWhilePosting",
       Operation::kDoCardTransaction,
       {act::Type(IDC_CARD_ENTRY, "%B6274011234567890^TEST/CARD^2512?" + swipe), act::Click(IDOK)},
       "%B6274011234567890^TEST/CARD^2512?" + swipe},
      {"LongEntryKeepsFirst127",
       Operation::kReadCardInfo,
       {act::Type(IDC_CARD_ENTRY, longEntry), act::Click(IDOK)},
       longEntry.substr(0, 127)},
      {"EmptyNextKeepsDialogOpen",
       Operation::kReadCardInfo,
       {act::Click(IDOK),
        [](HWND dialog) {
          EXPECT_TRUE(IsWindowVisible(dialog));
          EXPECT_EQ(g_info->cardID[0], '\0');
          EXPECT_EQ(static_cast<unsigned char>(g_info->cardID[1]), 0xA5) << "field written";
        },
        ExpectFocusOnEntry(), act::Type(IDC_CARD_ENTRY, "42"), act::Click(IDOK)},
       "42"},
      {"PictureClickClearsEntry",
       Operation::kDoCardTransaction,
       {act::Type(IDC_CARD_ENTRY, "999"), act::Click(IDC_CARD_PICTURE), ExpectEntryEmpty(),
        ExpectFocusOnEntry(), act::Type(IDC_CARD_ENTRY, "123"), act::Click(IDOK)},
       "123"},
      {"CancelReading",
       Operation::kReadCardInfo,
       {act::Type(IDC_CARD_ENTRY, "555"), act::Click(IDCANCEL)},
       ""},
      {"CloseBoxReading", Operation::kReadCardInfo, {act::CloseBox()}, ""},
      {"EscapeReading", Operation::kReadCardInfo, {act::Key(VK_ESCAPE)}, ""},
      {"CancelPosting",
       Operation::kDoCardTransaction,
       {act::Type(IDC_CARD_ENTRY, "555"), act::Click(IDCANCEL)},
       ""},
      {"CloseBoxPosting",
       Operation::kDoCardTransaction,
       {act::Type(IDC_CARD_ENTRY, "555"), act::CloseBox()},
       ""},
  };
}

class CardDialogFlow : public testing::TestWithParam<DialogCase> {};

void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }

TEST_P(CardDialogFlow, ReachesTheRecord) {
  const DialogCase& c = GetParam();
  const bool confirmed = !c.cardID.empty();
  const std::size_t requestsBefore = PluginCopy::Get().RequestedCardIDs().size();
  const OperationResult r = RunOperation(c.operation, c.steps);
  ExpectStationSaw(confirmed);

  EXPECT_EQ(std::memcmp(r.after.stationData, r.before.stationData, sizeof r.before.stationData), 0);
  const std::string message = FieldText(r.after.message, sizeof r.after.message);
  const std::vector<std::string> requests = PluginCopy::Get().RequestedCardIDs();
  const int closeRequests = g_environment->owner->closeRequests();

  if (confirmed) {
    // The characters, then NULs through the field's 128th byte.
    std::array<char, sizeof r.after.cardID> expected{};
    std::memcpy(expected.data(), c.cardID.data(), c.cardID.size());
    EXPECT_EQ(std::memcmp(r.after.cardID, expected.data(), expected.size()), 0)
        << "cardID: " << FieldText(r.after.cardID, sizeof r.after.cardID);
    // On to the library (the fake approves, with balance 12345).
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_EQ(requests.back(), c.cardID);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.after.balance, 12345);
    if (c.operation == Operation::kReadCardInfo) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(message.starts_with("TSN: TransID=")) << message;
    }
    EXPECT_EQ(closeRequests, 0);
    return;
  }

  EXPECT_EQ(requests.size(), requestsBefore) << "a cancelled dialog reached the library";
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.after.balance, 0);
  if (c.operation == Operation::kReadCardInfo) {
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

void PrintTo(const PromptCase& c, std::ostream* out) { *out << c.name; }

class CardDialogPrompt : public testing::TestWithParam<PromptCase> {
 protected:
  void TearDown() override { PluginCopy::Get().WriteStationText(nullptr); }
};

TEST_P(CardDialogPrompt, IsShown) {
  const PromptCase& c = GetParam();
  PluginCopy::Get().WriteStationText(c.stationText);
  std::string shown;
  RunOperation(
      Operation::kDoCardTransaction,
      {[&shown](HWND dialog) { shown = dialog_test::ControlText(dialog, 100); }, act::CloseBox()});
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
        PromptCase{
            "LongPromptKeeps511",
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

// ---- The plug-in's resources ----------------------------------------------------

TEST(CardDialogResources, TemplateIsTheOperatorsLayout) {
  if (!kStationFunctions) GTEST_SKIP() << "checked by the station variant";
  // Resource names compare without regard to case: "CardPIN" names CARDPIN.
  const dialog_test::DialogTemplate dialog = dialog_test::ReadDialogTemplate(
      ModuleResource(PluginCopy::Get().module(), "CardPIN", RT_DIALOG));
  ASSERT_TRUE(dialog.ok) << "not an extended template, or it ends early";
  EXPECT_EQ(dialog.caption, "Card ID");
  EXPECT_EQ(dialog.style & (WS_CAPTION | WS_SYSMENU | DS_MODALFRAME),
            static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | DS_MODALFRAME));
  EXPECT_EQ(dialog.font, "Tahoma");
  dialog_test::ExpectControlsClear(dialog.controls, dialog.width, dialog.height);
  // The entry first, then Next and Cancel; nothing else takes the focus.
  EXPECT_EQ(dialog_test::TabOrder(dialog.controls),
            (std::vector<int>{IDC_CARD_ENTRY, IDOK, IDCANCEL}));
  dialog_test::ExpectEachOnce(dialog.controls,
                              {IDC_CARD_PROMPT, IDC_CARD_ENTRY, IDC_CARD_PICTURE, IDC_CARD_MINIICON,
                               IDC_CARD_EXITICON, IDOK, IDCANCEL});
  for (const dialog_test::DialogControl& control : dialog.controls) {
    if (control.id == IDC_CARD_ENTRY) {
      EXPECT_NE(control.style & ES_PASSWORD, 0u) << "the card ID is shown masked";
    }
    if (control.id == IDC_CARD_PROMPT) {
      EXPECT_EQ(control.text, kTemplatePrompt);
    }
  }
}

// The CARDIDLIST bitmap as colours, top row first.
struct CardBitmap {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;
  std::vector<COLORREF> pixels;
  COLORREF At(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

CardBitmap LoadCardBitmap() {
  ResourceBytes bytes = ModuleResource(PluginCopy::Get().module(), "CARDIDLIST", RT_BITMAP);
  ResourceReader in(bytes);
  CardBitmap bitmap;
  const uint32_t headerSize = in.U32();
  bitmap.width = static_cast<int32_t>(in.U32());
  const int32_t height = static_cast<int32_t>(in.U32());
  bitmap.height = height < 0 ? -height : height;
  in.U16();  // planes
  bitmap.bitsPerPixel = in.U16();
  const uint32_t compression = in.U32();
  in.Skip(12);  // image size, resolution
  uint32_t colours = in.U32();
  in.Skip(headerSize - 36);
  if (bitmap.bitsPerPixel != 8 || compression != BI_RGB || bitmap.width <= 0) return bitmap;
  if (colours == 0) colours = 256;
  std::vector<COLORREF> palette;
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t blue = in.U8(), green = in.U8(), red = in.U8();
    in.U8();
    palette.push_back(RGB(red, green, blue));
  }
  const std::size_t stride = (static_cast<std::size_t>(bitmap.width) + 3) & ~std::size_t{3};
  const std::size_t start = in.offset();
  bitmap.pixels.resize(static_cast<std::size_t>(bitmap.width) * bitmap.height);
  for (int y = 0; y < bitmap.height; ++y) {
    const int fileRow = height > 0 ? bitmap.height - 1 - y : y;
    for (int x = 0; x < bitmap.width; ++x) {
      const std::size_t at = start + static_cast<std::size_t>(fileRow) * stride + x;
      const uint8_t index = at < bytes.size ? bytes.data[at] : 0;
      bitmap.pixels[static_cast<std::size_t>(y) * bitmap.width + x] =
          index < palette.size() ? palette[index] : CLR_INVALID;
    }
  }
  return bitmap;
}

constexpr COLORREF kMagenta = RGB(0xFF, 0x00, 0xFF);
constexpr int kPictureWidth = 36;
constexpr int kPictureHeight = 37;

TEST(CardDialogResources, BitmapHoldsFourPicturesOnMagenta) {
  if (!kStationFunctions) GTEST_SKIP() << "checked by the station variant";
  const CardBitmap bitmap = LoadCardBitmap();
  ASSERT_EQ(bitmap.width, 4 * kPictureWidth);
  ASSERT_EQ(bitmap.height, kPictureHeight);
  ASSERT_EQ(bitmap.bitsPerPixel, 8);
  ASSERT_EQ(bitmap.pixels.size(), static_cast<std::size_t>(bitmap.width * bitmap.height));
  EXPECT_EQ(bitmap.At(0, 0), kMagenta);
  for (int picture = 0; picture < 4; ++picture) {
    int drawn = 0;
    for (int y = 0; y < kPictureHeight; ++y) {
      for (int x = 0; x < kPictureWidth; ++x) {
        drawn += bitmap.At(picture * kPictureWidth + x, y) != kMagenta;
      }
    }
    // Each picture covers a good part of its cell, and leaves some background.
    EXPECT_GT(drawn, kPictureWidth * kPictureHeight / 3) << "picture " << picture;
    EXPECT_LT(drawn, kPictureWidth * kPictureHeight) << "picture " << picture;
  }
}

// ---- The look: background band and card picture ------------------------------------

// The system's colours, as they are: changing them (SetSysColors) would
// reach every program of the Wine session, other tests' included. With the
// face RGB(240, 240, 240) and the shadow RGB(160, 160, 160) the band would
// run from 240 to 200; Wine's defaults give 245 to 206.
struct BandColours {
  COLORREF face;
  COLORREF bottom;
};
BandColours CurrentBandColours() {
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
  // The shadow lifted by 40 in each channel (all below 216 here: no carry).
  EXPECT_LT(std::max({GetRValue(shadow), GetGValue(shadow), GetBValue(shadow)}), 216);
  const COLORREF bottom =
      RGB(GetRValue(shadow) + 40, GetGValue(shadow) + 40, GetBValue(shadow) + 40);
  EXPECT_NE(face, bottom) << "no gradient to see";
  return {face, bottom};
}

// The band starts above the "&Next >" button by the button's distance from
// the bottom edge plus 5 pixels. Checks one column at the left edge.
void ExpectBackground(HWND dialog, COLORREF face, COLORREF bandTop, COLORREF bandBottom) {
  dialog_test::PaintNow(dialog);
  RECT client{};
  GetClientRect(dialog, &client);
  const int height = client.bottom;
  RECT next{};
  GetWindowRect(GetDlgItem(dialog, IDOK), &next);
  POINT corners[2] = {{next.left, next.top}, {next.right, next.bottom}};
  MapWindowPoints(HWND_DESKTOP, dialog, corners, 2);
  const int top = corners[0].y - (height - corners[1].y) - 5;
  ASSERT_GT(top, 0);
  ASSERT_LT(top, height);

  const std::vector<COLORREF> column = dialog_test::ClientPixels(dialog, 3, 0, 1, height);
  for (int y = 0; y < top; ++y) {
    ASSERT_EQ(column[y], face) << "above the band, row " << y << ": "
                               << dialog_test::ColourText(column[y]);
  }
  EXPECT_TRUE(dialog_test::NearColour(column[top], bandTop, 2))
      << "band top " << dialog_test::ColourText(column[top]);
  EXPECT_TRUE(dialog_test::NearColour(column[height - 1], bandBottom, 3))
      << "band bottom " << dialog_test::ColourText(column[height - 1]);
  // In between, every channel moves from the top colour to the bottom one.
  for (int y = top + 1; y < height; ++y) {
    auto between = [](int value, int from, int to) {
      return value >= std::min(from, to) - 1 && value <= std::max(from, to) + 1;
    };
    const COLORREF c = column[y];
    EXPECT_TRUE(between(GetRValue(c), GetRValue(column[y - 1]), GetRValue(bandBottom)) &&
                between(GetGValue(c), GetGValue(column[y - 1]), GetGValue(bandBottom)) &&
                between(GetBValue(c), GetBValue(column[y - 1]), GetBValue(bandBottom)))
        << "row " << y << ": " << dialog_test::ColourText(c);
  }
}

// Image 0 of the list, drawn transparently with its corner at (x0, y0) of
// the picture control: opaque pixels as in the bitmap, magenta ones not at all.
void ExpectCardPicture(HWND picture, const CardBitmap& bitmap, int x0, int y0) {
  RECT client{};
  GetClientRect(picture, &client);
  const std::vector<COLORREF> shown =
      dialog_test::ClientPixels(picture, 0, 0, client.right, client.bottom);
  int opaqueChecked = 0, wrong = 0;
  std::string firstWrong;
  for (int y = 0; y < kPictureHeight; ++y) {
    for (int x = 0; x < kPictureWidth; ++x) {
      const int sx = x0 + x, sy = y0 + y;
      if (sx < 0 || sy < 0 || sx >= client.right || sy >= client.bottom) continue;
      const COLORREF want = bitmap.At(x, y);
      const COLORREF got = shown[static_cast<std::size_t>(sy) * client.right + sx];
      const bool ok = want == kMagenta ? got != kMagenta : got == want;
      opaqueChecked += want != kMagenta;
      if (!ok && wrong++ == 0) {
        firstWrong = "image (" + std::to_string(x) + ", " + std::to_string(y) + ") wants " +
                     dialog_test::ColourText(want) + ", shows " + dialog_test::ColourText(got);
      }
    }
  }
  EXPECT_GT(opaqueChecked, 100);
  EXPECT_EQ(wrong, 0) << firstWrong;
}

TEST(CardDialogLook, GradientBandAndCardPicture) {
  if (!kStationFunctions) GTEST_SKIP() << "checked by the station variant";
  const CardBitmap bitmap = LoadCardBitmap();
  ASSERT_FALSE(bitmap.pixels.empty());

  RunOperation(
      Operation::kDoCardTransaction,
      {act::Type(IDC_CARD_ENTRY, "6274"),
       [](HWND dialog) {
         EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_CARD_MINIICON)));
         EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_CARD_EXITICON)));
         const BandColours colours = CurrentBandColours();
         ExpectBackground(dialog, colours.face, colours.face, colours.bottom);
       },
       [&bitmap](HWND dialog) {
         HWND picture = GetDlgItem(dialog, IDC_CARD_PICTURE);
         RECT client{};
         GetClientRect(picture, &client);
         ASSERT_GE(client.right, kPictureWidth);
         ASSERT_GE(client.bottom, kPictureHeight);
         ExpectCardPicture(picture, bitmap, (client.right - kPictureWidth) / 2,
                           (client.bottom - kPictureHeight) / 2);
         const std::string directory = carddlg_test::ArtifactDirectory();
         if (!directory.empty()) {
           EXPECT_TRUE(dialog_test::SaveWindowBitmap(dialog, directory + "\\card_dialog.bmp"));
         }
       },
       // A control smaller than the picture: offsets halved toward zero,
       // (31 - 36) / 2 = -2 and (30 - 37) / 2 = -3.
       [&bitmap](HWND dialog) {
         HWND picture = GetDlgItem(dialog, IDC_CARD_PICTURE);
         SetWindowPos(picture, nullptr, 0, 0, 31, 30, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
         dialog_test::PaintNow(dialog);
         ExpectCardPicture(picture, bitmap, -2, -3);
       },
       act::CloseBox()});
}

// The prompt and the buttons as the template has them, whole in the
// dialog's font.
TEST(CardDialogLook, EveryLabelFitsItsControl) {
  RunOperation(Operation::kReadCardInfo,
               {[](HWND dialog) {
                  dialog_test::ExpectLabelsFit(dialog_test::MeasureLabels(dialog));
                  EXPECT_EQ(dialog_test::ControlText(dialog, IDC_CARD_PROMPT), kTemplatePrompt);
                },
                act::Command(IDCANCEL)});
}

// Without msimg32's GradientFill the band is the bottom colour throughout.
// The parent runs this test again in a child process in which Wine refuses
// to load msimg32.
TEST(CardDialogLook, WithoutGradientFillTheBandIsFlat) {
  if (!kStationFunctions) GTEST_SKIP() << "checked by the station variant";
  if (std::getenv("KTN_CARD_DIALOG_CHILD") != nullptr) {
    ASSERT_EQ(LoadLibraryA("MSImg32.dll"), nullptr) << "msimg32 is still available";
    RunOperation(Operation::kDoCardTransaction, {[](HWND dialog) {
                                                   const BandColours colours = CurrentBandColours();
                                                   ExpectBackground(dialog, colours.face,
                                                                    colours.bottom, colours.bottom);
                                                 },
                                                 act::CloseBox()});
    return;
  }

  // Wine hands every child its own WINE* variables from the Unix side, so a
  // child cannot get a WINEDLLOVERRIDES of its own; a copy of this program
  // under a name of its own, with a per-program override, can go without.
  // The copy lies beside this program, where it finds the build's files.
  char program[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH) << "the program's path does not fit";
  const std::string childName = "carddlg_no_gradient.exe";
  const std::string childProgram = (test_support::BinDir() / childName).string();
  ASSERT_TRUE(CopyFileA(program, childProgram.c_str(), FALSE));
  const std::string overridesKey = "Software\\Wine\\AppDefaults\\" + childName;
  {
    platform::UniqueRegistryKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (overridesKey + "\\DllOverrides").c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    static const char kDisabled[] = "";
    ASSERT_EQ(RegSetValueExA(key.get(), "msimg32", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(kDisabled), sizeof kDisabled),
              ERROR_SUCCESS);
  }

  SetEnvironmentVariableA("KTN_CARD_DIALOG_CHILD", "1");
  test_support::ChildProcess child(
      childProgram, {"--gtest_filter=CardDialogLook.WithoutGradientFillTheBandIsFlat"}, {});
  SetEnvironmentVariableA("KTN_CARD_DIALOG_CHILD", nullptr);
  const test_support::ProgramResult result = child.Finish(120000);
  RegDeleteTreeA(HKEY_CURRENT_USER, overridesKey.c_str());
  DeleteFileA(childProgram.c_str());
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0u) << "the child's checks failed:\n" << result.output;
}

}  // namespace
