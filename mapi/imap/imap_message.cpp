// Messages and attachments of an IMAP server, and how a changed message is
// saved: IMAP cannot change a message, so the rewrite is appended as a new
// message (same flags and INTERNALDATE, a header X-VnEx-Replaces naming the
// old one) and the old one is then expunged by its UID alone (UIDPLUS). A
// record of the rewrite is kept on disk from before the APPEND until after
// the EXPUNGE; a process that dies between the two leaves both copies, and
// the next logon finds the new one through its header and expunges the old.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <strings.h>
#include <sstream>

#include "mapi/entry_id.h"
#include "mapi/imap/imap_objects.h"
#include "mapi/maildir/maildir_objects.h"
#include "mapi/property_tags.h"

namespace vnex::mapi::imap {

using automation::Variant;

namespace {
constexpr const char* kSource = "vnex.mapi.imap";
void (*gAfterAppend)() = nullptr;

Result<int32_t> To32(uint64_t v, const std::string& what) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return MakeError(what + " (" + std::to_string(v) + " bytes) does not fit in 32 bits", kSource);
  }
  return static_cast<int32_t>(v);
}

Variant DateOf(int64_t seconds) { return Variant(automation::OleDateFromUnix(static_cast<double>(seconds))); }

class AttachmentSource : public CollectionSource<Attachment> {
 public:
  explicit AttachmentSource(std::shared_ptr<ImapMessage> message) : mMessage(std::move(message)) {
    if (mMessage->HasMime()) {
      for (const auto& a : (*mMessage->Mime())->Attachments()) mKeys.push_back(a.key);
    } else {
      for (const auto& a : mMessage->summary().attachments) mKeys.push_back(a.key);
    }
  }
  int32_t Count() const override { return static_cast<int32_t>(mKeys.size()); }
  Result<std::shared_ptr<Attachment>> Item(int32_t index) override {
    return std::shared_ptr<Attachment>(
        std::make_shared<ImapAttachment>(mMessage, static_cast<size_t>(index - 1), mKeys[index - 1]));
  }
 private:
  std::shared_ptr<ImapMessage> mMessage;
  std::vector<std::string> mKeys;
};

class ReferenceAdder : public AttachmentList::Adder {
 public:
  explicit ReferenceAdder(std::shared_ptr<ImapMessage> message) : mMessage(std::move(message)) {}
  Result<std::shared_ptr<Attachment>> Add(const std::string& path, int32_t type) override {
    if (type != ATTACH_BY_REFERENCE) {
      return MakeError("Adding an attachment other than by reference (type 4) is not supported yet by the IMAP provider",
                       kSource);
    }
    if (path.empty()) return MakeError("No file to refer to", kSource);
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return MakeError("Cannot resolve the path " + path + ": " + ec.message(), kSource);
    auto m = mMessage->Mime();
    if (!m) return m.error();
    auto added = (*m)->AddReference(absolute.string());
    if (!added) return added.error();
    return std::shared_ptr<Attachment>(
        std::make_shared<ImapAttachment>(mMessage, (*m)->Attachments().size() - 1, (*added)->key));
  }
 private:
  std::shared_ptr<ImapMessage> mMessage;
};

// ---- the record of rewrites in progress ----

std::filesystem::path PendingDir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return std::filesystem::path(x) / "vnexchange/imap-pending";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/state/vnexchange/imap-pending";
  return {};
}

struct PendingRewrite {
  std::string host;
  uint16_t port = 0;
  std::string account, mailbox;
  uint32_t uidValidity = 0, uid = 0;
};

std::string PendingText(const PendingRewrite& p) {
  return p.host + "\n" + std::to_string(p.port) + "\n" + p.account + "\n" + p.mailbox + "\n" +
         std::to_string(p.uidValidity) + "\n" + std::to_string(p.uid) + "\n";
}

std::optional<PendingRewrite> ParsePending(const std::string& text) {
  std::istringstream in(text);
  PendingRewrite p;
  std::string port, validity, uid;
  if (!std::getline(in, p.host) || !std::getline(in, port) || !std::getline(in, p.account) ||
      !std::getline(in, p.mailbox) || !std::getline(in, validity) || !std::getline(in, uid)) {
    return std::nullopt;
  }
  char* end = nullptr;
  unsigned long v = std::strtoul(port.c_str(), &end, 10);
  if (*end || v == 0 || v > 65535) return std::nullopt;
  p.port = static_cast<uint16_t>(v);
  p.uidValidity = static_cast<uint32_t>(std::strtoul(validity.c_str(), &end, 10));
  if (*end) return std::nullopt;
  p.uid = static_cast<uint32_t>(std::strtoul(uid.c_str(), &end, 10));
  if (*end || p.uid == 0) return std::nullopt;
  return p;
}

// Writes the record (synced, so that it outlives a crash); returns its path.
Result<std::filesystem::path> RecordPending(const PendingRewrite& p) {
  auto dir = PendingDir();
  if (dir.empty()) return MakeError("Neither XDG_STATE_HOME nor HOME is set: no place for the rewrite record", kSource);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  auto path = dir / (std::to_string(::getpid()) + "-" + std::to_string(p.uidValidity) + "-" + std::to_string(p.uid) +
                     "-" + std::to_string(std::hash<std::string>()(p.host + p.account + p.mailbox)));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("Cannot write the rewrite record " + path.string() + ": " + std::strerror(errno), kSource);
  std::string text = PendingText(p);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return MakeError("Cannot write the rewrite record " + path.string(), kSource);
  }
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return path;
}

// Whether the header of the message in `fd` (up to its first empty line)
// holds a byte above 0x7F.
bool HeaderHas8Bit(int fd) {
  char buf[64 * 1024];
  off_t offset = 0;
  char last[3] = {0, 0, 0};  // the bytes before this piece, for an empty line across pieces
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (static_cast<unsigned char>(c) > 0x7F) return true;
      if (c == '\n' && (last[2] == '\n' || (last[2] == '\r' && last[1] == '\n'))) return false;
      last[0] = last[1];
      last[1] = last[2];
      last[2] = c;
    }
    offset += n;
  }
}

// Sets the old copy \Deleted and expunges it by its UID alone.
Result<void> ExpungeOld(ImapClient& client, uint32_t uid) {
  auto stored = client.Run("UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Deleted)");
  if (!stored) return stored.error();
  auto expunged = client.Run("UID EXPUNGE " + std::to_string(uid));
  if (!expunged) return expunged.error();
  return Ok();
}

// Gmail keeps a message once, in [Gmail]/All Mail, and shows it in the
// mailbox of each of its labels: an EXPUNGE there only takes the label off.
// So the old copy is deleted in All Mail (found by its X-GM-MSGID), and the
// new copy, which the APPEND gave only the label of its mailbox, gets the
// old one's labels.
struct GmailFacts {
  std::string messageId;            // X-GM-MSGID
  std::vector<std::string> labels;  // X-GM-LABELS, as the server wrote them
};

Result<std::optional<GmailFacts>> ReadGmailFacts(ImapClient& client, uint32_t uid) {
  std::optional<GmailFacts> facts;
  auto r = client.Run("UID FETCH " + std::to_string(uid) + " (UID X-GM-MSGID X-GM-LABELS)", [&](Response& u) -> Result<void> {
    if (u.name != "FETCH" || u.data.empty() || !u.data[0].IsList()) return Ok();
    const auto& items = u.data[0].items;
    GmailFacts f;
    bool ours = false;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      const Value& v = items[i + 1];
      if (items[i].IsAtom("UID")) ours = v.IsNumber() && v.number == uid;
      if (items[i].IsAtom("X-GM-MSGID") && v.IsNumber()) f.messageId = std::to_string(v.number);
      if (items[i].IsAtom("X-GM-LABELS") && v.IsList()) {
        for (const auto& label : v.items) {
          if (!label.Text().empty()) f.labels.push_back(label.Text());
        }
      }
    }
    if (ours && !f.messageId.empty()) facts = std::move(f);
    return Ok();
  });
  if (!r) return r.error();
  return facts;
}

// Labels for a command: system labels ("\\Important") as the atoms they
// are, the others quoted.
std::vector<CommandPiece> LabelList(const std::vector<std::string>& labels) {
  std::vector<CommandPiece> out = {CommandPiece{"("}};
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    if (i) out.push_back(CommandPiece{" "});
    bool atom = l.size() > 1 && l[0] == '\\' &&
                std::all_of(l.begin() + 1, l.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    out.push_back(atom ? CommandPiece{l} : Quote(l));
  }
  out.push_back(CommandPiece{")"});
  return out;
}

// Removes the old copy `oldUid` of `mailbox` (selected for writing) now
// that `newUid` holds its rewrite: by UID EXPUNGE, or on Gmail in All Mail
// after the new copy got the old one's labels.
Result<void> RetireOld(ImapSession& session, const std::string& mailbox, uint32_t oldUid, std::optional<uint32_t> newUid) {
  auto client = session.Client();
  if (!client) return client.error();
  if (!(*client)->Has("X-GM-EXT-1")) return ExpungeOld(**client, oldUid);
  if (session.allMail().empty()) {
    return MakeError("The Gmail server lists no All Mail folder (\\All), where the old copy must be deleted", kSource);
  }
  auto facts = ReadGmailFacts(**client, oldUid);
  if (!facts) return facts.error();
  if (!*facts) return Ok();  // gone already
  if (newUid && !(*facts)->labels.empty()) {
    std::vector<CommandPiece> store = {CommandPiece{"UID STORE " + std::to_string(*newUid) + " +X-GM-LABELS "}};
    for (auto& piece : LabelList((*facts)->labels)) store.push_back(std::move(piece));
    auto stored = (*client)->Run(store);
    if (!stored) return MakeError("Cannot put the labels back on the new copy: " + stored.error().description, kSource);
  }
  auto all = session.Select(session.allMail(), true);
  if (!all) return all.error();
  std::vector<uint32_t> found;
  auto searched = (*client)->Run("UID SEARCH X-GM-MSGID " + (*facts)->messageId, [&](Response& u) -> Result<void> {
    if (u.name != "SEARCH" && u.name != "ESEARCH") return Ok();
    auto uids = DecodeSearch(u);
    if (!uids) return uids.error();
    found.insert(found.end(), uids->begin(), uids->end());
    return Ok();
  });
  if (!searched) return searched.error();
  for (uint32_t uid : found) {
    if (auto e = ExpungeOld(**client, uid); !e) return e.error();
  }
  session.Reselect();
  if (auto back = session.Select(mailbox, true); !back) return back.error();
  return Ok();
}
}  // namespace

void SetAfterAppendHookForTests(void (*hook)()) { gAfterAppend = hook; }

Result<std::optional<uint32_t>> FindReplacement(ImapClient& client, uint32_t uidValidity, uint32_t uid) {
  const std::string marker = std::to_string(uidValidity) + "." + std::to_string(uid);
  std::vector<uint32_t> found;
  std::vector<CommandPiece> search = {CommandPiece{"UID SEARCH HEADER X-VnEx-Replaces "}, Quote(marker)};
  auto r = client.Run(search, [&](Response& u) -> Result<void> {
    if (u.name != "SEARCH") return Ok();
    auto uids = DecodeSearch(u);
    if (!uids) return uids.error();
    found.insert(found.end(), uids->begin(), uids->end());
    return Ok();
  });
  if (!r) return r.error();
  // SEARCH HEADER matches substrings ("5.1" is in "5.12"): only a field whose
  // value is the marker counts. The newest copy wins.
  std::sort(found.begin(), found.end());
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    bool exact = false;
    auto f = client.Run("UID FETCH " + std::to_string(*it) + " (BODY.PEEK[HEADER.FIELDS (X-VnEx-Replaces)])",
                        [&](Response& u) -> Result<void> {
                          if (u.name != "FETCH") return Ok();
                          auto d = DecodeFetch(u);
                          if (!d) return d.error();
                          for (auto& [name, v] : d->sections) {
                            std::istringstream lines(maildir::ToLf(v.Text()));
                            std::string line;
                            while (std::getline(lines, line)) {
                              auto colon = line.find(':');
                              if (colon == std::string::npos) continue;
                              std::string value = line.substr(colon + 1);
                              value.erase(0, value.find_first_not_of(" \t"));
                              while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                              if (value == marker) exact = true;
                            }
                          }
                          return Ok();
                        });
    if (!f) return f.error();
    if (exact) return std::optional<uint32_t>(*it);
  }
  return std::optional<uint32_t>();
}

Result<void> FinishPendingRewrites(ImapSession& session, const ServerAddress& address) {
  auto dir = PendingDir();
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return Ok();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto p = ParsePending(text.str());
    if (!p) continue;
    if (p->host != address.host || p->port != address.port || p->account != session.account()) continue;
    auto client = session.Client();
    if (!client) return client.error();
    auto selected = session.Select(p->mailbox, true);
    if (!selected) continue;  // the mailbox is gone: nothing of ours to finish
    if (selected->uidValidity == p->uidValidity) {
      auto replacement = FindReplacement(**client, p->uidValidity, p->uid);
      if (!replacement) return replacement.error();
      // No new copy: the APPEND never completed, and the old one is intact.
      if (*replacement) {
        if (!(*client)->Has("UIDPLUS")) return MakeError("The IMAP server lacks UIDPLUS: a rewrite cannot be finished", kSource);
        if (auto e = RetireOld(session, p->mailbox, p->uid, *replacement); !e) return e.error();
        session.Reselect();
      }
    }
    std::filesystem::remove(entry.path(), ec);
  }
  return Ok();
}

// ---- messages ----

ImapMessage::ImapMessage(std::shared_ptr<ImapStore> store, size_t node, uint32_t uidValidity,
                         std::shared_ptr<const MessageSummary> summary)
    : mStore(std::move(store)), mNode(node), mUidValidity(uidValidity), mSummary(std::move(summary)) {}

Result<std::string> ImapMessage::Id() {
  return EntryIdToText(mStore->KeyOf(mNode, ImapKey::Kind::Message, mUidValidity, mSummary->uid));
}

Result<std::string> ImapMessage::Subject() { return mSummary->subject; }

Result<int32_t> ImapMessage::Size() { return To32(mSummary->size, "The message's size"); }

Result<automation::OleDate> ImapMessage::TimeCreated() {
  if (!mSummary->internalDate) return MakeError("The IMAP server gave no INTERNALDATE", kSource);
  return automation::OleDateFromUnix(static_cast<double>(*mSummary->internalDate));
}

Result<automation::OleDate> ImapMessage::TimeLastModified() {
  auto when = mSummary->saveDate ? mSummary->saveDate : mSummary->internalDate;
  if (!when) return MakeError("The IMAP server gave no INTERNALDATE", kSource);
  return automation::OleDateFromUnix(static_cast<double>(*when));
}

Result<std::string> ImapMessage::SecondOwner() {
  return mSummary->senderName.empty() ? mSummary->senderAddress : mSummary->senderName;
}

Result<bool> ImapMessage::AccessFlag() { return mSummary->seen; }

Result<maildir::MimeFile*> ImapMessage::Mime() {
  if (mMime) return mMime.get();
  const ImapNode& n = mStore->nodes()[mNode];
  auto selected = mStore->session().Select(n.mailbox, false);
  if (!selected) return selected.error();
  if (selected->uidValidity != mUidValidity) return MakeError("The mailbox " + n.mailbox + " was recreated on the server", kSource);
  auto client = mStore->session().Client();
  if (!client) return client.error();
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "vnex-imap-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return MakeError(std::string("Cannot make a temporary file for the message: ") + std::strerror(errno), kSource);
  uint64_t written = 0;
  bool got = false;
  Error writeError;
  bool writeFailed = false;
  (*client)->parser().SetLiteralSink(
      [&](std::string_view piece) -> Result<void> {
        written += piece.size();
        if (written > maildir::MimeFile::kMaxBytes) return MakeError("The message is larger than 2 GiB", kSource);
        while (!piece.empty()) {
          ssize_t w = ::write(fd, piece.data(), piece.size());
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return MakeError(std::string("Cannot write the temporary file: ") + std::strerror(errno), kSource);
          piece.remove_prefix(static_cast<size_t>(w));
        }
        return Ok();
      },
      0);
  auto r = (*client)->Run("UID FETCH " + std::to_string(mSummary->uid) + " (UID BODY.PEEK[])", [&](Response& u) -> Result<void> {
    if (u.name != "FETCH") return Ok();
    auto f = DecodeFetch(u);
    if (!f) return f.error();
    if (f->uid == mSummary->uid) {
      for (auto& [name, v] : f->sections) got = got || name == "BODY[]";
    }
    return Ok();
  });
  (*client)->parser().SetLiteralSink({}, 0);
  ::close(fd);
  (void)writeError;
  (void)writeFailed;
  if (!r || !got) {
    ::unlink(path.c_str());
    if (!r) return r.error();
    return MakeError("The message with UID " + std::to_string(mSummary->uid) + " is no longer in " + n.mailbox, kSource);
  }
  auto mime = maildir::MimeFile::Open(path);
  ::unlink(path.c_str());  // a large message keeps its descriptor open
  if (!mime) return mime.error();
  mMime = std::move(*mime);
  return mMime.get();
}

Result<std::string> ImapMessage::Text() {
  auto m = Mime();
  if (!m) return m.error();
  return (*m)->BodyText();
}

Result<void> ImapMessage::SetText(const std::string& text) {
  auto m = Mime();
  if (!m) return m.error();
  return (*m)->SetBodyText(text);
}

Result<AttachmentList> ImapMessage::Attachments() {
  if (!mMime && !mSummary->attachmentError.empty()) return MakeError(mSummary->attachmentError, kSource);
  return AttachmentList(std::make_shared<AttachmentSource>(shared_from_this()),
                        std::make_shared<ReferenceAdder>(shared_from_this()));
}

Result<void> ImapMessage::Save() {
  if (!mMime || !mMime->Changed()) return Ok();
  const ImapNode& n = mStore->nodes()[mNode];
  auto drop = [&](Error e) -> Result<void> {
    mMime.reset();  // the next read parses the message as it is on the server
    return e;
  };
  auto client = mStore->session().Client();
  if (!client) return drop(client.error());
  if (!(*client)->Has("UIDPLUS")) {
    return drop(MakeError("The IMAP server " + mStore->session().serverName() +
                              " lacks UIDPLUS: replacing a message would need a plain EXPUNGE, which also removes "
                              "other clients' deleted messages; nothing was changed",
                          kSource));
  }
  if ((*client)->Has("X-GM-EXT-1") && mStore->session().allMail().empty()) {
    return drop(MakeError("The Gmail server " + mStore->session().serverName() +
                              " lists no All Mail folder (\\All), where a replaced message must be deleted; nothing was "
                              "changed",
                          kSource));
  }
  auto selected = mStore->session().Select(n.mailbox, true);
  if (!selected) return drop(selected.error());
  if (selected->uidValidity != mUidValidity) return drop(MakeError("The mailbox " + n.mailbox + " was recreated on the server", kSource));

  const uint32_t oldUid = mSummary->uid;
  mMime->AppendHeader("X-VnEx-Replaces", std::to_string(mUidValidity) + "." + std::to_string(oldUid));
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "vnex-imap-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return drop(MakeError(std::string("Cannot make a temporary file for the message: ") + std::strerror(errno), kSource));
  ::unlink(path.c_str());
  auto written = mMime->WriteMessage(fd);
  struct stat st {};
  if (!written || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return drop(written ? MakeError("Cannot read the rewritten message back", kSource) : written.error());
  }

  const ServerAddress& address = (*client)->address();
  auto record = RecordPending({address.host, address.port, mStore->session().account(), n.mailbox, mUidValidity, oldUid});
  if (!record) {
    ::close(fd);
    return drop(record.error());
  }
  std::string flags;
  for (const auto& f : mSummary->flags) {
    if (strcasecmp(f.c_str(), "\\Recent") == 0 || strcasecmp(f.c_str(), "\\Deleted") == 0) continue;
    if (!flags.empty()) flags += ' ';
    flags += f;
  }
  std::vector<CommandPiece> append = {CommandPiece{"APPEND "}, Quote(n.mailbox), CommandPiece{" (" + flags + ")"}};
  if (mSummary->internalDate) append.push_back(CommandPiece{" \"" + FormatInternalDate(*mSummary->internalDate) + "\""});
  // With UTF8=ACCEPT a message whose header holds 8-bit bytes goes in as
  // UTF8 (~{n}...): a plain literal of it may be refused or downgraded.
  const bool utf8Data = mStore->session().utf8() && HeaderHas8Bit(fd);
  append.push_back(CommandPiece{utf8Data ? " UTF8 (~" : " "});
  CommandPiece body;
  body.literal = true;
  body.fd = fd;
  body.length = static_cast<uint64_t>(st.st_size);
  append.push_back(body);
  if (utf8Data) append.push_back(CommandPiece{")"});
  auto appended = (*client)->Run(append);
  ::close(fd);
  mStore->session().Reselect();
  if (!appended) {
    std::filesystem::remove(*record, ec);
    return drop(MakeError("The IMAP server did not take the rewritten message (the old one is unchanged): " +
                              appended.error().description,
                          kSource));
  }
  std::optional<uint32_t> newUid;
  if (appended->code == "APPENDUID" && appended->codeArgs.size() >= 2 && appended->codeArgs[1].IsNumber()) {
    newUid = static_cast<uint32_t>(appended->codeArgs[1].number);
  }
  if (gAfterAppend) gAfterAppend();

  auto reselected = mStore->session().Select(n.mailbox, true);
  if (!reselected) return drop(reselected.error());
  if (!newUid) {
    auto found = FindReplacement(**client, mUidValidity, oldUid);
    if (found && *found) newUid = **found;
  }
  if (auto e = RetireOld(mStore->session(), n.mailbox, oldUid, newUid); !e) {
    // Both copies stay; the record makes the next logon finish this.
    return drop(MakeError("The rewritten message was stored, but the old one could not be removed yet: " +
                              e.error().description,
                          kSource));
  }
  std::filesystem::remove(*record, ec);
  mStore->session().Reselect();
  mMime.reset();
  if (newUid) {
    auto fresh = FetchSummaries(**client, {*newUid}, (*client)->Has("SAVEDATE"));
    if (fresh && !fresh->empty()) mSummary = fresh->front();
  }
  return Ok();
}

Result<std::shared_ptr<PropertySource>> ImapMessage::MapiObject() { return std::shared_ptr<PropertySource>(shared_from_this()); }

Result<Variant> ImapMessage::GetProperty(uint32_t tag) {
  switch (tag) {
    case PR_ENTRYID:
    case PR_RECORD_KEY:
      return Variant(mStore->KeyOf(mNode, ImapKey::Kind::Message, mUidValidity, mSummary->uid));
    case PR_MESSAGE_SIZE: {
      auto s = Size();
      if (!s) return s.error();
      return Variant(*s);
    }
    case PR_CREATION_TIME:
    case PR_MESSAGE_DELIVERY_TIME:
      if (!mSummary->internalDate) return Variant();
      return DateOf(*mSummary->internalDate);
    case PR_LAST_MODIFICATION_TIME: {
      auto when = mSummary->saveDate ? mSummary->saveDate : mSummary->internalDate;
      if (!when) return Variant();
      return DateOf(*when);
    }
    case PR_NT_SECURITY_DESCRIPTOR: {
      auto sd = mStore->OwnerDescriptor(mNode);
      if (!sd) return sd.error();
      if (sd->empty()) return Variant();
      return Variant(*sd);
    }
    case PR_SUBJECT: return Variant(mSummary->subject);
    case PR_SENDER_NAME: return Variant(*SecondOwner());
    case PR_SENDER_EMAIL_ADDRESS: return Variant(mSummary->senderAddress);
    case PR_BODY: {
      auto t = Text();
      if (!t) return t.error();
      return Variant(*t);
    }
    case PR_HASATTACH: return Variant(!mSummary->attachments.empty());
    case PR_MESSAGE_FLAGS:
      return Variant(static_cast<int32_t>((mSummary->seen ? MSGFLAG_READ : 0) |
                                          (mSummary->attachments.empty() ? 0 : MSGFLAG_HASATTACH)));
    default: return Variant();
  }
}

// ---- attachments ----

ImapAttachment::ImapAttachment(std::shared_ptr<ImapMessage> message, size_t index, std::string key)
    : mMessage(std::move(message)), mIndex(index), mKey(std::move(key)) {}

Result<size_t> ImapAttachment::ParsedIndex() {
  auto m = mMessage->Mime();
  if (!m) return m.error();
  const auto& list = (*m)->Attachments();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].key == mKey) return i;
  }
  return MakeError("The attachment is no longer in the message", kSource);
}

Result<const maildir::MimeAttachment*> ImapAttachment::Described() {
  if (mMessage->HasMime()) {
    auto i = ParsedIndex();
    if (!i) return i.error();
    return &(*mMessage->Mime())->Attachments()[*i];
  }
  const auto& list = mMessage->summary().attachments;
  if (mIndex >= list.size() || list[mIndex].key != mKey) return MakeError("The attachment is no longer in the message", kSource);
  return &list[mIndex];
}

Result<std::string> ImapAttachment::Name() {
  auto d = Described();
  if (!d) return d.error();
  return (*d)->name;
}

Result<std::string> ImapAttachment::FileName() {
  auto d = Described();
  if (!d) return d.error();
  return (*d)->fileName;
}

Result<int32_t> ImapAttachment::Size() {
  if (mMessage->HasMime()) {
    auto i = ParsedIndex();
    if (!i) return i.error();
    auto m = mMessage->Mime();
    auto s = (*m)->DecodedSize((*m)->Attachments()[*i]);
    if (!s) return s.error();
    return To32(*s, "The attachment's size");
  }
  const auto& sizes = mMessage->summary().attachmentSizes;
  if (mIndex >= sizes.size()) return MakeError("The attachment is no longer in the message", kSource);
  return To32(sizes[mIndex], "The attachment's size");
}

Result<void> ImapAttachment::Delete() {
  auto i = ParsedIndex();
  if (!i) return i.error();
  return (*mMessage->Mime())->RemoveAttachment(*i);
}

Result<void> ImapAttachment::WriteToFile(const std::string& path) {
  if (path.empty()) return MakeError("No file name to save the attachment to", kSource);
  auto i = ParsedIndex();
  if (!i) return i.error();
  auto m = mMessage->Mime();
  return (*m)->WriteDecoded((*m)->Attachments()[*i], path);
}

Result<std::shared_ptr<PropertySource>> ImapAttachment::MapiObject() {
  return std::shared_ptr<PropertySource>(std::make_shared<ImapAttachment>(mMessage, mIndex, mKey));
}

Result<Variant> ImapAttachment::GetProperty(uint32_t tag) {
  // The local server's properties, record key included, so that one message
  // gives one key on both.
  return maildir::AttachmentProperty(tag, mIndex, [this] { return Described(); }, [this] { return Size(); });
}

}  // namespace vnex::mapi::imap
