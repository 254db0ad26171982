#include <algorithm>
#include <limits>

#include "mapi/entry_id.h"
#include "mapi/property_tags.h"
#include "mapi/pst_provider/pst_objects.h"
#include "mapi/pst_provider/pst_values.h"

namespace vnex::mapi::pst_provider {

using automation::OleDate;
using automation::Variant;

namespace {

// The saved attachments (less those marked deleted), then the references
// added and not saved yet.
class AttachmentSource : public CollectionSource<Attachment> {
 public:
  AttachmentSource(std::shared_ptr<PstMessage> message, std::vector<pst::AttachmentRow> rows,
                   std::vector<std::shared_ptr<PstMessage::PendingReference>> added)
      : mMessage(std::move(message)), mRows(std::move(rows)), mAdded(std::move(added)) {}
  int32_t Count() const override { return static_cast<int32_t>(mRows.size() + mAdded.size()); }
  Result<std::shared_ptr<Attachment>> Item(int32_t index) override {
    auto i = static_cast<size_t>(index - 1);
    if (i < mRows.size()) return std::shared_ptr<Attachment>(std::make_shared<PstAttachment>(mMessage, mRows[i]));
    return std::shared_ptr<Attachment>(std::make_shared<PstAttachment>(mMessage, mAdded[i - mRows.size()]));
  }
 private:
  std::shared_ptr<PstMessage> mMessage;
  std::vector<pst::AttachmentRow> mRows;
  std::vector<std::shared_ptr<PstMessage::PendingReference>> mAdded;
};

// Adds attachments by reference (ATTACH_BY_REF_ONLY): the file stays where
// it is and the message names it.
class ReferenceAdder : public AttachmentList::Adder {
 public:
  explicit ReferenceAdder(std::shared_ptr<PstMessage> message) : mMessage(std::move(message)) {}
  Result<std::shared_ptr<Attachment>> Add(const std::string& path, int32_t type) override {
    if (type != ATTACH_BY_REFERENCE)
      return NotSupportedYet("Adding an attachment of type " + std::to_string(type) + " to a message");
    auto ref = mMessage->AddReference(path);
    if (!ref) return ref.error();
    return std::shared_ptr<Attachment>(std::make_shared<PstAttachment>(mMessage, std::move(*ref)));
  }
 private:
  std::shared_ptr<PstMessage> mMessage;
};

// The attachment table of a message may not be longer than this: more rows
// than any real message has are a damaged count, not attachments.
constexpr size_t kMaxAttachments = 1 << 20;

}  // namespace

PstMessage::PstMessage(std::shared_ptr<PstStore> store, pst::MessageRow row)
    : mStore(std::move(store)), mRow(std::move(row)) {}

Result<pst::Message*> PstMessage::Opened() {
  if (mOpenedAt != mStore->generation()) {
    // The file was changed since: what was read is stale.
    mMessage.reset();
    mOpenError.reset();
    mOpenedAt = mStore->generation();
  }
  if (mMessage) return &*mMessage;
  if (mOpenError) return *mOpenError;
  auto m = mStore->file().OpenMessage(mRow.nid);
  if (!m) {
    mOpenError = MakeError("Cannot open the message " + mRow.subject + ": " + m.error().description, kSource);
    return *mOpenError;
  }
  mMessage = std::move(*m);
  return &*mMessage;
}

Result<std::string> PstMessage::Id() { return EntryIdToText(ToBytes(EntryIdOf(mStore->recordKey(), mRow.nid))); }

Result<std::string> PstMessage::Subject() { return mRow.subject; }

Result<int32_t> PstMessage::Size() {
  if (!mRow.size) return MakeError("The message " + mRow.subject + " records no size", kSource);
  return static_cast<int32_t>(std::min<uint64_t>(*mRow.size, std::numeric_limits<int32_t>::max()));
}

Result<OleDate> PstMessage::TimeCreated() {
  return DateOf(mRow.creationTime ? mRow.creationTime : mRow.deliveryTime);
}

Result<OleDate> PstMessage::TimeLastModified() {
  if (mRow.modificationTime) return DateOf(mRow.modificationTime);
  return TimeCreated();
}

Result<std::string> PstMessage::SecondOwner() {
  // The contents table holds the name the message was sent for; the sender's
  // own name is in the message's properties, which the scan opens anyway.
  if (auto m = Opened()) {
    auto name = (*m)->Get(PR_SENDER_NAME);
    if (name && *name && !(*name)->bytes.empty()) return std::move((*name)->bytes);
  }
  if (!mRow.senderName.empty()) return mRow.senderName;
  auto m = Opened();
  if (!m) return m.error();
  auto address = (*m)->Get(PR_SENDER_EMAIL_ADDRESS);
  if (!address) return address.error();
  return *address ? std::move((*address)->bytes) : std::string();
}

Result<bool> PstMessage::AccessFlag() { return (mRow.flags & MSGFLAG_READ) != 0; }

Result<std::string> PstMessage::Text() {
  if (mText) return *mText;
  auto m = Opened();
  if (!m) return m.error();
  auto body = (*m)->Get(PR_BODY);
  if (!body) return body.error();
  return *body ? std::move((*body)->bytes) : std::string();
}

Result<void> PstMessage::SetText(const std::string& text) {
  mText = text;
  return Ok();
}

Result<void> PstMessage::MarkDeleted(pst::Nid attachment) {
  if (IsDeleted(attachment)) return MakeError("The attachment is deleted already", kSource);
  mDeleted.push_back(attachment);
  return Ok();
}

bool PstMessage::IsDeleted(pst::Nid attachment) const {
  return std::find(mDeleted.begin(), mDeleted.end(), attachment) != mDeleted.end();
}

Result<std::shared_ptr<PstMessage::PendingReference>> PstMessage::AddReference(const std::string& path) {
  if (path.empty()) return MakeError("An attachment by reference needs the path of a file", kSource);
  auto ref = std::make_shared<PendingReference>(PendingReference{path, 0});
  mReferences.push_back(ref);
  return ref;
}

void PstMessage::CancelReference(const std::shared_ptr<PendingReference>& ref) {
  mReferences.erase(std::remove(mReferences.begin(), mReferences.end(), ref), mReferences.end());
}

Result<AttachmentList> PstMessage::Attachments() {
  // The contents table says whether there are any: a message without them
  // is neither opened nor its sub-nodes read for this, even when it is open
  // already (a scan opens every message for its owner).
  auto adder = std::make_shared<ReferenceAdder>(shared_from_this());
  std::vector<pst::AttachmentRow> rows;
  if (mRow.hasAttachments() || !mDeleted.empty()) {
    auto m = Opened();
    if (!m) return m.error();
    auto r = (*m)->ForEachAttachment([&](const pst::AttachmentRow& a) {
      if (!IsDeleted(a.nid)) rows.push_back(a);
      return rows.size() < kMaxAttachments;
    });
    if (!r) return MakeError("Cannot list the attachments of " + mRow.subject + ": " + r.error().description, kSource);
  }
  if (rows.empty() && mReferences.empty()) return AttachmentList(nullptr, adder);
  return AttachmentList(std::make_shared<AttachmentSource>(shared_from_this(), std::move(rows), mReferences), adder);
}

Result<void> PstMessage::Save() {
  pst::MessageChanges changes;
  changes.deleteAttachments = mDeleted;
  changes.body = mText;
  for (const auto& ref : mReferences) changes.addReferences.push_back(ref->path);
  if (changes.empty()) return Ok();
  auto r = mStore->Update(mRow.nid, changes);
  // What was asked stays asked after a failure (the file keeps its old state).
  if (!r) return MakeError("Cannot save the message " + mRow.subject + ": " + r.error().description, kSource);
  for (size_t i = 0; i < mReferences.size() && i < r->added.size(); ++i) mReferences[i]->nid = r->added[i];
  mDeleted.clear();
  mText.reset();
  mReferences.clear();
  // The listing's row is the old one: the size, flags and dates are read anew.
  // The save is done whatever this read gives.
  if (auto m = Opened()) {
    if (auto row = pst::MessageRowOf(**m)) mRow = std::move(*row);
  }
  return Ok();
}

Result<std::shared_ptr<PropertySource>> PstMessage::MapiObject() {
  return std::shared_ptr<PropertySource>(shared_from_this());
}

Result<Variant> PstMessage::GetProperty(uint32_t tag) {
  switch (tag) {
    case PR_ENTRYID: return Variant(ToBytes(EntryIdOf(mStore->recordKey(), mRow.nid)));
    case PR_MESSAGE_FLAGS: return Variant(static_cast<int32_t>(mRow.flags));
    case PR_MESSAGE_SIZE:
      if (!mRow.size) break;
      return Variant(static_cast<int32_t>(std::min<uint64_t>(*mRow.size, std::numeric_limits<int32_t>::max())));
    case PR_CREATION_TIME:
      if (!mRow.creationTime) break;
      return Variant(DateOf(mRow.creationTime));
    case PR_LAST_MODIFICATION_TIME:
      if (!mRow.modificationTime) break;
      return Variant(DateOf(mRow.modificationTime));
    default: break;
  }
  auto m = Opened();
  if (!m) return m.error();
  return ToVariant((*m)->Get(tag));
}

}  // namespace vnex::mapi::pst_provider
