// The scan of headers and boundaries against the full parse, field by field:
// what a listing shows of a message (subject, sender, every attachment's
// part number, key, names, type and decoded size) must not depend on which
// of the two read it.
#include <gtest/gtest.h>

#include <fstream>

#include "mapi/maildir/mime_file.h"
#include "mapi/maildir/mime_scan.h"
#include "mapi/profile_store.h"
#include "client/cli/tools/sample_server.h"
#include "tests/mapi/temp_dir.h"

namespace vnex::mapi::maildir {
namespace {

struct Listing {
  std::string subject, senderName, senderAddress;
  std::vector<std::vector<std::string>> attachments;
};

Listing Take(const MimeFile& f) {
  Listing l{f.Subject(), f.SenderName(), f.SenderAddress(), {}};
  for (const auto& a : f.Attachments()) {
    auto size = f.DecodedSize(a);
    l.attachments.push_back({a.section, a.key, a.fileName, a.name, a.mimeType, a.isMessage ? "message" : "part",
                             size ? std::to_string(*size) : "error: " + size.error().description});
  }
  return l;
}

// Opens `path` and lists it, then parses it in full (HeaderValues needs the
// parse) and lists it again. Returns whether the first listing came from the scan.
bool Compare(const std::string& path, const std::string& what) {
  auto f = MimeFile::Open(path);
  EXPECT_TRUE(f.ok()) << what;
  if (!f.ok()) return false;
  bool scanned = (*f)->FromScan();
  Listing first = Take(**f);
  (void)(*f)->HeaderValues("Message-ID");
  EXPECT_FALSE((*f)->FromScan());
  Listing parsed = Take(**f);
  EXPECT_EQ(first.subject, parsed.subject) << what;
  EXPECT_EQ(first.senderName, parsed.senderName) << what;
  EXPECT_EQ(first.senderAddress, parsed.senderAddress) << what;
  EXPECT_EQ(first.attachments, parsed.attachments) << what;
  return scanned;
}

std::string B64(size_t n, size_t lineLength) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw;
  for (size_t i = 0; i < n; ++i) raw += static_cast<char>((i * 37 + 11) & 0xff);
  std::string enc;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int k = 18; k >= 0; k -= 6) enc += a[(v >> k) & 63];
  }
  if (raw.size() - i == 1) {
    uint32_t v = uint8_t(raw[i]) << 16;
    enc += std::string{a[(v >> 18) & 63], a[(v >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    enc += std::string{a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  std::string out;
  for (size_t p = 0; p < enc.size(); p += lineLength) out += enc.substr(p, lineLength) + "\n";
  return out;
}

struct Case {
  const char* name;
  std::string text;
  bool scanned;  // the scan gives it itself (else the full parse does)
};

std::vector<Case> Cases() {
  const std::string head = "From: Ann Example <ann@example.org>\nTo: bob@example.org\nSubject: Figures\n"
                           "Date: Tue, 14 Nov 2023 22:13:20 +0000\nMIME-Version: 1.0\n";
  auto mixed = [&](const std::string& parts, const std::string& end = "--b0--\n") {
    return head + "Content-Type: multipart/mixed;\n\tboundary=\"b0\"\n\nThis is a preamble.\n" + parts + end;
  };
  const std::string text = "--b0\nContent-Type: text/plain; charset=us-ascii\n\nHello.\n";
  auto attach = [](const std::string& headers, const std::string& body) { return "--b0\n" + headers + "\n" + body; };
  const std::string pdf = "Content-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; "
                          "filename=\"report final.pdf\"\nContent-Transfer-Encoding: base64\n";
  return {
      {"plain text only", head + "Content-Type: text/plain\n\nHello.\n", true},
      {"no MIME header at all", "From: ann@example.org\nSubject: x\n\nbody\n", true},
      {"base64 attachment, 76-character lines", mixed(text + attach(pdf, B64(3000, 76))), true},
      {"base64 with odd line lengths and one pad", mixed(text + attach(pdf, B64(1001, 61))), true},
      {"base64 with two pads, short last line", mixed(text + attach(pdf, B64(1000, 4))), true},
      {"base64 larger than the key edges", mixed(text + attach(pdf, B64(40000, 76))), true},
      {"7bit attachment with a name only in Content-Type",
       mixed(text + attach("Content-Type: text/csv; name=data.csv\n", "a,b\n1,2\n")), true},
      {"inline part with a file name", mixed(text + attach("Content-Type: image/png; name=\"p.png\"\n"
                                                          "Content-Disposition: inline; filename=\"p.png\"\n"
                                                          "Content-Transfer-Encoding: base64\n", B64(500, 76))), true},
      {"attachment disposition without a name",
       mixed(text + attach("Content-Type: application/octet-stream\nContent-Disposition: attachment\n", "xyz\n")), true},
      {"a second text part after the body is an attachment only with a name",
       mixed(text + attach("Content-Type: text/plain\n", "more text\n") +
             attach("Content-Type: text/plain; name=notes.txt\n", "notes\n")), true},
      {"Content-ID and uppercase header names",
       mixed(text + attach("CONTENT-TYPE: image/gif; name=\"a.gif\"\nContent-ID: <img1@example.org>\n"
                           "CONTENT-TRANSFER-ENCODING: BASE64\n", B64(200, 76))), true},
      {"nested multiparts",
       head + "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: multipart/alternative; "
              "boundary=\"alt\"\n\n--alt\nContent-Type: text/plain\n\nHi\n--alt\nContent-Type: text/html\n\n<p>Hi</p>\n"
              "--alt--\n--outer\nContent-Type: multipart/related; boundary=rel\n\n--rel\nContent-Type: image/png; "
              "name=x.png\nContent-Transfer-Encoding: base64\n\n" + B64(300, 76) + "--rel--\n--outer\n" + pdf + "\n" +
              B64(700, 72) + "--outer--\nepilogue\n", true},
      {"a part without headers", mixed(text + "--b0\n\nno headers here\n" + attach(pdf, B64(10, 76))), true},
      {"an attachment as the whole message",
       head + "Content-Type: application/zip; name=\"a.zip\"\nContent-Transfer-Encoding: base64\n\n" + B64(900, 76), true},
      {"quoted-printable attachment",
       mixed(text + attach("Content-Type: text/plain; name=q.txt\nContent-Transfer-Encoding: quoted-printable\n",
                           "caf=C3=A9 soft=\nbreak\n")), false},
      {"RFC 2231 file name",
       mixed(text + attach("Content-Type: application/pdf\nContent-Disposition: attachment;\n"
                           " filename*0*=UTF-8''r%C3%A9sum;\n filename*1*=%C3%A9.pdf\n", "x\n")), false},
      {"RFC 2047 file name",
       mixed(text + attach("Content-Type: application/pdf; name=\"=?UTF-8?B?csOpc3Vtw6kucGRm?=\"\n", "x\n")), false},
      {"encoded-word subject", "Subject: =?ISO-8859-1?Q?caf=E9?= =?UTF-8?B?w6k=?= and\n more\nFrom: a@b.c\n\nx\n", true},
      {"8-bit subject", "Subject: Gr\xc3\xbc\xc3\x9f  e \nFrom: a@b.c\n\nx\n", true},
      {"malformed encoded word", "Subject: =?UTF-8?Q?half\nFrom: a@b.c\n\nx\n", true},
      {"CRLF file", "From: a@b.c\r\nSubject: crlf\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n"
                    "Content-Type: text/plain\r\n\r\nhi\r\n--z\r\nContent-Type: application/x; name=a.bin\r\n\r\n"
                    "abc\r\n--z--\r\n", false},
      {"missing final boundary", mixed(text + attach(pdf, B64(100, 76)), ""), false},
      {"attached message",
       mixed(text + attach("Content-Type: message/rfc822\n", "Subject: inner\nMessage-ID: <i@x>\n\nbody\n")), false},
      {"base64 with garbage", mixed(text + attach(pdf, "QUJD*REVG\n")), false},
      // The alphabet is checked sixteen bytes at a time: lengths about the
      // blocks, and faults in a block rather than in the tail.
      {"base64 in lines of 15, 16 and 17", mixed(text + attach(pdf, B64(15 * 40, 15)) + attach(pdf, B64(16 * 41, 16)) +
                                                  attach(pdf, B64(17 * 42, 17))), true},
      {"base64 of 4-character lines, more line ends than a byte counts", mixed(text + attach(pdf, B64(60000, 4))), true},
      {"base64 on one long line", mixed(text + attach(pdf, B64(5000, 100000))), true},
      {"empty base64 attachment", mixed(text + attach(pdf, "")), false},
      {"base64 with a pad inside", mixed(text + attach(pdf, "QUJD=REVG\n")), false},
      {"base64 with three pads", mixed(text + attach(pdf, "QQ===\n")), false},
      {"base64 with a space before a line end", mixed(text + attach(pdf, "QUJD \nREVG\n")), false},
      {"base64 with a symbol after the pad", mixed(text + attach(pdf, "QUI=\nQUJD\n")), false},
      {"base64 with an 8-bit byte inside a block", mixed(text + attach(pdf, [] {
         std::string b = B64(3000, 76);
         b[1000] = '\xe9';
         return b;
       }())), false},
      {"base64 with a dash inside a block", mixed(text + attach(pdf, [] {
         std::string b = B64(3000, 76);
         b[2000] = '-';
         return b;
       }())), false},
      {"base64 not a whole number of quads", mixed(text + attach(pdf, "QUJDR\n")), false},
      {"dashes in the text that are not delimiters",
       mixed("--b0\nContent-Type: text/plain\n\n- one\n-- \nsig --b0\n---\nx--b0\n-\n" +
             attach(pdf, B64(300, 76))), true},
      {"a line that extends a delimiter", mixed(text + "--b0x\n" + attach(pdf, B64(30, 76))), false},
      {"folded From", "From: \"Example, Ann\"\n <ann@example.org>\nSubject: a folded\n\tsubject\n\nx\n", true},
      {"encoded and 8-bit names, a group, comments",
       "From: =?UTF-8?Q?J=C3=BCrgen?= M\xc3\xbcller (work) <jm@example.org>, b@c.d\nSubject: s\n\nx\n", true},
      {"a group", "From: Team: ann@example.org, bob@example.org;\nSubject: s\n\nx\n", true},
      {"no address at all", "From: undisclosed\nSubject: s\n\nx\n", true},
      {"quoted display name", "From: \"Example, Ann\" <ann@example.org>\nSubject: s\n\nx\n", true},
      {"bare address", "From: <ann@example.org>\nSubject: s\n\nx\n", true},
      // The plain forms the scan reads without the address parser, and
      // forms just beyond them.
      {"plain subject with runs of spaces and signs", "Subject: Re:  a =  b ? (c) [d]   e\nFrom: a@b.c\n\nx\n", true},
      {"subject with an equals sign before a question mark", "Subject: x=?y\nFrom: a@b.c\n\nx\n", true},
      {"subject with a tab inside", "Subject: a\tb\nFrom: a@b.c\n\nx\n", true},
      {"plain name and address", "From: Sender 12 <sender4@example.org>\nSubject: s\n\nx\n", true},
      {"plain address alone", "From: ann.b+tag@mail-1.example.org\nSubject: s\n\nx\n", true},
      {"plain forms in mixed case", "From: ANN eXample <Ann_B@Example.ORG>\nSubject: s\n\nx\n", true},
      {"plain quoted name", "From: \"Sender 439\" <sender379@example.org>\nSubject: s\n\nx\n", true},
      {"quoted name with signs", "From: \"Example, Ann (HQ) <x>\" <a@b.c>\nSubject: s\n\nx\n", true},
      {"quoted name with two spaces", "From: \"Ann  Example\" <a@b.c>\nSubject: s\n\nx\n", true},
      {"quoted name with a space at its start", "From: \" Ann\" <a@b.c>\nSubject: s\n\nx\n", true},
      {"empty quoted name", "From: \"\" <a@b.c>\nSubject: s\n\nx\n", true},
      {"quoted name with an encoded word", "From: \"=?UTF-8?Q?J=C3=BCrgen?=\" <a@b.c>\nSubject: s\n\nx\n", true},
      {"quoted name with an escape", "From: \"Ann \\\"A\\\" B\" <a@b.c>\nSubject: s\n\nx\n", true},
      {"name with two spaces", "From: Ann  Example <a@b.c>\nSubject: s\n\nx\n", true},
      {"name with a dot", "From: A. Example <a@b.c>\nSubject: s\n\nx\n", true},
      {"no space before the angle", "From: Ann<a@b.c>\nSubject: s\n\nx\n", true},
      {"a comment after the address", "From: Ann <a@b.c> (work)\nSubject: s\n\nx\n", true},
      {"two at signs", "From: Ann <a@b@c.d>\nSubject: s\n\nx\n", true},
      {"dots at the edges of the local part", "From: Ann <.a.@c.d>\nSubject: s\n\nx\n", true},
      {"two dots in the domain", "From: a@b..c\nSubject: s\n\nx\n", true},
      {"two addresses", "From: a@b.c, d@e.f\nSubject: s\n\nx\n", true},
      {"tab in the name", "From: Ann\tExample <a@b.c>\nSubject: s\n\nx\n", true},
  };
}

TEST(MimeScan, TrickyMessagesListAsTheFullParseListsThem) {
  test::TempDir dir;
  int i = 0;
  for (const auto& c : Cases()) {
    const std::string path = (dir.path() / ("m" + std::to_string(i++))).string();
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(Compare(path, c.name), c.scanned) << c.name;
  }
}

// A part described from its header block and content edges alone (as an IMAP
// server gives them) against the full parse of a message holding it: the
// same names, type and key, whether the header scan read the block or left
// it to GMime.
TEST(MimeScan, PartHeadersDescribeAsTheFullParseDescribesThem) {
  struct HeaderCase {
    const char* name;
    std::string headers;  // LF line ends, without the blank line
    bool scanned;
  };
  const std::string b64 = "Content-Transfer-Encoding: base64\n";
  const std::vector<HeaderCase> cases = {
      {"type, disposition and encoding",
       "Content-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; filename=\"report final.pdf\"\n" +
           b64, true},
      {"a name only in the type", "Content-Type: text/csv; name=data.csv\n", true},
      {"no type", "Content-Disposition: attachment; filename=a.bin\n" + b64, true},
      {"a disposition without a name", "Content-Type: application/octet-stream\nContent-Disposition: attachment\n", true},
      {"Content-ID and upper-case field names",
       "CONTENT-TYPE: image/gif; name=\"a.gif\"\nContent-ID: <img1@example.org>\nCONTENT-TRANSFER-ENCODING: BASE64\n", true},
      {"a folded type and other fields", "X-Mailer: m\nContent-Type: image/png;\n\tname=\"p.png\"\nContent-Description: a\n"
                                         "  folded description\n" + b64, true},
      {"a quoted name with a semicolon", "Content-Type: application/zip; name=\"a;b.zip\"\n" + b64, true},
      {"a message's whole header (a single-part message)",
       "From: Ann <a@b.c>\nSubject: s\nMIME-Version: 1.0\nContent-Type: application/octet-stream; name=x.bin\n" + b64, true},
      {"an RFC 2231 name", "Content-Type: application/pdf\nContent-Disposition: attachment; filename*=UTF-8''%C3%A4.pdf\n" + b64,
       false},
      {"an RFC 2231 name in pieces",
       "Content-Type: application/pdf; name*0=\"long\"; name*1=\"name.pdf\"\nContent-Disposition: attachment\n", false},
      {"an encoded word in the name", "Content-Type: application/pdf; name=\"=?UTF-8?B?w6QucGRm?=\"\n" + b64, false},
      {"8-bit text in the name", "Content-Type: application/pdf; name=\"\xc3\xa4.pdf\"\n" + b64, false},
      {"an upper-case type", "Content-Type: Application/PDF; name=a.pdf\n" + b64, false},
      {"quoted-printable", "Content-Type: text/plain; name=a.txt\nContent-Transfer-Encoding: quoted-printable\n", false},
      {"an unknown encoding", "Content-Type: text/plain; name=a.txt\nContent-Transfer-Encoding: x-ours\n", false},
      {"two types", "Content-Type: text/plain; name=a.txt\nContent-Type: image/png; name=b.png\n", false},
      {"a comment in the type", "Content-Type: application/pdf (a comment); name=a.pdf\n", false},
      {"an escape in a quoted name", "Content-Type: application/pdf; name=\"a\\\"b.pdf\"\n", false},
      {"a bare CR", "Content-Type: application/pdf; name=a.pdf\r\n" + b64, false},
      {"a line without a colon", "Content-Type: application/pdf; name=a.pdf\nnot a field\n" + b64, false},
      {"a Content-ID without brackets", "Content-Type: image/gif; name=a.gif\nContent-ID: img1@example.org\n", false},
      {"a type with parameters of every form",
       "Content-Type: application/octet-stream; x-a=1; name=\"n m.bin\"; x-b=\"q\"\nContent-Disposition: inline; "
       "filename=f.bin; size=3\n", true},
  };
  const std::string content = B64(6000, 76);  // larger than the key's edges
  for (const auto& c : cases) {
    std::string message = "From: a@b.c\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n"
                          "--b0\nContent-Type: text/plain\n\nHello.\n--b0\n" +
                          c.headers + "\n" + content + "--b0--\n";
    auto f = MimeFile::FromBytes("m", message);
    ASSERT_TRUE(f.ok()) << c.name;
    (void)(*f)->HeaderValues("Message-ID");  // the full parse
    ASSERT_EQ((*f)->Attachments().size(), 1u) << c.name;
    const MimeAttachment& full = (*f)->Attachments()[0];
    // The content as the part's own: the line end before the delimiter is the delimiter's.
    const std::string own = content.substr(0, content.size() - 1);
    PartSummary p;
    p.section = "2";
    for (char ch : c.headers) p.mimeHeaders += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    p.mimeHeaders += "\r\n";
    p.lfLength = static_cast<int64_t>(own.size());
    p.lfEdges = LfEdges(own);
    auto described = DescribeParts({p});
    ASSERT_EQ(described.size(), 1u) << c.name;
    EXPECT_EQ(described[0].key, full.key) << c.name;
    EXPECT_EQ(described[0].fileName, full.fileName) << c.name;
    EXPECT_EQ(described[0].name, full.name) << c.name;
    EXPECT_EQ(described[0].mimeType, full.mimeType) << c.name;
    EXPECT_EQ(ScanPartHeader(c.headers + "\n").has_value(), c.scanned) << c.name;
  }
}

TEST(MimeScan, TheSampleServerListsAsTheFullParseListsIt) {
  test::TempDir dir;
  ProfileStore store((dir.path() / "profiles.json").string());
  ASSERT_TRUE(cli::tools::WriteSampleServer(dir.path() / "srv", "SAMPLE", store).ok());
  size_t files = 0, scanned = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "srv")) {
    const auto parent = e.path().parent_path().filename();
    if (!e.is_regular_file() || (parent != "cur" && parent != "new")) continue;
    ++files;
    scanned += Compare(e.path().string(), e.path().string());
  }
  ASSERT_GT(files, 100u);
  // Most of the sample's messages are in the forms the scan reads itself.
  EXPECT_GT(scanned * 2, files) << scanned << " of " << files;
  std::printf("scanned %zu of %zu sample messages\n", scanned, files);
}

}  // namespace
}  // namespace vnex::mapi::maildir
