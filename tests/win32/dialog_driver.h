// The dialog tests' driver: the plug-in's modal dialogs played by a scripted
// user on the dialog's own thread and inside its modal loop, on a Wine
// virtual desktop of the test's own, and read back from the screen.
//
// Used by the card ID dialog tests (inside the test program) and by the
// configuration dialog's station program (a process of its own per case);
// neither links the test framework into it, so nothing here reports through
// it.
#pragma once

#include "common/win32_handles.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dialog_test {

// "/a/b" as Wine's "Z:\a\b" (Z: is the Unix root in every Wine prefix);
// any other path stays as it is.
std::string DosPath(std::string path);

// Puts the calling thread on a Wine virtual desktop of its own (named
// prefix-pid, width x height pixels), so that captions are drawn and
// activation and focus stay with this program whatever else runs on the
// display. Must run before the thread creates a window or a hook. False
// when that is not possible (not under Wine); the thread then stays on its
// desktop.
bool UseVirtualDesktop(const std::string& prefix, int width = 1024, int height = 768);

// The scripted user of the calling thread's dialogs. A hook sees each
// dialog after it has answered WM_INITDIALOG (its controls exist, its modal
// loop is about to run) and asks which steps to play in it. Each step runs
// as a message of its own in the modal loop, and only once no other posted
// or sent message waits, so whatever a step set off (a posted key, the
// WM_CLOSE that its command posts) has been handled before the next step.
// A step may open another dialog: that one's steps run inside it. When a
// dialog is still open after its last step, the driver counts it and ends
// it with 0. Steps of a dialog that has ended are dropped.
class DialogDriver {
 public:
  using Step = std::function<void(HWND dialog)>;
  using Steps = std::vector<Step>;
  // The steps for a dialog that has just opened (none: leave it alone).
  using Chooser = std::function<Steps(HWND dialog)>;

  DialogDriver();  // for the calling thread
  ~DialogDriver();
  DialogDriver(const DialogDriver&) = delete;
  DialogDriver& operator=(const DialogDriver&) = delete;

  bool ready() const { return hook_ && runner_ != nullptr; }

  // From now on every dialog that opens is given to chooser.
  void DriveEach(Chooser chooser);
  // The next dialog that opens plays steps; later ones are only counted.
  void DriveNext(Steps steps);
  // Drives no further dialog, and drops the steps not yet run.
  void Stop();

  // Since the last DriveEach or DriveNext:
  int dialogsSeen() const { return dialogsSeen_; }
  HWND firstDialog() const { return firstDialog_; }
  std::size_t stepsRun() const { return stepsRun_; }
  int leftOpen() const { return leftOpen_; }
  // Steps that ran although the queue never emptied before them.
  int stuckQueues() const { return stuckQueues_; }

 private:
  struct Run {
    HWND dialog = nullptr;
    Steps steps;
    std::size_t next = 0;
    int deferrals = 0;
  };

  static LRESULT CALLBACK HookProc(int code, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK RunnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Opened(HWND dialog);
  void RunNext(WPARAM id);
  void Reset(Chooser chooser);

  platform::UniqueHook hook_;
  HWND runner_ = nullptr;
  Chooser chooser_;
  std::map<WPARAM, Run> runs_;  // by the id that their runner messages carry
  WPARAM nextRunId_ = 0;
  int dialogsSeen_ = 0;
  HWND firstDialog_ = nullptr;
  std::size_t stepsRun_ = 0;
  int leftOpen_ = 0;
  int stuckQueues_ = 0;
};

// What the scripted user does.
namespace act {
using Step = DialogDriver::Step;
Step SetText(int controlId, std::string text);  // WM_SETTEXT
Step Type(int controlId, std::string text);     // focus, then WM_CHAR per character
Step Click(int controlId);                      // BM_CLICK, as the mouse clicks
Step Command(int controlId);                    // the WM_COMMAND that the button sends
Step Key(UINT virtualKey);                      // a key press posted to the focused control
Step CloseBox();                                // the window's close command (SC_CLOSE)
Step Close();                                   // WM_CLOSE
}  // namespace act

// The text of a control of the dialog (read on the dialog's own thread).
std::string ControlText(HWND dialog, int controlId);

// Dispatches every message already queued for this thread; never waits.
void DispatchQueuedMessages();

// Paints the window and its children now.
void PaintNow(HWND window);

// The colours of a w x h block of the window's client area, row by row.
// Reads the window's surface, so it works from any thread of the process,
// also while the window's own thread is busy.
std::vector<COLORREF> ClientPixels(HWND window, int x, int y, int w, int h);

// True when each of red, green and blue differ by at most tolerance.
bool NearColour(COLORREF a, COLORREF b, int tolerance);
std::string ColourText(COLORREF colour);

// A control's label as its dialog draws it: the room the text needs in the
// dialog's font (DrawText with DT_CALCRECT, lines broken at words as the
// control breaks them, "&" taken as the control takes it) and the room the
// control gives it, in pixels: its client area less a push button's frame
// or a check box's box.
struct LabelRoom {
  int id = 0;
  std::string text;
  SIZE needed{};
  SIZE room{};
};

// Every static text, push button, check box and radio button of the dialog
// that has a text (pictures, frames, group boxes and owner-drawn controls
// left out).
std::vector<LabelRoom> MeasureLabels(HWND dialog);

// Saves the whole window as the user sees it, frame and caption included
// and the blinking caret left out, as a 24-bit BMP (a Windows path). Reads
// the window's own surface, so no other window on the display gets in the
// way. Gives the picture's size.
bool SaveWindowBitmap(HWND window, const std::string& path, SIZE* size = nullptr);

// The same picture as PNG at a Unix path (ImageMagick's convert turns the
// BMP into it); returns once the file is there, complete.
bool SaveWindowPicture(HWND window, const std::string& unixPath, SIZE* size = nullptr);

}  // namespace dialog_test
