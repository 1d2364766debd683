// Test support for the card ID dialog: a scripted user that acts inside the
// dialog's modal loop, a private copy of the plug-in, and screen helpers.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "plugin/station_host.h"

namespace carddlg_test {

struct KernelHandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
struct KeyCloser {
  void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueKernelHandle = ktn::UniqueHandle<HANDLE, KernelHandleCloser>;
using UniqueKey = ktn::UniqueHandle<HKEY, KeyCloser>;

// Puts the calling thread on a Wine virtual desktop of its own (named
// prefix-pid), so that captions are drawn and activation behaves as on a
// station. Must run before the thread creates a window or a hook. False when
// that is not possible; the thread then stays on its desktop.
bool UseVirtualDesktop(const std::string& prefix);

// The scripted user. Start() arms it for the next dialog that this thread
// opens: once that dialog has handled WM_INITDIALOG, the steps run one after
// another, each as a message of its own in the dialog's modal loop, and each
// only when no other message waits in the queue, so that whatever a step set
// off (a posted key, the WM_CLOSE that its command posts) has been processed
// before the next step runs. A script ends with an action that closes the dialog; when the dialog
// is still open after the last step, the script reports a failure and ends
// the dialog with 0.
class DialogScript {
 public:
  using Step = std::function<void(HWND dialog)>;

  DialogScript();  // installs a hook for the calling thread
  ~DialogScript();
  DialogScript(const DialogScript&) = delete;
  DialogScript& operator=(const DialogScript&) = delete;

  void Start(std::vector<Step> steps);
  // Disarms, and throws away whatever the script left queued.
  void Finish();

  HWND dialog() const { return dialog_; }
  int dialogsSeen() const { return dialogsSeen_; }
  std::size_t stepsRun() const { return stepsRun_; }
  bool leftOpen() const { return leftOpen_; }

 private:
  static LRESULT CALLBACK HookProc(int code, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK RunnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void PostNext();
  void RunNext(WPARAM generation);

  HHOOK hook_ = nullptr;
  HWND runner_ = nullptr;
  std::vector<Step> steps_;
  WPARAM generation_ = 0;
  bool armed_ = false;
  HWND dialog_ = nullptr;
  int dialogsSeen_ = 0;
  std::size_t stepsRun_ = 0;
  int deferrals_ = 0;
  bool leftOpen_ = false;
};

// Actions of the scripted user.
namespace act {
DialogScript::Step Type(std::string text);  // WM_CHAR per character into the entry
DialogScript::Step Click(int controlId);    // BM_CLICK on a button
DialogScript::Step Key(UINT virtualKey);    // a key press posted to the focused control
DialogScript::Step CloseBox();              // the window's close command
}  // namespace act

// Text of a control of the dialog (read on the dialog's own thread).
std::string ControlText(HWND dialog, int controlId);

// A private copy of the plug-in in a temporary directory, with the fake
// ktnlink.dll of the plug-in's tests beside it (it approves, and logs every
// request), loaded once per process: the plug-in binds the station program's
// functions at load. The current directory is its subdirectory "station",
// where the card ID dialog looks for StationText.INI; the plug-in's own
// directory holds another StationText.INI, which must not be read.
class PluginCopy {
 public:
  static PluginCopy& Get();
  ~PluginCopy();  // unloads the plug-in, removes the directory as far as it can
  PluginCopy(const PluginCopy&) = delete;
  PluginCopy& operator=(const PluginCopy&) = delete;

  HMODULE module() const { return module_; }
  ReadCardInfoFn readCardInfo() const { return readCardInfo_; }
  DoCardTransactionFn doCardTransaction() const { return doCardTransaction_; }
  const std::string& directory() const { return directory_; }

  // Writes StationText.INI into the current directory with these contents,
  // or removes it when contents is null.
  void WriteStationText(const char* contents) const;

  // The card IDs of the requests that reached the library so far.
  std::vector<std::string> RequestedCardIDs() const;

 private:
  PluginCopy();
  HMODULE module_ = nullptr;
  ReadCardInfoFn readCardInfo_ = nullptr;
  DoCardTransactionFn doCardTransaction_ = nullptr;
  std::string directory_;
  std::string stationDirectory_;
};

// A visible top-level window of the station program that counts the
// WM_CLOSE messages it gets (and does not close).
class OwnerWindow {
 public:
  OwnerWindow();
  ~OwnerWindow();
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;

  HWND handle() const { return window_; }
  void Activate() const;
  int closeRequests() const { return closeRequests_; }
  void ResetCount() { closeRequests_ = 0; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND window_ = nullptr;
  int closeRequests_ = 0;
};

// Dispatches every message already queued for this thread; never waits.
void DispatchQueuedMessages();

// Paints the window and its children now.
void PaintNow(HWND window);

// The colour of a pixel in the client area of the window.
COLORREF PixelAt(HWND window, int x, int y);

// The colours of a w x h block of the window's client area, row by row.
std::vector<COLORREF> ClientPixels(HWND window, int x, int y, int w, int h);

// True when each of red, green and blue differ by at most tolerance.
bool NearColour(COLORREF a, COLORREF b, int tolerance);
std::string ColourText(COLORREF colour);

// Saves the whole window, frame and caption included, as a 24-bit BMP.
bool SaveWindowBitmap(HWND window, const std::string& path);

// The directory for build artefacts (KTN_ARTIFACT_DIR), or "" when unset.
std::string ArtifactDirectory();

}  // namespace carddlg_test
