// The property tags the PST engine reads and writes.
#pragma once

#include <cstdint>

namespace vnex::pst::tags {

inline constexpr uint32_t kMessageClass = 0x001A001F;
inline constexpr uint32_t kImportance = 0x00170003;
inline constexpr uint32_t kSubject = 0x0037001F;
inline constexpr uint32_t kClientSubmitTime = 0x00390040;
inline constexpr uint32_t kSentRepresentingName = 0x0042001F;
inline constexpr uint32_t kSenderName = 0x0C1A001F;
inline constexpr uint32_t kSenderEmailAddress = 0x0C1F001F;
inline constexpr uint32_t kSenderAddrType = 0x0C1E001F;
inline constexpr uint32_t kDisplayTo = 0x0E04001F;
inline constexpr uint32_t kMessageDeliveryTime = 0x0E060040;
inline constexpr uint32_t kMessageFlags = 0x0E070003;
inline constexpr uint32_t kMessageSize = 0x0E080003;
inline constexpr uint32_t kMessageStatus = 0x0E170003;
inline constexpr uint32_t kAttachSize = 0x0E200003;
inline constexpr uint32_t kNtSecurityDescriptor = 0x0E270102;
inline constexpr uint32_t kRecordKey = 0x0FF90102;
inline constexpr uint32_t kBody = 0x1000001F;
inline constexpr uint32_t kDisplayName = 0x3001001F;
inline constexpr uint32_t kCreationTime = 0x30070040;
inline constexpr uint32_t kLastModificationTime = 0x30080040;
inline constexpr uint32_t kIpmSubtreeEntryId = 0x35E00102;
inline constexpr uint32_t kIpmWastebasketEntryId = 0x35E30102;
inline constexpr uint32_t kFinderEntryId = 0x35E70102;
inline constexpr uint32_t kValidFolderMask = 0x35DF0003;
inline constexpr uint32_t kContentCount = 0x36020003;
inline constexpr uint32_t kContentUnreadCount = 0x36030003;
inline constexpr uint32_t kSubfolders = 0x360A000B;
inline constexpr uint32_t kContainerClass = 0x3613001F;
inline constexpr uint32_t kAttachDataBinary = 0x37010102;
inline constexpr uint32_t kAttachDataObject = 0x3701000D;
inline constexpr uint32_t kAttachFilename = 0x3704001F;
inline constexpr uint32_t kAttachMethod = 0x37050003;
inline constexpr uint32_t kAttachLongFilename = 0x3707001F;
inline constexpr uint32_t kRenderingPosition = 0x370B0003;
inline constexpr uint32_t kAttachMimeTag = 0x370E001F;
inline constexpr uint32_t kAttachPathname = 0x3708001F;
inline constexpr uint32_t kAttachLongPathname = 0x370D001F;
inline constexpr uint32_t kHasAttach = 0x0E1B000B;
inline constexpr uint32_t kObjectType = 0x0FFE0003;
inline constexpr uint32_t kAttachNum = 0x0E210003;
inline constexpr uint32_t kPstPassword = 0x67FF0003;
inline constexpr uint32_t kLtpRowId = 0x67F20003;
inline constexpr uint32_t kLtpRowVer = 0x67F30003;
inline constexpr uint32_t kReplItemId = 0x0E300003;
inline constexpr uint32_t kReplChangenum = 0x0E330014;
inline constexpr uint32_t kReplVersionHistory = 0x0E340102;
inline constexpr uint32_t kReplFlags = 0x0E380003;
inline constexpr uint32_t kReplCopiedFromVersionHistory = 0x0E3C0102;
inline constexpr uint32_t kReplCopiedFromItemId = 0x0E3D0102;
inline constexpr uint32_t kPstHiddenCount = 0x66350003;
inline constexpr uint32_t kPstHiddenUnread = 0x66360003;
inline constexpr uint32_t kMessageCodepage = 0x3FFD0003;
inline constexpr uint32_t kInternetCodepage = 0x3FDE0003;
inline constexpr uint32_t kRecipientType = 0x0C150003;
inline constexpr uint32_t kEmailAddress = 0x3003001F;
inline constexpr uint32_t kAddrType = 0x3002001F;
inline constexpr uint32_t kRecipientDisplayName = 0x5FF6001F;

// Message flags.
inline constexpr uint32_t kMsgFlagRead = 0x0001;
inline constexpr uint32_t kMsgFlagUnmodified = 0x0002;
inline constexpr uint32_t kMsgFlagHasAttach = 0x0010;

// Attachment methods.
inline constexpr uint32_t kAttachByValue = 1;
inline constexpr uint32_t kAttachByRefOnly = 4;
inline constexpr uint32_t kAttachEmbeddedMsg = 5;

// PR_OBJECT_TYPE of an attachment.
inline constexpr uint32_t kObjectTypeAttachment = 7;

}  // namespace vnex::pst::tags
