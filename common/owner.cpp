#include "common/owner.h"

#include <algorithm>
#include <vector>

#include "common/owner_cache.h"
#include "platform/automation/apartment.h"
#include "platform/ldap/ado_connection.h"
#include "platform/ldap/filter_escape.h"
#include "platform/ldap/gc_namespace.h"
#include "platform/os/account_lookup.h"
#include "platform/os/security_descriptor.h"
#include "platform/os/text_case.h"

namespace vnex {

namespace {

constexpr const char* kNotAvailable = "Not available";

using automation::DoEvents;

size_t CodePoints(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An account whose names fit the lookup's buffers; a longer name makes the
// lookup fail as it does for a too-small buffer.
bool FitsBuffers(const os::Account& a) {
  return CodePoints(a.name) < kOwnerNameBufferChars && CodePoints(a.domain) < kOwnerNameBufferChars;
}

// The distinguished name of the person with this account name in the global
// catalog, or empty. Failures of the directory objects are recorded as the
// pending error and leave the name empty.
std::string GlobalCatalogUserDn(const std::string& accountName) {
  std::string catalogPath;
  auto children = ldap::EnumerateGcNamespace();
  if (children.ok()) {
    for (const ldap::GcChild& child : *children) {
      DoEvents();
      catalogPath = child.adsPath;
    }
  } else {
    automation::RaiseError(children.error());
  }

  ldap::AdoConnection connection;
  connection.SetProvider("ADsDSOObject");
  automation::OkOrRaise(connection.Open("ADs Provider", "", ""));
  std::string command = "<" + catalogPath +
                        ">;(&(objectClass=user)(objectCategory=person)(samaccountName=" +
                        ldap::EscapeFilterValue(accountName) +
                        "));userPrincipalName,cn,distinguishedName;subtree";
  auto records = connection.Execute(command);
  DoEvents();

  std::string dn;
  if (records.ok()) {
    ldap::Recordset& rs = *records;
    if (rs.Eof() && rs.Bof()) {
      dn.clear();
    } else if (!rs.Eof()) {
      dn = automation::ValueOrRaise(rs.Text("distinguishedName"));
    }
    rs.Close();
  } else {
    automation::RaiseError(records.error());
  }
  connection.Close();
  DoEvents();
  return dn;
}

}  // namespace

std::string TrimAtNull(const std::string& text) {
  std::string_view s(text);
  s = s.substr(0, s.find('\0'));
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string SidToText(os::SidView sid) {
  if (!os::IsValidSid(sid)) return {};
  auto a = os::GetSidIdentifierAuthority(sid);
  int count = os::GetSidSubAuthorityCount(sid);
  std::string text = "S-1-";
  if (a[0] != 0 || a[1] != 0) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += "0x";
    for (uint8_t b : a) {
      text += kHex[b >> 4];
      text += kHex[b & 0x0F];
    }
  } else {
    uint32_t value = static_cast<uint32_t>(a[2]) << 24 | static_cast<uint32_t>(a[3]) << 16 |
                     static_cast<uint32_t>(a[4]) << 8 | a[5];
    text += std::to_string(value);
  }
  for (int i = 0; i < count; ++i) {
    text += '-';
    text += std::to_string(os::GetSidSubAuthority(sid, i));
  }
  return text;
}

std::string ResolveOwner(const automation::Variant& descriptorValue, const std::string& homeserver) {
  DoEvents();
  std::string result = kNotAvailable;
  if (descriptorValue.type() != automation::VT::Bytes) return result;
  const automation::Bytes& value = descriptorValue.AsBytes();
  if (value.size() < 2) return result;  // last index 0 (or no bytes at all)
  // A scan meets the same few descriptors again and again: the value the
  // cache answered last, with the cache unchanged since, gets that answer
  // again, with what the cache's look-up does to the pending error.
  OwnerCollection& owners = ColOwnersOfThread();
  if (OwnerCollection::Answer& last = owners.LastAnswer();
      last.generation == owners.Generation() && last.value == value) {
    automation::ClearError();
    return last.owner;
  }

  size_t h = static_cast<size_t>(value[0]) + 256u * value[1];
  std::vector<uint8_t> descriptor;
  if (h < value.size()) {
    size_t length = std::min(value.size() - h, kOwnerDescriptorBufferSize);
    descriptor.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      DoEvents();
      descriptor.push_back(value[h + i]);
    }
  }

  if (!os::IsValidSecurityDescriptor(descriptor)) return kNotAvailable;
  DoEvents();
  auto owner = os::GetSecurityDescriptorOwner(descriptor);
  if (!owner.ok()) return kNotAvailable;
  DoEvents();
  os::SidView ownerSid = owner->owner;
  if (!os::IsValidSid(ownerSid)) return kNotAvailable;
  DoEvents();

  std::string sidText = SidToText(ownerSid);
  if (IsOwnerCached(sidText)) {
    // Entries under a SID key are only ever this SID's result.
    auto entry = ColOwnersOfThread().Item(sidText);
    if (entry.ok() && os::FoldCase((*entry)->SID) == os::FoldCase(sidText)) {
      std::string cached = CacheOwner("", automation::Currency{}, 0, false, sidText);
      if (!cached.empty()) {
        OwnerCollection& now = ColOwnersOfThread();  // the yields above may have served a Clear
        now.LastAnswer() = {value, cached, now.Generation()};
        return cached;
      }
    }
  }

  auto sid = os::Sid::FromView(ownerSid);
  Result<os::Account> lookup = sid.ok() ? os::LookupAccountSid("", *sid)
                                        : Result<os::Account>(sid.error());
  bool found = lookup.ok() && FitsBuffers(*lookup);
  if (!found) {
    DoEvents();
    lookup = sid.ok() ? os::LookupAccountSid(homeserver, *sid) : Result<os::Account>(sid.error());
    found = lookup.ok() && FitsBuffers(*lookup);
  }
  std::string accountName = found ? TrimAtNull(lookup->name) : std::string();
  std::string domainName = found ? TrimAtNull(lookup->domain) : std::string();

  std::string ownerText;
  if (accountName.empty()) {
    ownerText = sidText;
  } else if (domainName.empty()) {
    ownerText = accountName;
  } else {
    ownerText = domainName + "\\" + accountName;
    if (domainName != "BUILTIN") {
      std::string dn = GlobalCatalogUserDn(accountName);
      if (!dn.empty() &&
          os::ToLowerCase(dn).find(os::ToLowerCase("dc=" + domainName + ",")) != std::string::npos)
        ownerText = dn;
    }
  }
  if (!ownerText.empty()) result = ownerText;

  ColOwners record;
  record.OwnerName = result;
  record.SID = sidText;
  record.System = found ? static_cast<int16_t>(lookup->use) : int16_t{0};
  (void)ColOwnersOfThread().Add(sidText, std::move(record));
  return result;
}

}  // namespace vnex
