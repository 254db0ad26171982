/*
 * Keeps a journal of archive work as one JSON record per line in the archive folder, a per-user
 * list of such folders, and helpers that turn mail text into file and folder names.
 * ArchiveJournal::Open locks the journal, replays it through ParseJournal into mEntries and cuts
 * off an incomplete last line; Read replays it without a lock or any change. Intent opens an entry
 * as pending, and Done or Failed closes it once. Those three write and sync their record through
 * Append before they change mEntries, so memory never shows a state whose write was reported as
 * failed.
 */
#include "client/cli/archive_journal.h"

#include "platform/os/user_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vnex::cli {

namespace {

constexpr const char* kSource = "vnex archive";

// The error number is a parameter so that a caller can save errno before close() and still report
// the first failure.
Error SysError(const std::string& what, int err) { return MakeError(what + ": " + std::strerror(err), kSource); }

// An indent of -1 keeps the record on one line, and JSON escapes line breaks inside strings, so a
// newline in the file ends a record and nothing else. Invalid UTF-8 becomes a replacement
// character; the default handler would throw.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Syncing a new file does not by itself make its name in the directory durable, so the directory
// is synced as well.
Result<void> SyncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("Cannot open " + dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return SysError("Cannot sync " + dir.string(), err);
  return Ok();
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string text;
  char buf[65536];
  // pread takes its own offset, so the whole file is read wherever the descriptor stands. Short
  // reads just go round again; only a return of 0 ends the loop.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("Cannot read " + path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8Length(const std::string& s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A stray
  // continuation byte such as 0x80 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3) {
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;  // overlong, surrogate
  }
  if (n == 4) {
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // Refuses four-byte forms of characters below U+10000 and anything above U+10FFFF.
    if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return 0;
  }
  return n;
}

// Opens the journal at `path` without following a symbolic link and checks
// that it is a regular file of this user: a journal planted by someone else,
// or a link to another file, would have this run append to (and truncate)
// a file that is not its journal. -1 with errno set when the open failed;
// an error text in `refused` when the open succeeded but the file is refused.
int OpenJournalFile(const std::filesystem::path& path, int flags, std::string& refused) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the type check below can refuse it.
  // The mode counts only when flags hold O_CREAT.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) refused = "The journal " + path.string() + " is a symbolic link; it is not used";
    return -1;
  }
  struct stat st {};
  // The checks use the descriptor, not the path, so they apply to the very file that was opened.
  if (::fstat(fd, &st) != 0) {
    refused = "Cannot inspect the journal " + path.string() + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "The journal " + path.string() + " is not a regular file; it is not used";
  } else if (st.st_uid != ::geteuid()) {
    refused = "The journal " + path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
              "); it is not used";
  }
  if (!refused.empty()) {
    ::close(fd);
    // errno may come from close() here, so callers must test refused before they look at errno.
    return -1;
  }
  return fd;
}

}  // namespace

// Replays the records in order: an intent adds a pending entry, a later done or failed closes it.
// validLength receives the offset just past the last accepted line, so 100 bytes of whole lines
// plus 7 bytes without a newline give 100. With dropPartialTail such a tail is ignored, otherwise
// it is an error; a bad line that does end in a newline is an error either way.
Result<std::vector<JournalEntry>> ParseJournal(const std::string& text, bool dropPartialTail, size_t* validLength) {
  std::vector<JournalEntry> entries;
  std::map<int64_t, size_t> bySeq;
  size_t lineStart = 0;
  int lineNo = 0;
  if (validLength) *validLength = 0;
  while (lineStart < text.size()) {
    size_t end = text.find('\n', lineStart);
    ++lineNo;
    if (end == std::string::npos) {
      if (dropPartialTail) break;
      return MakeError("The journal's last line is incomplete (line " + std::to_string(lineNo) + ")", kSource);
    }
    std::string line = text.substr(lineStart, end - lineStart);
    lineStart = end + 1;
    auto bad = [&](const std::string& why) {
      return MakeError("The journal is damaged at line " + std::to_string(lineNo) + ": " + why, kSource);
    };
    // With exceptions off, a syntax error yields a discarded value, which is no object and so
    // fails the next test. A blank line ends the same way.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("op") || !j["op"].is_string()) return bad("not a journal record");
    const std::string op = j["op"];
    if (op == "journal") {
      // A later format may mean what this reader would misread.
      if (!j.contains("version") || j["version"] != 1) return bad("a journal of another format");
      // A header makes no entry and is accepted at any line, not just the first.
      if (validLength) *validLength = lineStart;
      continue;
    }
    if (!j.contains("seq") || !j["seq"].is_number_integer() || j["seq"].get<int64_t>() <= 0) {
      return bad("no sequence number");
    }
    const int64_t seq = j["seq"];
    auto str = [&](const char* key, std::string& out) {
      if (!j.contains(key) || !j[key].is_string()) return false;
      out = j[key].get<std::string>();
      return true;
    };
    if (op == "intent") {
      JournalEntry e;
      e.seq = seq;
      if (!str("source", e.source) || !str("uid", e.uid) || !str("message", e.message) ||
          !str("filename", e.filename) || !str("folder", e.folder) || !str("dest", e.dest)) {
        return bad("an intent lacks a field");
      }
      if (!j.contains("size") || !j["size"].is_number_integer()) return bad("an intent lacks its size");
      e.size = j["size"];
      if (e.dest.empty() || e.dest[0] != '/') return bad("an intent's destination is not absolute");
      if (bySeq.count(seq)) return bad("sequence number " + std::to_string(seq) + " is used twice");
      // Holds an index, not a pointer, because push_back may move the entries.
      bySeq[seq] = entries.size();
      entries.push_back(std::move(e));
    } else if (op == "done" || op == "failed") {
      auto it = bySeq.find(seq);
      if (it == bySeq.end()) return bad("an outcome for no intent");
      JournalEntry& e = entries[it->second];
      if (e.state != JournalEntry::State::Pending) return bad("a second outcome for " + std::to_string(seq));
      e.state = op == "done" ? JournalEntry::State::Done : JournalEntry::State::Failed;
      std::string note;
      // The text is optional. A done note and a failure message both land in e.error, so state
      // must be read to tell them apart.
      if (str(op == "done" ? "note" : "error", note)) e.error = note;
    } else {
      return bad("unknown record \"" + op + "\"");
    }
    if (validLength) *validLength = lineStart;
  }
  return entries;
}

Result<std::unique_ptr<ArchiveJournal>> ArchiveJournal::Open(const std::filesystem::path& dir) {
  std::unique_ptr<ArchiveJournal> j(new ArchiveJournal());
  j->mPath = dir / kJournalName;
  bool created = false;
  std::string refused;
  j->mFd = OpenJournalFile(j->mPath, O_RDWR | O_APPEND, refused);
  // O_EXCL makes created true only if this call made the file. EEXIST means another process made
  // it after the first attempt, so the existing file is opened instead.
  if (j->mFd < 0 && refused.empty() && errno == ENOENT) {
    j->mFd = OpenJournalFile(j->mPath, O_RDWR | O_APPEND | O_CREAT | O_EXCL, refused);
    created = j->mFd >= 0;
    if (j->mFd < 0 && refused.empty() && errno == EEXIST) j->mFd = OpenJournalFile(j->mPath, O_RDWR | O_APPEND, refused);
  }
  if (!refused.empty()) return MakeError(refused, kSource);
  if (j->mFd < 0) return SysError("Cannot open the journal " + j->mPath.string(), errno);
  // The lock comes before the read, so no other run that takes it can append between the replay
  // and this run's own records. On every early return the destructor closes the descriptor.
  if (::flock(j->mFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return MakeError("Another vnex archive is using " + dir.string() + " (the journal " + j->mPath.string() +
                           " is locked)",
                       kSource);
    }
    return SysError("Cannot lock the journal " + j->mPath.string(), errno);
  }
  auto text = ReadAll(j->mFd, j->mPath.string());
  if (!text) return text.error();
  size_t valid = 0;
  auto entries = ParseJournal(*text, true, &valid);
  if (!entries) return MakeError(entries.error().description + " (" + j->mPath.string() + ")", kSource);
  j->mEntries = std::move(*entries);
  // Numbering continues after the highest number in use: entries 1, 2 and 5 make the next one 6.
  for (const auto& e : j->mEntries) j->mNextSeq = std::max(j->mNextSeq, e.seq + 1);
  if (valid < text->size()) {
    // The cut-short line goes before anything else is appended after it.
    if (::ftruncate(j->mFd, static_cast<off_t>(valid)) != 0 || ::fsync(j->mFd) != 0) {
      return SysError("Cannot drop the incomplete last line of " + j->mPath.string(), errno);
    }
  }
  // valid is 0 for an existing file that was empty or held only a cut-short first line; it needs a
  // header just like a new one.
  if (created || valid == 0) {
    if (auto r = j->Append(Dump({{"op", "journal"}, {"version", 1}})); !r) return r.error();
    if (auto r = SyncDirectory(dir); !r) return r.error();
  }
  return j;
}

// Takes no lock, so a writer may be in the middle of a line; the partial tail is skipped and left
// in the file. A missing folder or journal gives an empty list, not an error.
Result<std::vector<JournalEntry>> ArchiveJournal::Read(const std::filesystem::path& dir) {
  auto path = dir / kJournalName;
  std::string refused;
  int fd = OpenJournalFile(path, O_RDONLY, refused);
  if (!refused.empty()) return MakeError(refused, kSource);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<JournalEntry>{};
    return SysError("Cannot open the journal " + path.string(), errno);
  }
  auto text = ReadAll(fd, path.string());
  ::close(fd);
  if (!text) return text.error();
  auto entries = ParseJournal(*text, true, nullptr);
  if (!entries) return MakeError(entries.error().description + " (" + path.string() + ")", kSource);
  return entries;
}

ArchiveJournal::~ArchiveJournal() {
  if (mFd >= 0) ::close(mFd);  // also releases the lock
}

// The newline is the last byte written, which is how ParseJournal recognises a line that was cut
// short. Success is reported only after fsync.
Result<void> ArchiveJournal::Append(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(mFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("Cannot write the journal " + mPath.string(), errno);
    }
    // write may take fewer bytes than asked, so the rest is sent in the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(mFd) != 0) return SysError("Cannot sync the journal " + mPath.string(), errno);
  return Ok();
}

// The pointer is good only until Intent next adds to mEntries, which may move the entries.
JournalEntry* ArchiveJournal::Find(int64_t seq) {
  for (auto& e : mEntries) {
    if (e.seq == seq) return &e;
  }
  return nullptr;
}

// Any seq or state set by the caller is overwritten. The returned number is what Done or Failed
// needs to close the entry.
Result<int64_t> ArchiveJournal::Intent(JournalEntry e) {
  e.seq = mNextSeq;
  e.state = JournalEntry::State::Pending;
  nlohmann::ordered_json j{{"op", "intent"},         {"seq", e.seq},       {"source", e.source},
                           {"uid", e.uid},           {"message", e.message}, {"filename", e.filename},
                           {"folder", e.folder},     {"dest", e.dest},     {"size", e.size}};
  if (auto r = Append(Dump(j)); !r) return r.error();
  ++mNextSeq;
  mEntries.push_back(std::move(e));
  return mEntries.back().seq;
}

Result<void> ArchiveJournal::Done(int64_t seq, const std::string& note) {
  JournalEntry* e = Find(seq);
  // A second outcome, or one without an intent, must not reach the file: ParseJournal would reject
  // the whole journal as damaged.
  if (!e || e->state != JournalEntry::State::Pending) return MakeError("No open intent " + std::to_string(seq), kSource);
  nlohmann::ordered_json j{{"op", "done"}, {"seq", seq}};
  if (!note.empty()) j["note"] = note;
  if (auto r = Append(Dump(j)); !r) return r;
  e->state = JournalEntry::State::Done;
  e->error = note;
  return Ok();
}

Result<void> ArchiveJournal::Failed(int64_t seq, const std::string& error) {
  JournalEntry* e = Find(seq);
  if (!e || e->state != JournalEntry::State::Pending) return MakeError("No open intent " + std::to_string(seq), kSource);
  // Unlike the note in Done, the error text is written even when empty.
  if (auto r = Append(Dump({{"op", "failed"}, {"seq", seq}, {"error", error}})); !r) return r;
  e->state = JournalEntry::State::Failed;
  e->error = error;
  return Ok();
}

// Returns an empty path when there is no data folder; callers must check for that.
std::filesystem::path ArchiveFolderListPath() {
  std::string base = os::DataHome();
  if (base.empty()) return {};
  return std::filesystem::path(base) / "vnexchange" / "archive-folders";
}

// An unreadable or missing list counts as empty, without an error. Lines that do not start with
// '/' are skipped.
std::vector<std::filesystem::path> KnownArchiveFolders() {
  std::vector<std::filesystem::path> out;
  auto list = ArchiveFolderListPath();
  if (list.empty()) return out;
  int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  auto text = ReadAll(fd, list.string());
  ::close(fd);
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) break;  // a line cut short names nothing
    std::string line = text->substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '/') out.emplace_back(line);
  }
  return out;
}

// Adds dir once. Paths are compared by their parts, not looked up on disk, so "/a/b" and "/a/b/"
// count as two folders. dir must be absolute, since KnownArchiveFolders passes over other lines.
Result<void> RememberArchiveFolder(const std::filesystem::path& dir) {
  for (const auto& known : KnownArchiveFolders()) {
    if (known == dir) return Ok();
  }
  // A line break separates entries, so such a name would be read back as two lines.
  if (dir.string().find('\n') != std::string::npos) return MakeError("An archive folder name with a line break", kSource);
  auto list = ArchiveFolderListPath();
  if (list.empty()) return MakeError("No folder for the list of archive folders (HOME is not set)", kSource);
  std::error_code ec;
  // A failure here is not checked, because the open below then fails and reports it.
  std::filesystem::create_directories(list.parent_path(), ec);
  int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("Cannot open " + list.string(), errno);
  std::string line = dir.string() + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) return SysError("Cannot write " + list.string(), err);
  return Ok();
}

// Makes one path component from arbitrary text: "a/b: c." becomes "a_b_ c". The result is never
// empty and never "." or "..", as trailing dots are stripped and an empty result turns into "_".
std::string SafeComponent(const std::string& text, size_t maxBytes) {
  static const std::string kUnsafe = "/\\:*?\"<>|";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = Utf8Length(text, i);
    if (n == 0) {
      // Only one byte is consumed, so decoding can resume at the next byte that starts a valid
      // character.
      out += '_';
      ++i;
      continue;
    }
    if (n == 1 && (c < 0x20 || c == 0x7F || kUnsafe.find(static_cast<char>(c)) != std::string::npos)) {
      out += '_';
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  // A leading dot would hide the file, and command-line tools could take a leading hyphen for an
  // option.
  if (!out.empty() && (out[0] == '.' || out[0] == '-')) out[0] = '_';
  if (out.size() > maxBytes) {
    // out[cut] is the first byte to be dropped; if it continues a character, the cut moves back to
    // that character's start. With maxBytes 4, "abcé" has 5 bytes, so the cut moves from 4 to 3
    // and leaves "abc". Shortening can expose a new trailing space or dot, hence the second trim.
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  }
  if (out.empty()) out = "_";
  return out;
}

// Turns a backslash-separated folder path into a relative one: "ex:\Inbox\\A/B" becomes
// "Inbox/A_B". Empty parts vanish, and an empty scanPath gives an empty path.
std::filesystem::path SafeFolderPath(const std::string& scanPath) {
  std::filesystem::path out;
  size_t start = 0;
  bool first = true;
  while (start <= scanPath.size()) {
    size_t end = scanPath.find('\\', start);
    if (end == std::string::npos) end = scanPath.size();
    std::string part = scanPath.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // The prefix is dropped only as the first non-empty part; further down, "ex:" is an ordinary
    // name and becomes "ex_".
    if (first && part == "ex:") {
      first = false;
      continue;
    }
    first = false;
    // SafeComponent leaves no slash and no "..", so a part can neither replace out with an
    // absolute path nor climb out of it.
    out /= SafeComponent(part, 120);
  }
  return out;
}

// Puts the number before the last extension: "a.tar.gz" with 2 gives "a.tar (2).gz". Numbers below
// 2 leave the name as it is. The suffix lengthens the name, by 4 bytes for 2, so a caller with a
// length limit must leave room.
std::string NumberedName(const std::string& name, int n) {
  if (n < 2) return name;
  auto dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  // A dot at the very start does not begin an extension, so ".x" becomes ".x (2)".
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace vnex::cli
