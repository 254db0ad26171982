// A streaming reading of a message file's headers and MIME boundaries that
// gives what a folder listing needs (subject, sender, the attachments with
// their names, types, decoded sizes and what their keys are made of) without
// building the message's object tree. It reads only the forms it can give
// exactly as the full parse (mime_file.h) gives them; for anything else it
// says so, and the caller parses the message in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vnex::mapi::maildir {

struct ScannedPart {
  std::string section;
  std::string fileName;
  std::string mimeType;
  std::string contentId;  // without its angle brackets; empty when none
  int encoding = 0;       // GMime's GMimeContentEncoding value
  uint64_t encodedLength = 0;
  std::string edges;      // the encoded content's first 4 KiB and, after those, its last 4 KiB
  uint64_t decodedSize = 0;
};

struct ScannedMessage {
  std::string subject, senderName, senderAddress;
  std::vector<ScannedPart> attachments;  // in MIME order, as MimeFile takes them
};

// Reads the message in `bytes`. Subject and From are decoded by GMime's own
// header and address parsers (encoded words, 8-bit text, groups). Nothing
// when it holds a form the scan does not give exactly: encoded words or
// RFC 2231 forms in parameters, 8-bit text in other header fields, CRs,
// quoted-printable or uuencoded attachments, attached messages, a missing
// final boundary, boundaries that are prefixes of each other, and the like.
// GMime must be initialised (MimeFile::Open does it).
std::optional<ScannedMessage> ScanMessage(std::string_view bytes);

// What the full parse takes of one part from its header block alone (LF line
// ends, ending in its blank line), as a server gives it apart from the
// content: type, file name, Content-ID and encoding. Nothing for the forms
// ScanMessage leaves to the full parse, and for multiparts and messages.
struct ScannedHeader {
  std::string fileName;
  std::string mimeType;
  std::string contentId;  // without its angle brackets; empty when none
  int encoding = 0;       // GMime's GMimeContentEncoding value
};
std::optional<ScannedHeader> ScanPartHeader(std::string_view block);

}  // namespace vnex::mapi::maildir
