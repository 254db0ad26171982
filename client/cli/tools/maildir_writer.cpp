/*
 * Turns message specs into MIME text and stores that text as files in a Maildir++ tree.
 * BuildMessage works in memory only; MaildirWriter::Folder maps a folder path to a directory and
 * creates it, and Deliver writes a text into such a directory. Deliver creates no directories, so
 * Folder or MakeMaildir has to run first for the one it is given. Disk failures come back as error
 * Results with the system's reason.
 */
#include "client/cli/tools/maildir_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "mapi/maildir/mutf7.h"

namespace vnex::cli::tools {

namespace {
constexpr const char* kSource = "vnex.mapi.tools";

// Control characters below 0x20 fail the test too, so a newline in a subject gets encoded instead
// of splitting the header line.
bool IsAscii(const std::string& s) {
  for (unsigned char c : s) if (c >= 0x80 || c < 0x20) return false;
  return true;
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with "=" for missing bytes: "M"
// alone becomes "TQ==". A `lineLength` of 0 means no line breaks, which header values need.
std::string Base64(const std::string& in, size_t lineLength) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // A 76-character line carries 57 input bytes, so dividing by 54 slightly overestimates the line
  // breaks; the 8 covers padding and rounding.
  out.reserve(in.size() * 4 / 3 + in.size() / 54 + 8);
  size_t col = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
    col += 4;
    if (lineLength && col >= lineLength) {
      out.push_back('\n');
      col = 0;
    }
  }
  // Ends a partly filled last line. A full one already got its newline in the loop, so no blank
  // line appears.
  if (lineLength && col) out.push_back('\n');
  return out;
}

std::string EncodedWord(const std::string& text) {
  if (IsAscii(text)) return text;
  return "=?UTF-8?B?" + Base64(text, 0) + "?=";
}

// A value with a double quote also takes the encoded form, because the quoted form does no
// escaping. "Résumé.docx" as `filename` becomes filename*=UTF-8''R%C3%A9sum%C3%A9.docx.
std::string Rfc2231(const std::string& param, const std::string& value) {
  if (IsAscii(value) && value.find('"') == std::string::npos) return param + "=\"" + value + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = param + "*=UTF-8''";
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string RfcDate(std::time_t t) {
  char buf[64];
  std::tm tm {};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

Result<void> WriteFile(const std::filesystem::path& path, const std::string& text) {
  // O_EXCL makes an existing file an error, so a name clash cannot overwrite a delivered message.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("Cannot create " + path.string() + ": " + std::strerror(errno), kSource);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close() may change errno before the message is built.
      int err = errno;
      ::close(fd);
      return MakeError("Cannot write " + path.string() + ": " + std::strerror(err), kSource);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return MakeError("Cannot write " + path.string() + ": " + std::strerror(errno), kSource);
  return Ok();
}
}  // namespace

std::string BuildMessage(const MessageSpec& spec) {
  // Shared by the whole process, so an attached message built by an earlier call has other
  // boundaries than the message around it.
  static std::atomic<uint64_t> counter{0};
  const uint64_t sequence = ++counter;
  std::string m;
  m += "Return-Path: <" + spec.fromAddress + ">\n";
  m += "Date: " + RfcDate(spec.date) + "\n";
  m += "From: " + (spec.fromName.empty() ? "" : "\"" + EncodedWord(spec.fromName) + "\" ") + "<" +
       spec.fromAddress + ">\n";
  m += "To: " + spec.to + "\n";
  if (!spec.subject.empty()) m += "Subject: " + EncodedWord(spec.subject) + "\n";
  m += "Message-ID: <" + std::to_string(spec.date) + "." + std::to_string(sequence) + "@sample.vnexchange>\n";
  m += "MIME-Version: 1.0\n";

  // The text starts with its own Content-Type header and the blank line that ends the headers. It
  // can therefore finish the top-level headers directly or stand as the first part of a
  // multipart/mixed.
  auto textPart = [&]() {
    std::string t;
    if (spec.htmlBody.empty()) {
      t += "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n" + spec.body + "\n";
      return t;
    }
    // The plain part comes before the HTML one because multipart/alternative lists its parts in
    // rising order of preference.
    std::string b = "alt-" + std::to_string(sequence);
    t += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\n\n";
    t += "--" + b + "\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n" + spec.body + "\n";
    t += "--" + b + "\nContent-Type: text/html; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n" +
         spec.htmlBody + "\n";
    t += "--" + b + "--\n";
    return t;
  };

  if (spec.attachments.empty()) return m + textPart();
  std::string boundary = "mixed-" + std::to_string(sequence);
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\nThis is a multi-part message in MIME format.\n\n";
  m += "--" + boundary + "\n" + textPart();
  for (const auto& a : spec.attachments) {
    m += "--" + boundary + "\n";
    if (a.attachedMessage) {
      m += "Content-Type: message/rfc822\nContent-Disposition: attachment\n\n" + a.content;
      // The next boundary must start on a line of its own.
      if (!a.content.ends_with("\n")) m += "\n";
      continue;
    }
    m += "Content-Type: " + a.mimeType + "; " + Rfc2231("name", a.fileName) + "\n";
    m += std::string("Content-Disposition: ") + (a.inlineImage ? "inline" : "attachment") + "; " +
         Rfc2231("filename", a.fileName) + "\n";
    if (a.inlineImage) m += "Content-ID: <img" + std::to_string(sequence) + "@sample.vnexchange>\n";
    m += "Content-Transfer-Encoding: base64\n\n" + Base64(a.content, 76);
  }
  m += "--" + boundary + "--\n";
  return m;
}

Result<void> MakeMaildir(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const char* sub : {"cur", "new", "tmp"}) {
    std::filesystem::create_directories(dir / sub, ec);
    if (ec) return MakeError("Cannot create " + (dir / sub).string() + ": " + ec.message(), kSource);
  }
  return Ok();
}

MaildirWriter::MaildirWriter(std::filesystem::path root) : mRoot(std::move(root)) {}

Result<std::filesystem::path> MaildirWriter::Folder(const std::vector<std::string>& path) {
  std::filesystem::path dir = mRoot;
  // Just {"Inbox"} in this spelling, or an empty path, means the root. {"INBOX", "Projects"}
  // becomes the directory .INBOX.Projects, directly below the root like every other folder; its
  // parent folder is not created.
  if (!(path.size() == 1 && path[0] == "Inbox") && !path.empty()) {
    std::string name;
    for (const auto& component : path) {
      // "." separates the levels in the directory name and "/" would start a subdirectory, so
      // neither may occur inside a component.
      if (component.empty() || component.find('.') != std::string::npos || component.find('/') != std::string::npos) {
        return MakeError("A folder name cannot be empty or hold \".\" or \"/\": " + component, kSource);
      }
      name += "." + mapi::maildir::EncodeModifiedUtf7(component);
    }
    dir = mRoot / name;
  }
  if (auto r = MakeMaildir(dir); !r) return r.error();
  return dir;
}

Result<std::filesystem::path> MaildirWriter::Deliver(const std::filesystem::path& dir, const std::string& text,
                                                     std::time_t delivered, bool seen) {
  // Counts up even when the write then fails, so one writer does not use a name twice.
  ++mCounter;
  std::string base = std::to_string(delivered) + ".M" + std::to_string(mCounter) + "P" +
                     std::to_string(::getpid()) + ".vnexsample,S=" + std::to_string(text.size());
  std::filesystem::path path = seen ? dir / "cur" / (base + ":2,S") : dir / "new" / base;
  if (auto r = WriteFile(path, text); !r) return r.error();
  // Set after the file is written and closed, because writing would move the modification time to
  // the present again.
  struct timespec times[2] = {{delivered, 0}, {delivered, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return MakeError("Cannot set the time of " + path.string() + ": " + std::strerror(errno), kSource);
  }
  return path;
}

}  // namespace vnex::cli::tools
