// The station host with the real card ID dialog (on a display): through the
// station's own dialog function with its toolbar, through the platform's
// DialogBoxParamA when the station leaves the dialog slot empty, and in the
// bare host that offers no station functions at all.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include "common/card_mask.h"
#include "plugin/resources/resource.h"
#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

// Each test starts a station host as a child process, polls the desktop for that process's dialog,
// drives it with window messages and then judges the run by printed reports, the fake library's
// log or the journal. FindDialog takes the process sought into the EnumWindows callback and brings
// the match back out. The dialog has to be answered before Finish, or the child would wait in it
// until the time limit. A missing dialog is recorded without leaving the test, so Finish is
// reached either way.
struct FindDialog {
  DWORD processId;
  HWND dialog;
};

BOOL CALLBACK MatchDialog(HWND window, LPARAM context) {
  auto& find = *reinterpret_cast<FindDialog*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Sixteen bytes hold "#32770", the system's class for dialog boxes; a longer class name is cut
  // to 15 characters and cannot match it.
  char className[16] = {};
  GetClassNameA(window, className, sizeof className);
  if (owner == find.processId && std::string_view(className) == "#32770" &&
      IsWindowVisible(window)) {
    find.dialog = window;
    // FALSE ends the enumeration at the first match.
    return FALSE;
  }
  return TRUE;
}

HWND WaitForDialog(DWORD processId, DWORD timeoutMs) {
  // Only the sleeps are counted, so 30000 means up to 600 looks plus the time they take.
  for (DWORD waited = 0; waited < timeoutMs; waited += 50) {
    FindDialog find{processId, nullptr};
    EnumWindows(MatchDialog, reinterpret_cast<LPARAM>(&find));
    if (find.dialog != nullptr) return find.dialog;
    Sleep(50);
  }
  return nullptr;
}

struct DialogCase {
  const char* name;
  const char* program;
  std::vector<std::string> options;
  // What the case expects to find, not a setting passed to the host.
  bool toolbar;
  const char* typed;  // null: cancel
};

TEST(PluginStationDialog, CardIdDialogThroughEachKindOfStation) {
  const DialogCase cases[] = {
      {"station functions", "station.exe", {}, true, "6036001234567890"},
      {"empty dialog slot", "station.exe", {"--empty-dialog-slot"}, true, nullptr},
      {"bare station", "station-bare.exe", {}, false, "1234=5678"},
      {"bare station, cancelled", "station-bare.exe", {}, false, nullptr},
  };
  for (const DialogCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's library calls out of the next one's count.
    const StationDir station;
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"balance", ""});
    ChildProgram child(station.path() / c.program, arguments, station.path());
    ASSERT_TRUE(child.started());

    const HWND dialog = WaitForDialog(child.processId(), 30000);
    EXPECT_NE(dialog, nullptr);
    if (dialog != nullptr) {
      const HWND toolbar = FindWindowExA(dialog, nullptr, TOOLBARCLASSNAMEA, nullptr);
      EXPECT_EQ(toolbar != nullptr, c.toolbar);
      if (toolbar != nullptr) {
        EXPECT_EQ(SendMessageA(toolbar, TB_BUTTONCOUNT, 0, 0), 2);
        // TB_COMMANDTOINDEX gives a button's zero-based position, so OK must come first and Cancel
        // second.
        EXPECT_EQ(SendMessageA(toolbar, TB_COMMANDTOINDEX, IDOK, 0), 0);
        EXPECT_EQ(SendMessageA(toolbar, TB_COMMANDTOINDEX, IDCANCEL, 0), 1);
      }
      if (c.typed != nullptr) {
        // The system carries WM_SETTEXT's string across processes, and the call returns only once
        // the text has been handled, before OK is posted.
        SendDlgItemMessageA(dialog, IDC_CARD_ENTRY, WM_SETTEXT, 0,
                            reinterpret_cast<LPARAM>(c.typed));
        // Posted, not sent, so the test goes on to Finish without waiting for the button's
        // handler.
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      } else {
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      }
    }
    const ProgramResult run = child.Finish(30000);
    EXPECT_FALSE(run.timedOut) << "the station host did not end";
    const std::string& text = run.output;
    const auto reports = ParseReports(text);
    ASSERT_EQ(reports.size(), 1u) << text;
    const auto makes = station.Makes();
    if (c.typed != nullptr) {
      EXPECT_EQ(reports[0].status, 0) << text;
      EXPECT_EQ(reports[0].cardID, common::MaskCard(c.typed));
      ASSERT_EQ(makes.size(), 1u);
      // The library gets the full number while the report shows it masked. ReadCalls splits a
      // field at its first equals sign, so "cardID=1234=5678" still yields "1234=5678".
      EXPECT_EQ(makes[0].at("cardID"), c.typed);
    } else {
      EXPECT_EQ(reports[0].status, 99);
      EXPECT_EQ(reports[0].message, "User cancelled.");
      // A cancelled entry must not reach the library as a request.
      EXPECT_TRUE(makes.empty());
    }
  }
}

// The configuration dialog's test panel runs the same card operations,
// journaled as its tests: "Get $" a balance query, "- 0.10" a 10-cent debit.
TEST(PluginStationDialog, TestPanelOperationsAreJournaledAsTests) {
  const StationDir station("fake_ktnlink.dll", "[Settings]\r\nJournalFile=journal.log\r\n");
  ChildProgram child(station.path() / "station.exe", {"configure"}, station.path());
  ASSERT_TRUE(child.started());
  const HWND dialog = WaitForDialog(child.processId(), 30000);
  EXPECT_NE(dialog, nullptr);
  if (dialog != nullptr) {
    SendDlgItemMessageA(dialog, IDC_CFG_TESTID, WM_SETTEXT, 0,
                        reinterpret_cast<LPARAM>("6036001234567890"));
    for (const int button : {IDC_CFG_GET_BALANCE, IDC_CFG_DEBIT_TEST}) {
      DWORD_PTR ignored = 0;
      // Sent with a time limit, so the first operation is handled before the second starts and
      // both before Cancel, which fixes the order of the entries checked below.
      EXPECT_NE(SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0,
                                    SMTO_NORMAL, 30000, &ignored),
                0);
    }
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  }
  const ProgramResult run = child.Finish(30000);
  EXPECT_FALSE(run.timedOut) << "the station host did not end";
  const auto entries = OperationEntries(station.path() / "journal.log");
  // OperationEntries drops start lines and begun lines, so the debit counts once, by its outcome.
  ASSERT_EQ(entries.size(), 2u) << ReadTextFile(station.path() / "journal.log");
  EXPECT_EQ(entries[0].at("kind"), "test-balance");
  EXPECT_EQ(entries[0].at("outcome"), "approved");
  EXPECT_EQ(entries[0].count("amount"), 0u);
  EXPECT_EQ(entries[1].at("kind"), "test-post");
  EXPECT_EQ(entries[1].at("amount"), "-10");
  EXPECT_EQ(entries[1].at("outcome"), "approved");
  EXPECT_EQ(entries[1].at("card"), "****7890");
}

}  // namespace
