#include "card_dialog_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "dialog_driver.h"
#include "plugin_test_support.h"

namespace carddlg_test {
namespace {

// Without a separator, npos + 1 wraps to 0 and keeps the whole name. Only the last extension goes:
// C:\t\a.b.exe gives a.b.
std::string ProgramBaseName() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string name(path);
  name = name.substr(name.find_last_of("\\/") + 1);
  return name.substr(0, name.find_last_of('.'));
}

}  // namespace

// ---- PluginCopy --------------------------------------------------------------

PluginCopy& PluginCopy::Get() {
  // Built on the first call and only once, so a failed setup is not retried: later callers get the
  // same object with null function pointers.
  static PluginCopy copy;
  return copy;
}

PluginCopy::PluginCopy() {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  directory_ =
      std::string(temp) + "carddlg-" + ProgramBaseName() + "-" + test_support::ProcessTag();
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
  readCardInfo_ = platform::FindExport<ReadCardInfoFn>(module_, "ReadCardInfo");
  doCardTransaction_ = platform::FindExport<DoCardTransactionFn>(module_, "DoCardTransaction");
  EXPECT_NE(readCardInfo_, nullptr);
  EXPECT_NE(doCardTransaction_, nullptr);
}

PluginCopy::~PluginCopy() {
  // Keeping the directory also skips the unloading below.
  if (directory_.empty() || std::getenv("KTN_KEEP_TEMP") != nullptr) return;
  // The plug-in never frees the library it loaded; at the end of the
  // process nobody uses either, and loaded files cannot be removed.
  const std::string library = directory_ + "\\ktnlink.dll";
  if (module_ != nullptr) FreeLibrary(module_);
  // GetModuleHandleA adds no reference, so this FreeLibrary drops the one left by the plug-in's
  // own load.
  if (HMODULE loaded = GetModuleHandleA(library.c_str())) FreeLibrary(loaded);
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  // Windows cannot remove a process's current directory, so the process leaves the station
  // directory first.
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
  // Binary mode keeps the caller's \r\n as given; text mode would write \r\r\n.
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
  // A second OwnerWindow fails to register the class again, which is harmless: the first
  // registration still serves.
  RegisterClassA(&windowClass);
  window_ = CreateWindowExA(0, kOwnerClass, "Station", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                            640, 480, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  // Messages sent during creation arrive before this pointer is set, hence the null check in
  // WindowProc.
  SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  dialog_test::DispatchQueuedMessages();
}

OwnerWindow::~OwnerWindow() {
  // DestroyWindow sends no WM_CLOSE, so it ends the window although WindowProc swallows that
  // message.
  if (window_ != nullptr) DestroyWindow(window_);
}

void OwnerWindow::Activate() const {
  SetForegroundWindow(window_);
  SetActiveWindow(window_);
  dialog_test::DispatchQueuedMessages();
}

LRESULT CALLBACK OwnerWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    auto* owner = reinterpret_cast<OwnerWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (owner != nullptr) ++owner->closeRequests_;
    return 0;  // the station program decides; the test window stays
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

std::string ArtifactDirectory() {
  const char* directory = std::getenv("KTN_ARTIFACT_DIR");
  if (directory == nullptr || *directory == '\0') return "";
  const std::string path = dialog_test::DosPath(directory);
  // Creates only the last level, so the parent must exist; an existing directory is left as it is.
  CreateDirectoryA(path.c_str(), nullptr);
  return path;
}

}  // namespace carddlg_test
