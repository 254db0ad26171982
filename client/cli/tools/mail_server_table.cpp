/*
 * Edits and prints the mail servers and profiles held in a ProfileStore. Adding and removing run
 * inside the store's Update, as a callback that looks the name up and changes the list it is
 * given; the listing functions work on what Load returns. AddMailServer has CheckAddress test the
 * address first, so a malformed one is refused before the store is touched.
 */
#include "client/cli/tools/mail_server_table.h"

#include <cstdio>

#include "mapi/entry_id.h"
#include "mapi/imap/imap_address.h"
#include "mapi/ldap_ab/directory_address.h"

namespace vnex::cli::tools {

namespace {
constexpr const char* kSource = "vnex.mapi.tools";

Result<void> CheckAddress(const std::string& address) {
  auto colon = address.find(':');
  // A colon in first place is refused as well, since the scheme before it would be empty.
  if (colon == std::string::npos || colon == 0) {
    return MakeError("The address " + address + " names no provider (write maildir:/path or imap://host)", kSource);
  }
  std::string scheme = address.substr(0, colon), location = address.substr(colon + 1);
  // For "maildir:mail" the location is "mail", which is refused; "maildir:/srv/mail" passes.
  // Schemes other than maildir, imap and imaps get no check beyond the colon.
  if (scheme == "maildir" && (location.empty() || location[0] != '/')) {
    return MakeError("A maildir address needs an absolute path: maildir:/path", kSource);
  }
  // The offset `colon + 1` was found in the full address and is reused on its store part, which
  // relies on that part still starting with the scheme.
  if (scheme == "imap" || scheme == "imaps") {
    // Checked as a logon reads it (no secret in it, known options), without
    // the directory part, which the session splits off first.
    auto parsed = mapi::imap::ParseAddress(scheme, mapi::ldap_ab::SplitServerAddress(address).store.substr(colon + 1));
    if (!parsed) return parsed.error();
  }
  return Ok();
}

std::string ValueText(const automation::Variant& v) {
  using automation::VT;
  switch (v.type()) {
    case VT::Str: return v.AsStr();
    case VT::I4: return std::to_string(v.AsI4());
    case VT::Bool: return v.AsBool() ? "true" : "false";
    case VT::Bytes: return mapi::EntryIdToText(v.AsBytes());
    case VT::Date: return automation::OleDateToIso(v.AsDate());
    // Other value types print as nothing, leaving the property's line with its tag and an empty
    // value.
    default: return "";
  }
}
}  // namespace

Result<void> AddMailServer(mapi::ProfileStore& store, const std::string& name, const std::string& address) {
  if (name.empty()) return MakeError("A mail server needs a name", kSource);
  if (auto r = CheckAddress(address); !r) return r;
  // The lookup and the append work on the same data, so the duplicate check sees exactly the list
  // that is extended.
  return store.Update([&](mapi::ProfileData& d) -> Result<void> {
    if (const mapi::MailServerRecord* m = d.FindMailServer(name)) {
      if (m->address == address) return Ok();
      // The message shows the stored name, which may differ in letter case from the one given.
      return MakeError("The mail server " + m->name + " is already registered for " + m->address +
                           "; remove it first",
                       kSource);
    }
    d.mailServers.push_back({name, address});
    return Ok();
  });
}

Result<void> RemoveMailServer(mapi::ProfileStore& store, const std::string& name) {
  return store.Update([&](mapi::ProfileData& d) -> Result<void> {
    const mapi::MailServerRecord* m = d.FindMailServer(name);
    if (!m) return MakeError("No mail server named " + name + " is registered", kSource);
    // `m` points into the vector's own storage, so the subtraction gives its index: 2 for the
    // third record. The erase invalidates `m`, so it must not be used afterwards.
    d.mailServers.erase(d.mailServers.begin() + (m - d.mailServers.data()));
    return Ok();
  });
}

Result<std::vector<mapi::MailServerRecord>> ListMailServers(const mapi::ProfileStore& store) {
  auto d = store.Load();
  if (!d) return d.error();
  return d->mailServers;
}

Result<std::string> MailServerListText(const mapi::ProfileStore& store) {
  auto list = ListMailServers(store);
  if (!list) return list.error();
  if (list->empty()) return std::string("No mail servers are registered.\n");
  std::string out;
  for (const auto& m : *list) out += m.name + "\t" + m.address + "\n";
  return out;
}

Result<std::string> ProfileListText(const mapi::ProfileStore& store) {
  auto d = store.Load();
  if (!d) return d.error();
  if (d->profiles.empty()) return std::string("No MAPI profiles.\n");
  std::string out;
  for (const auto& p : d->profiles) {
    // The default is matched by exact spelling; if `defaultProfile` equals no profile's name, no
    // line is marked.
    out += p.name + (p.name == d->defaultProfile ? " (default)" : "") + "\n";
    for (const auto& s : p.services) {
      out += "  " + s.name + " (" + s.displayName + ")\n";
      for (const auto& prop : s.properties) {
        // "0x", eight hex digits and the terminator take 11 bytes, so 16 are enough for a 32-bit
        // tag. A tag of 31 prints as 0x0000001F.
        char tag[16];
        snprintf(tag, sizeof tag, "0x%08X", prop.tag);
        out += std::string("    ") + tag + " = " + ValueText(prop.value) + "\n";
      }
    }
  }
  return out;
}

}  // namespace vnex::cli::tools
