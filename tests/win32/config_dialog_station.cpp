// The station program of the configuration dialog test: loads Velmora.dll
// from its own directory, opens ReaderConfiguration once per "open" of its
// script and plays the operator through window messages, on the dialog's
// own thread and inside its modal loop (the dialog driver, dialog_driver.h).
//
//   config_dialog_station.exe SCRIPT REPORT
//
// Each step records the dialog's state once it has run, so every step sees
// the effects of the one before, and a dialog that ends (or a WM_CLOSE that
// a card operation posted) stops the script before its next step. The card
// ID dialog, shown from inside a test, gets its own answers the same way.
//
// Script lines (blank and '#' lines ignored):
//   provision ADDRESS     the installer's server address (set before load)
//   desktop WxH           the size of the screen (1024x768 without it)
//   cursor X Y            where the mouse cursor is before each opening
//   open                  a new opening of the dialog; steps follow
//   set ID [TEXT]         the control's text (WM_SETTEXT)
//   type ID CHARS         one WM_CHAR per character, as from a keyboard
//   click ID              the button's command
//   sysclose | wmclose    the close box (SC_CLOSE) | WM_CLOSE
//   layout                report every control of the live dialog, and the
//                         room each label needs and has
//   shot FILE             capture the dialog into FILE (a Unix path, PNG)
//   watch ID TEXT         from another thread: once the control (made lazy
//                         before) has been painted with TEXT, report the
//                         step that painted it and the control's pixels as
//                         they are on the screen (whatever the dialog's
//                         thread is busy with)
//   pixels ID             paint the control, then report its pixels
//   lazy ID               the control paints a new text only when asked to
//                         paint, as Windows' static control does (Wine's
//                         paints it at once)
//   card next TEXT | card cancel | card shot FILE
//                         answers for the card ID dialogs, in order
//
// Report lines, tab-separated (see config_dialog_test.cpp).
//
// The dialogs run on a virtual desktop of this program's own.
#include "common/win32_handles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialog_driver.h"
#include "plugin/resources/resource.h"
#include "plugin/interface.h"
#include "test_programs.h"

namespace {

namespace act = dialog_test::act;
using dialog_test::DialogDriver;

struct Step {
  std::string verb;
  std::vector<std::string> args;
  std::string rest;  // everything after the first argument
};

struct Script {
  std::string provisionedAddress;
  int desktopWidth = 1024;
  int desktopHeight = 768;
  bool hasCursor = false;
  POINT cursor{};
  std::vector<std::vector<Step>> openings;
  std::deque<Step> cardSteps;
};

// The station program's script and what it has done so far; the driver's
// steps reach it here.
struct Station {
  Script script;
  FILE* report = nullptr;
  std::mutex reportMutex;  // the watcher reports from a thread of its own
  std::thread watcher;
  // The text that the watcher waits for, and the event set once the lazy
  // control has been painted with it (on the dialog's thread), in this step.
  std::string watchedText;
  platform::UniqueKernelHandle paintedWatchedText;
  std::size_t paintedInStep = 0;
  std::size_t opening = 0;
  std::size_t stepsRun = 0;
};
Station g_station;

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void Report(const std::string& line) {
  const std::lock_guard<std::mutex> lock(g_station.reportMutex);
  std::fputs(line.c_str(), g_station.report);
  std::fputc('\n', g_station.report);
  std::fflush(g_station.report);
}

std::string WindowText(HWND window) {
  char text[512] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// A window's text as it is stored, without asking the window's thread
// (which may be busy in a transaction).
std::string StoredText(HWND window) {
  wchar_t text[512] = {};
  const int length = InternalGetWindowText(window, text, static_cast<int>(std::size(text)));
  std::string narrow;
  for (int i = 0; i < length; ++i) narrow += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return narrow;
}

std::string ItemText(HWND dialog, int id) { return WindowText(GetDlgItem(dialog, id)); }

int FocusId(HWND dialog) {
  const HWND focus = GetFocus();
  if (focus == nullptr || !IsChild(dialog, focus)) return 0;
  return GetDlgCtrlID(focus);
}

Step ParseStep(const std::string& line) {
  Step step;
  std::istringstream in(line);
  in >> step.verb;
  std::string word;
  while (in >> word) step.args.push_back(word);
  // The text after the verb and the first argument, blanks kept.
  const std::size_t verbEnd = line.find(' ');
  if (verbEnd != std::string::npos) {
    const std::size_t argStart = line.find_first_not_of(' ', verbEnd);
    const std::size_t argEnd = argStart == std::string::npos ? argStart : line.find(' ', argStart);
    if (argEnd != std::string::npos) step.rest = line.substr(argEnd + 1);
  }
  return step;
}

bool ReadScript(const char* path, Script& script) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Step step = ParseStep(line);
    if (step.verb == "provision" && !step.args.empty()) {
      script.provisionedAddress = step.args[0];
    } else if (step.verb == "desktop" && step.args.size() == 1) {
      if (std::sscanf(step.args[0].c_str(), "%dx%d", &script.desktopWidth, &script.desktopHeight) !=
          2) {
        return false;
      }
    } else if (step.verb == "cursor" && step.args.size() == 2) {
      script.hasCursor = true;
      script.cursor = {std::atoi(step.args[0].c_str()), std::atoi(step.args[1].c_str())};
    } else if (step.verb == "open") {
      script.openings.emplace_back();
    } else if (step.verb == "card") {
      script.cardSteps.push_back(ParseStep(line.substr(5)));
    } else if (!script.openings.empty()) {
      script.openings.back().push_back(step);
    } else {
      return false;
    }
  }
  return true;
}

// The fonts a station has: the dialog's Tahoma and the caption glyphs'
// Marlett. The test prefix may lack them; they are added for this process
// only, from Wine's own font files, when those are there.
void AddStationFonts() {
  for (const char* file : {"tahoma.ttf", "tahomabd.ttf", "marlett.ttf"}) {
    const std::string path = std::string("Z:\\usr\\share\\wine\\fonts\\") + file;
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      AddFontResourceExA(path.c_str(), FR_PRIVATE, nullptr);
    }
  }
}

// The installer's provisioning lives under HKLM; this process sees a
// private copy of HKLM under HKCU instead, so nothing machine-wide changes.
class ProvisionedAddress {
 public:
  explicit ProvisionedAddress(const std::string& address) {
    if (address.empty()) return;
    root_ = "Software\\VelmoraConfigDialogTest\\" + test_support::ProcessTag();
    platform::UniqueRegistryKey override;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        override.put(), nullptr) != ERROR_SUCCESS) {
      return;
    }
    platform::UniqueRegistryKey velmora;
    if (RegCreateKeyExA(override.get(), "SOFTWARE\\Velmora", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        velmora.put(), nullptr) == ERROR_SUCCESS) {
      RegSetValueExA(velmora.get(), "ServerAddress", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(address.c_str()),
                     static_cast<DWORD>(address.size() + 1));
    }
    // The process keeps its own reference to the override key.
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, override.get());
  }
  ProvisionedAddress(const ProvisionedAddress&) = delete;
  ProvisionedAddress& operator=(const ProvisionedAddress&) = delete;
  ~ProvisionedAddress() {
    if (root_.empty()) return;
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\VelmoraConfigDialogTest");  // when empty
  }

 private:
  std::string root_;
};

void ReportLayout(HWND dialog) {
  int index = 0;
  for (HWND control = GetWindow(dialog, GW_CHILD); control != nullptr;
       control = GetWindow(control, GW_HWNDNEXT), ++index) {
    char className[64] = {};
    GetClassNameA(control, className, sizeof className);
    RECT actual{};
    GetWindowRect(control, &actual);
    MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&actual), 2);
    char line[1024];
    std::snprintf(line, sizeof line, "control\t%d\t%d\t%s\t%08lX\t%08lX\t%s\t%ld %ld %ld %ld",
                  index, GetDlgCtrlID(control), className,
                  static_cast<unsigned long>(GetWindowLongA(control, GWL_STYLE)),
                  static_cast<unsigned long>(GetWindowLongA(control, GWL_EXSTYLE)),
                  Escape(WindowText(control)).c_str(), actual.left, actual.top, actual.right,
                  actual.bottom);
    Report(line);
  }
  for (const dialog_test::LabelRoom& label : dialog_test::MeasureLabels(dialog)) {
    Report("label\t" + std::to_string(label.id) + "\t" + Escape(label.text) + "\t" +
           std::to_string(label.needed.cx) + " " + std::to_string(label.needed.cy) + "\t" +
           std::to_string(label.room.cx) + " " + std::to_string(label.room.cy));
  }
  RECT window{};
  GetWindowRect(dialog, &window);
  POINT cursor{};
  GetCursorPos(&cursor);
  // The work area of the monitor under the cursor, where the dialog must fit.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoA(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  RECT client{};
  GetClientRect(dialog, &client);
  char line[512];
  std::snprintf(line, sizeof line,
                "dialog\t%ld %ld\t%ld %ld\t%s\t%ld %ld\t%ld %ld %ld %ld\t%ld %ld", window.left,
                window.top, cursor.x, cursor.y, Escape(WindowText(dialog)).c_str(),
                window.right - window.left, window.bottom - window.top, work.left, work.top,
                work.right, work.bottom, client.right, client.bottom);
  Report(line);
}

void Snapshot(HWND dialog, const Step& step) {
  std::string line = "snap\t" + std::to_string(g_station.opening) + "\t" +
                     std::to_string(g_station.stepsRun) + "\t" + step.verb + "\t" +
                     std::to_string(FocusId(dialog));
  for (int id : {IDC_CFG_SERVER, IDC_CFG_PORT, IDC_CFG_CUSTOMER, IDC_CFG_TERMINAL, IDC_CFG_BILLTYPE,
                 IDC_CFG_TESTID, IDC_CFG_RESULT}) {
    line += '\t';
    line += Escape(ItemText(dialog, id));
  }
  Report(line);
}

void ReportShot(HWND window, const std::string& file) {
  SIZE size{};
  const bool taken = !file.empty() && dialog_test::SaveWindowPicture(window, file, &size);
  Report("shot\t" + file + "\t" + (taken ? "ok" : "failed") + "\t" + std::to_string(size.cx) + " " +
         std::to_string(size.cy));
}

// A control's pixels as they stand on the screen: how many differ from
// the corner's (the background), and a hash of them all.
void ReportPixels(const char* who, HWND control, const std::string& text) {
  RECT client{};
  GetClientRect(control, &client);
  const std::vector<COLORREF> pixels =
      dialog_test::ClientPixels(control, 0, 0, client.right, client.bottom);
  std::size_t ink = 0;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (COLORREF pixel : pixels) {
    ink += pixel != pixels.front();
    for (int shift = 0; shift < 24; shift += 8) {
      hash = (hash ^ ((pixel >> shift) & 0xFF)) * 16777619u;
    }
  }
  char line[1024];
  std::snprintf(line, sizeof line, "pixels\t%s\t%d\t%s\t%zu\t%08lX", who, GetDlgCtrlID(control),
                Escape(text).c_str(), ink, static_cast<unsigned long>(hash));
  Report(line);
}

constexpr DWORD kWatchLimitMs = 60000;

// Waits (on its own thread) until control has been painted with the
// watched text, and reports the step that painted it, and the control's
// pixels and the text it shows then.
void Watch(HWND control) {
  if (WaitForSingleObject(g_station.paintedWatchedText.get(), kWatchLimitMs) != WAIT_OBJECT_0) {
    Report("pixels\twatch\t" + std::to_string(GetDlgCtrlID(control)) + "\t(never shown)\t0\t0");
    return;
  }
  Report("painted\t" + std::to_string(g_station.paintedInStep));
  const std::string shown = StoredText(control);
  ReportPixels("watch", control, shown);
}

// The result line's own window procedure, behind LazyTextProc.
WNDPROC g_lazyOriginal = nullptr;

// WM_SETTEXT as Windows' static control handles it: the text is stored and
// the control invalidated, so that it is painted when its thread next
// looks at its messages (or when the program asks for it).
// A watcher's text is signalled once a paint with it is done.
LRESULT CALLBACK LazyTextProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SETTEXT) {
    const LRESULT stored = DefWindowProcA(window, message, wParam, lParam);
    InvalidateRect(window, nullptr, TRUE);
    return stored;
  }
  const LRESULT result = CallWindowProcA(g_lazyOriginal, window, message, wParam, lParam);
  if (message == WM_PAINT && g_station.paintedWatchedText &&
      WaitForSingleObject(g_station.paintedWatchedText.get(), 0) == WAIT_TIMEOUT &&
      WindowText(window) == g_station.watchedText) {
    g_station.paintedInStep = g_station.stepsRun;
    SetEvent(g_station.paintedWatchedText.get());
  }
  return result;
}

void EndWatch() {
  if (g_station.watcher.joinable()) g_station.watcher.join();
}

void RunStep(HWND dialog, const Step& step) {
  const int id = step.args.empty() ? 0 : std::atoi(step.args[0].c_str());
  if (step.verb == "set") {
    act::SetText(id, step.rest)(dialog);
  } else if (step.verb == "type") {
    act::Type(id, step.rest)(dialog);
  } else if (step.verb == "click") {
    act::Command(id)(dialog);
  } else if (step.verb == "sysclose") {
    act::CloseBox()(dialog);
  } else if (step.verb == "wmclose") {
    act::Close()(dialog);
  } else if (step.verb == "layout") {
    ReportLayout(dialog);
  } else if (step.verb == "shot") {
    ReportShot(dialog, step.args.empty() ? "" : step.args[0]);
  } else if (step.verb == "watch") {
    EndWatch();
    g_station.watchedText = step.rest;
    g_station.paintedWatchedText.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_station.watcher = std::thread(Watch, GetDlgItem(dialog, id));
  } else if (step.verb == "lazy") {
    g_lazyOriginal = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
        GetDlgItem(dialog, id), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LazyTextProc)));
  } else if (step.verb == "pixels") {
    const HWND control = GetDlgItem(dialog, id);
    dialog_test::PaintNow(control);
    ReportPixels("step", control, WindowText(control));
  } else {
    Report("bad-step\t" + step.verb);
  }
}

// The configuration dialog's steps of this opening; each is recorded.
DialogDriver::Steps ConfigSteps() {
  DialogDriver::Steps steps;
  for (const Step& step : g_station.script.openings[g_station.opening]) {
    steps.push_back([step](HWND dialog) {
      RunStep(dialog, step);
      Snapshot(dialog, step);
      ++g_station.stepsRun;
    });
  }
  return steps;
}

// A card ID dialog's answers: the script's card steps up to the one that
// ends it. A dialog that the script did not expect is cancelled.
DialogDriver::Steps CardSteps() {
  Report("card-dialog");
  DialogDriver::Steps steps;
  std::deque<Step>& cards = g_station.script.cardSteps;
  bool ends = false;
  while (!cards.empty() && !ends) {
    const Step step = cards.front();
    cards.pop_front();
    ends = step.verb == "next" || step.verb == "cancel";
    steps.push_back([step](HWND card) {
      Report("card\t" + step.verb + "\t" + Escape(ItemText(card, IDC_CARD_PROMPT)));
      if (step.verb == "next") {
        act::SetText(IDC_CARD_ENTRY, step.args.empty() ? "" : step.args[0])(card);
        act::Command(IDOK)(card);
      } else if (step.verb == "cancel") {
        act::Command(IDCANCEL)(card);
      } else if (step.verb == "shot") {
        ReportShot(card, step.args.empty() ? "" : step.args[0]);
      }
    });
  }
  if (!ends) {
    steps.push_back([](HWND card) {
      Report("card\tunexpected");
      SendMessageA(card, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
  }
  return steps;
}

DialogDriver::Steps StepsFor(HWND dialog) {
  if (GetDlgItem(dialog, IDC_CFG_RESULT) != nullptr) {
    Report("init\t" + std::to_string(g_station.opening));
    return ConfigSteps();
  }
  if (GetDlgItem(dialog, IDC_CARD_ENTRY) != nullptr) return CardSteps();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCRIPT REPORT\n", argv[0]);
    return 2;
  }
  if (!ReadScript(argv[1], g_station.script)) {
    std::fprintf(stderr, "bad script %s\n", argv[1]);
    return 2;
  }
  g_station.report = std::fopen(argv[2], "w");
  if (g_station.report == nullptr) return 2;

  const Script& script = g_station.script;
  if (!dialog_test::UseVirtualDesktop("VelmoraConfigTest", script.desktopWidth,
                                      script.desktopHeight)) {
    Report("error\tno virtual desktop");
    return 3;
  }
  AddStationFonts();
  const ProvisionedAddress provisioned(script.provisionedAddress);

  // The plug-in stays loaded until the process ends, as in a station.
  const HMODULE plugin = LoadLibraryA((test_support::BinDir() / "Velmora.dll").string().c_str());
  const auto configure = platform::FindExport<ReaderConfigurationFn>(plugin, "ReaderConfiguration");
  if (configure == nullptr) {
    Report("error\tno ReaderConfiguration");
    return 3;
  }

  DialogDriver driver;
  if (!driver.ready()) {
    Report("error\tno dialog driver");
    return 3;
  }
  driver.DriveEach(StepsFor);

  for (g_station.opening = 0; g_station.opening < script.openings.size(); ++g_station.opening) {
    if (script.hasCursor) SetCursorPos(script.cursor.x, script.cursor.y);
    g_station.stepsRun = 0;
    const int32_t result = configure(nullptr);
    char line[128];
    std::snprintf(line, sizeof line, "result\t%zu\t%ld\t%zu", g_station.opening,
                  static_cast<long>(result), g_station.stepsRun);
    Report(line);
    // Steps left for a dialog that has ended are dropped; other leftovers
    // (for a window that is gone) are dispatched.
    dialog_test::DispatchQueuedMessages();
  }
  EndWatch();

  Report("left-open\t" + std::to_string(driver.leftOpen()));
  Report("cards-left\t" + std::to_string(script.cardSteps.size()));
  Report("end");
  driver.Stop();
  std::fclose(g_station.report);
  return 0;
}
