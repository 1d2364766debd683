// Test support for the card ID dialog: a private copy of the plug-in and the
// station program's window. The scripted user and the screen helpers are
// the dialog driver's (dialog_driver.h).
#pragma once

#include "common/win32_handles.h"

#include <string>
#include <vector>

#include "plugin/interface.h"

namespace carddlg_test {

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

// The directory for build artefacts (KTN_ARTIFACT_DIR), or "" when unset.
std::string ArtifactDirectory();

}  // namespace carddlg_test
