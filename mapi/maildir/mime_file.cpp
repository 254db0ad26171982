#include "mapi/maildir/mime_file.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "mapi/maildir/file_times.h"
#include "mapi/maildir/identity_hash.h"
#include "mapi/maildir/mime_scan.h"

namespace vnex::mapi::maildir {

namespace {
constexpr const char* kSource = "vnex.mapi.maildir";

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string Valid(const char* s) {
  if (!s) return {};
  char* v = g_utf8_make_valid(s, -1);
  std::string out(v);
  g_free(v);
  return out;
}

Error FileError(const std::string& what, const std::string& path) {
  return MakeError(what + " (" + path + ")", kSource);
}

bool IsAttachmentDisposition(GMimeObject* o) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  return d && g_mime_content_disposition_is_attachment(d);
}

std::string MimeType(GMimeObject* o) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (!ct) return "text/plain";
  char* t = g_mime_content_type_get_mime_type(ct);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

// The first and last 4 KiB of an encoded content: two parts alike in those,
// in length, type and name are copies of one file for any practical purpose,
// and telling them apart must not read whole attachments.
std::string Fingerprint(GMimeStream* stream) {
  constexpr gint64 kEdge = 4096;
  std::string bytes;
  auto take = [&](GMimeStream* s) {
    char buf[kEdge];
    if (g_mime_stream_reset(s) != 0) return;
    for (gint64 want = kEdge; want > 0;) {
      ssize_t n = g_mime_stream_read(s, buf, static_cast<size_t>(want));
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      want -= n;
    }
  };
  gint64 length = g_mime_stream_length(stream);
  take(stream);
  if (length > kEdge && stream->bound_start >= 0) {
    gint64 start = stream->bound_start + std::max<gint64>(kEdge, length - kEdge);
    if (GMimeStream* tail = g_mime_stream_substream(stream, start, stream->bound_start + length)) {
      take(tail);
      g_object_unref(tail);
    }
  }
  g_mime_stream_reset(stream);
  return bytes;
}

// The same edges and length as Fingerprint gives, taken over the content
// with every CRLF read as LF, in one pass over the stream: a message stored
// with CRLF line ends gives the keys of its LF copy. (This reads the whole
// part, so it is used only for files that hold a CR at all.)
struct LfForm {
  gint64 length = 0;
  std::string fingerprint;
};

LfForm LfNormalised(GMimeStream* stream) {
  LfForm out;
  if (g_mime_stream_reset(stream) != 0) return out;
  LfDigest digest;
  char buf[16384];
  for (;;) {
    ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
    if (n <= 0) break;
    digest.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  g_mime_stream_reset(stream);
  digest.Finish();
  out.length = digest.length();
  out.fingerprint = digest.Edges();
  return out;
}

// What identifies an attachment apart from its place in the message: taken
// from what a rewrite of the message leaves as it was. `content`: the
// encoded content's length and edges in LF form where the caller has them
// (a part read from elsewhere); else they are read from the part's stream.
// The head of every identity: type, file name and Content-ID.
std::string IdentityHead(const MimeAttachment& a, const char* cid) {
  std::string id = a.mimeType + '\0' + a.fileName + '\0';
  if (cid) id += cid;
  id += '\0';
  return id;
}

// A part's identity from what a scan of its file gave (mime_scan.h): the
// same inputs as Identity takes from the parsed part.
std::string ScannedIdentity(const MimeAttachment& a, const ScannedPart& p) {
  return IdentityHead(a, p.contentId.empty() ? nullptr : p.contentId.c_str()) + std::to_string(p.encoding) + '\0' +
         std::to_string(p.encodedLength) + '\0' + p.edges;
}

std::string Identity(GMimeObject* o, const MimeAttachment& a, bool hasCr, const std::string* content = nullptr) {
  std::string id = IdentityHead(a, o ? g_mime_object_get_content_id(o) : nullptr);
  if (o && GMIME_IS_PART(o)) {
    GMimePart* part = GMIME_PART(o);
    id += std::to_string(static_cast<int>(g_mime_part_get_content_encoding(part)));
    if (content) {
      id += *content;
      return id;
    }
    GMimeDataWrapper* data = g_mime_part_get_content(part);
    GMimeStream* stream = data ? g_mime_data_wrapper_get_stream(data) : nullptr;
    if (stream && hasCr) {
      LfForm lf = LfNormalised(stream);
      id += '\0' + std::to_string(lf.length) + '\0' + lf.fingerprint;
    } else {
      id += '\0' + std::to_string(stream ? g_mime_stream_length(stream) : -1);
      if (stream) id += '\0' + Fingerprint(stream);
    }
  } else if (o && GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (inner) {
      if (const char* mid = g_mime_message_get_message_id(inner)) id += mid;
      id += '\0' + Valid(g_mime_message_get_subject(inner));
    }
  }
  return id;
}

// Gives the attachments from `first` on their keys (see MimeAttachment::key)
// from the hashes of their identities.
void KeysFromHashes(std::vector<MimeAttachment>& attachments, size_t first, const uint64_t* hashes) {
  for (size_t i = first; i < attachments.size(); ++i) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(hashes[i - first]));
    size_t repeats = 0;
    for (size_t j = 0; j < i; ++j) {
      if (attachments[j].key.compare(0, 16, hex) == 0) ++repeats;
    }
    attachments[i].key = repeats ? std::string(hex) + "." + std::to_string(repeats) : std::string(hex);
  }
}

void KeysFromIdentities(std::vector<MimeAttachment>& attachments, size_t first,
                        const std::vector<std::string>& identities) {
  std::vector<std::string_view> texts(identities.begin(), identities.end());
  std::vector<uint64_t> hashes(texts.size());
  IdentityHashes(texts.data(), texts.size(), hashes.data());
  KeysFromHashes(attachments, first, hashes.data());
}

void AssignKeys(std::vector<MimeAttachment>& attachments, size_t first, bool hasCr) {
  std::vector<std::string> identities;
  for (size_t i = first; i < attachments.size(); ++i) {
    identities.push_back(Identity(static_cast<GMimeObject*>(attachments[i].object), attachments[i], hasCr));
  }
  KeysFromIdentities(attachments, first, identities);
}

// Names an attached message as the scan shows it: its file name, else its
// subject + ".eml"; its display name is the subject.
void NameMessagePart(GMimeObject* o, MimeAttachment& a) {
  a.isMessage = true;
  a.mimeType = MimeType(o);
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  const char* fn = d ? g_mime_content_disposition_get_parameter(d, "filename") : nullptr;
  if (!fn) fn = g_mime_object_get_content_type_parameter(o, "name");
  a.fileName = Valid(fn);
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
  std::string subject = inner ? Valid(g_mime_message_get_subject(inner)) : "";
  if (a.fileName.empty() && !subject.empty()) a.fileName = subject + ".eml";
  a.name = subject.empty() ? a.fileName : subject;
}

void NamePart(GMimeObject* o, MimeAttachment& a) {
  a.fileName = Valid(g_mime_part_get_filename(GMIME_PART(o)));
  a.name = a.fileName;
  a.mimeType = MimeType(o);
}

// GMime keeps header text in memory, several times over, while body lines of
// any length cost it nothing. Before parsing, one pass over the file bounds
// the header text: every header block (the message's, and whatever follows a
// line beginning with "--", which may be a boundary) ends within
// kMaxHeaderLine per line, and all of them together stay under
// kMaxHeaderBytes. A message beyond that is reported, not parsed.
constexpr uint64_t kMaxHeaderLine = 1024 * 1024;
constexpr uint64_t kMaxHeaderBytes = 8 * 1024 * 1024;

// Also tells whether the file holds a CR at all and whether its first line
// ends in CRLF (the file's line-end convention).
std::optional<std::string> CheckHeaderBounds(int fd, bool& sawCr, bool& crlf) {
  char buf[64 * 1024];
  bool inHeader = true, atLineStart = true;
  uint64_t lineLength = 0, headerBytes = 0;
  char first[2] = {0, 0};  // the first bytes of the current line
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("The message file cannot be read: ") + std::strerror(errno);
    if (n == 0) return std::nullopt;
    if (offset == 0) {
      const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
      crlf = nl && nl > buf && nl[-1] == '\r';
    }
    if (!sawCr && std::memchr(buf, '\r', static_cast<size_t>(n))) sawCr = true;
    offset += n;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      size_t take = static_cast<size_t>((nl ? nl : end) - p);
      if (atLineStart) {
        first[0] = take > 0 ? p[0] : (nl ? '\n' : 0);
        first[1] = take > 1 ? p[1] : 0;
      } else if (lineLength == 1 && take > 0) {
        first[1] = p[0];
      }
      lineLength += take;
      if (inHeader) {
        headerBytes += take;
        if (lineLength > kMaxHeaderLine) return std::string("The message has a header line longer than 1 MiB");
        if (headerBytes > kMaxHeaderBytes) return std::string("The message's headers take more than 8 MiB");
      }
      if (!nl) {
        atLineStart = false;
        break;
      }
      // End of a line.
      bool blank = lineLength == 0 || (lineLength == 1 && first[0] == '\r');
      if (inHeader && blank) inHeader = false;
      else if (!inHeader && lineLength >= 2 && first[0] == '-' && first[1] == '-') inHeader = true;
      lineLength = 0;
      atLineStart = true;
      p = nl + 1;
    }
  }
}

bool IsText(GMimeObject* o) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return !ct || g_mime_content_type_is_type(ct, "text", "*");
}
}  // namespace

struct MimeFile::Impl {
  GMimeMessage* message = nullptr;
  GMimePart* body = nullptr;  // the message text, not owned
  bool hasCr = false;         // the file holds a CR: keys are taken over its LF form
  bool crlf = false;          // its lines end in CRLF, and so do those of a rewrite
  // A listing that came from a scan (mime_scan.h) parses the message only
  // when something needs the parse: from these bytes, else from the file.
  bool scanned = false;
  std::optional<std::string> bytes;
  std::string subject, senderName, senderAddress;
  std::vector<uint64_t> sizes;  // decoded sizes of the attachments, while unparsed
  std::optional<Error> parseError;
  ~Impl() {
    if (message) g_object_unref(message);
  }
};

namespace {
// Parses `stream` (taken over) into `impl`; returns the attachments in MIME
// order with their GMime objects and keys.
Result<std::vector<MimeAttachment>> ParseMessage(MimeFile::Impl& impl, GMimeStream* stream, const std::string& path) {
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  // Keep part contents as ranges of the file instead of copies in memory.
  g_mime_parser_set_persist_stream(parser, TRUE);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!message) return FileError("The message file holds no readable message", path);
  impl.message = message;
  std::vector<MimeAttachment> attachments;

  // Walk the structure in MIME order without recursion (nesting can be deep).
  struct Item {
    GMimeObject* object;
    std::string section;
    GMimeObject* parent = nullptr;
  };
  std::vector<Item> stack;
  if (GMimeObject* top = g_mime_message_get_mime_part(message)) stack.push_back({top, ""});
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    GMimeObject* o = item.object;
    std::string section = item.section.empty() ? "1" : item.section;
    if (GMIME_IS_MULTIPART(o)) {
      int n = g_mime_multipart_get_count(GMIME_MULTIPART(o));
      for (int i = n - 1; i >= 0; --i) {
        GMimeObject* child = g_mime_multipart_get_part(GMIME_MULTIPART(o), i);
        if (!child) continue;
        std::string s = (item.section.empty() ? "" : item.section + ".") + std::to_string(i + 1);
        stack.push_back({child, s, o});
      }
      continue;
    }
    if (GMIME_IS_MESSAGE_PART(o)) {
      MimeAttachment a;
      a.section = section;
      a.object = o;
      a.parent = item.parent;
      NameMessagePart(o, a);
      attachments.push_back(std::move(a));
      continue;
    }
    if (!GMIME_IS_PART(o)) continue;
    GMimePart* part = GMIME_PART(o);
    bool attachmentDisposition = IsAttachmentDisposition(o);
    if (!impl.body && !attachmentDisposition && IsText(o)) {
      impl.body = part;
      continue;
    }
    std::string fileName = Valid(g_mime_part_get_filename(part));
    if (!attachmentDisposition && fileName.empty()) continue;
    MimeAttachment a;
    a.section = section;
    a.object = o;
    a.parent = item.parent;
    NamePart(o, a);
    attachments.push_back(std::move(a));
  }
  AssignKeys(attachments, 0, impl.hasCr);
  return attachments;
}

// What the listing takes from a scan: the attachments with their keys, made
// from the same identities as a parse gives them.
void TakeScan(MimeFile::Impl& impl, ScannedMessage& m, std::vector<MimeAttachment>& out) {
  impl.scanned = true;
  impl.subject = std::move(m.subject);
  impl.senderName = std::move(m.senderName);
  impl.senderAddress = std::move(m.senderAddress);
  std::vector<std::string> identities;
  for (auto& p : m.attachments) {
    MimeAttachment a;
    a.section = p.section;
    a.fileName = p.fileName;
    a.name = p.fileName;
    a.mimeType = p.mimeType;
    identities.push_back(ScannedIdentity(a, p));
    impl.sizes.push_back(p.decodedSize);
    out.push_back(std::move(a));
  }
  KeysFromIdentities(out, 0, identities);
}

// Largest file read whole into memory for a scan (read, not mapped: a file
// cut short meanwhile must not bring the process down); a larger one is
// parsed from its file as it streams.
constexpr uint64_t kMaxScanBytes = 16 * 1024 * 1024;
}  // namespace

Result<std::unique_ptr<MimeFile>> MimeFile::Open(const std::string& path) {
  InitGMime();
  // O_NONBLOCK: a FIFO put where a message belongs must not block the walk.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileError(std::string("Cannot open the message file: ") + std::strerror(errno), path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return FileError(std::string("Cannot read the message file: ") + std::strerror(err), path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileError("The message file is not a regular file", path);
  }
  if (st.st_size == 0) {
    ::close(fd);
    return FileError("The message file is empty", path);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
    ::close(fd);
    return FileError("The message file is larger than 2 GiB", path);
  }
  // A file no larger than the line limit cannot exceed either bound.
  bool hasCr = false, crlf = false;
  if (static_cast<uint64_t>(st.st_size) > kMaxHeaderLine) {
    if (auto bad = CheckHeaderBounds(fd, hasCr, crlf)) {
      ::close(fd);
      return FileError(*bad, path);
    }
  }
  // A small message is read into memory and its file closed at once, so that
  // many parsed messages do not hold many descriptors; a large one is parsed
  // from the file, which stays open while the message is parsed.
  if (static_cast<uint64_t>(st.st_size) <= kInMemoryBytes) {
    errno = 0;
    std::string bytes = ReadUpTo(fd, static_cast<size_t>(st.st_size));
    int err = errno;
    ::close(fd);
    if (bytes.empty()) return FileError(std::string("Cannot read the message file: ") + std::strerror(err), path);
    return FromBytes(path, std::move(bytes));
  }
  std::unique_ptr<MimeFile> file(new MimeFile());
  file->mPath = path;
  file->mImpl = std::make_unique<Impl>();
  Impl& impl = *file->mImpl;
  GMimeStream* stream = nullptr;
  {
    impl.hasCr = hasCr;
    impl.crlf = crlf;
    if (!hasCr && static_cast<uint64_t>(st.st_size) <= kMaxScanBytes) {
      std::string bytes(static_cast<size_t>(st.st_size), '\0');
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      bytes.resize(done);
      if (auto scan = ScanMessage(bytes)) {
        ::close(fd);
        TakeScan(impl, *scan, file->mAttachments);
        return file;
      }
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    stream = g_mime_stream_fs_new(fd);  // owns fd
  }
  auto parsed = ParseMessage(impl, stream, path);
  if (!parsed) return parsed.error();
  file->mAttachments = std::move(*parsed);
  return file;
}

Result<std::unique_ptr<MimeFile>> MimeFile::FromBytes(const std::string& path, std::string bytes) {
  InitGMime();
  if (bytes.empty()) return FileError("The message file is empty", path);
  std::unique_ptr<MimeFile> file(new MimeFile());
  file->mPath = path;
  file->mImpl = std::make_unique<Impl>();
  Impl& impl = *file->mImpl;
  // The scan takes no file with a CR in it, so only a file it does not take
  // needs looking at for one.
  if (auto scan = ScanMessage(bytes)) {
    TakeScan(impl, *scan, file->mAttachments);
    impl.bytes = std::move(bytes);
    return file;
  }
  impl.hasCr = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
  const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
  impl.crlf = nl && nl > bytes.data() && nl[-1] == '\r';
  GByteArray* array = g_byte_array_sized_new(static_cast<guint>(bytes.size()));
  g_byte_array_append(array, reinterpret_cast<const guint8*>(bytes.data()), static_cast<guint>(bytes.size()));
  auto parsed = ParseMessage(impl, g_mime_stream_mem_new_with_byte_array(array), path);  // the stream owns array
  if (!parsed) return parsed.error();
  file->mAttachments = std::move(*parsed);
  return file;
}

Result<void> MimeFile::EnsureParsed() const {
  Impl& impl = *mImpl;
  if (impl.message) return Ok();
  if (impl.parseError) return *impl.parseError;
  GMimeStream* stream = nullptr;
  if (impl.bytes) {
    GByteArray* array = g_byte_array_sized_new(static_cast<guint>(impl.bytes->size()));
    g_byte_array_append(array, reinterpret_cast<const guint8*>(impl.bytes->data()),
                        static_cast<guint>(impl.bytes->size()));
    stream = g_mime_stream_mem_new_with_byte_array(array);  // owns array
    impl.bytes.reset();
  } else {
    int fd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      Error e = FileError(std::string("Cannot open the message file: ") + std::strerror(errno), mPath);
      if (fd >= 0) ::close(fd);
      impl.parseError = e;
      return e;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    stream = g_mime_stream_fs_new(fd);  // owns fd
  }
  auto parsed = ParseMessage(impl, stream, mPath);
  if (!parsed) {
    impl.parseError = parsed.error();
    return parsed.error();
  }
  // The scan gave the same list (its tests compare the two); the entries are
  // completed in place, since callers hold references to them.
  auto& mine = const_cast<std::vector<MimeAttachment>&>(mAttachments);
  if (parsed->size() == mine.size()) {
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = std::move((*parsed)[i]);
  } else {
    mine = std::move(*parsed);
  }
  impl.sizes.clear();
  impl.scanned = false;
  return Ok();
}

bool MimeFile::FromScan() const { return mImpl->scanned; }

MimeFile::~MimeFile() = default;

std::string MimeFile::Subject() const {
  if (mImpl->scanned) return mImpl->subject;
  return Valid(g_mime_message_get_subject(mImpl->message));
}

static InternetAddress* FirstFrom(GMimeMessage* m) {
  InternetAddressList* list = g_mime_message_get_from(m);
  if (!list || internet_address_list_length(list) == 0) return nullptr;
  InternetAddress* ia = internet_address_list_get_address(list, 0);
  // A group: its first member.
  while (ia && INTERNET_ADDRESS_IS_GROUP(ia)) {
    InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia));
    ia = members && internet_address_list_length(members) > 0 ? internet_address_list_get_address(members, 0)
                                                               : nullptr;
  }
  return ia;
}

std::string MimeFile::SenderName() const {
  if (mImpl->scanned) return mImpl->senderName;
  InternetAddress* ia = FirstFrom(mImpl->message);
  return ia ? Valid(internet_address_get_name(ia)) : std::string();
}

std::string MimeFile::SenderAddress() const {
  if (mImpl->scanned) return mImpl->senderAddress;
  InternetAddress* ia = FirstFrom(mImpl->message);
  if (!ia || !INTERNET_ADDRESS_IS_MAILBOX(ia)) return {};
  return Valid(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
}

Result<std::string> MimeFile::BodyText() const {
  if (auto r = EnsureParsed(); !r) return r.error();
  GMimePart* body = mImpl->body;
  if (!body) return std::string();
  GMimeDataWrapper* content = g_mime_part_get_content(body);
  if (!content) return std::string();
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  gint64 len = raw ? g_mime_stream_length(raw) : -1;
  if (len > static_cast<gint64>(kMaxTextBytes)) {
    return FileError("The message text is larger than 64 MiB", mPath);
  }
  if (GMIME_IS_TEXT_PART(body)) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
    if (!text) return FileError("The message text cannot be decoded", mPath);
    std::string out = Valid(text);
    g_free(text);
    return out;
  }
  GByteArray* bytes = g_byte_array_new();
  GMimeStream* mem = g_mime_stream_mem_new_with_byte_array(bytes);  // owns bytes
  ssize_t n = g_mime_data_wrapper_write_to_stream(content, mem);
  std::string out;
  if (n >= 0) out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  if (n < 0) return FileError("The message text cannot be decoded", mPath);
  char* v = g_utf8_make_valid(out.data(), static_cast<gssize>(out.size()));
  std::string valid(v);
  g_free(v);
  return valid;
}

// Writes the decoded content of `a` to `out`; returns the bytes written or -1.
static ssize_t WriteContent(const MimeAttachment& a, GMimeStream* out) {
  auto* o = static_cast<GMimeObject*>(a.object);
  if (a.isMessage) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (!inner) return 0;
    return g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
  }
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
  if (!content) return 0;
  return g_mime_data_wrapper_write_to_stream(content, out);
}

Result<uint64_t> MimeFile::DecodedSize(const MimeAttachment& a) const {
  if (!mImpl->message) {
    size_t i = static_cast<size_t>(&a - mAttachments.data());
    if (&a >= mAttachments.data() && i < mImpl->sizes.size()) return mImpl->sizes[i];
    if (auto r = EnsureParsed(); !r) return r.error();
  }
  GMimeStream* null = g_mime_stream_null_new();
  ssize_t n = WriteContent(a, null);
  g_object_unref(null);
  if (n < 0) return FileError("The attachment " + a.name + " cannot be decoded", mPath);
  return static_cast<uint64_t>(n);
}

Result<void> MimeFile::WriteDecoded(const MimeAttachment& a, const std::string& path) const {
  if (auto r = EnsureParsed(); !r) return r.error();
  return SaveFileAtomically(path, [&](int fd) -> Result<void> {
    GMimeStream* out = g_mime_stream_fs_new(fd);
    g_mime_stream_fs_set_owner(GMIME_STREAM_FS(out), FALSE);
    ssize_t n = WriteContent(a, out);
    bool ok = n >= 0 && g_mime_stream_flush(out) == 0;
    int err = errno;
    g_object_unref(out);
    if (n < 0) return MakeError("the attachment cannot be decoded", kSource);
    if (!ok) return MakeError(std::strerror(err), kSource);
    return Ok();
  });
}

namespace {
bool IsPlainText(GMimeObject* o) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return !ct || g_mime_content_type_is_type(ct, "text", "plain");
}

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded, so that any file name fits a quoted parameter.
std::string FileUrl(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Makes `part` the message's top part beside the current one: wraps a single
// top part in a multipart/mixed, so that both can be held. Returns the
// multipart that now is the top.
GMimeMultipart* TopMultipart(GMimeMessage* message, std::vector<MimeAttachment>& attachments) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top && GMIME_IS_MULTIPART(top)) return GMIME_MULTIPART(top);
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  if (top) {
    g_mime_multipart_add(mixed, top);
    for (auto& a : attachments) {
      if (a.object == top) a.parent = mixed;
    }
  }
  g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
  g_object_unref(mixed);  // the message holds it
  return mixed;
}
}  // namespace

Result<void> MimeFile::RemoveAttachment(size_t index) {
  if (auto r = EnsureParsed(); !r) return r.error();
  if (index >= mAttachments.size()) return MakeError("The attachment is no longer in the message", kSource);
  MimeAttachment& a = mAttachments[index];
  auto* o = static_cast<GMimeObject*>(a.object);
  if (a.parent) {
    if (!g_mime_multipart_remove(static_cast<GMimeMultipart*>(a.parent), o)) {
      return FileError("The attachment " + a.name + " cannot be removed from the message", mPath);
    }
  } else {
    // The attachment is the whole content: an empty text stays in its place.
    GMimeTextPart* empty = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(empty, "");
    g_mime_message_set_mime_part(mImpl->message, GMIME_OBJECT(empty));
    g_object_unref(empty);
  }
  mAttachments.erase(mAttachments.begin() + static_cast<std::ptrdiff_t>(index));
  mChanged = true;
  return Ok();
}

Result<void> MimeFile::SetBodyText(const std::string& text) {
  if (auto r = EnsureParsed(); !r) return r.error();
  GMimePart* body = mImpl->body;
  if (!body || !GMIME_IS_TEXT_PART(body) || !IsPlainText(GMIME_OBJECT(body))) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
    GMimeObject* top = g_mime_message_get_mime_part(mImpl->message);
    if (!top) {
      g_mime_message_set_mime_part(mImpl->message, GMIME_OBJECT(part));
    } else {
      g_mime_multipart_insert(TopMultipart(mImpl->message, mAttachments), 0, GMIME_OBJECT(part));
    }
    g_object_unref(part);  // held by the message
    body = GMIME_PART(part);
    mImpl->body = body;
  }
  g_mime_text_part_set_text(GMIME_TEXT_PART(body), text.c_str());
  g_mime_part_set_content_encoding(body,
                                   g_mime_part_get_best_content_encoding(body, GMIME_ENCODING_CONSTRAINT_7BIT));
  mChanged = true;
  return Ok();
}

Result<const MimeAttachment*> MimeFile::AddReference(const std::string& path) {
  if (auto r = EnsureParsed(); !r) return r.error();
  std::string name = path;
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  GMimePart* part = g_mime_part_new_with_type("message", "external-body");
  GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
  g_mime_content_type_set_parameter(ct, "access-type", "URL");
  g_mime_content_type_set_parameter(ct, "URL", FileUrl(path).c_str());
  g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(GMIME_OBJECT(part));
  if (d) g_mime_content_disposition_set_parameter(d, "filename", name.c_str());
  // The body holds the headers of the referred-to content (RFC 2046 5.2.3).
  static const char phantom[] = "Content-Type: application/octet-stream\n\n";
  GMimeStream* mem = g_mime_stream_mem_new_with_buffer(phantom, sizeof phantom - 1);
  GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(mem, GMIME_CONTENT_ENCODING_DEFAULT);
  g_object_unref(mem);
  g_mime_part_set_content(part, content);
  g_object_unref(content);
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_7BIT);
  GMimeMultipart* top = TopMultipart(mImpl->message, mAttachments);
  g_mime_multipart_add(top, GMIME_OBJECT(part));
  g_object_unref(part);  // held by the multipart

  MimeAttachment a;
  a.section = "new." + std::to_string(mAttachments.size() + 1);  // numbered anew when the file is read again
  a.fileName = name;
  a.name = name;
  a.mimeType = "message/external-body";
  a.object = part;
  a.parent = top;
  mAttachments.push_back(std::move(a));
  AssignKeys(mAttachments, mAttachments.size() - 1, mImpl->hasCr);
  mChanged = true;
  return &mAttachments.back();
}

namespace {
// Bare LFs of `text` as CRLF.
std::string WithCrlf(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n' && (p == text || p[-1] != '\r')) out += '\r';
    out += *p;
  }
  return out;
}

// GMime keeps a multipart's epilogue with LF line ends and writes it past
// the newline filter: for a CRLF file, every epilogue gets its CRLFs back.
void EpiloguesWithCrlf(GMimeObject* top) {
  std::vector<GMimeObject*> stack;
  if (top) stack.push_back(top);
  while (!stack.empty()) {
    GMimeObject* o = stack.back();
    stack.pop_back();
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      if (const char* e = g_mime_multipart_get_epilogue(mp)) {
        std::string fixed = WithCrlf(e);
        if (fixed != e) g_mime_multipart_set_epilogue(mp, fixed.c_str());
      }
      int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n; ++i) {
        if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) stack.push_back(child);
      }
    } else if (GMIME_IS_MESSAGE_PART(o)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
      if (inner) {
        if (GMimeObject* p = g_mime_message_get_mime_part(inner)) stack.push_back(p);
      }
    }
  }
}
}  // namespace

Result<void> MimeFile::WriteMessage(int fd) const {
  if (auto r = EnsureParsed(); !r) return r.error();
  GMimeStream* out = g_mime_stream_fs_new(fd);
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(out), FALSE);
  // The file's line ends stay as they were: GMime writes LF unless told.
  GMimeFormatOptions* options = g_mime_format_options_new();
  if (mImpl->crlf) {
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    EpiloguesWithCrlf(g_mime_message_get_mime_part(mImpl->message));
  }
  ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(mImpl->message), options, out);
  g_mime_format_options_free(options);
  bool ok = n >= 0 && g_mime_stream_flush(out) == 0;
  int err = errno;
  g_object_unref(out);
  if (!ok) return FileError(std::string("The changed message cannot be written: ") + std::strerror(err), mPath);
  return Ok();
}

void MimeFile::AppendHeader(const std::string& name, const std::string& value) {
  if (!EnsureParsed()) return;  // WriteMessage reports why
  g_mime_object_append_header(GMIME_OBJECT(mImpl->message), name.c_str(), value.c_str(), nullptr);
  mChanged = true;
}

std::vector<std::string> MimeFile::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  if (!EnsureParsed()) return out;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(mImpl->message));
  int n = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    if (h && g_ascii_strcasecmp(g_mime_header_get_name(h), name.c_str()) == 0) {
      out.push_back(Valid(g_mime_header_get_value(h)));
    }
  }
  return out;
}

void LfDigest::Put(char c) {
  if (mHead.size() < kEdge) {
    mHead += c;
  } else {
    if (mRing.empty()) mRing.assign(kEdge, '\0');
    mRing[mRingPos] = c;
    mRingPos = (mRingPos + 1) % kEdge;
  }
  ++mLength;
}

void LfDigest::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (mPendingCr) {
      mPendingCr = false;
      if (c != '\n') Put('\r');
    }
    if (c == '\r') mPendingCr = true;
    else Put(c);
  }
}

void LfDigest::Finish() {
  if (mPendingCr) Put('\r');
  mPendingCr = false;
}

std::string LfDigest::Edges() const {
  std::string out = mHead;
  if (mLength > static_cast<int64_t>(kEdge)) {
    // The ring holds the bytes after the head, the oldest at mRingPos once full.
    size_t after = static_cast<size_t>(mLength) - kEdge;
    if (after < kEdge) {
      out.append(mRing, 0, after);
    } else {
      for (size_t i = 0; i < kEdge; ++i) out += mRing[(mRingPos + i) % kEdge];
    }
  }
  return out;
}

std::string DecodeHeaderText(const std::string& raw) {
  InitGMime();
  char* text = g_mime_utils_header_decode_text(nullptr, raw.c_str());
  std::string out = Valid(text);
  g_free(text);
  return out;
}

std::string LfContentSummary(std::string_view lfEdges, int64_t lfLength) {
  return '\0' + std::to_string(lfLength) + '\0' + std::string(lfEdges);
}

std::string LfEdges(std::string_view lf) {
  constexpr size_t kEdge = 4096;
  if (lf.size() <= kEdge) return std::string(lf);
  std::string out(lf.substr(0, kEdge));
  size_t start = std::max(kEdge, lf.size() - kEdge);
  out.append(lf.substr(start));
  return out;
}

std::string ToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", from)) {
    out.append(text, from, cr - from);
    from = cr + 1;  // keeps the LF
  }
  out.append(text, from);
  return out;
}

std::vector<std::vector<MimeAttachment>> DescribeMessages(const std::vector<std::vector<PartSummary>>& messages) {
  InitGMime();
  std::vector<std::vector<MimeAttachment>> out(messages.size());
  std::vector<std::string> identities;
  for (size_t m = 0; m < messages.size(); ++m) {
    for (const auto& p : messages[m]) {
      std::string bytes = ToLf(p.mimeHeaders);
      while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
      bytes += "\n\n";
      if (p.isMessage) {
        std::string inner = ToLf(p.innerHeaders);
        while (!inner.empty() && inner.back() == '\n') inner.pop_back();
        bytes += inner + "\n\n";
      }
      MimeAttachment a;
      a.section = p.section;
      // Most parts' headers are plain enough to read without GMime's tree.
      if (!p.isMessage) {
        if (auto h = ScanPartHeader(bytes)) {
          a.fileName = std::move(h->fileName);
          a.name = a.fileName;
          a.mimeType = std::move(h->mimeType);
          // IdentityHead + encoding + LfContentSummary, with the edges copied once.
          const char* cid = h->contentId.empty() ? nullptr : h->contentId.c_str();
          std::string& id = identities.emplace_back(IdentityHead(a, cid));
          const std::string length = std::to_string(p.lfLength);
          id.reserve(id.size() + 24 + length.size() + p.lfEdges.size());
          id += std::to_string(h->encoding);
          id += '\0';
          id += length;
          id += '\0';
          id += p.lfEdges;
          out[m].push_back(std::move(a));
          continue;
        }
      }
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      g_object_unref(stream);
      GMimeObject* o = g_mime_parser_construct_part(parser, nullptr);
      g_object_unref(parser);
      std::string id;
      if (o && GMIME_IS_MESSAGE_PART(o)) {
        NameMessagePart(o, a);
        id = Identity(o, a, false);
      } else if (o && GMIME_IS_PART(o)) {
        NamePart(o, a);
        std::string content = LfContentSummary(p.lfEdges, p.lfLength);
        id = Identity(o, a, false, &content);
      } else {
        a.mimeType = "application/octet-stream";
        id = a.mimeType + '\0';
      }
      if (o) g_object_unref(o);
      out[m].push_back(std::move(a));
      identities.push_back(std::move(id));
    }
  }
  // All the messages' identities hashed together (see IdentityHashes).
  std::vector<std::string_view> texts(identities.begin(), identities.end());
  std::vector<uint64_t> hashes(texts.size());
  IdentityHashes(texts.data(), texts.size(), hashes.data());
  size_t at = 0;
  for (auto& attachments : out) {
    KeysFromHashes(attachments, 0, hashes.data() + at);
    at += attachments.size();
  }
  return out;
}

std::vector<MimeAttachment> DescribeParts(const std::vector<PartSummary>& parts) {
  return std::move(DescribeMessages({parts}).front());
}

}  // namespace vnex::mapi::maildir
