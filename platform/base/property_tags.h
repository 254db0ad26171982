// MAPI property tags and the small codes that go with them: one table for the
// session library (mapi/property_tags.h) and the PST engine (mapi/pst/).
// Constants only, so that either can include it.
//
// A tag is (property id << 16) | property type; the type decides the Variant a
// read gives: PT_SYSTIME an OLE date, PT_BINARY bytes, PT_LONG a 32-bit integer,
// PT_BOOLEAN a bool, PT_UNICODE/PT_STRING8 a string.
#pragma once

#include <cstdint>

namespace vnex::tags {

inline constexpr uint16_t PT_SHORT = 0x0002;
inline constexpr uint16_t PT_LONG = 0x0003;
inline constexpr uint16_t PT_FLOAT = 0x0004;
inline constexpr uint16_t PT_DOUBLE = 0x0005;
inline constexpr uint16_t PT_CURRENCY = 0x0006;
inline constexpr uint16_t PT_APPTIME = 0x0007;
inline constexpr uint16_t PT_ERROR = 0x000A;
inline constexpr uint16_t PT_BOOLEAN = 0x000B;
inline constexpr uint16_t PT_OBJECT = 0x000D;
inline constexpr uint16_t PT_I8 = 0x0014;
inline constexpr uint16_t PT_STRING8 = 0x001E;
inline constexpr uint16_t PT_UNICODE = 0x001F;
inline constexpr uint16_t PT_SYSTIME = 0x0040;
inline constexpr uint16_t PT_CLSID = 0x0048;
inline constexpr uint16_t PT_BINARY = 0x0102;
// Set in the type of a multi-valued property.
inline constexpr uint16_t MV_FLAG = 0x1000;

constexpr uint32_t PropTag(uint16_t id, uint16_t type) { return uint32_t{id} << 16 | type; }
constexpr uint16_t PropType(uint32_t tag) { return static_cast<uint16_t>(tag & 0xFFFFu); }
constexpr uint16_t PropId(uint32_t tag) { return static_cast<uint16_t>(tag >> 16); }

// Messages.
inline constexpr uint32_t PR_IMPORTANCE = 0x00170003;
inline constexpr uint32_t PR_MESSAGE_CLASS = 0x001A001F;
inline constexpr uint32_t PR_SUBJECT = 0x0037001F;
inline constexpr uint32_t PR_CLIENT_SUBMIT_TIME = 0x00390040;
inline constexpr uint32_t PR_SENT_REPRESENTING_NAME = 0x0042001F;
inline constexpr uint32_t PR_SENDER_NAME = 0x0C1A001F;
inline constexpr uint32_t PR_SENDER_ADDRTYPE = 0x0C1E001F;
inline constexpr uint32_t PR_SENDER_EMAIL_ADDRESS = 0x0C1F001F;
inline constexpr uint32_t PR_DISPLAY_TO = 0x0E04001F;
inline constexpr uint32_t PR_MESSAGE_DELIVERY_TIME = 0x0E060040;
inline constexpr uint32_t PR_MESSAGE_FLAGS = 0x0E070003;
inline constexpr uint32_t PR_MESSAGE_SIZE = 0x0E080003;
inline constexpr uint32_t PR_MSG_STATUS = 0x0E170003;
inline constexpr uint32_t PR_HASATTACH = 0x0E1B000B;
inline constexpr uint32_t PR_BODY = 0x1000001F;
inline constexpr uint32_t PR_MESSAGE_CODEPAGE = 0x3FFD0003;
inline constexpr uint32_t PR_INTERNET_CPID = 0x3FDE0003;

// Any object.
inline constexpr uint32_t PR_NT_SECURITY_DESCRIPTOR = 0x0E270102;
inline constexpr uint32_t PR_RECORD_KEY = 0x0FF90102;
inline constexpr uint32_t PR_OBJECT_TYPE = 0x0FFE0003;
inline constexpr uint32_t PR_ENTRYID = 0x0FFF0102;
inline constexpr uint32_t PR_DISPLAY_NAME = 0x3001001F;
inline constexpr uint32_t PR_CREATION_TIME = 0x30070040;
inline constexpr uint32_t PR_LAST_MODIFICATION_TIME = 0x30080040;

// Replication.
inline constexpr uint32_t PR_REPL_ITEMID = 0x0E300003;
inline constexpr uint32_t PR_REPL_CHANGENUM = 0x0E330014;
inline constexpr uint32_t PR_REPL_VERSION_HISTORY = 0x0E340102;
inline constexpr uint32_t PR_REPL_FLAGS = 0x0E380003;
inline constexpr uint32_t PR_REPL_COPIEDFROM_VERSIONHISTORY = 0x0E3C0102;
inline constexpr uint32_t PR_REPL_COPIEDFROM_ITEMID = 0x0E3D0102;

// Recipients.
inline constexpr uint32_t PR_RECIPIENT_TYPE = 0x0C150003;
inline constexpr uint32_t PR_ADDRTYPE = 0x3002001F;
inline constexpr uint32_t PR_EMAIL_ADDRESS = 0x3003001F;
inline constexpr uint32_t PR_RECIPIENT_DISPLAY_NAME = 0x5FF6001F;

// Attachments.
inline constexpr uint32_t PR_ATTACH_SIZE = 0x0E200003;
inline constexpr uint32_t PR_ATTACH_NUM = 0x0E210003;
inline constexpr uint32_t PR_ATTACH_DATA_BIN = 0x37010102;
inline constexpr uint32_t PR_ATTACH_DATA_OBJ = 0x3701000D;
inline constexpr uint32_t PR_ATTACH_FILENAME = 0x3704001F;
inline constexpr uint32_t PR_ATTACH_METHOD = 0x37050003;
inline constexpr uint32_t PR_ATTACH_LONG_FILENAME = 0x3707001F;
inline constexpr uint32_t PR_ATTACH_PATHNAME = 0x3708001F;
inline constexpr uint32_t PR_RENDERING_POSITION = 0x370B0003;
inline constexpr uint32_t PR_ATTACH_LONG_PATHNAME = 0x370D001F;
inline constexpr uint32_t PR_ATTACH_MIME_TAG = 0x370E001F;

// Folders and stores.
inline constexpr uint32_t PR_MDB_PROVIDER = 0x34140102;
inline constexpr uint32_t PR_VALID_FOLDER_MASK = 0x35DF0003;
inline constexpr uint32_t PR_IPM_SUBTREE_ENTRYID = 0x35E00102;
inline constexpr uint32_t PR_IPM_WASTEBASKET_ENTRYID = 0x35E30102;
inline constexpr uint32_t PR_FINDER_ENTRYID = 0x35E70102;
inline constexpr uint32_t PR_CONTENT_COUNT = 0x36020003;
inline constexpr uint32_t PR_CONTENT_UNREAD = 0x36030003;
inline constexpr uint32_t PR_SUBFOLDERS = 0x360A000B;
inline constexpr uint32_t PR_CONTAINER_CLASS = 0x3613001F;
inline constexpr uint32_t PR_PST_HIDDEN_COUNT = 0x66350003;
inline constexpr uint32_t PR_PST_HIDDEN_UNREAD = 0x66360003;
inline constexpr uint32_t PR_PST_PATH = 0x6700001E;
inline constexpr uint32_t PR_PST_PASSWORD = 0x67FF0003;

// Home-server path of an address entry (a distinguished-name path).
inline constexpr uint32_t PR_EMS_AB_HOME_MTA_PATH = 0x8007001E;

// PR_MESSAGE_FLAGS bits.
inline constexpr int32_t MSGFLAG_READ = 0x0001;
inline constexpr int32_t MSGFLAG_UNMODIFIED = 0x0002;
inline constexpr int32_t MSGFLAG_HASATTACH = 0x0010;

// PR_ATTACH_METHOD values. An attachment by reference refers to a file by its
// path (MAPI names this method ATTACH_BY_REF_ONLY).
inline constexpr int32_t ATTACH_BY_VALUE = 1;
inline constexpr int32_t ATTACH_BY_REFERENCE = 4;
inline constexpr int32_t ATTACH_EMBEDDED_MSG = 5;

// PR_OBJECT_TYPE of an attachment.
inline constexpr int32_t MAPI_ATTACH = 7;

}  // namespace vnex::tags
