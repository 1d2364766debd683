// The journal's files: where each line goes, under the lock, with the op
// and the rotation it needs, and what the files say, read as they grow.
// Only kernel32 functions that every supported Windows has (XP SP3
// onwards) are used.
#include "plugin/journal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/card_mask.h"
#include "common/hex.h"
#include "common/win32_handles.h"
#include "ktnlink/failure.h"
#include "ktnlink/request_message.h"
#include "ktnlink/sha256.h"
#include "plugin/failures.h"
#include "plugin/journal_adoption.h"
#include "plugin/journal_lock.h"
#include "plugin/module_state.h"
#include "plugin/process_identity.h"
#include "plugin/settings.h"

namespace velmora {
namespace {

using journal::Field;
using journal::FileStart;
using journal::kJournalHeader;
using journal::kLineEnd;
using journal::Part;

constexpr char kRotatedSuffix[] = ".1";
// A line longer than this is no journal line: it is passed over unread.
constexpr std::size_t kLongestLine = 64 * 1024;

JournalState& State() { return g_module.Journal; }

std::string RotatedPath() { return State().path + kRotatedSuffix; }

std::string Now() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return journal::TimeStamp(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                            now.wMilliseconds);
}

// A new line of kind, stamped with the local time.
journal::Line NewLine(journal::LineKind kind) {
  journal::Line line;
  line.time = Now();
  line.kind = kind;
  return line;
}

// The terminal ID as the request message writes it.
std::string TerminalText(int32_t terminalID) {
  char digits[16] = {};
  const auto end = std::to_chars(digits, digits + sizeof digits, terminalID).ptr;
  const std::size_t length = static_cast<std::size_t>(end - digits);
  std::string text(ktn::kTerminalIdWidth > length ? ktn::kTerminalIdWidth - length : 0, '0');
  return text.append(digits, length);
}

platform::UniqueKernelHandle OpenForReading(const std::string& path) {
  return platform::FileHandle(CreateFileA(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::optional<uint64_t> SizeOf(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

bool Seek(HANDLE file, uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  return SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) !=
             INVALID_SET_FILE_POINTER ||
         GetLastError() == NO_ERROR;
}

// The mark of an open file at offset 0; unknown when it cannot be told.
JournalFileMark MarkOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  JournalFileMark mark;
  if (!GetFileInformationByHandle(file, &info)) return mark;
  mark.known = true;
  mark.volume = info.dwVolumeSerialNumber;
  mark.indexHigh = info.nFileIndexHigh;
  mark.indexLow = info.nFileIndexLow;
  return mark;
}

bool SameFile(const JournalFileMark& a, const JournalFileMark& b) {
  return a.known && b.known && a.volume == b.volume && a.indexHigh == b.indexHigh &&
         a.indexLow == b.indexLow;
}

// Takes the lines of file from offset to its end into the scan as part,
// and gives the offset past the last one. A last line without its end is
// taken torn: only FILE.1 can end so here (a session ends FILE's first).
uint64_t ReadLines(HANDLE file, uint64_t offset, Part part) {
  if (!Seek(file, offset)) return offset;
  std::string pending;
  bool skipping = false;  // inside a line too long to be the journal's
  std::vector<char> chunk(64 * 1024);
  DWORD got = 0;
  while (ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0) {
    offset += got;
    pending.append(chunk.data(), got);
    std::size_t from = 0;
    for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
      if (!skipping) {
        State().scan.Take(std::string_view(pending).substr(from, end + 1 - from), part);
      }
      skipping = false;
    }
    pending.erase(0, from);
    if (pending.size() > kLongestLine) {
      pending.clear();
      skipping = true;
    }
  }
  if (!pending.empty() && !skipping) State().scan.Take(pending, part);
  return offset;
}

// Brings the scan up to what FILE (current, locked) and FILE.1 hold now:
// only what was appended to FILE since the last reading, when FILE and
// FILE.1 are the files read then; the rest of the old FILE, then the new
// one, when the old FILE is FILE.1 now (a rotation, by any process); both
// files from their start otherwise.
void Refresh(HANDLE current) {
  JournalState& state = State();
  JournalFileMark& currentMark = state.marks[static_cast<std::size_t>(Part::kCurrent)];
  JournalFileMark& rotatedMark = state.marks[static_cast<std::size_t>(Part::kRotated)];
  const JournalFileMark now = MarkOf(current);
  const std::optional<uint64_t> size = SizeOf(current);
  // FILE.1 counts when it is the journal's (its start is read again only
  // when it is another file than the one read last).
  platform::UniqueKernelHandle rotated = OpenForReading(RotatedPath());
  JournalFileMark rotatedNow = rotated ? MarkOf(rotated.get()) : JournalFileMark();
  if (rotatedNow.known && !SameFile(rotatedNow, rotatedMark)) {
    const FileStart start = ReadFileStart(rotated.get());
    if (start != FileStart::kJournal && start != FileStart::kPreviousRelease) rotatedNow = {};
  }
  const bool rotatedSame =
      SameFile(rotatedNow, rotatedMark) || (!rotatedNow.known && !rotatedMark.known);
  if (SameFile(now, currentMark) && rotatedSame && size && *size >= currentMark.offset) {
    currentMark.offset = ReadLines(current, currentMark.offset, Part::kCurrent);
    return;
  }
  const std::optional<uint64_t> rotatedSize =
      rotatedNow.known ? SizeOf(rotated.get()) : std::nullopt;
  if (SameFile(rotatedNow, currentMark) && rotatedSize && *rotatedSize >= currentMark.offset) {
    ReadLines(rotated.get(), currentMark.offset, Part::kCurrent);
    state.scan.Rotate();
  } else {
    state.scan.Clear();
    if (rotatedNow.known) ReadLines(rotated.get(), 0, Part::kRotated);
  }
  rotatedMark = rotatedNow;
  currentMark = now;
  currentMark.offset = ReadLines(current, 0, Part::kCurrent);
}

// Whether the file's last byte ends a line: not after a line that a power
// cut left without its end, which the next line must not be glued onto.
bool EndsWithLineBreak(HANDLE file, uint64_t size) {
  char last = 0;
  DWORD got = 0;
  return size == 0 || !Seek(file, size - 1) || !ReadFile(file, &last, 1, &got, nullptr) ||
         got != 1 || last == '\n';
}

// Appends bytes whole at the end of file and flushes them, or leaves the
// file as it was (as far as it can be cut back) and says why not.
JournalFault AppendWhole(HANDLE file, const std::string& path, std::string_view bytes) {
  const std::optional<uint64_t> size = SizeOf(file);
  if (!size || !Seek(file, *size)) return FaultOfError(path, GetLastError());
  DWORD written = 0;
  const bool wrote =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
  const DWORD writeError = GetLastError();
  // A write that took only part of the bytes: the disk had no more room.
  JournalFault fault = !wrote                    ? FaultOfError(path, writeError)
                       : written != bytes.size() ? JournalFault::kDiskFull
                       : !FlushFileBuffers(file) ? FaultOfError(path, GetLastError())
                                                 : JournalFault::kNone;
  if (fault == JournalFault::kNone) return fault;
  // A part of a line is no line: the file is cut back to where it was.
  if (Seek(file, *size)) SetEndOfFile(file);
  return fault;
}

std::string Header() { return std::string(kJournalHeader) + std::string(kLineEnd); }

// A start line of text at time.
std::string StartLineText(std::string_view time, std::string_view text, bool blocked) {
  journal::Line line;
  line.time = time;
  line.kind = journal::LineKind::kStart;
  if (blocked) line.Set(Field::kRotation, "blocked");
  line.text = text;
  return journal::FormatLine(line);
}

// The journal file locked, made the journal's and read: every line of
// this process goes in through one. Empty (fault() says why) when FILE
// cannot be written at all.
class Session {
 public:
  Session() {
    JournalState& state = State();
    file_ = LockJournal(state.path);
    if (!file_) {
      fault_ = FaultOfError(state.path, file_.error());
      return;
    }
    FileStart start = ReadFileStart(file_.file());
    if (start == FileStart::kForeign || start == FileStart::kPreviousRelease) {
      // An adoption cut off first; then the previous release's file.
      if (CompleteAdoption(file_.file(), state.path)) {
        start = FileStart::kJournal;
      } else if (start == FileStart::kPreviousRelease &&
                 AdoptPreviousRelease(file_.file(), state.path)) {
        start = FileStart::kJournal;
      }
    }
    if (start == FileStart::kForeign) {
      fault_ = JournalFault::kForeign;
    } else if (start == FileStart::kPreviousRelease) {
      fault_ = JournalFault::kFailed;
    }
    if (fault_ != JournalFault::kNone) {
      file_ = LockedJournal();
      return;
    }
    fault_ = EndTornLine();
    if (fault_ == JournalFault::kNone) Refresh(file_.file());
  }

  JournalFault fault() const { return fault_; }
  HANDLE file() const { return file_.file(); }

  // Writes line, a start line (rotation=blocked while it is) or a card
  // operation's (numbered: it takes the next op), rotating first when FILE
  // is past the limit. Gives the op written, or 0.
  JournalWrite Write(journal::Line line, bool numbered) {
    JournalWrite result;
    result.fault = fault_;
    if (fault_ != JournalFault::kNone) return result;
    JournalState& state = State();
    std::string bytes = RotateWhenFull(line.time);
    if (fault_ != JournalFault::kNone) {  // FILE moved, and no new one to write
      result.fault = fault_;
      return result;
    }
    if (numbered) {
      result.op = state.scan.NextOp();
      line.Set(Field::kOp, static_cast<int64_t>(result.op));
    }
    if (line.kind == journal::LineKind::kStart && state.rotationBlocked) {
      line.Set(Field::kRotation, "blocked");
    }
    if (state.refusedPostings > 0) {
      char text[160] = {};  // the counts and a sentence of FaultSentence's
      std::snprintf(text, sizeof text, "journal refused %u postings from %s on: %s",
                    state.refusedPostings, state.refusedSince.c_str(),
                    FaultSentence(state.refusedFor).data());
      bytes += StartLineText(line.time, text, state.rotationBlocked);
    }
    bytes += journal::FormatLine(line);
    if (empty_) bytes.insert(0, Header());
    result.fault = AppendWhole(file_.file(), state.path, bytes);
    if (result.fault != JournalFault::kNone) {
      result.op = 0;
      return result;
    }
    empty_ = false;
    state.refusedPostings = 0;
    Refresh(file_.file());
    return result;
  }

 private:
  // An empty file gets its header with the first line; a last line without
  // its end gets one now.
  JournalFault EndTornLine() {
    const std::optional<uint64_t> size = SizeOf(file_.file());
    if (!size) return FaultOfError(State().path, GetLastError());
    empty_ = *size == 0;
    if (EndsWithLineBreak(file_.file(), *size)) return JournalFault::kNone;
    return AppendWhole(file_.file(), State().path, kLineEnd);
  }

  // FILE renamed to FILE.1 when it is past the limit, the postings still
  // open in the old FILE.1 carried: their last lines go at the end of FILE
  // first (so that they are in the two files whatever happens next), then
  // FILE moves, then they begin the new FILE. Gives what the line to be
  // written must bring first: the start line (at time) that says why a
  // rotation is blocked, when it has just become so.
  std::string RotateWhenFull(std::string_view time) {
    JournalState& state = State();
    const std::optional<uint64_t> size = SizeOf(file_.file());
    if (!size || *size <= kJournalLimit) {
      state.rotationBlocked = false;  // another process may have rotated it
      return {};
    }
    const JournalFault blocked = Rotate();
    if (blocked == JournalFault::kNone) {
      state.rotationBlocked = false;
      return {};
    }
    if (state.rotationBlocked) return {};
    state.rotationBlocked = true;
    return StartLineText(time,
                         "rotation of " + FileNameText(RotatedPath()) +
                             " blocked: " + std::string(FaultSentence(blocked)) +
                             " The journal grows until it can be replaced.",
                         true);
  }

  static std::string FileNameText(const std::string& path) {
    return path.substr(path.find_last_of("\\/:") + 1);
  }

  JournalFault Rotate() {
    JournalState& state = State();
    const std::string rotated = RotatedPath();
    if (const platform::UniqueKernelHandle old = OpenForReading(rotated)) {
      const FileStart start = ReadFileStart(old.get());
      if (start != FileStart::kJournal && start != FileStart::kPreviousRelease &&
          start != FileStart::kEmpty) {
        return JournalFault::kForeign;
      }
    } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
      return FaultOfError(rotated, error);
    }
    std::string carried;
    for (const journal::OpenPosting* posting : state.scan.LastIn(Part::kRotated)) {
      carried += journal::CarriedLine(posting->text);
    }
    if (!carried.empty()) {
      const JournalFault copied = AppendWhole(file_.file(), state.path, carried);
      if (copied != JournalFault::kNone) return copied;
    }
    if (!MoveFileExA(state.path.c_str(), rotated.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return FaultOfError(rotated, GetLastError());
    }
    // The old FILE stays locked until the new one is: a writer that waited
    // for the old one opens the new one and waits again.
    LockedJournal next = LockJournal(state.path);
    if (!next) {
      fault_ = FaultOfError(state.path, next.error());
      return JournalFault::kNone;
    }
    const std::optional<uint64_t> size = SizeOf(next.file());
    empty_ = size && *size == 0;
    std::string first = empty_ ? Header() : std::string();
    first += carried;
    if (!first.empty()) {
      const JournalFault written = AppendWhole(next.file(), state.path, first);
      if (written != JournalFault::kNone) {
        fault_ = written;
        return JournalFault::kNone;
      }
      empty_ = false;
    }
    file_ = std::move(next);
    Refresh(file_.file());
    return JournalFault::kNone;
  }

  LockedJournal file_;
  JournalFault fault_ = JournalFault::kNone;
  bool empty_ = false;
};

// One line through a session of its own.
JournalWrite Append(journal::Line line, bool numbered) {
  if (State().path.empty()) return {};
  if (State().pathFault != JournalFault::kNone) return {0, State().pathFault};
  Session session;
  return session.Write(std::move(line), numbered);
}

// The fields that both lines of an operation carry: kind, op, terminal,
// customer, card, amount, sequence number, request date and time, server.
journal::Line CommonFields(const OperationRecord& record) {
  journal::Line line = NewLine(record.operation);
  if (record.op != 0) line.Set(Field::kOp, static_cast<int64_t>(record.op));
  line.Set(Field::kTerminal, TerminalText(g_settings.TerminalID));
  line.Set(Field::kCustomer, static_cast<uint16_t>(g_settings.CustomerNumber));
  line.Set(Field::kCard, common::MaskCard(record.cardID != nullptr ? record.cardID : ""));
  if (IsPosting(record.operation)) line.Set(Field::kAmount, record.amount);
  if (const TransactionRequest* request = record.request) {
    line.Set(Field::kSeq, static_cast<uint32_t>(request->sequenceNumber));
    line.Set(Field::kRequestDate, request->date != nullptr ? request->date : "");
    line.Set(Field::kRequestTime, request->time != nullptr ? request->time : "");
  }
  line.Set(Field::kServer, std::string(g_settings.ServerAddress) + ':' +
                               std::to_string(static_cast<uint16_t>(g_settings.PortNumber)));
  return line;
}

}  // namespace

void OpenJournal() {
  JournalState& state = State();
  state = JournalState();
  const std::string_view configured(g_settings.JournalFile);
  if (configured.empty()) return;
  // A drive (C:...), a share (\\server\...) or the drive's root (\...)
  // names its own place; anything else lies in the plug-in's folder.
  const bool absolute = configured.starts_with('\\') || configured.starts_with('/') ||
                        (configured.size() >= 2 && configured[1] == ':');
  if (absolute) {
    state.path = configured;
  } else {
    // No folder (its name did not fit MAX_PATH): no path that fits either.
    state.path = g_module.ModuleDirectory.empty()
                     ? std::string(configured)
                     : g_module.ModuleDirectory + std::string(configured);
    if (g_module.ModuleDirectory.empty()) state.pathFault = JournalFault::kPathTooLong;
  }
  if (state.pathFault == JournalFault::kNone) state.pathFault = PathFault(state.path);
  if (state.pathFault != JournalFault::kNone) return;
  // The previous release's FILE.1 first, while FILE is locked: FILE.1
  // changes only under FILE's lock.
  const Session session;
  if (session.fault() != JournalFault::kNone) return;
  const std::string rotated = RotatedPath();
  if (platform::UniqueKernelHandle old = platform::FileHandle(
          CreateFileA(rotated.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {
    const FileStart start = ReadFileStart(old.get());
    if (start == FileStart::kJournal) {
      DropAdoptionCopy(rotated);
    } else if (CompleteAdoption(old.get(), rotated) ||
               (start == FileStart::kPreviousRelease && AdoptPreviousRelease(old.get(), rotated))) {
      // Read again from the start: FILE.1 changed under the scan.
      state.marks = {};
      Refresh(session.file());
    }
  }
  DropAdoptionCopy(state.path);
}

void FinishUnfinishedOperations() {
  if (State().path.empty() || State().pathFault != JournalFault::kNone) return;
  Session session;
  if (session.fault() != JournalFault::kNone) return;
  // What the scan holds changes with each line written: the begun lines
  // are taken first.
  std::vector<journal::Line> ended;
  for (const journal::OpenPosting* posting : State().scan.Begun()) {
    const std::string* process = posting->line.Find(Field::kProcess);
    const std::optional<ProcessIdentity> identity =
        process != nullptr ? ParseProcessText(*process) : std::nullopt;
    if (identity && StateOf(*identity) == ProcessState::kEnded) ended.push_back(posting->line);
  }
  for (const journal::Line& begun : ended) {
    // The begun line's fields as the file has them (but for any byte that
    // is not printable ASCII: a hand-edited file), with the load's time.
    journal::Line line = NewLine(*begun.kind);
    line.values = begun.values;
    line.Set(Field::kOutcome, journal::OutcomeWord(journal::Outcome::kInDoubt));
    line.Set(Field::kReason, "unfinished");
    if (!session.Write(std::move(line), false)) return;
  }
}

JournalWrite JournalBegun(const OperationRecord& record) {
  JournalState& state = State();
  if (state.path.empty()) return {};
  journal::Line line = CommonFields(record);
  line.Set(Field::kProcess, ProcessText(ThisProcess()));
  line.Set(Field::kOutcome, journal::OutcomeWord(journal::Outcome::kBegun));
  const JournalWrite written = Append(std::move(line), true);
  if (!written) {
    if (state.refusedPostings++ == 0) state.refusedSince = Now();
    state.refusedFor = written.fault;
  }
  return written;
}

void SetJournalFailure(TransactionResponse& response, JournalFault fault) {
  ktn::SetFailure(response, kJournalUnwritable);
  const std::string_view sentence = FaultSentence(fault);
  std::snprintf(response.message, sizeof response.message, "%.*s %.*s",
                static_cast<int>(kJournalUnwritable.text.size()), kJournalUnwritable.text.data(),
                static_cast<int>(sentence.size()), sentence.data());
}

void JournalOperation(const OperationRecord& record) {
  if (State().path.empty()) return;
  journal::Line line = CommonFields(record);
  line.Set(Field::kMs, static_cast<int64_t>(record.elapsedMs));
  line.Set(Field::kStatus, record.status);
  line.Set(Field::kCode, record.resultCode);
  line.Set(Field::kOutcome, journal::OutcomeWord(journal::OutcomeOf(record.operation, record.status,
                                                                    record.resultCode)));
  if (record.reason != nullptr) line.Set(Field::kReason, record.reason);
  if (record.keySha256 != nullptr) {
    line.Set(Field::kKeySha256, ktn::hex::Encode({record.keySha256, sizeof(ktn::Sha256Digest)},
                                                 ktn::hex::Letters::kLower));
  }
  const char* cardID = record.cardID != nullptr ? record.cardID : "";
  line.Set(Field::kMessage,
           common::MaskCardIn(record.message != nullptr ? record.message : "", cardID));
  Append(std::move(line), record.op == 0);
}

void JournalStartUp(std::string_view text) {
  journal::Line line = NewLine(journal::LineKind::kStart);
  line.text = text;
  Append(std::move(line), false);
}

}  // namespace velmora
