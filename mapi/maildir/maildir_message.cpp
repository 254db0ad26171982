#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "mapi/entry_id.h"
#include "mapi/maildir/maildir_names.h"
#include "mapi/maildir/maildir_objects.h"
#include "mapi/maildir/unix_security_descriptor.h"
#include "mapi/property_tags.h"

namespace vnex::mapi::maildir {

using automation::Variant;

namespace {
constexpr const char* kSource = "vnex.mapi.maildir";

Result<int32_t> To32(uint64_t v, const std::string& what) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return MakeError(what + " (" + std::to_string(v) + " bytes) does not fit in 32 bits", kSource);
  }
  return static_cast<int32_t>(v);
}

class AttachmentSource : public CollectionSource<Attachment> {
 public:
  AttachmentSource(std::shared_ptr<MaildirMessage> message, size_t count)
      : mMessage(std::move(message)), mCount(count) {}
  int32_t Count() const override { return static_cast<int32_t>(mCount); }
  Result<std::shared_ptr<Attachment>> Item(int32_t index) override {
    return std::shared_ptr<Attachment>(std::make_shared<MaildirAttachment>(mMessage, index - 1));
  }
 private:
  std::shared_ptr<MaildirMessage> mMessage;
  size_t mCount;
};

// Adds by reference only: a copy of the file's content into the message is
// not something the attachment actions ask for.
class ReferenceAdder : public AttachmentList::Adder {
 public:
  explicit ReferenceAdder(std::shared_ptr<MaildirMessage> message) : mMessage(std::move(message)) {}
  Result<std::shared_ptr<Attachment>> Add(const std::string& path, int32_t type) override {
    if (type != 4) return NotSupportedYet("Adding an attachment other than by reference (type 4)");
    if (path.empty()) return MakeError("No file to refer to", kSource);
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return MakeError("Cannot resolve the path " + path + ": " + ec.message(), kSource);
    auto m = mMessage->Mime();
    if (!m) return m.error();
    auto added = (*m)->AddReference(absolute.string());
    if (!added) return added.error();
    return std::shared_ptr<Attachment>(
        std::make_shared<MaildirAttachment>(mMessage, (*m)->Attachments().size() - 1));
  }
 private:
  std::shared_ptr<MaildirMessage> mMessage;
};
}  // namespace

automation::Bytes AttachmentRecordKey(const std::string& partKey) {
  automation::Bytes key;
  key.reserve(partKey.size() + 3);
  key.push_back('M');
  key.push_back('D');
  for (char c : partKey) key.push_back(static_cast<uint8_t>(c));
  key.push_back(0);
  return key;
}

MaildirMessage::MaildirMessage(std::shared_ptr<MaildirStore> store, std::string folderKey, MessageFile file)
    : mStore(std::move(store)), mFolderKey(std::move(folderKey)), mFile(std::move(file)) {}

std::filesystem::path MaildirMessage::Path() const { return PathText(); }

std::string MaildirMessage::PathText() const {
  std::string path = mStore->DirText(mFolderKey);
  if (!path.empty() && path.back() != '/') path += '/';
  path += mFile.inCur ? "cur/" : "new/";
  path += mFile.fileName;
  return path;
}

bool MaildirMessage::LoadAtOnce() {
  if (!mFile.regular) return false;
  const std::string path = PathText();
  // O_NONBLOCK: a FIFO put there meanwhile must not block the walk.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  auto f = ReadFileFacts(fd, path);
  if (!f || !f->isRegular) {
    ::close(fd);
    return false;
  }
  if (f->size > 0 && f->size <= MimeFile::kInMemoryBytes) {
    std::string bytes = ReadUpTo(fd, static_cast<size_t>(f->size));
    if (!bytes.empty()) mBytes = std::move(bytes);  // else MimeFile::Open reads it again and says why
  }
  ::close(fd);
  mFacts = *f;
  return true;
}

Result<FileFacts> MaildirMessage::Facts() {
  if (mFacts) return *mFacts;
  if (LoadAtOnce()) return *mFacts;
  auto f = ReadFileFacts(Path().string());
  if (!f) {
    // The flags may have changed since the folder was listed: find the new name.
    auto moved = FindMessageFile(mStore->DirOf(mFolderKey), mFile.base);
    if (!moved) return f.error();
    mFile = *moved;
    f = ReadFileFacts(Path().string());
    if (!f) return f.error();
  }
  if (!f->isRegular) return MakeError("The message file " + Path().string() + " is not a regular file", kSource);
  mFacts = *f;
  return *f;
}

Result<MimeFile*> MaildirMessage::Mime() {
  if (mMime) return mMime.get();
  if (mMimeError) return *mMimeError;
  auto facts = Facts();  // also follows a rename
  if (!facts) {
    mMimeError = facts.error();
    return facts.error();
  }
  std::optional<std::string> bytes = std::move(mBytes);
  mBytes.reset();
  auto mime = bytes ? MimeFile::FromBytes(PathText(), std::move(*bytes)) : MimeFile::Open(PathText());
  if (!mime) {
    mMimeError = mime.error();
    return mime.error();
  }
  mMime = std::move(*mime);
  return mMime.get();
}

Result<uint64_t> MaildirMessage::SizeBytes() {
  MaildirName n = ParseMaildirName(mFile.fileName);
  if (n.size) return *n.size;
  auto f = Facts();
  if (!f) return f.error();
  return f->size;
}

Result<std::string> MaildirMessage::Id() {
  return EntryIdToText(
      EncodeObjectKey({ObjectKey::Kind::Message, mStore->kind(), mStore->account(), mFolderKey, MessageIdentity(mFile.base)}));
}

Result<std::string> MaildirMessage::Subject() {
  auto m = Mime();
  if (!m) return m.error();
  return (*m)->Subject();
}

Result<int32_t> MaildirMessage::Size() {
  auto s = SizeBytes();
  if (!s) return s.error();
  return To32(*s, "The message's size");
}

Result<automation::OleDate> MaildirMessage::TimeCreated() {
  auto f = Facts();
  if (!f) return f.error();
  return f->modified;  // Dovecot keeps the delivery time as the file's mtime
}

Result<automation::OleDate> MaildirMessage::TimeLastModified() {
  auto f = Facts();
  if (!f) return f.error();
  return f->changed;  // saves, copies and flag changes set the ctime
}

Result<std::string> MaildirMessage::SecondOwner() {
  auto m = Mime();
  if (!m) return m.error();
  std::string name = (*m)->SenderName();
  return name.empty() ? (*m)->SenderAddress() : name;
}

Result<bool> MaildirMessage::AccessFlag() {
  return ParseMaildirName(mFile.fileName).flags.find('S') != std::string_view::npos;
}

Result<std::string> MaildirMessage::Text() {
  auto m = Mime();
  if (!m) return m.error();
  return (*m)->BodyText();
}

Result<void> MaildirMessage::SetText(const std::string& text) {
  auto m = Mime();
  if (!m) return m.error();
  return (*m)->SetBodyText(text);
}

Result<AttachmentList> MaildirMessage::Attachments() {
  auto m = Mime();
  if (!m) return m.error();
  return AttachmentList(std::make_shared<AttachmentSource>(shared_from_this(), (*m)->Attachments().size()),
                        std::make_shared<ReferenceAdder>(shared_from_this()));
}

Result<void> MaildirMessage::Save() {
  if (!mMime || !mMime->Changed()) return Ok();
  auto saved = WriteFileAtomically(*mMime);
  // Whatever happened, the next read parses the file as it now is; an
  // unsaved change is dropped rather than kept half-applied in memory.
  mMime.reset();
  mMimeError.reset();
  mFacts.reset();
  mBytes.reset();
  return saved;
}

Result<std::shared_ptr<PropertySource>> MaildirMessage::MapiObject() {
  return std::shared_ptr<PropertySource>(shared_from_this());
}

Result<Variant> MaildirMessage::GetProperty(uint32_t tag) {
  auto asString = [](Result<std::string> r) -> Result<Variant> {
    if (!r) return r.error();
    return Variant(std::move(*r));
  };
  switch (tag) {
    case PR_ENTRYID:
    case PR_RECORD_KEY:
      return Variant(
          EncodeObjectKey({ObjectKey::Kind::Message, mStore->kind(), mStore->account(), mFolderKey, MessageIdentity(mFile.base)}));
    case PR_MESSAGE_SIZE: {
      auto s = Size();
      if (!s) return s.error();
      return Variant(*s);
    }
    case PR_CREATION_TIME:
    case PR_MESSAGE_DELIVERY_TIME: {
      auto d = TimeCreated();
      if (!d) return d.error();
      return Variant(*d);
    }
    case PR_LAST_MODIFICATION_TIME: {
      auto d = TimeLastModified();
      if (!d) return d.error();
      return Variant(*d);
    }
    case PR_NT_SECURITY_DESCRIPTOR: {
      auto f = Facts();
      if (!f) return f.error();
      return Variant(UnixSecurityDescriptor(f->uid, f->gid));
    }
    case PR_SUBJECT: return asString(Subject());
    case PR_BODY: return asString(Text());
    case PR_SENDER_NAME: return asString(SecondOwner());
    case PR_SENDER_EMAIL_ADDRESS: {
      auto m = Mime();
      if (!m) return m.error();
      return Variant((*m)->SenderAddress());
    }
    case PR_MESSAGE_FLAGS:
    case PR_HASATTACH: {
      auto m = Mime();
      if (!m) return m.error();
      bool hasAttach = !(*m)->Attachments().empty();
      if (tag == PR_HASATTACH) return Variant(hasAttach);
      int32_t flags = (*AccessFlag() ? MSGFLAG_READ : 0) | (hasAttach ? MSGFLAG_HASATTACH : 0);
      return Variant(flags);
    }
    default:
      return Variant();
  }
}

MaildirAttachment::MaildirAttachment(std::shared_ptr<MaildirMessage> message, size_t index)
    : mMessage(std::move(message)), mIndex(index) {}

Result<const MimeAttachment*> MaildirAttachment::Part() {
  auto m = mMessage->Mime();
  if (!m) return m.error();
  const auto& list = (*m)->Attachments();
  if (mIndex >= list.size()) return MakeError("The attachment is no longer in the message", kSource);
  return &list[mIndex];
}

Result<std::string> MaildirAttachment::Name() {
  auto p = Part();
  if (!p) return p.error();
  return (*p)->name;
}

Result<std::string> MaildirAttachment::FileName() {
  auto p = Part();
  if (!p) return p.error();
  return (*p)->fileName;
}

Result<int32_t> MaildirAttachment::Size() {
  if (!mSize) {
    auto p = Part();
    if (!p) return p.error();
    auto m = mMessage->Mime();
    auto s = (*m)->DecodedSize(**p);
    if (!s) return s.error();
    mSize = *s;
  }
  return To32(*mSize, "The attachment's size");
}

Result<void> MaildirAttachment::Delete() {
  auto p = Part();
  if (!p) return p.error();
  auto m = mMessage->Mime();
  return (*m)->RemoveAttachment(mIndex);
}

Result<void> MaildirAttachment::WriteToFile(const std::string& path) {
  if (path.empty()) return MakeError("No file name to save the attachment to", kSource);
  auto p = Part();
  if (!p) return p.error();
  auto m = mMessage->Mime();
  return (*m)->WriteDecoded(**p, path);
}

Result<std::shared_ptr<PropertySource>> MaildirAttachment::MapiObject() {
  // The attachment is owned by a shared_ptr made by AttachmentSource; a
  // property source sharing its message keeps the parse alive.
  return std::shared_ptr<PropertySource>(std::make_shared<MaildirAttachment>(mMessage, mIndex));
}

Result<Variant> AttachmentProperty(uint32_t tag, size_t index,
                                   const std::function<Result<const MimeAttachment*>()>& part,
                                   const std::function<Result<int32_t>()>& size) {
  auto fromPart = [&](auto take) -> Result<Variant> {
    auto p = part();
    if (!p) return p.error();
    return take(**p);
  };
  switch (tag) {
    case PR_RECORD_KEY: return fromPart([](const MimeAttachment& a) { return Variant(AttachmentRecordKey(a.key)); });
    case PR_ATTACH_NUM: return Variant(static_cast<int32_t>(index));
    case PR_ATTACH_SIZE: {
      auto s = size();
      if (!s) return s.error();
      return Variant(*s);
    }
    case PR_ATTACH_FILENAME:
    case PR_ATTACH_LONG_FILENAME: return fromPart([](const MimeAttachment& a) { return Variant(a.fileName); });
    case PR_DISPLAY_NAME: return fromPart([](const MimeAttachment& a) { return Variant(a.name); });
    case PR_ATTACH_MIME_TAG: return fromPart([](const MimeAttachment& a) { return Variant(a.mimeType); });
    case PR_ATTACH_METHOD:
      // A message/external-body part refers to a file: ATTACH_BY_REFERENCE.
      return fromPart([](const MimeAttachment& a) {
        return Variant(static_cast<int32_t>(a.mimeType == "message/external-body" ? ATTACH_BY_REFERENCE : 1));
      });
    default: return Variant();
  }
}

Result<Variant> MaildirAttachment::GetProperty(uint32_t tag) {
  return AttachmentProperty(tag, mIndex, [this] { return Part(); }, [this] { return Size(); });
}

}  // namespace vnex::mapi::maildir
