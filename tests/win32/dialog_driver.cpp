#include "dialog_driver.h"

#include "test_programs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace dialog_test {
namespace {

constexpr UINT kRunStep = WM_APP + 1;
constexpr char kRunnerClass[] = "DialogTestDriver";

// A thread-local hook calls back on its own thread: one driver per thread.
thread_local DialogDriver* t_driver = nullptr;

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && platform::FindExport<void*>(ntdll, "wine_get_version") != nullptr;
}

// The thread's caret hidden, and shown again.
struct HiddenCaret {
  HiddenCaret() { HideCaret(nullptr); }
  HiddenCaret(const HiddenCaret&) = delete;
  HiddenCaret& operator=(const HiddenCaret&) = delete;
  ~HiddenCaret() { ShowCaret(nullptr); }
};

constexpr int kPictureWaitMs = 30000;
constexpr int kPicturePollMs = 20;

}  // namespace

std::string DosPath(std::string path) {
  if (path.empty() || path.front() != '/') return path;
  path.insert(0, "Z:");
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool UseVirtualDesktop(const std::string& prefix, int width, int height) {
  if (!RunningUnderWine()) return false;
  // A name of this process's own: desktops are shared by name across the
  // Wine session, and one already shown on another test's X display is of
  // no use here.
  const std::string name = prefix + "-" + test_support::ProcessTag();
  // Wine makes a desktop virtual when its name has a size under this key;
  // its explorer reads that once, when the first window appears on it.
  static const char kDesktops[] = "Software\\Wine\\Explorer\\Desktops";
  platform::UniqueRegistryKey key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kDesktops, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      key.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(size.c_str()),
                     static_cast<DWORD>(size.size() + 1)) != ERROR_SUCCESS) {
    return false;
  }
  platform::UniqueDesktop desktop(
      CreateDesktopA(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr));
  bool ok = desktop && SetThreadDesktop(desktop.get());
  if (ok) {
    desktop.release();  // the thread uses it until the process ends
    // The first window starts the desktop's explorer, which waits until the
    // desktop is up; after that the size is no longer needed.
    const HWND first = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                       GetModuleHandleA(nullptr), nullptr);
    ok = first != nullptr;
    if (first != nullptr) DestroyWindow(first);
  }
  RegDeleteValueA(key.get(), name.c_str());
  return ok;
}

// ---- DialogDriver -------------------------------------------------------------

DialogDriver::DialogDriver() {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = RunnerProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kRunnerClass;
  RegisterClassA(&windowClass);  // fails harmlessly when already registered
  runner_ = CreateWindowExA(0, kRunnerClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleA(nullptr), nullptr);
  hook_.reset(SetWindowsHookExA(WH_CALLWNDPROCRET, HookProc, nullptr, GetCurrentThreadId()));
  t_driver = this;
}

DialogDriver::~DialogDriver() {
  Stop();
  hook_.reset();
  if (runner_ != nullptr) DestroyWindow(runner_);
  t_driver = nullptr;
}

void DialogDriver::Reset(Chooser chooser) {
  Stop();
  chooser_ = std::move(chooser);
  dialogsSeen_ = 0;
  firstDialog_ = nullptr;
  stepsRun_ = 0;
  leftOpen_ = 0;
  stuckQueues_ = 0;
}

void DialogDriver::DriveEach(Chooser chooser) { Reset(std::move(chooser)); }

void DialogDriver::DriveNext(Steps steps) {
  Reset([this, steps = std::move(steps)](HWND) { return dialogsSeen_ == 1 ? steps : Steps{}; });
}

void DialogDriver::Stop() {
  chooser_ = nullptr;
  runs_.clear();
  MSG message;
  while (runner_ != nullptr && PeekMessageA(&message, runner_, kRunStep, kRunStep, PM_REMOVE)) {
  }
}

LRESULT CALLBACK DialogDriver::HookProc(int code, WPARAM wParam, LPARAM lParam) {
  const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  if (code == HC_ACTION && call->message == WM_INITDIALOG && t_driver != nullptr) {
    t_driver->Opened(call->hwnd);
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK DialogDriver::RunnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunStep && t_driver != nullptr) {
    t_driver->RunNext(wParam);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

void DialogDriver::Opened(HWND dialog) {
  if (!chooser_) return;
  ++dialogsSeen_;
  if (firstDialog_ == nullptr) firstDialog_ = dialog;
  Steps steps = chooser_(dialog);
  if (steps.empty()) return;
  const WPARAM id = ++nextRunId_;
  runs_[id] = Run{dialog, std::move(steps), 0, 0};
  PostMessageA(runner_, kRunStep, id, 0);
}

void DialogDriver::RunNext(WPARAM id) {
  const auto found = runs_.find(id);
  if (found == runs_.end()) return;  // stopped
  Run& run = found->second;
  if (!IsWindow(run.dialog)) {
    runs_.erase(found);
    return;
  }
  // What the last step set off goes first: a step runs once no other posted
  // or sent message waits. Input is left out, as the loop takes posted
  // messages before input; the bound keeps a stuck queue from spinning.
  constexpr int kMaxDeferrals = 10000;
  if (HIWORD(GetQueueStatus(QS_POSTMESSAGE | QS_SENDMESSAGE)) != 0 &&
      run.deferrals < kMaxDeferrals) {
    ++run.deferrals;
    PostMessageA(runner_, kRunStep, id, 0);
    return;
  }
  if (run.deferrals >= kMaxDeferrals) ++stuckQueues_;
  run.deferrals = 0;
  if (run.next < run.steps.size()) {
    // The step may open a dialog of its own, whose run joins runs_ while
    // this one waits; the step is kept by value.
    const Step step = run.steps[run.next++];
    const HWND dialog = run.dialog;
    ++stepsRun_;
    step(dialog);
    if (runs_.contains(id)) PostMessageA(runner_, kRunStep, id, 0);
    return;
  }
  // Every step has run and the dialog is still open.
  const HWND dialog = run.dialog;
  runs_.erase(found);
  ++leftOpen_;
  EndDialog(dialog, 0);
}

// ---- act ----------------------------------------------------------------------

namespace act {

Step SetText(int controlId, std::string text) {
  return [controlId, text = std::move(text)](HWND dialog) {
    SetDlgItemTextA(dialog, controlId, text.c_str());
  };
}

Step Type(int controlId, std::string text) {
  return [controlId, text = std::move(text)](HWND dialog) {
    const HWND edit = GetDlgItem(dialog, controlId);
    SetFocus(edit);
    for (char c : text) SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 1);
  };
}

Step Click(int controlId) {
  return [controlId](HWND dialog) { SendMessageA(GetDlgItem(dialog, controlId), BM_CLICK, 0, 0); };
}

Step Command(int controlId) {
  return [controlId](HWND dialog) {
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(controlId, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, controlId)));
  };
}

Step Key(UINT virtualKey) {
  return [virtualKey](HWND) {
    const UINT scanCode = MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC);
    PostMessageA(GetFocus(), WM_KEYDOWN, virtualKey, MAKELPARAM(1, scanCode));
  };
}

Step CloseBox() {
  return [](HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); };
}

Step Close() {
  return [](HWND dialog) { SendMessageA(dialog, WM_CLOSE, 0, 0); };
}

}  // namespace act

std::string ControlText(HWND dialog, int controlId) {
  char text[1024] = {};
  const UINT length = GetDlgItemTextA(dialog, controlId, text, sizeof text);
  return std::string(text, length);
}

// ---- The screen ---------------------------------------------------------------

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

std::vector<COLORREF> ClientPixels(HWND window, int x, int y, int w, int h) {
  const platform::UniqueWindowDc dc(window);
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

bool SaveWindowBitmap(HWND window, const std::string& path, SIZE* size) {
  const HiddenCaret hiddenCaret;
  PaintNow(window);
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

  const platform::UniqueWindowDc source(window, platform::UniqueWindowDc::kWholeWindow);
  const platform::UniqueMemoryDc memory(CreateCompatibleDC(source.get()));
  void* bits = nullptr;
  const platform::UniqueBitmap bitmap(CreateDIBSection(
      memory.get(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!memory || !bitmap || bits == nullptr) return false;
  {
    const platform::UniqueSelectObject selected(memory.get(), bitmap.get());
    if (!BitBlt(memory.get(), 0, 0, width, height, source.get(), 0, 0, SRCCOPY)) return false;
    GdiFlush();
  }

  BITMAPFILEHEADER header{};
  header.bfType = 0x4D42;  // "BM"
  header.bfOffBits = sizeof header + sizeof info;
  header.bfSize = header.bfOffBits + info.biSizeImage;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool written = std::fwrite(&header, sizeof header, 1, out) == 1 &&
                 std::fwrite(&info, sizeof info, 1, out) == 1 &&
                 std::fwrite(bits, info.biSizeImage, 1, out) == 1;
  written = std::fclose(out) == 0 && written;
  if (written && size != nullptr) *size = {width, height};
  return written;
}

namespace {

// How DrawText lays out a control's text, and the room the control leaves
// it; false for a control without a label of that kind.
bool LabelLayout(HWND control, UINT& format, SIZE& room) {
  char className[16] = {};
  GetClassNameA(control, className, sizeof className);
  const auto style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
  RECT client{};
  GetClientRect(control, &client);
  room = {client.right, client.bottom};
  format = DT_CALCRECT | DT_EXPANDTABS;
  if (lstrcmpiA(className, "Static") == 0) {
    const DWORD kind = style & SS_TYPEMASK;
    if (kind == SS_SIMPLE || kind == SS_LEFTNOWORDWRAP) {
      format |= DT_SINGLELINE;
    } else if (kind == SS_LEFT || kind == SS_CENTER || kind == SS_RIGHT) {
      format |= DT_WORDBREAK;
    } else {
      return false;  // icons, bitmaps, frames, owner-drawn
    }
    if ((style & SS_NOPREFIX) != 0) format |= DT_NOPREFIX;
    return true;
  }
  if (lstrcmpiA(className, "Button") != 0 || (style & (BS_ICON | BS_BITMAP)) != 0) return false;
  format |= (style & BS_MULTILINE) != 0 ? DT_WORDBREAK : DT_SINGLELINE;
  switch (style & BS_TYPEMASK) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON: {
      // The frame and, inside it, the focus rectangle.
      const int x = GetSystemMetrics(SM_CXEDGE) + 1, y = GetSystemMetrics(SM_CYEDGE) + 1;
      room = {room.cx - 2 * x, room.cy - 2 * y};
      return true;
    }
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
      // The box and the gap after it.
      room.cx -= GetSystemMetrics(SM_CXMENUCHECK) + GetSystemMetrics(SM_CXEDGE) * 2;
      return true;
    default:
      return false;  // group boxes, owner-drawn buttons
  }
}

}  // namespace

std::vector<LabelRoom> MeasureLabels(HWND dialog) {
  std::vector<LabelRoom> labels;
  const platform::UniqueWindowDc dc(dialog);
  const auto dialogFont = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
  for (HWND control = GetWindow(dialog, GW_CHILD); control != nullptr;
       control = GetWindow(control, GW_HWNDNEXT)) {
    UINT format = 0;
    LabelRoom label;
    if (!LabelLayout(control, format, label.room)) continue;
    char text[1024] = {};
    GetWindowTextA(control, text, sizeof text);
    if (text[0] == '\0') continue;
    // The dialog's font, which each control is given, unless it has one of
    // its own.
    const auto own = reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0));
    const platform::UniqueSelectObject font(dc.get(), own != nullptr ? own : dialogFont);
    RECT needed{0, 0, label.room.cx, 0};  // lines break at the room's width
    DrawTextA(dc.get(), text, -1, &needed, format);
    label.id = GetDlgCtrlID(control);
    label.text = text;
    label.needed = {needed.right - needed.left, needed.bottom - needed.top};
    labels.push_back(label);
  }
  return labels;
}

bool SaveWindowPicture(HWND window, const std::string& unixPath, SIZE* size) {
  // The BMP goes beside the picture.
  const std::string bmp = unixPath + ".bmp";
  const std::string partial = unixPath + ".partial.png";
  if (!SaveWindowBitmap(window, DosPath(bmp), size)) return false;

  // ImageMagick runs as a Unix program, which Wine starts but cannot wait
  // for: it writes a temporary file and renames it, and the rename is the
  // sign that the picture is complete.
  DeleteFileA(DosPath(unixPath).c_str());
  const std::string script = "{ /usr/bin/convert '" + bmp + "' -strip '" + partial + "' && mv '" +
                             partial + "' '" + unixPath + "'; rm -f '" + bmp +
                             "'; } </dev/null >/dev/null 2>&1";
  std::string commandLine = "/bin/sh -c \"" + script + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  // Wine cannot wait on a Unix program, so the handles are only closed.
  const platform::UniqueKernelHandle thread(process.hThread);
  const platform::UniqueKernelHandle program(process.hProcess);
  for (int waited = 0; waited < kPictureWaitMs; waited += kPicturePollMs) {
    if (GetFileAttributesA(DosPath(unixPath).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(kPicturePollMs);
  }
  return false;
}

}  // namespace dialog_test
