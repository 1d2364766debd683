// A full disk: the journal on a small drive (a tmpfs that
// journal_full_disk.sh mounts and gives to Wine as a drive letter). Once
// the drive is full, every posting is refused with the message, nothing of
// it reaches the simulator, and balance queries are approved; a line that
// fits only in part is cut back; once room is made again, the next line
// says how many postings were refused and why.
// The simulator's header brings winsock2.h, which must come before windows.h.
#include "tools/transaction_server/simulator_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plugin_test_support.h"

namespace {

using namespace plugin_test;

constexpr char kCard[] = "6036001234567890";
constexpr int32_t kOpeningBalance = 100000;
// The drive's pages: a line that needs one more cannot be written.
constexpr std::size_t kPage = 4096;

// The small drive's root ("X:\"), or empty with why.
std::string SmallDrive(std::string& why) {
  if (const char* drive = std::getenv("KTN_SMALL_DRIVE")) return std::string(drive) + "\\";
  const char* refused = std::getenv("KTN_SMALL_DRIVE_REFUSED");
  why = refused != nullptr ? refused : "not run through journal_full_disk.sh";
  return {};
}

// A folder of its own on the small drive, gone at the end.
class SmallDriveFolder {
 public:
  explicit SmallDriveFolder(const std::string& drive)
      : path_(drive + "journal-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(counter_++)) {
    fs::create_directories(path_);
  }
  SmallDriveFolder(const SmallDriveFolder&) = delete;
  SmallDriveFolder& operator=(const SmallDriveFolder&) = delete;
  ~SmallDriveFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Appends a line of padding so that the file ends room bytes short of a
// page, then fills every page of the drive that is left.
void FillDrive(const fs::path& journal, const fs::path& filler, std::size_t room) {
  const std::size_t size = fs::file_size(journal);
  const std::size_t pad = (2 * kPage - size % kPage - room) % kPage;
  ASSERT_GE(pad, 2u);
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    out << std::string(pad - 2, 'p') << "\r\n";
  }
  const UniqueKernelHandle file = platform::FileHandle(
      CreateFileA(filler.string().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file);
  const std::string chunk(kPage, 'f');
  DWORD written = 0;
  while (WriteFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr) &&
         written == chunk.size()) {
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}

std::string Settings(const fs::path& journal, uint16_t port) {
  return "[Settings]\r\nPortNumber=" + std::to_string(port) +
         "\r\nJournalFile=" + journal.string() + "\r\n";
}

TEST(JournalFullDisk, PostingsAreRefusedAndNothingReachesTheServer) {
  std::string why;
  const std::string drive = SmallDrive(why);
  if (drive.empty()) GTEST_SKIP() << "no small drive: " << why;
  const TempDir work;
  const fs::path accounts = work.path() / "accounts.txt";
  WriteTextFile(accounts, std::to_string(kOpeningBalance) + " " + kCard + "\n");
  ktn::sim::SimulatorProcess server;
  ASSERT_TRUE(server.Start((BinDir() / "transaction_server.exe").string(),
                           "--accounts \"" + accounts.string() + "\"", why))
      << why;
  const SmallDriveFolder folder(drive);
  const fs::path journal = folder.path() / "journal.log";
  const StationDir station("real", Settings(journal, server.port()));

  ASSERT_EQ(station.Run({"balance", kCard, "post", kCard, "-10"}).exitCode, 0u);
  FillDrive(journal, folder.path() / "filler", 40);  // less than any line
  const std::string before = ReadTextFile(journal);
  const ProgramResult full =
      station.Run({"balance", kCard, "post", kCard, "-11", "post", kCard, "12", "balance", kCard});
  const std::vector<StationReport> reports = ParseReports(full.output);
  ASSERT_EQ(reports.size(), 4u) << full.output;
  EXPECT_EQ(reports[0].status, 0) << full.output;
  EXPECT_EQ(reports[3].status, 0) << full.output;
  EXPECT_TRUE(
      AllSay({reports[1], reports[2]}, Failed("Journal cannot be written. The disk is full.")));
  // Nothing was written, not even in part.
  EXPECT_EQ(ReadTextFile(journal), before);

  fs::remove(folder.path() / "filler");
  ASSERT_EQ(station.Run({"post", kCard, "-13"}).exitCode, 0u);
  EXPECT_EQ(server.Stop(), 0u);
  std::vector<std::string> transactions;
  while (const std::optional<std::string> line = server.NextLine("txn ", 0)) {
    transactions.push_back(ktn::sim::LineValue(*line, "code").value_or("?") + ":" +
                           ktn::sim::LineValue(*line, "amount").value_or("?"));
  }
  // The two balance queries and two postings that went out, no more.
  EXPECT_EQ(transactions, (std::vector<std::string>{"12:0", "4:10", "12:0", "12:0", "4:13"}));
  EXPECT_NE(ReadTextFile(accounts).find(std::to_string(kOpeningBalance - 23)), std::string::npos)
      << ReadTextFile(accounts);
}

// One station process throughout: a posting held in the call while the
// drive fills, one refused, a balance query held while room is made; its
// line comes after the one that says what was refused.
TEST(JournalFullDisk, TheNextLineSaysHowManyPostingsWereRefused) {
  std::string why;
  const std::string drive = SmallDrive(why);
  if (drive.empty()) GTEST_SKIP() << "no small drive: " << why;
  const SmallDriveFolder folder(drive);
  const fs::path journal = folder.path() / "journal.log";
  const fs::path filler = folder.path() / "filler";
  const StationDir station("fake_ktnlink.dll", Settings(journal, 21793));
  const HeldPosting posting;
  const HeldPosting query;
  ChildProgram child(station.path() / "station.exe",
                     {"post", posting.card(), "-1", "post", "1234", "-5", "balance", query.card(),
                      "post", "1234", "-6"},
                     station.path());
  ASSERT_TRUE(posting.WaitHeld(child));
  FillDrive(journal, filler, 0);
  posting.Release();
  ASSERT_TRUE(query.WaitHeld(child));
  fs::remove(filler);
  query.Release();
  const ProgramResult run = child.Finish();
  const std::vector<StationReport> reports = ParseReports(run.output);
  ASSERT_EQ(reports.size(), 4u) << run.output;
  // The held posting went through (its final line could not be written);
  // the next was refused.
  EXPECT_EQ(reports[0].status, 0);
  EXPECT_EQ(OutcomeOf(reports[1]), Failed("Journal cannot be written. The disk is full."));
  EXPECT_EQ(reports[3].status, 0);
  ASSERT_EQ(station.Makes().size(), 3u);

  const std::vector<std::string> lines = JournalLines(journal);
  std::vector<std::string> kinds;
  for (const std::string& line : lines) {
    JournalEntry entry = ParseJournalLine(line);
    if (entry["kind"].starts_with("ppp")) continue;
    kinds.push_back(entry["kind"] + (entry.count("outcome") ? ":" + entry["outcome"] : ""));
  }
  // The load's version, settings and options lines, then the postings.
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "start", "start", "post:begun", "start",
                                             "balance:approved", "post:begun", "post:approved"}));
  std::size_t said = 0;
  for (const std::string& line : lines) {
    said += line.find(" start journal refused 1 postings from ") != std::string::npos &&
            line.ends_with(" on: The disk is full.");
  }
  EXPECT_EQ(said, 1u) << ReadTextFile(journal);
}

}  // namespace
