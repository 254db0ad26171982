#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "mapi/property_tags.h"
#include "mapi/pst_provider/pst_objects.h"
#include "mapi/pst_provider/pst_values.h"
#include "mapi/save_file.h"
#include "platform/base/base_name.h"

namespace vnex::mapi::pst_provider {

using automation::Variant;

PstAttachment::PstAttachment(std::shared_ptr<PstMessage> message, pst::AttachmentRow row)
    : mMessage(std::move(message)), mRow(std::move(row)) {}

PstAttachment::PstAttachment(std::shared_ptr<PstMessage> message,
                             std::shared_ptr<PstMessage::PendingReference> reference)
    : mMessage(std::move(message)), mReference(std::move(reference)) {
  mRow.method = ATTACH_BY_REFERENCE;
}

bool PstAttachment::Unsaved() {
  if (!mReference) return false;
  if (mReference->nid == 0) return true;
  mRow.nid = mReference->nid;  // saved: from now on the attachment in the file
  mReference.reset();
  return false;
}

Result<pst::Attachment*> PstAttachment::Opened() {
  if (Unsaved()) return MakeError("The attachment " + BaseName(mReference->path) + " is not saved yet", kSource);
  if (mOpenedAt != mMessage->store().generation()) {
    mAttachment.reset();
    mOpenedAt = mMessage->store().generation();
  }
  if (mAttachment) return &*mAttachment;
  auto m = mMessage->Opened();
  if (!m) return m.error();
  auto a = (*m)->OpenAttachment(mRow.nid);
  if (!a) return MakeError("Cannot open the attachment " + mRow.filename + ": " + a.error().description, kSource);
  mAttachment = std::move(*a);
  return &*mAttachment;
}

Result<std::string> PstAttachment::Name() {
  if (Unsaved()) return BaseName(mReference->path);
  auto a = Opened();
  if (!a) return a.error();
  auto name = (*a)->Get(PR_DISPLAY_NAME);
  if (!name) return name.error();
  if (*name && !(*name)->bytes.empty()) return std::move((*name)->bytes);
  return FileName();
}

Result<std::string> PstAttachment::FileName() {
  // The attachment table holds only the short (8.3) name; the long one is in
  // the attachment's own properties.
  if (Unsaved()) return BaseName(mReference->path);
  auto a = Opened();
  if (!a) return a.error();
  return (*a)->FileName();
}

Result<int32_t> PstAttachment::Size() {
  if (Unsaved()) return 0;  // a reference holds no data
  uint64_t size = 0;
  if (mRow.size) {
    size = *mRow.size;
  } else {
    auto a = Opened();
    if (!a) return a.error();
    auto data = (*a)->DataSize();
    if (!data) return data.error();
    size = *data;
  }
  return static_cast<int32_t>(std::min<uint64_t>(size, std::numeric_limits<int32_t>::max()));
}

Result<void> PstAttachment::Delete() {
  if (Unsaved()) {
    mMessage->CancelReference(mReference);
    return Ok();
  }
  return mMessage->MarkDeleted(mRow.nid);
}

Result<void> PstAttachment::WriteToFile(const std::string& path) {
  if (Unsaved() || mRow.method == ATTACH_BY_REFERENCE)
    return MakeError("The attachment refers to a file and holds no data to write to " + path, kSource);
  auto a = Opened();
  if (!a) return a.error();
  if ((*a)->isEmbeddedMessage()) return NotSupportedYet("Saving an attached message to a file");
  // Saved whole or not at all: a read error in a damaged file leaves an
  // existing file as it was, and a crash never leaves half of it.
  auto attachment = *a;
  return SaveFileAtomically(path, [&](int fd) -> Result<void> {
    return attachment->ReadData([&](std::string_view piece) -> Result<void> {
      while (!piece.empty()) {
        ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return MakeError(std::strerror(errno), kSource);
        piece.remove_prefix(static_cast<size_t>(n));
      }
      return Ok();
    });
  });
}

Result<std::shared_ptr<PropertySource>> PstAttachment::MapiObject() {
  return std::shared_ptr<PropertySource>(shared_from_this());
}

Result<Variant> PstAttachment::GetProperty(uint32_t tag) {
  if (Unsaved()) {
    switch (tag) {
      case PR_ATTACH_METHOD: return Variant(ATTACH_BY_REFERENCE);
      case PR_ATTACH_LONG_PATHNAME:
      case PR_ATTACH_PATHNAME: return Variant(mReference->path);
      case PR_ATTACH_FILENAME:
      case PR_ATTACH_LONG_FILENAME:
      case PR_DISPLAY_NAME: return Variant(BaseName(mReference->path));
      default: return Variant();
    }
  }
  switch (tag) {
    case PR_RECORD_KEY: return Variant(AttachmentRecordKey(mRow.nid));
    case PR_ATTACH_SIZE:
      if (!mRow.size) break;
      return Variant(static_cast<int32_t>(*mRow.size));
    case PR_ATTACH_METHOD: return Variant(static_cast<int32_t>(mRow.method));
    default: break;
  }
  auto a = Opened();
  if (!a) return a.error();
  return ToVariant((*a)->Get(tag));
}

}  // namespace vnex::mapi::pst_provider
