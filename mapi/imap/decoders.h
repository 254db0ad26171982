// Typed readings of the IMAP responses the provider uses: capabilities,
// LIST, STATUS, NAMESPACE, ACL, SEARCH/ESEARCH, FETCH with BODYSTRUCTURE and
// ENVELOPE. Each fails with a description on a response that does not have
// the form RFC 9051 (and RFC 4314 for ACL, RFC 2342 for NAMESPACE) gives it;
// items it does not know are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapi/imap/response_parser.h"

namespace vnex::mapi::imap {

using Params = std::vector<std::pair<std::string, std::string>>;  // names lower-cased

// Capability names, upper-cased, from "* CAPABILITY ..." data or a
// [CAPABILITY ...] response code.
std::vector<std::string> DecodeCapabilities(const std::vector<Value>& items);

struct ListEntry {
  std::vector<std::string> flags;  // "\NOSELECT", upper-cased
  char delimiter = 0;              // 0: NIL (a flat name space)
  std::string name;                // as the server sent it (modified UTF-7 unless UTF8=ACCEPT)
  bool HasFlag(const char* upper) const;
};
Result<ListEntry> DecodeList(const Response& r);

struct StatusEntry {
  std::string name;
  std::optional<uint64_t> messages, size, uidValidity, uidNext;
  std::string mailboxId;  // RFC 8474, empty when not given
};
Result<StatusEntry> DecodeStatus(const Response& r);

struct NamespaceEntry {
  std::string prefix;
  char delimiter = 0;
};
struct Namespaces {
  std::vector<NamespaceEntry> personal, otherUsers, shared;
};
Result<Namespaces> DecodeNamespace(const Response& r);

struct AclEntry {
  std::string identifier, rights;
};
struct AclData {
  std::string mailbox;
  std::vector<AclEntry> entries;
};
Result<AclData> DecodeAcl(const Response& r);

// UIDs of "* SEARCH n n ..." or of the ALL part of "* ESEARCH ... UID ALL set".
Result<std::vector<uint32_t>> DecodeSearch(const Response& r);
// Expands a sequence set "1:3,7" (no "*"); fails on a malformed one or more
// than `limit` numbers.
Result<std::vector<uint32_t>> ExpandSequenceSet(const std::string& set, size_t limit);

struct BodyPart {
  std::string type, subtype;  // lower-cased
  Params params;
  std::string id, description, encoding;  // encoding lower-cased
  uint64_t octets = 0;
  uint64_t lines = 0;       // text and message parts
  std::string disposition;  // lower-cased, empty when none
  Params dispositionParams;
  std::string section;  // "1", "2.1"; "" for a multipart at the top
  std::vector<BodyPart> children;  // the parts of a multipart
  bool isMultipart = false;
  bool isMessage = false;  // message/rfc822 or message/global
  std::string innerSubject;  // raw, from the attached message's envelope
};
// Reads a BODYSTRUCTURE value; sections are numbered as RFC 9051 6.4.5 does.
Result<BodyPart> DecodeBodyStructure(const Value& v, size_t maxParts = 10000);

struct Envelope {
  std::string subject;  // raw (RFC 2047 words undecoded)
  std::string fromName, fromAddress;
  std::string messageId;
};

struct FetchData {
  uint64_t sequence = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<uint64_t> size;
  std::optional<int64_t> internalDate;  // Unix seconds, UTC
  std::optional<int64_t> saveDate;
  std::optional<Envelope> envelope;
  std::optional<BodyPart> body;
  // BODY[...] items: "BODY[2]<0>" -> the value (a string, possibly sunk).
  std::vector<std::pair<std::string, Value>> sections;
  bool HasFlag(const char* name) const;  // any letter case
};
// Reads "* n FETCH (...)"; the section values and flags are moved out of `r`.
Result<FetchData> DecodeFetch(Response& r);

// Of a part's content as the server sends it: its CRLFs, and the edges the
// attachment keys take of its LF form (its first 4 KiB and, after those, its
// last 4 KiB at most; maildir::LfEdges of maildir::ToLf), read from its ends
// alone. `lfLength` is the LF form's length: text.size() - CountCrlfs(text).
uint64_t CountCrlfs(std::string_view text);
std::string LfFormEdges(std::string_view text, uint64_t lfLength);

// "02-Oct-2026 01:02:55 +0000" as Unix seconds.
std::optional<int64_t> ParseInternalDate(const std::string& text);
// Unix seconds as an INTERNALDATE text in UTC.
std::string FormatInternalDate(int64_t seconds);

}  // namespace vnex::mapi::imap
