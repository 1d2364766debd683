// The configuration dialog, opened by a station program and played through
// window messages: what it shows, what Save and the tests store and write,
// how it ends, and its template, checked in the resource and on screen.
//
// The plug-in reads its settings once per load and keeps Velmora.ini
// beside itself, so every case runs in a fresh folder with its own copy of
// Velmora.dll (and ktnlink.dll), in a station process of its own
// (config_dialog_station.cpp), on a Wine virtual desktop so that the
// dialogs get their frames and focus as on a station. Cases that reach the
// transaction server start the simulator on a free port and give the port
// to the plug-in through Velmora.ini.
#include "common/win32_handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dialog_driver.h"
#include "dialog_layout.h"
#include "plugin_test_support.h"
#include "resource_reader.h"
#include "plugin/resources/resource.h"
#include "tools/transaction_server/simulator_process.h"

namespace {

constexpr char kStationProgram[] = "config_dialog_station.exe";
constexpr DWORD kStationTimeoutMs = 120000;
constexpr char kCaption[] = "Corvale Configuration";

// The simulator's built-in accounts.
constexpr char kCard12345[] = "6036001234567890";      // 123.45
constexpr char kCardOverdrawn[] = "6036009876543210";  // -1.50

// ------------------------------------------------------------ the folders

// Where the cases that take the README's pictures (docs/images/) put them:
// a folder of the build ("bash run.sh images" copies them over).
std::string PictureDir() {
  const std::string dir = std::string(KTN_PICTURE_DIR) + "/";
  CreateDirectoryA(dialog_test::DosPath(dir).c_str(), nullptr);
  return dir;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder of its own under the temporary directory, removed with its
// files when the case ends.
class CaseFolder {
 public:
  CaseFolder() {
    static int counter = 0;
    char temp[MAX_PATH] = {};
    GetTempPathA(sizeof temp, temp);
    path_ = std::string(temp) + "velmora_config_" + test_support::ProcessTag() + "_" +
            std::to_string(++counter) + "\\";
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;
  ~CaseFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ------------------------------------------------------------ the report

// The dialog's state after one step: focus and the texts of its edits
// and result line.
struct Snap {
  std::string verb;
  int focus = 0;
  std::map<int, std::string> text;
};

// A control's pixels as the station saw them (see ReportPixels).
struct PixelsSeen {
  std::string text;  // what the control held then
  long ink = -1;     // pixels unlike the background
  std::string hash;
};

struct StationRun {
  DWORD exitCode = 0;
  std::vector<std::string> lines;
  std::vector<std::vector<Snap>> snaps;  // by opening, by step
  std::map<int, int32_t> results;        // ReaderConfiguration's result by opening
  std::map<int, int> stepsRun;
  std::vector<dialog_test::DialogControl> controls;  // left, top, right, bottom in pixels
  std::vector<dialog_test::LabelRoom> labels;
  POINT dialogOrigin{}, cursor{};
  SIZE dialogSize{}, clientSize{};
  RECT workArea{};  // of the monitor under the cursor
  std::string caption;
  int cardDialogs = 0;             // card ID dialogs that opened
  std::vector<std::string> shots;  // "file ok W H"
  bool unexpectedCard = false;
  int cardsLeft = -1;
  int leftOpen = -1;                         // dialogs still open after their last step
  std::map<std::string, PixelsSeen> pixels;  // "watch": from another thread; "step"
  int paintedInStep = -1;                    // the step whose paint the watcher saw
  bool ended = false;
  bool iniExists = false;
  std::string ini;
  std::string stationLog;

  const Snap& snap(int opening, int step) const {
    static const Snap kNone{"(not run)", -1, {}};
    if (opening >= static_cast<int>(snaps.size())) return kNone;
    if (step >= static_cast<int>(snaps[opening].size())) return kNone;
    return snaps[opening][step];
  }
  std::string text(int opening, int step, int id) const {
    const Snap& s = snap(opening, step);
    const auto found = s.text.find(id);
    return found == s.text.end() ? "(none)" : found->second;
  }
  // The value of key in Velmora.ini, or nullopt.
  std::optional<std::string> iniValue(const std::string& key) const {
    const std::size_t at = KeyAt(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + key.size() + 1;
    return ini.substr(start, ini.find_first_of("\r\n", start) - start);
  }
  std::size_t KeyAt(const std::string& key) const {
    std::size_t at = 0;
    while ((at = ini.find(key + "=", at)) != std::string::npos) {
      if (at == 0 || ini[at - 1] == '\n') return at;
      ++at;
    }
    return std::string::npos;
  }
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

RECT FourNumbers(const std::string& text) {
  RECT r{};
  std::istringstream in(text);
  in >> r.left >> r.top >> r.right >> r.bottom;
  return r;
}

void ParseReport(const std::string& text, StationRun& run) {
  constexpr int kSnapIds[] = {IDC_CFG_SERVER,   IDC_CFG_PORT,   IDC_CFG_CUSTOMER, IDC_CFG_TERMINAL,
                              IDC_CFG_BILLTYPE, IDC_CFG_TESTID, IDC_CFG_RESULT};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run.lines.push_back(line);
    const std::vector<std::string> f = Split(line);
    const std::string& kind = f[0];
    if (kind == "snap" && f.size() == 5 + std::size(kSnapIds)) {
      const auto opening = static_cast<std::size_t>(std::stoi(f[1]));
      if (run.snaps.size() <= opening) run.snaps.resize(opening + 1);
      Snap snap{f[3], std::stoi(f[4]), {}};
      for (std::size_t i = 0; i < std::size(kSnapIds); ++i) snap.text[kSnapIds[i]] = f[5 + i];
      run.snaps[opening].push_back(snap);
    } else if (kind == "result" && f.size() == 4) {
      run.results[std::stoi(f[1])] = std::stol(f[2]);
      run.stepsRun[std::stoi(f[1])] = std::stoi(f[3]);
    } else if (kind == "control" && f.size() == 8) {
      run.controls.push_back({std::stoi(f[2]), f[3], f[6],
                              static_cast<DWORD>(std::stoul(f[4], nullptr, 16)),
                              FourNumbers(f[7])});
    } else if (kind == "label" && f.size() == 5) {
      const RECT sizes = FourNumbers(f[3] + " " + f[4]);
      run.labels.push_back(
          {std::stoi(f[1]), f[2], {sizes.left, sizes.top}, {sizes.right, sizes.bottom}});
    } else if (kind == "dialog" && f.size() == 7) {
      const RECT origin = FourNumbers(f[1] + " " + f[2]);
      run.dialogOrigin = {origin.left, origin.top};
      run.cursor = {origin.right, origin.bottom};
      run.caption = f[3];
      const RECT size = FourNumbers(f[4]);
      run.dialogSize = {size.left, size.top};
      run.workArea = FourNumbers(f[5]);
      const RECT client = FourNumbers(f[6] + " 0 0");
      run.clientSize = {client.left, client.top};
    } else if (kind == "card" && f.size() >= 2) {
      if (f[1] == "unexpected") {
        run.unexpectedCard = true;
      }
    } else if (kind == "card-dialog") {
      ++run.cardDialogs;
    } else if (kind == "shot" && f.size() == 4) {
      run.shots.push_back(f[1] + " " + f[2] + " " + f[3]);
    } else if (kind == "pixels" && f.size() == 6) {
      run.pixels[f[1]] = {f[3], std::stol(f[4]), f[5]};
    } else if (kind == "painted" && f.size() == 2) {
      run.paintedInStep = std::stoi(f[1]);
    } else if (kind == "left-open" && f.size() == 2) {
      run.leftOpen = std::stoi(f[1]);
    } else if (kind == "cards-left" && f.size() == 2) {
      run.cardsLeft = std::stoi(f[1]);
    } else if (kind == "end") {
      run.ended = true;
    }
  }
}

// The tab stops in the order the operator works through the dialog: the
// server's address and port, the station's numbers, the test, Save, Cancel.
const std::vector<int> kTabOrder = {IDC_CFG_SERVER,
                                    IDC_CFG_PORT,
                                    IDC_CFG_CUSTOMER,
                                    IDC_CFG_TERMINAL,
                                    IDC_CFG_BILLTYPE,
                                    IDC_CFG_TESTID,
                                    IDC_CFG_GET_BALANCE,
                                    IDC_CFG_DEBIT_TEST,
                                    IDOK,
                                    IDCANCEL};
// Every control that the plug-in addresses: the tab stops, the result line
// and the customer number's label.
const std::vector<int> kAddressed = [] {
  std::vector<int> ids = kTabOrder;
  ids.push_back(IDC_CFG_RESULT);
  ids.push_back(IDC_CFG_CUSTOMER_LABEL);
  return ids;
}();

// The live dialog as the operator meets it: every control inside the
// client area and clear of the others, every label whole, the tab stops in
// order, and the whole window within an 800 x 600 screen.
void CheckLiveLayout(const StationRun& run) {
  ASSERT_FALSE(run.controls.empty());
  dialog_test::ExpectControlsClear(run.controls, run.clientSize.cx, run.clientSize.cy);
  dialog_test::ExpectLabelsFit(run.labels);
  EXPECT_EQ(dialog_test::TabOrder(run.controls), kTabOrder);
  dialog_test::ExpectEachOnce(run.controls, kAddressed);
  EXPECT_LE(run.dialogSize.cx, 800);
  EXPECT_LE(run.dialogSize.cy, 600);
}

// ------------------------------------------------------------ the cases

// How the station finds Velmora.ini: as a file it can write, marked
// read-only, or held open by another program that lets nobody in.
enum class IniAccess { kWritable, kReadOnly, kLocked };

// A case names only what differs from a station with ktnlink.dll, no
// settings file and no transaction server.
struct DialogCase {
  const char* name;
  const char* ini = nullptr;   // Velmora.ini before the run; nullptr: none
  bool library = true;         // ktnlink.dll beside the plug-in
  bool simulator = false;      // a transaction server; its port goes into Velmora.ini
  const char* plan = nullptr;  // what the server's first transaction does
  IniAccess iniAccess = IniAccess::kWritable;
  std::vector<std::string> script;
  std::function<void(const StationRun&)> check;
};

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Whether a file marked read-only refuses to be written. Not for root
// under Wine: the mark becomes the Unix permissions, which root passes.
bool ReadOnlyIsEnforced() {
  const CaseFolder folder;
  const std::string file = folder.path() + "probe.ini";
  std::ofstream(file) << "[Probe]\n";
  SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY);
  const bool written = WritePrivateProfileStringA("Probe", "Key", "1", file.c_str());
  SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  return !written;
}

// Runs one case's station program to its end and collects what it saw.
StationRun RunStation(const DialogCase& c, const std::string& iniText) {
  StationRun run;
  CaseFolder folder;
  const std::string bin = test_support::BinDir().string() + "\\";
  for (const char* file : {"Velmora.dll", kStationProgram}) {
    EXPECT_TRUE(CopyFileA((bin + file).c_str(), (folder.path() + file).c_str(), FALSE))
        << bin << file;
  }
  if (c.library) {
    EXPECT_TRUE(
        CopyFileA((bin + "ktnlink.dll").c_str(), (folder.path() + "ktnlink.dll").c_str(), FALSE));
  }
  const std::string ini = folder.path() + "Velmora.ini";
  if (!iniText.empty()) {
    std::ofstream(ini, std::ios::binary) << iniText;
  }
  platform::UniqueKernelHandle lock;
  if (c.iniAccess == IniAccess::kReadOnly) {
    EXPECT_TRUE(SetFileAttributesA(ini.c_str(), FILE_ATTRIBUTE_READONLY));
  } else if (c.iniAccess == IniAccess::kLocked) {
    lock = platform::FileHandle(CreateFileA(ini.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(lock) << "cannot hold " << ini;
  }
  const std::string script = folder.path() + "script.txt";
  const std::string report = folder.path() + "report.txt";
  std::ofstream(script, std::ios::binary) << Join(c.script);

  // The station's output (and that of what it starts, the virtual desktop
  // among them) goes to a file, never to the test's own pipes, which CTest
  // waits on.
  plugin_test::ChildProgram station(folder.path() + kStationProgram, {script, report},
                                    folder.path());
  if (!station.started()) return run;
  const plugin_test::ProgramResult ended = station.Finish(kStationTimeoutMs);
  EXPECT_FALSE(ended.timedOut) << "the station program did not finish";
  run.exitCode = ended.exitCode;
  run.stationLog = ended.output;
  lock.reset();
  SetFileAttributesA(ini.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder can go

  ParseReport(plugin_test::ReadTextFile(report), run);
  run.iniExists = FileExists(ini);
  if (run.iniExists) run.ini = plugin_test::ReadTextFile(ini);
  return run;
}

std::string AllLines(const StationRun& run) {
  std::string text;
  for (const std::string& line : run.lines) text += "  " + line + "\n";
  text += "Velmora.ini:\n" + (run.iniExists ? run.ini : std::string("(none)\n"));
  if (!run.stationLog.empty()) text += "station output:\n" + run.stationLog;
  return text;
}

// gtest names a case by its name, not its bytes.
void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }

class ConfigDialogTest : public testing::TestWithParam<DialogCase> {};

TEST_P(ConfigDialogTest, Runs) {
  const DialogCase& c = GetParam();
  if (c.iniAccess == IniAccess::kReadOnly && !ReadOnlyIsEnforced()) {
    GTEST_SKIP() << "this platform writes read-only files (root under Wine)";
  }
  ktn::sim::SimulatorProcess simulator;
  std::string iniText = c.ini ? c.ini : "";
  if (c.simulator) {
    std::string error;
    ASSERT_TRUE(
        simulator.Start((test_support::BinDir() / "transaction_server.exe").string(), "", error))
        << error;
    iniText = "[Settings]\r\nPortNumber=" + std::to_string(simulator.port()) + "\r\n";
    if (c.plan != nullptr) {
      const std::string answer = simulator.Control(std::string("next ") + c.plan);
      ASSERT_TRUE(answer.starts_with("OK")) << answer;
    }
  }
  const StationRun run = RunStation(c, iniText);
  ASSERT_TRUE(run.ended) << "exit code " << run.exitCode << "\n" << AllLines(run);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_FALSE(run.unexpectedCard) << "a card ID dialog nobody asked for";
  EXPECT_EQ(run.cardsLeft, 0) << "card ID dialogs that never came";
  EXPECT_EQ(run.leftOpen, 0) << "a dialog outlived its script";
  SCOPED_TRACE(AllLines(run));
  c.check(run);
}

// Script steps on a control, named by its resource id.
std::string OnControl(const char* verb, int id, std::string_view text = {}) {
  std::ostringstream step;
  step << verb << ' ' << id;
  if (!text.empty()) step << ' ' << text;
  return step.str();
}
std::string Set(int id, std::string_view text = {}) { return OnControl("set", id, text); }
std::string Type(int id, std::string_view text) { return OnControl("type", id, text); }
std::string Click(int id) { return OnControl("click", id); }
std::string Lazy(int id) { return OnControl("lazy", id); }
std::string Watch(int id, std::string_view text) { return OnControl("watch", id, text); }
std::string Pixels(int id) { return OnControl("pixels", id); }

std::vector<DialogCase> Cases() {
  const std::string pictures = PictureDir();
  std::vector<DialogCase> cases = {
      {.name = "OpensWithTheDefaults",
       .script = {"cursor 37 29", "open", "layout", Type(IDC_CFG_TESTID, "12=34"), Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.text(0, 0, IDC_CFG_SERVER), "127.0.0.1");
             EXPECT_EQ(run.text(0, 0, IDC_CFG_PORT), "21793");
             EXPECT_EQ(run.text(0, 0, IDC_CFG_CUSTOMER), "1");
             EXPECT_EQ(run.text(0, 0, IDC_CFG_TERMINAL), "1");
             EXPECT_EQ(run.text(0, 0, IDC_CFG_BILLTYPE), "6");
             EXPECT_EQ(run.text(0, 0, IDC_CFG_TESTID), "");
             EXPECT_EQ(run.text(0, 0, IDC_CFG_RESULT), "");
             // The first field the operator can edit has the focus (the
             // address before it is shown only); the dialog sits at the cursor.
             EXPECT_EQ(run.snap(0, 0).focus, IDC_CFG_PORT);
             EXPECT_EQ(run.dialogOrigin.x, 37);
             EXPECT_EQ(run.dialogOrigin.y, 29);
             EXPECT_EQ(run.caption, kCaption);
             CheckLiveLayout(run);
             // The test card ID takes digits only.
             EXPECT_EQ(run.text(0, 1, IDC_CFG_TESTID), "1234");
             EXPECT_EQ(run.results.at(0), 0);
             EXPECT_FALSE(run.iniExists);
           }},
      {.name = "TypingAtOnceReplacesThePort",
       .script = {"open", Type(IDC_CFG_PORT, "4000"), Click(IDOK)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.text(0, 0, IDC_CFG_PORT), "4000") << "the port's text was not selected";
             EXPECT_EQ(run.results.at(0), 1);
             EXPECT_EQ(run.iniValue("PortNumber"), "4000");
           }},
      // Opened at the cursor in the bottom-right corner of an 800 x 600
      // screen, the dialog moves up and left until all of it, Save
      // included, is on the screen, as close to the cursor as it fits.
      {.name = "StaysInsideASmallScreen",
       .script = {"desktop 800x600", "cursor 790 590", "open", "layout", Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             const RECT& work = run.workArea;
             EXPECT_LE(work.right, 800);
             EXPECT_LE(work.bottom, 600);
             EXPECT_EQ(run.cursor.x, std::min(790L, work.right - 1));
             ASSERT_GT(run.dialogSize.cx, 0);
             ASSERT_LT(run.dialogSize.cx, work.right - work.left);
             ASSERT_LT(run.dialogSize.cy, work.bottom - work.top);
             EXPECT_EQ(run.dialogOrigin.x + run.dialogSize.cx, work.right);
             EXPECT_EQ(run.dialogOrigin.y + run.dialogSize.cy, work.bottom);
             EXPECT_EQ(run.results.at(0), 0);
           }},
      {.name = "ShowsTheProvisionedAddress",
       .script = {"provision 10.20.30.40", "open", Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.text(0, 0, IDC_CFG_SERVER), "10.20.30.40");
             EXPECT_EQ(run.results.at(0), 0);
           }},
      {.name = "SaveRejectsPortZeroAndKeepsItInMemory",
       .script = {"open", Set(IDC_CFG_PORT, "0"), Click(IDOK), Click(IDCANCEL), "open",
                  Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.snap(0, 1).focus, IDC_CFG_PORT);
             EXPECT_EQ(run.stepsRun.at(0), 3) << "the dialog stays open after the rejection";
             EXPECT_EQ(run.results.at(0), 0);
             EXPECT_EQ(run.text(1, 0, IDC_CFG_PORT), "0");
             EXPECT_EQ(run.text(1, 0, IDC_CFG_CUSTOMER), "1");
             EXPECT_FALSE(run.iniExists) << "nothing written";
           }},
      {.name = "SaveRejectsCustomerZeroAfterWritingThePort",
       .ini = "[Settings]\r\nCustomerNumber=7\r\n",
       .script = {"open", Set(IDC_CFG_PORT, "4000"), Set(IDC_CFG_CUSTOMER, "0"), Click(IDOK),
                  Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.snap(0, 2).focus, IDC_CFG_CUSTOMER);
             EXPECT_EQ(run.stepsRun.at(0), 4);
             EXPECT_EQ(run.iniValue("PortNumber"), "4000");
             EXPECT_EQ(run.iniValue("CustomerNumber"), "7");
             EXPECT_EQ(run.iniValue("TerminalID"), std::nullopt);
             EXPECT_EQ(run.iniValue("BillType"), std::nullopt);
           }},
      {.name = "ZeroTerminalIdStopsSaveAndTest",
       .script = {"open", Set(IDC_CFG_TERMINAL, "0"), Set(IDC_CFG_BILLTYPE, "9"), Click(IDOK),
                  Set(IDC_CFG_TESTID, kCard12345), Click(IDC_CFG_GET_BALANCE), Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.snap(0, 2).focus, IDC_CFG_TERMINAL);
             EXPECT_EQ(run.snap(0, 4).focus, IDC_CFG_TERMINAL);
             EXPECT_EQ(run.text(0, 4, IDC_CFG_RESULT), "") << "no transaction";
             EXPECT_EQ(run.stepsRun.at(0), 6);
             EXPECT_EQ(run.iniValue("PortNumber"), "21793");
             EXPECT_EQ(run.iniValue("CustomerNumber"), "1");
             EXPECT_EQ(run.iniValue("TerminalID"), std::nullopt);
             EXPECT_EQ(run.iniValue("BillType"), std::nullopt);
           }},
      {.name = "SaveWritesTheFourKeysInOrder",
       .script = {"open", Set(IDC_CFG_BILLTYPE), Click(IDOK), "open", Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.results.at(0), 1);
             EXPECT_EQ(run.stepsRun.at(0), 2);
             ASSERT_TRUE(run.iniExists);
             EXPECT_EQ(run.ini.find("[Settings]"), 0u);
             const std::size_t port = run.KeyAt("PortNumber");
             const std::size_t customer = run.KeyAt("CustomerNumber");
             const std::size_t terminal = run.KeyAt("TerminalID");
             const std::size_t bill = run.KeyAt("BillType");
             ASSERT_NE(bill, std::string::npos);
             EXPECT_LT(port, customer);
             EXPECT_LT(customer, terminal);
             EXPECT_LT(terminal, bill);
             EXPECT_EQ(run.iniValue("PortNumber"), "21793");
             EXPECT_EQ(run.iniValue("CustomerNumber"), "1");
             EXPECT_EQ(run.iniValue("TerminalID"), "1");
             EXPECT_EQ(run.iniValue("BillType"), "6") << "an empty bill type saves as 6";
             EXPECT_EQ(run.KeyAt("AccountType"), std::string::npos);
             EXPECT_EQ(run.text(1, 0, IDC_CFG_BILLTYPE), "6");
           }},
      {.name = "SaveKeepsAccountTypeAndWritesLargeNumbersSigned",
       .ini = "[Settings]\r\nAccountType=3\r\nTerminalID=5\r\n",
       .script = {"open", Set(IDC_CFG_TERMINAL, "4294967295"), Click(IDOK), "open",
                  Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.results.at(0), 1);
             EXPECT_EQ(run.iniValue("AccountType"), "3");
             EXPECT_EQ(run.iniValue("TerminalID"), "-1");
             EXPECT_EQ(run.text(1, 0, IDC_CFG_TERMINAL), "4294967295");
           }},
      {.name = "CloseBoxEndsWithOneWithoutSaving",
       .script = {"open", Set(IDC_CFG_PORT, "555"), "sysclose", "open", Set(IDC_CFG_CUSTOMER, "9"),
                  "wmclose", "open", Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.results.at(0), 1);
             EXPECT_EQ(run.results.at(1), 1);
             EXPECT_EQ(run.results.at(2), 0);
             EXPECT_EQ(run.text(1, 0, IDC_CFG_PORT), "21793") << "nothing stored";
             EXPECT_EQ(run.text(2, 0, IDC_CFG_CUSTOMER), "1");
             EXPECT_FALSE(run.iniExists);
           }},
      {.name = "TestWithoutLibrarySavesFirstAndCancelKeepsIt",
       .library = false,
       .script = {"open", Set(IDC_CFG_PORT, "3000"), Set(IDC_CFG_BILLTYPE),
                  Set(IDC_CFG_TESTID, "42"), Click(IDC_CFG_GET_BALANCE), Click(IDCANCEL), "open",
                  Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.text(0, 3, IDC_CFG_RESULT), "ktnlink.dll not loaded.");
             EXPECT_EQ(run.text(0, 3, IDC_CFG_BILLTYPE), "") << "the edit keeps its text";
             EXPECT_EQ(run.results.at(0), 0);
             EXPECT_EQ(run.iniValue("PortNumber"), "3000");
             EXPECT_EQ(run.iniValue("BillType"), "6");
             EXPECT_EQ(run.text(1, 0, IDC_CFG_PORT), "3000");
             EXPECT_EQ(run.text(1, 0, IDC_CFG_BILLTYPE), "6");
           }},
      {.name = "TestsAgainstTheServerShowTheBalance",
       .simulator = true,
       .script = {"cursor 40 40", "open", Type(IDC_CFG_TESTID, kCard12345),
                  Click(IDC_CFG_GET_BALANCE), Click(IDC_CFG_DEBIT_TEST),
                  Set(IDC_CFG_TESTID, kCardOverdrawn), Click(IDC_CFG_GET_BALANCE),
                  Set(IDC_CFG_TESTID, kCard12345), Click(IDC_CFG_GET_BALANCE),
                  Set(IDC_CFG_PORT, "21793"), "shot " + pictures + "config_dialog.png", "layout",
                  Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.text(0, 1, IDC_CFG_RESULT), "Available balance = 123.45");
             EXPECT_EQ(run.text(0, 2, IDC_CFG_RESULT), "Available balance = 123.35");
             EXPECT_EQ(run.text(0, 4, IDC_CFG_RESULT), "Available balance = -1.50");
             EXPECT_EQ(run.text(0, 6, IDC_CFG_RESULT), "Available balance = 123.35");
             EXPECT_EQ(run.results.at(0), 0);
             ASSERT_EQ(run.shots.size(), 1u);
             EXPECT_NE(run.shots[0].find(" ok "), std::string::npos) << run.shots[0];
             // The labels with a result in the line, as the picture shows them.
             dialog_test::ExpectLabelsFit(run.labels);
           }},
      {.name = "GetBalanceCancelledInTheCardDialogClosesTheDialog",
       .script = {"cursor 40 40", "open", Click(IDC_CFG_GET_BALANCE), Click(IDCANCEL),
                  "card shot " + pictures + "card_dialog.png", "card cancel"},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.snap(0, 0).focus, IDC_CFG_TESTID);
             EXPECT_EQ(run.text(0, 0, IDC_CFG_RESULT), "User cancelled.");
             EXPECT_EQ(run.cardDialogs, 1);
             // The query closed the window active when it began: this dialog,
             // through its close command, before the Cancel step could run.
             EXPECT_EQ(run.stepsRun.at(0), 1);
             EXPECT_EQ(run.results.at(0), 1);
             ASSERT_EQ(run.shots.size(), 1u);
             EXPECT_NE(run.shots[0].find(" ok "), std::string::npos) << run.shots[0];
           }},
      {.name = "DebitCancelledInTheCardDialogLeavesTheDialogOpen",
       .script = {"open", Set(IDC_CFG_RESULT, "old text"), Click(IDC_CFG_DEBIT_TEST),
                  Click(IDCANCEL), "card cancel"},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.text(0, 1, IDC_CFG_RESULT), "");
             EXPECT_EQ(run.cardDialogs, 1);
             EXPECT_EQ(run.stepsRun.at(0), 3);
             EXPECT_EQ(run.results.at(0), 0);
           }},
      // While the server takes its time with the key, the result line
      // already shows (on the screen, not only in the control) that the
      // test is under way: what another thread reads of its pixels then is
      // the line painted with that text. The line paints as on Windows,
      // where a new text waits for the next paint.
      {.name = "ShowsConnectingWhileTheServerIsSlow",
       .simulator = true,
       .plan = "keydelay=4000",
       .script = {"open", Lazy(IDC_CFG_RESULT), Set(IDC_CFG_TESTID, kCard12345),
                  Watch(IDC_CFG_RESULT, "Connecting to server..."), Click(IDC_CFG_GET_BALANCE),
                  Set(IDC_CFG_RESULT, "Connecting to server..."), Pixels(IDC_CFG_RESULT),
                  Click(IDCANCEL)},
       .check =
           [](const StationRun& run) {
             EXPECT_EQ(run.text(0, 3, IDC_CFG_RESULT), "Available balance = 123.45");
             ASSERT_TRUE(run.pixels.contains("watch"));
             ASSERT_TRUE(run.pixels.contains("step"));
             const PixelsSeen& during = run.pixels.at("watch");
             const PixelsSeen& painted = run.pixels.at("step");
             EXPECT_EQ(during.text, "Connecting to server...") << "the wait was over too soon";
             EXPECT_EQ(run.paintedInStep, 3) << "painted only after the query";
             EXPECT_GT(painted.ink, 50);
             EXPECT_EQ(during.ink, painted.ink);
             EXPECT_EQ(during.hash, painted.hash);
           }},
  };
  // A settings file that cannot be written: Save keeps the dialog open and
  // says so, and a test (which saves first) does not run.
  static constexpr char kKeptIni[] = "[Settings]\r\nPortNumber=4000\r\n";
  for (const auto& [name, access] : {std::pair{"SaveToAReadOnlyFileSaysSo", IniAccess::kReadOnly},
                                     std::pair{"SaveToALockedFileSaysSo", IniAccess::kLocked}}) {
    cases.push_back(
        {.name = name,
         .ini = kKeptIni,
         .iniAccess = access,
         .script = {"open", Set(IDC_CFG_CUSTOMER, "7"), Click(IDOK), Set(IDC_CFG_RESULT),
                    Set(IDC_CFG_TESTID, "42"), Click(IDC_CFG_GET_BALANCE), Click(IDCANCEL)},
         .check = [](const StationRun& run) {
           EXPECT_EQ(run.text(0, 1, IDC_CFG_RESULT), "Settings could not be saved.");
           EXPECT_EQ(run.text(0, 4, IDC_CFG_RESULT), "Settings could not be saved.")
               << "the test ran without its settings saved";
           EXPECT_EQ(run.stepsRun.at(0), 6) << "the dialog stays open";
           EXPECT_EQ(run.results.at(0), 0);
           EXPECT_EQ(run.cardDialogs, 0);
           EXPECT_EQ(run.ini, kKeptIni);
         }});
  }
  return cases;
}

// The cases that set the cursor or the screen's size, which every virtual
// desktop on the display shares, are OwnScreen/*: CTest runs them alone.
bool SetsTheScreen(const DialogCase& c) {
  return std::any_of(c.script.begin(), c.script.end(), [](const std::string& step) {
    return step.starts_with("cursor ") || step.starts_with("desktop ");
  });
}

std::vector<DialogCase> CasesThatSetTheScreen(bool sets) {
  std::vector<DialogCase> cases = Cases();
  std::erase_if(cases, [sets](const DialogCase& c) { return SetsTheScreen(c) != sets; });
  return cases;
}

std::string CaseName(const testing::TestParamInfo<DialogCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, ConfigDialogTest, testing::ValuesIn(CasesThatSetTheScreen(false)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(OwnScreen, ConfigDialogTest,
                         testing::ValuesIn(CasesThatSetTheScreen(true)), CaseName);

// ------------------------------------------------------------ the template

TEST(ConfigDialogTemplate, IsTheOperatorsLayout) {
  const std::string path = (test_support::BinDir() / "Velmora.dll").string();
  const platform::UniqueModule library(
      LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(library) << path;
  // The plug-in asks for "Configure"; resource names match without case.
  const dialog_test::DialogTemplate dialog = dialog_test::ReadDialogTemplate(
      dialog_test::ModuleResource(library.get(), "Configure", RT_DIALOG));
  ASSERT_TRUE(dialog.ok) << "not an extended template, or it ends early";
  EXPECT_EQ(dialog.caption, kCaption);
  // A modal dialog with a close box, in the station's dialog font.
  EXPECT_EQ(dialog.style & (WS_CAPTION | WS_SYSMENU | DS_MODALFRAME),
            static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | DS_MODALFRAME));
  EXPECT_EQ(dialog.font, "Tahoma");
  dialog_test::ExpectControlsClear(dialog.controls, dialog.width, dialog.height);
  EXPECT_EQ(dialog_test::TabOrder(dialog.controls), kTabOrder);
  dialog_test::ExpectEachOnce(dialog.controls, kAddressed);
  // The numbers take digits only; the address is shown, not edited.
  for (const dialog_test::DialogControl& control : dialog.controls) {
    if (control.className != "Edit") continue;
    SCOPED_TRACE(dialog_test::ControlName(control));
    EXPECT_NE(control.style & WS_BORDER, 0u);
    EXPECT_EQ((control.style & ES_READONLY) != 0, control.id == IDC_CFG_SERVER);
    EXPECT_EQ((control.style & ES_NUMBER) != 0, control.id != IDC_CFG_SERVER);
  }
}

}  // namespace
