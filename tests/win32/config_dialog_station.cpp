// The station program of the configuration dialog test: loads Velmora.dll
// from its own directory, opens ReaderConfiguration once per "open" of its
// script and plays the operator through window messages, on the dialog's
// own thread and inside its modal loop.
//
//   config_dialog_station.exe SCRIPT REPORT
//
// A thread-local hook (WH_CALLWNDPROCRET) sees each dialog's WM_INITDIALOG
// and posts the first step to a message-only driver window; each step runs
// synchronously when the modal loop dispatches it (a click is the
// WM_COMMAND that a button sends), records the dialog's state and only then
// posts the next step. So every step sees the effects of the one before,
// and a dialog that ends (or a WM_CLOSE that a card operation posted) stops
// the script before its next step. The card ID dialog, shown from inside a
// test, gets its own answers the same way.
//
// Script lines (blank and '#' lines ignored):
//   provision ADDRESS     the installer's server address (set before load)
//   cursor X Y            where the mouse cursor is before each opening
//   open                  a new opening of the dialog; steps follow
//   set ID [TEXT]         the control's text (WM_SETTEXT)
//   type ID CHARS         one WM_CHAR per character, as from a keyboard
//   click ID              the button's command
//   sysclose | wmclose    the close box (SC_CLOSE) | WM_CLOSE
//   layout                report every control of the live dialog
//   shot FILE             capture the dialog into FILE (a Unix path, PNG)
//   card next TEXT | card cancel | card shot FILE
//                         answers for the card ID dialogs, in order
//
// Report lines, tab-separated (see config_dialog_test.cpp).
//
// The dialogs run on a virtual desktop of this program's own.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "config_dialog_layout.h"
#include "plugin/resources/resource.h"
#include "plugin/station_host.h"
#include "tools/transaction_server/kernel_handle.h"

namespace {

constexpr UINT kRunStep = WM_APP + 1;
constexpr UINT kRunCardStep = WM_APP + 2;

// One owner per handle kind.
struct CloseKey {
  void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueKey = ktn::UniqueHandle<HKEY, CloseKey>;
struct Unhook {
  void operator()(HHOOK hook) const noexcept { UnhookWindowsHookEx(hook); }
};
using UniqueHook = ktn::UniqueHandle<HHOOK, Unhook>;
struct DeleteDc {
  void operator()(HDC dc) const noexcept { DeleteDC(dc); }
};
using UniqueMemoryDc = ktn::UniqueHandle<HDC, DeleteDc>;
struct DeleteGdiObject {
  void operator()(HBITMAP bitmap) const noexcept { DeleteObject(bitmap); }
};
using UniqueBitmap = ktn::UniqueHandle<HBITMAP, DeleteGdiObject>;

// A window's device context, released to its window.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(GetWindowDC(window)) {}
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  ~WindowDc() {
    if (dc_ != nullptr) ReleaseDC(window_, dc_);
  }
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

// The thread's caret hidden, and shown again.
struct HiddenCaret {
  HiddenCaret() { HideCaret(nullptr); }
  HiddenCaret(const HiddenCaret&) = delete;
  HiddenCaret& operator=(const HiddenCaret&) = delete;
  ~HiddenCaret() { ShowCaret(nullptr); }
};

// An object selected into a device context, and put back.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;
  ~SelectedObject() { SelectObject(dc_, previous_); }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

struct Step {
  std::string verb;
  std::vector<std::string> args;
  std::string rest;  // everything after the first argument
};

struct Script {
  std::string provisionedAddress;
  bool hasCursor = false;
  POINT cursor{};
  std::vector<std::vector<Step>> openings;
  std::deque<Step> cardSteps;
};

// The station program is one thread with one script; the hook and the
// driver window reach it here.
struct Station {
  Script script;
  FILE* report = nullptr;
  HWND driver = nullptr;
  HWND dialog = nullptr;  // the configuration dialog being driven
  HWND cardDialog = nullptr;
  std::size_t opening = 0;
  std::size_t nextStep = 0;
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
  std::fputs(line.c_str(), g_station.report);
  std::fputc('\n', g_station.report);
  std::fflush(g_station.report);
}

std::string WindowText(HWND window) {
  char text[512] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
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

// The dialogs run on a Wine virtual desktop of this program's own, which
// draws their frames and captions and keeps activation and focus with this
// program whatever else runs on the display. Wine makes a desktop virtual
// when its name has a size under this key.
bool UseVirtualDesktop() {
  constexpr char kDesktop[] = "VelmoraConfigTest";
  constexpr char kSize[] = "1024x768";
  if (RegSetKeyValueA(HKEY_CURRENT_USER, "Software\\Wine\\Explorer\\Desktops", kDesktop, REG_SZ,
                      kSize, sizeof kSize) != ERROR_SUCCESS) {
    return false;
  }
  const HDESK desktop = CreateDesktopA(kDesktop, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  // The thread keeps the desktop until the process ends.
  return desktop != nullptr && SetThreadDesktop(desktop);
}

// The installer's provisioning lives under HKLM; this process sees a
// private copy of HKLM under HKCU instead, so nothing machine-wide changes.
class ProvisionedAddress {
 public:
  explicit ProvisionedAddress(const std::string& address) {
    if (address.empty()) return;
    root_ = "Software\\VelmoraConfigDialogTest\\" + std::to_string(GetCurrentProcessId());
    UniqueKey override;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        override.put(), nullptr) != ERROR_SUCCESS) {
      return;
    }
    UniqueKey velmora;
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

constexpr int kPictureWaitMs = 30000;
constexpr int kPicturePollMs = 20;

// A Unix path as Wine's drive Z: shows it.
std::string DosPath(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// A dialog's picture as the operator sees it: its window, frame and caption
// included, read from the window's own surface (so no other window on the
// display can get in the way), written as BMP and turned into FILE by
// ImageMagick. Returns once FILE is there, complete.
bool Capture(HWND window, const std::string& file, SIZE& size) {
  // The caret blinks; the picture is taken without it.
  const HiddenCaret hiddenCaret;
  RedrawWindow(window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_FRAME | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  RECT rect{};
  GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;

  const WindowDc windowDc(window);
  const UniqueMemoryDc memoryDc(CreateCompatibleDC(windowDc.get()));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const UniqueBitmap bitmap(
      CreateDIBSection(windowDc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!memoryDc || !bitmap) return false;
  {
    const SelectedObject selected(memoryDc.get(), bitmap.get());
    BitBlt(memoryDc.get(), 0, 0, width, height, windowDc.get(), 0, 0, SRCCOPY);
    GdiFlush();
  }

  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  const DWORD imageSize = stride * static_cast<DWORD>(height);
  BITMAPFILEHEADER header{};
  header.bfType = 0x4D42;  // "BM"
  header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  header.bfSize = header.bfOffBits + imageSize;
  info.bmiHeader.biSizeImage = imageSize;

  // The BMP goes beside the picture; Wine shows the Unix root as drive Z:.
  const std::string bmp = file + ".bmp";
  const std::string partial = file + ".partial.png";
  bool written = false;
  if (FILE* out = std::fopen(DosPath(bmp).c_str(), "wb")) {
    written = std::fwrite(&header, sizeof header, 1, out) == 1 &&
              std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
              std::fwrite(bits, imageSize, 1, out) == 1;
    written = std::fclose(out) == 0 && written;
  }
  if (!written) return false;

  // ImageMagick runs as a Unix program, which Wine starts but cannot wait
  // for: it writes a temporary file and renames it, and the rename is the
  // sign that the picture is complete.
  DeleteFileA(DosPath(file).c_str());
  const std::string script = "{ /usr/bin/convert '" + bmp + "' -strip '" + partial + "' && mv '" +
                             partial + "' '" + file + "'; rm -f '" + bmp +
                             "'; } </dev/null >/dev/null 2>&1";
  const std::string command = "/bin/sh -c \"" + script + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::vector<char> commandLine(command.begin(), command.end());
  commandLine.push_back('\0');
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  // Wine cannot wait on a Unix program, so the handles are only closed.
  const ktn::UniqueKernelHandle thread(process.hThread);
  const ktn::UniqueKernelHandle program(process.hProcess);
  for (int waited = 0; waited < kPictureWaitMs; waited += kPicturePollMs) {
    if (GetFileAttributesA(DosPath(file).c_str()) != INVALID_FILE_ATTRIBUTES) {
      size = {width, height};
      return true;
    }
    Sleep(kPicturePollMs);
  }
  return false;
}

void ReportLayout(HWND dialog) {
  int index = 0;
  for (HWND control = GetWindow(dialog, GW_CHILD); control != nullptr;
       control = GetWindow(control, GW_HWNDNEXT), ++index) {
    char className[64] = {};
    GetClassNameA(control, className, sizeof className);
    RECT actual{};
    GetWindowRect(control, &actual);
    MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&actual), 2);
    // The table's x, y, width and height through the dialog's own units,
    // each mapped on its own as the dialog manager does when it creates the
    // control.
    RECT mapped{-1, -1, -1, -1};
    if (index < static_cast<int>(std::size(config_test::kControls))) {
      const config_test::ControlEntry& entry = config_test::kControls[index];
      mapped = {entry.x, entry.y, entry.width, entry.height};
      MapDialogRect(dialog, &mapped);
    }
    char line[1024];
    std::snprintf(line, sizeof line,
                  "control\t%d\t%d\t%s\t%08lX\t%08lX\t%s\t%ld %ld %ld %ld\t%ld %ld %ld %ld", index,
                  GetDlgCtrlID(control), className,
                  static_cast<unsigned long>(GetWindowLongA(control, GWL_STYLE)),
                  static_cast<unsigned long>(GetWindowLongA(control, GWL_EXSTYLE)),
                  Escape(WindowText(control)).c_str(), actual.left, actual.top,
                  actual.right - actual.left, actual.bottom - actual.top, mapped.left, mapped.top,
                  mapped.right, mapped.bottom);
    Report(line);
  }
  RECT window{};
  GetWindowRect(dialog, &window);
  POINT cursor{};
  GetCursorPos(&cursor);
  char line[512];
  std::snprintf(line, sizeof line, "dialog\t%ld %ld\t%ld %ld\t%s", window.left, window.top,
                cursor.x, cursor.y, Escape(WindowText(dialog)).c_str());
  Report(line);
}

void Snapshot(const Step& step) {
  const HWND dialog = g_station.dialog;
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
  const bool taken = !file.empty() && Capture(window, file, size);
  Report("shot\t" + file + "\t" + (taken ? "ok" : "failed") + "\t" + std::to_string(size.cx) + " " +
         std::to_string(size.cy));
}

void Click(HWND dialog, int id) {
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void RunStep(const Step& step) {
  const HWND dialog = g_station.dialog;
  const int id = step.args.empty() ? 0 : std::atoi(step.args[0].c_str());
  if (step.verb == "set") {
    SetDlgItemTextA(dialog, id, step.rest.c_str());
  } else if (step.verb == "type") {
    const HWND edit = GetDlgItem(dialog, id);
    SetFocus(edit);
    for (char c : step.rest) SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 1);
  } else if (step.verb == "click") {
    Click(dialog, id);
  } else if (step.verb == "sysclose") {
    SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  } else if (step.verb == "wmclose") {
    SendMessageA(dialog, WM_CLOSE, 0, 0);
  } else if (step.verb == "layout") {
    ReportLayout(dialog);
  } else if (step.verb == "shot") {
    ReportShot(dialog, step.args.empty() ? "" : step.args[0]);
  } else {
    Report("bad-step\t" + step.verb);
  }
}

void RunCardStep() {
  const HWND card = g_station.cardDialog;
  if (g_station.script.cardSteps.empty()) {
    Report("card\tunexpected");
    SendMessageA(card, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return;
  }
  const Step step = g_station.script.cardSteps.front();
  g_station.script.cardSteps.pop_front();
  Report("card\t" + step.verb + "\t" + Escape(ItemText(card, IDC_CARD_PROMPT)));
  if (step.verb == "next") {
    SetDlgItemTextA(card, IDC_CARD_ENTRY, step.args.empty() ? "" : step.args[0].c_str());
    Click(card, IDOK);
  } else if (step.verb == "cancel") {
    Click(card, IDCANCEL);
  } else {
    if (step.verb == "shot") {
      ReportShot(card, step.args.empty() ? "" : step.args[0]);
    }
    PostMessageA(g_station.driver, kRunCardStep, 0, 0);  // the dialog stays: go on
  }
}

LRESULT CALLBACK DriverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunStep) {
    const std::vector<Step>& steps = g_station.script.openings[g_station.opening];
    if (g_station.nextStep < steps.size()) {
      const Step& step = steps[g_station.nextStep++];
      RunStep(step);
      Snapshot(step);
      ++g_station.stepsRun;
      if (g_station.nextStep < steps.size()) PostMessageA(window, kRunStep, 0, 0);
    }
    return 0;
  }
  if (message == kRunCardStep) {
    RunCardStep();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Sees WM_INITDIALOG after the dialog procedure answered it: the dialog and
// its controls exist, and the modal loop is about to run.
LRESULT CALLBACK InitDialogHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* sent = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  if (code == HC_ACTION && sent->message == WM_INITDIALOG) {
    if (GetDlgItem(sent->hwnd, IDC_CFG_RESULT) != nullptr) {
      g_station.dialog = sent->hwnd;
      char line[64];
      std::snprintf(line, sizeof line, "init\t%zu\t%d", g_station.opening,
                    static_cast<int>(sent->lResult));
      Report(line);
      PostMessageA(g_station.driver, kRunStep, 0, 0);
    } else if (GetDlgItem(sent->hwnd, IDC_CARD_ENTRY) != nullptr) {
      g_station.cardDialog = sent->hwnd;
      Report("card-dialog");
      PostMessageA(g_station.driver, kRunCardStep, 0, 0);
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::string BesideThisProgram(const char* fileName) {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string result(path, length);
  result.resize(result.rfind('\\') + 1);
  return result + fileName;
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

  if (!UseVirtualDesktop()) {
    Report("error\tno virtual desktop");
    return 3;
  }
  AddStationFonts();
  const ProvisionedAddress provisioned(g_station.script.provisionedAddress);

  // The plug-in stays loaded until the process ends, as in a station.
  const HMODULE plugin = LoadLibraryA(BesideThisProgram("Velmora.dll").c_str());
  const auto configure = reinterpret_cast<ReaderConfigurationFn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "ReaderConfiguration")));
  if (configure == nullptr) {
    Report("error\tno ReaderConfiguration");
    return 3;
  }

  WNDCLASSA driverClass{};
  driverClass.lpfnWndProc = DriverProc;
  driverClass.hInstance = GetModuleHandleA(nullptr);
  driverClass.lpszClassName = "ConfigDialogTestDriver";
  RegisterClassA(&driverClass);
  g_station.driver = CreateWindowExA(0, driverClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, driverClass.hInstance, nullptr);
  const UniqueHook hook(
      SetWindowsHookExA(WH_CALLWNDPROCRET, InitDialogHook, nullptr, GetCurrentThreadId()));
  if (!hook) {
    Report("error\tno hook");
    return 3;
  }

  for (g_station.opening = 0; g_station.opening < g_station.script.openings.size();
       ++g_station.opening) {
    if (g_station.script.hasCursor) {
      SetCursorPos(g_station.script.cursor.x, g_station.script.cursor.y);
    }
    g_station.nextStep = 0;
    g_station.stepsRun = 0;
    g_station.dialog = nullptr;
    const int32_t result = configure(nullptr);
    char line[128];
    std::snprintf(line, sizeof line, "result\t%zu\t%ld\t%zu", g_station.opening,
                  static_cast<long>(result), g_station.stepsRun);
    Report(line);
    // Steps left for a dialog that has ended are not run; other leftovers
    // (for a window that is gone) are dispatched and dropped.
    MSG message;
    while (PeekMessageA(&message, g_station.driver, kRunStep, kRunStep, PM_REMOVE)) {
    }
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  }

  Report(std::string("cards-left\t") + std::to_string(g_station.script.cardSteps.size()));
  Report("end");
  std::fclose(g_station.report);
  return 0;
}
