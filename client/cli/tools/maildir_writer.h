// Writing a local mail server on disk: Maildir++ folders as Dovecot lays
// them out and message files named as Dovecot names them. Used by the sample
// server, the large generated server of the benchmark, and the tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::cli::tools {

// One message's content, put together by BuildMessage.
struct MessageAttachmentSpec {
  std::string fileName;  // UTF-8; written RFC 2231-encoded when not ASCII
  std::string mimeType;  // "application/pdf"
  std::string content;   // raw bytes; written base64
  bool inlineImage = false;  // Content-Disposition: inline (with a file name)
  bool attachedMessage = false;  // message/rfc822: `content` is a whole message
};

struct MessageSpec {
  std::string fromName, fromAddress, to;
  std::string subject;  // UTF-8; RFC 2047-encoded when not ASCII
  std::time_t date = 0;
  std::string body;      // text/plain, UTF-8
  std::string htmlBody;  // when set, the text is a multipart/alternative with it
  std::vector<MessageAttachmentSpec> attachments;
};

// Returns the RFC 5322 text of `spec` with LF line ends.
std::string BuildMessage(const MessageSpec& spec);

class MaildirWriter {
 public:
  // Writes below the Maildir++ root `root` (created with cur/new/tmp).
  explicit MaildirWriter(std::filesystem::path root);

  // Creates the folder of the hierarchy path `path` (components UTF-8,
  // for example {"Inbox"} is the root itself, {"Projects", "2025"} the
  // folder .Projects.2025), encoding names in modified UTF-7. Returns the
  // folder's directory.
  Result<std::filesystem::path> Folder(const std::vector<std::string>& path);

  // Delivers `text` into the folder directory `dir`: into new/ when not
  // `seen`, else into cur/ with the flag S; the file's modification time is
  // `delivered` (Dovecot's received date). Returns the file's path.
  Result<std::filesystem::path> Deliver(const std::filesystem::path& dir, const std::string& text,
                                        std::time_t delivered, bool seen);

 private:
  std::filesystem::path mRoot;
  uint64_t mCounter = 0;
};

// Creates `dir` with cur/, new/ and tmp/.
Result<void> MakeMaildir(const std::filesystem::path& dir);

}  // namespace vnex::cli::tools
