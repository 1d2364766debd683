#include "card_dialog_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>

#include "common/unique_handle.h"
#include "plugin_test_support.h"

namespace carddlg_test {
namespace {

constexpr UINT kRunStep = WM_APP + 1;
constexpr int kEntryId = 101;

struct DeleteGdiObject {
  void operator()(HGDIOBJ object) const noexcept { DeleteObject(object); }
};
struct DeleteMemoryDC {
  void operator()(HDC dc) const noexcept { DeleteDC(dc); }
};
struct DesktopCloser {
  void operator()(HDESK desktop) const noexcept { ::CloseDesktop(desktop); }
};
using UniqueBitmap = ktn::UniqueHandle<HBITMAP, DeleteGdiObject>;
using UniqueMemoryDC = ktn::UniqueHandle<HDC, DeleteMemoryDC>;
using UniqueDesktop = ktn::UniqueHandle<HDESK, DesktopCloser>;

// A window's device context, released with its window.
class WindowDC {
 public:
  WindowDC(HWND window, bool wholeWindow)
      : window_(window), dc_(wholeWindow ? GetWindowDC(window) : GetDC(window)) {}
  ~WindowDC() {
    if (dc_ != nullptr) ReleaseDC(window_, dc_);
  }
  WindowDC(const WindowDC&) = delete;
  WindowDC& operator=(const WindowDC&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

// Selects a GDI object into a DC and puts the old one back.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), old_(SelectObject(dc, object)) {}
  ~SelectedObject() {
    if (old_ != nullptr) SelectObject(dc_, old_);
  }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// "/a/b" as Wine's "Z:\a\b" (Z: is the Unix root in every Wine prefix).
std::string DosPath(std::string path) {
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string ProgramBaseName() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string name(path);
  name = name.substr(name.find_last_of("\\/") + 1);
  return name.substr(0, name.find_last_of('.'));
}

DialogScript* g_activeScript = nullptr;  // the hook's and the runner's way back

}  // namespace

bool UseVirtualDesktop(const std::string& prefix) {
  if (!RunningUnderWine()) return false;
  // A name of this process's own: desktops are shared by name across the
  // Wine session, and one already shown on another test's X display is of
  // no use here.
  const std::string name = prefix + "-" + std::to_string(GetCurrentProcessId());
  // Wine makes a desktop virtual when its name has a size under this key;
  // its explorer reads that once, when the first window appears on it.
  static const char kDesktops[] = "Software\\Wine\\Explorer\\Desktops";
  UniqueKey key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kDesktops, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      key.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  static const char kSize[] = "1024x768";
  if (RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(kSize),
                     sizeof kSize) != ERROR_SUCCESS) {
    return false;
  }
  UniqueDesktop desktop(CreateDesktopA(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr));
  bool ok = desktop && SetThreadDesktop(desktop.get());
  if (ok) {
    desktop.release();  // the thread uses it until the process ends
    // The first window starts the desktop's explorer, which waits until the
    // desktop is up; after that the size is no longer needed.
    HWND first = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    ok = first != nullptr;
    if (first != nullptr) DestroyWindow(first);
  }
  RegDeleteValueA(key.get(), name.c_str());
  return ok;
}

// ---- DialogScript ----------------------------------------------------------

DialogScript::DialogScript() {
  static const char kRunnerClass[] = "CardDialogScriptRunner";
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = RunnerProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kRunnerClass;
  RegisterClassA(&windowClass);  // fails harmlessly when already registered
  runner_ = CreateWindowExA(0, kRunnerClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleA(nullptr), nullptr);
  hook_ = SetWindowsHookExA(WH_CALLWNDPROCRET, HookProc, nullptr, GetCurrentThreadId());
  EXPECT_NE(runner_, nullptr);
  EXPECT_NE(hook_, nullptr);
  g_activeScript = this;
}

DialogScript::~DialogScript() {
  Finish();
  if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
  if (runner_ != nullptr) DestroyWindow(runner_);
  g_activeScript = nullptr;
}

void DialogScript::Start(std::vector<Step> steps) {
  Finish();
  steps_ = std::move(steps);
  ++generation_;
  armed_ = true;
  dialog_ = nullptr;
  dialogsSeen_ = 0;
  stepsRun_ = 0;
  deferrals_ = 0;
  leftOpen_ = false;
}

void DialogScript::Finish() {
  armed_ = false;
  ++generation_;
  MSG message;
  while (runner_ != nullptr && PeekMessageA(&message, runner_, kRunStep, kRunStep, PM_REMOVE)) {
  }
}

LRESULT CALLBACK DialogScript::HookProc(int code, WPARAM wParam, LPARAM lParam) {
  const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  DialogScript* script = g_activeScript;
  if (code == HC_ACTION && call->message == WM_INITDIALOG && script != nullptr && script->armed_) {
    ++script->dialogsSeen_;
    if (script->dialog_ == nullptr) {
      script->dialog_ = call->hwnd;
      script->PostNext();
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK DialogScript::RunnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunStep && g_activeScript != nullptr) {
    g_activeScript->RunNext(wParam);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

void DialogScript::PostNext() { PostMessageA(runner_, kRunStep, generation_, 0); }

void DialogScript::RunNext(WPARAM generation) {
  if (!armed_ || generation != generation_ || !IsWindow(dialog_)) return;
  // What the last step set off (a posted key, then the WM_CLOSE that the
  // key's command posts) goes first: a step runs once no other posted or
  // sent message waits. Input is left out, as the loop takes posted
  // messages before input; the bound keeps a stuck queue from spinning.
  constexpr int kMaxDeferrals = 10000;
  if (HIWORD(GetQueueStatus(QS_POSTMESSAGE | QS_SENDMESSAGE)) != 0 && deferrals_ < kMaxDeferrals) {
    ++deferrals_;
    PostNext();
    return;
  }
  EXPECT_LT(deferrals_, kMaxDeferrals) << "the queue never emptied before step " << stepsRun_;
  deferrals_ = 0;
  if (stepsRun_ < steps_.size()) {
    const Step& step = steps_[stepsRun_++];
    step(dialog_);
    PostNext();
    return;
  }
  // Every step has run and the dialog is still open.
  leftOpen_ = true;
  EndDialog(dialog_, 0);
}

namespace act {

DialogScript::Step Type(std::string text) {
  return [text = std::move(text)](HWND dialog) {
    HWND entry = GetDlgItem(dialog, kEntryId);
    for (char c : text) {
      SendMessageA(entry, WM_CHAR, static_cast<unsigned char>(c), 1);
    }
  };
}

DialogScript::Step Click(int controlId) {
  return [controlId](HWND dialog) { SendMessageA(GetDlgItem(dialog, controlId), BM_CLICK, 0, 0); };
}

DialogScript::Step Key(UINT virtualKey) {
  return [virtualKey](HWND) {
    const UINT scanCode = MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC);
    PostMessageA(GetFocus(), WM_KEYDOWN, virtualKey, MAKELPARAM(1, scanCode));
  };
}

DialogScript::Step CloseBox() {
  return [](HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); };
}

}  // namespace act

std::string ControlText(HWND dialog, int controlId) {
  char text[1024] = {};
  const UINT length = GetDlgItemTextA(dialog, controlId, text, sizeof text);
  return std::string(text, length);
}

// ---- PluginCopy --------------------------------------------------------------

PluginCopy& PluginCopy::Get() {
  static PluginCopy copy;
  return copy;
}

PluginCopy::PluginCopy() {
  if (std::getenv("KTN_BIN_DIR") == nullptr) {
    ADD_FAILURE() << "KTN_BIN_DIR is not set";
    return;
  }
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  directory_ = std::string(temp) + "carddlg-" + ProgramBaseName() + "-" +
               std::to_string(GetCurrentProcessId());
  CreateDirectoryA(directory_.c_str(), nullptr);
  const std::pair<std::string, const char*> copies[] = {
      {(plugin_test::BinDir() / "Velmora.dll").string(), "\\Velmora.dll"},
      {plugin_test::FixtureDll("fake_ktnlink.dll").string(), "\\ktnlink.dll"},
  };
  for (const auto& [from, to] : copies) {
    if (!CopyFileA(from.c_str(), (directory_ + to).c_str(), FALSE)) {
      ADD_FAILURE() << "cannot copy " << from << " to " << directory_;
      return;
    }
  }
  DeleteFileA((directory_ + "\\ktnlink_calls.log").c_str());
  // The station program runs in a directory of its own; a StationText.INI
  // beside the plug-in must not count.
  WritePrivateProfileStringA("Tessaron", "1", "Beside the plug-in",
                             (directory_ + "\\StationText.INI").c_str());
  stationDirectory_ = directory_ + "\\station";
  CreateDirectoryA(stationDirectory_.c_str(), nullptr);
  SetCurrentDirectoryA(stationDirectory_.c_str());
  SetEnvironmentVariableA("REQUEST_METHOD", nullptr);

  module_ = LoadLibraryA((directory_ + "\\Velmora.dll").c_str());
  if (module_ == nullptr) {
    ADD_FAILURE() << "cannot load Velmora.dll, error " << GetLastError();
    return;
  }
  readCardInfo_ = reinterpret_cast<ReadCardInfoFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module_, "ReadCardInfo")));
  doCardTransaction_ = reinterpret_cast<DoCardTransactionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module_, "DoCardTransaction")));
  EXPECT_NE(readCardInfo_, nullptr);
  EXPECT_NE(doCardTransaction_, nullptr);
}

PluginCopy::~PluginCopy() {
  if (directory_.empty() || std::getenv("KTN_KEEP_TEMP") != nullptr) return;
  // The plug-in never frees the library it loaded; at the end of the
  // process nobody uses either, and loaded files cannot be removed.
  const std::string library = directory_ + "\\ktnlink.dll";
  if (module_ != nullptr) FreeLibrary(module_);
  if (HMODULE loaded = GetModuleHandleA(library.c_str())) FreeLibrary(loaded);
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  SetCurrentDirectoryA(temp);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::string> PluginCopy::RequestedCardIDs() const {
  std::vector<std::string> cardIDs;
  for (plugin_test::Call& call : plugin_test::MakeCalls(directory_)) {
    cardIDs.push_back(call["cardID"]);
  }
  return cardIDs;
}

void PluginCopy::WriteStationText(const char* contents) const {
  const std::string path = stationDirectory_ + "\\StationText.INI";
  if (contents == nullptr) {
    DeleteFileA(path.c_str());
    return;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
}

// ---- OwnerWindow -------------------------------------------------------------

OwnerWindow::OwnerWindow() {
  static const char kOwnerClass[] = "CardDialogTestStation";
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  windowClass.lpszClassName = kOwnerClass;
  RegisterClassA(&windowClass);
  window_ = CreateWindowExA(0, kOwnerClass, "Station", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                            640, 480, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  DispatchQueuedMessages();
}

OwnerWindow::~OwnerWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

void OwnerWindow::Activate() const {
  SetForegroundWindow(window_);
  SetActiveWindow(window_);
  DispatchQueuedMessages();
}

LRESULT CALLBACK OwnerWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    auto* owner = reinterpret_cast<OwnerWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (owner != nullptr) ++owner->closeRequests_;
    return 0;  // the station program decides; the test window stays
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// ---- Screen helpers ----------------------------------------------------------

void DispatchQueuedMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

void PaintNow(HWND window) {
  RedrawWindow(window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  GdiFlush();
}

COLORREF PixelAt(HWND window, int x, int y) {
  WindowDC dc(window, false);
  return GetPixel(dc.get(), x, y);
}

std::vector<COLORREF> ClientPixels(HWND window, int x, int y, int w, int h) {
  WindowDC dc(window, false);
  std::vector<COLORREF> pixels;
  pixels.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) {
      pixels.push_back(GetPixel(dc.get(), column, row));
    }
  }
  return pixels;
}

bool NearColour(COLORREF a, COLORREF b, int tolerance) {
  auto close = [tolerance](int x, int y) { return std::abs(x - y) <= tolerance; };
  return close(GetRValue(a), GetRValue(b)) && close(GetGValue(a), GetGValue(b)) &&
         close(GetBValue(a), GetBValue(b));
}

std::string ColourText(COLORREF colour) {
  if (colour == CLR_INVALID) return "CLR_INVALID";
  return "RGB(" + std::to_string(GetRValue(colour)) + ", " + std::to_string(GetGValue(colour)) +
         ", " + std::to_string(GetBValue(colour)) + ")";
}

bool SaveWindowBitmap(HWND window, const std::string& path) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  if (width <= 0 || height <= 0) return false;

  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;  // bottom-up, as BMP files store rows
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  info.biSizeImage = stride * static_cast<DWORD>(height);

  WindowDC source(window, true);
  UniqueMemoryDC memory(CreateCompatibleDC(source.get()));
  void* bits = nullptr;
  UniqueBitmap bitmap(CreateDIBSection(memory.get(), reinterpret_cast<BITMAPINFO*>(&info),
                                       DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!memory || !bitmap || bits == nullptr) return false;
  {
    SelectedObject selected(memory.get(), bitmap.get());
    if (!BitBlt(memory.get(), 0, 0, width, height, source.get(), 0, 0, SRCCOPY)) return false;
    GdiFlush();
  }

  BITMAPFILEHEADER header{};
  header.bfType = 0x4D42;  // "BM"
  header.bfOffBits = sizeof header + sizeof info;
  header.bfSize = header.bfOffBits + info.biSizeImage;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(&header), sizeof header);
  file.write(reinterpret_cast<const char*>(&info), sizeof info);
  file.write(static_cast<const char*>(bits), info.biSizeImage);
  return static_cast<bool>(file);
}

std::string ArtifactDirectory() {
  const char* directory = std::getenv("KTN_ARTIFACT_DIR");
  if (directory == nullptr || *directory == '\0') return "";
  const std::string path = DosPath(directory);
  CreateDirectoryA(path.c_str(), nullptr);
  return path;
}

}  // namespace carddlg_test
