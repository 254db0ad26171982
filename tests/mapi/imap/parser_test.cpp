// The response parser and decoders on responses as servers write them, and
// on the malformed and oversized ones a bad server sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "mapi/imap/decoders.h"
#include "mapi/imap/response_parser.h"
#include "mapi/maildir/mime_file.h"

namespace vnex::mapi::imap {
namespace {

using namespace std::string_literals;

TEST(ImapParser, ReadsTheFormsServersSend) {
  const std::string bytes =
      "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n"
      "+ \r\n"
      "* LIST (\\HasNoChildren \\Drafts) \"/\" \"R&-D\"\r\n"
      "* LIST () NIL INBOX\r\n"
      "* STATUS \"Sent Items\" (MESSAGES 25 UIDVALIDITY 1797635483 SIZE 263828)\r\n"
      "* NAMESPACE ((\"\" \"/\")) ((\"Shared/\" \"/\")) ((\"Public Folders/\" \"/\"))\r\n"
      "* 3 FETCH (UID 17 FLAGS (\\Seen $Label1) RFC822.SIZE 103905 INTERNALDATE \"02-Oct-2026 11:33:54 +0200\" "
      "BODY[2]<0> {5}\r\nab\r\nc BODY[HEADER.FIELDS (X-A)] ~{3}\r\n\0\1\2 X-UNKNOWN (1 2 (3)))\r\n"
      "* OK [UIDVALIDITY 1797635494] UIDs valid\r\n"
      "* ESEARCH (TAG \"V3\") UID ALL 1:3,7\r\n"
      "V7 OK [APPENDUID 38505 3955] Append completed.\r\n"
      "V8 NO [NOPERM] Permission denied\r\n"
      "* BYE shutting down\r\n"s;
  auto all = ParseAll(std::string_view(bytes.data(), bytes.size()));
  ASSERT_EQ(all.error, "");
  ASSERT_EQ(all.responses.size(), 12u);
  auto& r = all.responses;
  EXPECT_TRUE(r[0].isStatus);
  EXPECT_EQ(r[0].code, "CAPABILITY");
  EXPECT_EQ(DecodeCapabilities(r[0].codeArgs), (std::vector<std::string>{"IMAP4REV1", "LITERAL+", "AUTH=PLAIN"}));
  EXPECT_EQ(r[1].type, Response::Type::Continuation);

  auto list = DecodeList(r[2]);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->name, "R&-D");
  EXPECT_EQ(list->delimiter, '/');
  EXPECT_TRUE(list->HasFlag("\\DRAFTS"));
  auto flat = DecodeList(r[3]);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(flat->delimiter, 0);
  EXPECT_EQ(flat->name, "INBOX");

  auto status = DecodeStatus(r[4]);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->name, "Sent Items");
  EXPECT_EQ(status->messages, 25u);
  EXPECT_EQ(status->size, 263828u);
  EXPECT_EQ(status->uidValidity, 1797635483u);

  auto ns = DecodeNamespace(r[5]);
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns->shared.size(), 1u);
  EXPECT_EQ(ns->shared[0].prefix, "Public Folders/");

  auto fetch = DecodeFetch(r[6]);
  ASSERT_TRUE(fetch.ok()) << fetch.error().description;
  EXPECT_EQ(fetch->sequence, 3u);
  EXPECT_EQ(fetch->uid, 17u);
  EXPECT_TRUE(fetch->HasFlag("\\seen"));
  EXPECT_EQ(fetch->size, 103905u);
  EXPECT_EQ(fetch->internalDate, 1790940834 - 7200);
  ASSERT_EQ(fetch->sections.size(), 2u);
  EXPECT_EQ(fetch->sections[0].first, "BODY[2]<0>");
  EXPECT_EQ(fetch->sections[0].second.text, "ab\r\nc");
  EXPECT_EQ(fetch->sections[1].first, "BODY[HEADER.FIELDS (X-A)]");
  EXPECT_EQ(fetch->sections[1].second.text, std::string("\0\1\2", 3));

  EXPECT_EQ(r[7].code, "UIDVALIDITY");
  ASSERT_TRUE(r[7].codeArgs.at(0).IsNumber());
  auto uids = DecodeSearch(r[8]);
  ASSERT_TRUE(uids.ok());
  EXPECT_EQ(*uids, (std::vector<uint32_t>{1, 2, 3, 7}));
  EXPECT_EQ(r[9].tag, "V7");
  EXPECT_EQ(r[9].code, "APPENDUID");
  EXPECT_EQ(r[9].codeArgs.at(1).number, 3955u);
  EXPECT_EQ(r[10].name, "NO");
  EXPECT_EQ(r[11].name, "BYE");
}

TEST(ImapParser, BodyStructureNumbersPartsAndReadsNames) {
  const std::string bytes =
      "* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL \"8bit\" 13124 385 NIL NIL NIL NIL)"
      "(\"application\" \"pdf\" (\"name*\" \"UTF-8''R%C3%A9sum%C3%A9.pdf\") \"<id@x>\" NIL \"base64\" 90080 NIL "
      "(\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL)"
      "((\"text\" \"html\" NIL NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 500 "
      "(NIL \"Inner =?UTF-8?B?w5w=?=\" NIL NIL NIL NIL NIL NIL NIL \"<m@x>\") (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1 NIL NIL NIL NIL) 20 "
      "NIL NIL NIL NIL) \"related\" NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL))\r\n";
  auto all = ParseAll(bytes);
  ASSERT_EQ(all.error, "");
  auto f = DecodeFetch(all.responses.at(0));
  ASSERT_TRUE(f.ok()) << f.error().description;
  ASSERT_TRUE(f->body);
  const BodyPart& top = *f->body;
  EXPECT_TRUE(top.isMultipart);
  EXPECT_EQ(top.subtype, "mixed");
  ASSERT_EQ(top.children.size(), 3u);
  EXPECT_EQ(top.children[0].section, "1");
  EXPECT_EQ(top.children[0].lines, 385u);
  EXPECT_EQ(top.children[1].section, "2");
  EXPECT_EQ(top.children[1].disposition, "attachment");
  EXPECT_EQ(top.children[1].octets, 90080u);
  EXPECT_EQ(top.children[1].params.at(0).first, "name*");
  const BodyPart& related = top.children[2];
  ASSERT_EQ(related.children.size(), 2u);
  EXPECT_EQ(related.children[1].section, "3.2");
  EXPECT_TRUE(related.children[1].isMessage);
  EXPECT_EQ(related.children[1].innerSubject, "Inner =?UTF-8?B?w5w=?=");
  EXPECT_EQ(related.children[1].lines, 20u);

  // A message that is one part is part "1".
  auto single = ParseAll("* 2 FETCH (BODYSTRUCTURE (\"application\" \"zip\" NIL NIL NIL \"base64\" 8 NIL NIL NIL NIL))\r\n");
  ASSERT_EQ(single.error, "");
  auto s = DecodeFetch(single.responses.at(0));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->body->section, "1");
}

TEST(ImapParser, BadResponsesAreErrorsNotCrashesOrHugeAllocations) {
  ParserLimits small;
  small.maxLiteralBytes = 1000;
  small.maxResponseBytes = 4000;
  small.maxDepth = 10;
  struct Case {
    std::string bytes;
    std::string error;  // a part of the expected description
  } cases[] = {
      {"* 1 FETCH (BODY[] {1001}\r\n", "literal of 1001 bytes"},
      {"* 1 FETCH (BODY[] {99999999999999999999}\r\n", "bad literal length"},
      {"* 1 FETCH (BODY[] {12x}\r\n", "bad literal length"},
      {"* 1 FETCH (BODY[] {10}\r\nabc", "closed the connection"},
      {"* 1 FETCH (UID 5", "closed the connection"},
      {"* LIST (((((((((((((x)))))))))))))\r\n", "nested too deeply"},
      {"* LIST \"abc\r\n\"\r\n", "line break inside a quoted string"},
      {"* LIST \"a\\qb\"\r\n", "bad escape"},
      {"* " + std::string(5000, 'A') + "\r\n", "larger than 4000"},
      {"V1 FETCH (UID 1)\r\n", "tagged response with the status"},
      {"* OK [UNTERMINATED code\r\n", "unterminated response code"},
      {"* 12345678901234567890123 EXISTS\r\n", "number out of range"},
      {"* LIST (a))\r\n", "unexpected character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    auto all = ParseAll(c.bytes, small);
    EXPECT_NE(all.error.find(c.error), std::string::npos) << all.error;
  }
  // Decoders refuse forms they do not know instead of guessing.
  auto odd = ParseAll("* 1 FETCH (UID)\r\n* STATUS x (MESSAGES)\r\n* LIST x\r\n");
  ASSERT_EQ(odd.responses.size(), 3u);
  EXPECT_FALSE(DecodeFetch(odd.responses[0]).ok());
  EXPECT_FALSE(DecodeStatus(odd.responses[1]).ok());
  EXPECT_FALSE(DecodeList(odd.responses[2]).ok());
  EXPECT_FALSE(ExpandSequenceSet("1:4294967295", 1000).ok());
  EXPECT_FALSE(ExpandSequenceSet("3,,4", 1000).ok());
}

// The scan takes printable ASCII without an encoded word as decoded already:
// GMime's decoding leaves such text as it is.
TEST(ImapParser, PlainHeaderTextIsItsOwnDecoding) {
  for (const std::string text : {"", "Hello  world", " lead", "trail ", "x =?y", "=", "?=", "Re: [list] (bar) \"q\" <a@b>",
                                 "~!@#$%^&*()_+{}|:<>?`-=[]\\;',./"}) {
    EXPECT_EQ(maildir::DecodeHeaderText(text), text);
  }
  EXPECT_EQ(maildir::DecodeHeaderText("a =?utf-8?q?b?="), "a b");  // what the shortcut must not take
}

TEST(ImapParser, InternalDatesRoundTrip) {
  EXPECT_EQ(ParseInternalDate("02-Oct-2026 01:02:55 +0000"), 1790902975);
  EXPECT_EQ(ParseInternalDate(" 2-Oct-2026 03:02:55 +0200"), 1790902975);
  EXPECT_EQ(ParseInternalDate("2-Oct-2026 01:02:55 +0000"), 1790902975);  // no space before the day
  EXPECT_EQ(ParseInternalDate("02-Oct-2026 01:02:55 -0130"), 1790902975 + 5400);
  EXPECT_EQ(ParseInternalDate("29-Feb-2024 12:00:00 +0000"), 1709208000);
  EXPECT_EQ(ParseInternalDate("31-Dec-1999 23:59:60 +0000"), 946684800);  // a leap second
  EXPECT_FALSE(ParseInternalDate("02-Oct-2026 24:02:55 +0000"));
  EXPECT_FALSE(ParseInternalDate("02-Oct-2026 01:02:55 *0000"));
  EXPECT_EQ(FormatInternalDate(1790902975), "02-Oct-2026 01:02:55 +0000");
  EXPECT_FALSE(ParseInternalDate("02-Foo-2026 01:02:55 +0000"));
  EXPECT_FALSE(ParseInternalDate("02-Oct-2026 01:02:55"));
  // Every month's edges, leap years and centuries, the 31st of a shorter
  // month and a leap second, as timegm reads them.
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int year : {0, 1, 399, 400, 1600, 1899, 1900, 1969, 1970, 1999, 2000, 2024, 2100, 2400, 9999}) {
    for (int month = 0; month < 12; ++month) {
      for (int day : {1, 28, 29, 30, 31}) {
        char text[40];
        std::snprintf(text, sizeof text, "%02d-%s-%04d 23:59:60 -1130", day, months[month], year);
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month;
        t.tm_mday = day;
        t.tm_hour = 23;
        t.tm_min = 59;
        t.tm_sec = 60;
        EXPECT_EQ(ParseInternalDate(text), static_cast<int64_t>(timegm(&t)) + 11 * 3600 + 30 * 60) << text;
      }
    }
  }
}


// Lists get room for a few items ahead, but a server that sends many short
// lists cannot make that room grow with them.
TEST(ImapParser, RoomMadeAheadForListItemsStaysBounded) {
  std::string bytes = "* 1 FETCH (X (";
  for (int i = 0; i < 100000; ++i) bytes += "(a) ";
  bytes += "))\r\n";
  auto all = ParseAll(bytes);
  ASSERT_EQ(all.error, "");
  ASSERT_EQ(all.responses.size(), 1u);
  const Value& lists = all.responses[0].data.at(0).items.at(1);
  ASSERT_EQ(lists.items.size(), 100000u);
  size_t room = 0;
  for (const auto& l : lists.items) room += l.items.capacity() - l.items.size();
  EXPECT_LE(room, 64u * 1024);
}

// A part's LF form read from its ends as the whole copy gives it: CRLFs
// split at the edges of what is read, bare CRs, a CR at the very end.
TEST(ImapPartContent, LfEdgesFromTheEndsAreThoseOfTheWholeLfCopy) {
  std::vector<std::string> texts;
  for (size_t size : {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 8194, 9000, 12289, 20000, 70000}) {
    for (const char* form : {"crlf76", "crlf-all", "lf", "bare-cr", "mixed"}) {
      std::string t;
      const std::string f = form;
      for (size_t i = 0; t.size() < size; ++i) {
        if (f == "crlf76") t += i % 78 == 76 ? "\r\n" : "A";
        else if (f == "crlf-all") t += "\r\n";
        else if (f == "lf") t += i % 50 == 49 ? '\n' : 'b';
        else if (f == "bare-cr") t += i % 7 == 6 ? '\r' : 'c';
        else t += (i * 7919) % 5 == 0 ? "\r\n" : (i % 11 == 0 ? "\r" : "d");
      }
      t.resize(size);
      texts.push_back(t);
      if (size > 0) texts.push_back(t.substr(0, size - 1) + "\r");
    }
  }
  for (const auto& t : texts) {
    const std::string lf = maildir::ToLf(t);
    EXPECT_EQ(CountCrlfs(t), t.size() - lf.size()) << t.size();
    EXPECT_EQ(LfFormEdges(t, lf.size()), maildir::LfEdges(lf)) << t.size();
  }
}

}  // namespace
}  // namespace vnex::mapi::imap
