// One message file: its listing (subject, sender, attachments with names,
// sizes and keys) comes from a scan of headers and boundaries when the file
// is opened (mime_scan.h); GMime parses it in full where the scan does not
// give a form exactly, and whenever content or a change is asked for. A
// part's content is decoded only when it is asked for. A message of up to
// kInMemoryBytes is held in memory and its file closed; a larger one keeps
// its file open until the MimeFile is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/save_file.h"
#include "platform/base/result.h"

namespace vnex::mapi::maildir {

struct MimeAttachment {
  std::string section;   // IMAP part number, "2" or "1.3"; unique within the message
  // Unique within the message and, unlike the part number, unchanged when
  // other attachments are removed or added: a digest of the part's type, file
  // name, Content-ID, transfer encoding and encoded length, then ".n" for the
  // n-th earlier part with the same digest.
  std::string key;
  std::string fileName;  // may be empty
  std::string name;      // display name: the file name, else an embedded message's subject
  std::string mimeType;  // "application/pdf"
  bool isMessage = false;  // an attached message (message/rfc822)
  void* object = nullptr;  // the GMime object, owned by the MimeFile
  void* parent = nullptr;  // the multipart holding it; null for the message's top part
};

class MimeFile {
 public:
  // Largest message file parsed; larger ones are reported as errors.
  static constexpr uint64_t kMaxBytes = 0x7FFFFFFF;
  // Largest message held in memory while parsed.
  static constexpr uint64_t kInMemoryBytes = 1024 * 1024;
  // Largest body text returned.
  static constexpr uint64_t kMaxTextBytes = 64 * 1024 * 1024;

  // Opens and parses the file at `path`. Fails with a description naming the
  // file when it cannot be opened, is not a regular file, is empty, is larger
  // than kMaxBytes or holds no message GMime can parse.
  static Result<std::unique_ptr<MimeFile>> Open(const std::string& path);
  // The same for a message already read whole into memory from the file at
  // `path` (named in errors).
  // Fails when `bytes` is empty or holds no message GMime can parse.
  static Result<std::unique_ptr<MimeFile>> FromBytes(const std::string& path, std::string bytes);
  ~MimeFile();
  MimeFile(const MimeFile&) = delete;
  MimeFile& operator=(const MimeFile&) = delete;

  // Subject, RFC 2047 decoded, UTF-8; empty when there is none.
  std::string Subject() const;
  // The first From address: display name and address (either may be empty).
  std::string SenderName() const;
  std::string SenderAddress() const;

  // The text of the first text part that is not an attachment, converted to
  // UTF-8; empty when the message has none. Fails when it is larger than
  // kMaxTextBytes or cannot be decoded.
  Result<std::string> BodyText() const;

  // The parts that are attachments, in MIME order: parts with a
  // Content-Disposition of "attachment", parts with a file name that are not
  // the message text, and attached messages.
  const std::vector<MimeAttachment>& Attachments() const { return mAttachments; }

  // Size in bytes of the decoded content of `a` (decodes it, keeping nothing).
  Result<uint64_t> DecodedSize(const MimeAttachment& a) const;
  // Writes the decoded content of `a` to `path`: to a temporary file beside
  // it, renamed over `path` once complete, so a failure leaves no partial file.
  Result<void> WriteDecoded(const MimeAttachment& a, const std::string& path) const;

  // ---- changes, held in memory until WriteMessage ----
  // Removes the attachment at `index` of Attachments() from the structure;
  // later entries move up by one. Fails when `index` is out of range.
  Result<void> RemoveAttachment(size_t index);
  // Replaces the text of the first text/plain part that is not an attachment;
  // where there is none, adds one as the first part of the message.
  Result<void> SetBodyText(const std::string& text);
  // Appends a reference to the file `path` (absolute): a message/external-body
  // part with access-type URL and a file: URL (RFC 2046, RFC 2017), shown as
  // an attachment named after the file. Returns its entry in Attachments().
  Result<const MimeAttachment*> AddReference(const std::string& path);
  // Adds a header field to the message's header (after the others).
  void AppendHeader(const std::string& name, const std::string& value);
  // The values of the message's header fields named `name` (any case).
  std::vector<std::string> HeaderValues(const std::string& name) const;
  // Whether a change was made since the file was parsed.
  bool Changed() const { return mChanged; }
  // Writes the whole message, changes included, to `fd` (not closed, not
  // synced). Fails when the content cannot be written.
  Result<void> WriteMessage(int fd) const;

  // Whether the listing came from the scan and the message is not parsed yet.
  bool FromScan() const;

  struct Impl;

 private:
  MimeFile() = default;
  // Parses the message in full where a listing came from a scan; the
  // entries of Attachments() stay where they are. Fails when it cannot be parsed.
  Result<void> EnsureParsed() const;
  std::unique_ptr<Impl> mImpl;
  std::vector<MimeAttachment> mAttachments;
  std::string mPath;
  bool mChanged = false;
};

// An attachment of a message read from elsewhere (a remote server that gives
// a part's headers and pieces of its content without the whole message).
struct PartSummary {
  std::string section;
  // The part's MIME header block; for the top part of a single-part
  // message, the message's header.
  std::string mimeHeaders;
  bool isMessage = false;    // an attached message ...
  std::string innerHeaders;  // ... and its own header block
  // The encoded content with its CRLFs read as LF: its length, and the
  // edges LfEdges gives of it.
  int64_t lfLength = -1;
  std::string lfEdges;
};

// The attachments `parts` describe, with the names, types and keys that
// MimeFile gives the same message (object and parent stay null). The parts
// must be those MimeFile takes for attachments, in MIME order.
std::vector<MimeAttachment> DescribeParts(const std::vector<PartSummary>& parts);
// The same for several messages at once, each as DescribeParts gives it
// (faster: their keys are hashed side by side).
std::vector<std::vector<MimeAttachment>> DescribeMessages(const std::vector<std::vector<PartSummary>>& messages);

// The length and edges (see LfEdges) of a content fed in pieces, its CRLFs
// read as LF, without holding it.
class LfDigest {
 public:
  void Feed(std::string_view bytes);
  void Finish();  // after the last piece
  int64_t length() const { return mLength; }
  std::string Edges() const;
 private:
  static constexpr size_t kEdge = 4096;
  void Put(char c);
  int64_t mLength = 0;
  std::string mHead, mRing;
  size_t mRingPos = 0;
  bool mPendingCr = false;
};

// Header text with its RFC 2047 words decoded, as UTF-8.
std::string DecodeHeaderText(const std::string& raw);

// What the keys take of a content in LF form: its first 4 KiB and, after
// those, its last 4 KiB at most.
std::string LfEdges(std::string_view lf);
// `text` with every CRLF as LF.
std::string ToLf(std::string_view text);

}  // namespace vnex::mapi::maildir
