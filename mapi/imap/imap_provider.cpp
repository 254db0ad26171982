#include "mapi/imap/imap_provider.h"

#include <algorithm>
#include <map>
#include <optional>

#include "mapi/imap/imap_objects.h"
#include "mapi/maildir/mutf7.h"

namespace vnex::mapi::imap {

namespace {
constexpr const char* kSource = "vnex.mapi.imap";

std::string DisplayName(const std::string& component, bool utf8) {
  if (utf8) return maildir::ToValidUtf8(component);
  auto decoded = maildir::DecodeModifiedUtf7(component);
  return decoded ? *decoded : maildir::ToValidUtf8(component);
}

std::vector<std::string> Split(const std::string& name, char delimiter) {
  std::vector<std::string> parts;
  if (!delimiter) return {name};
  size_t start = 0;
  for (;;) {
    size_t at = name.find(delimiter, start);
    parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

struct Listed {
  ListEntry entry;
  std::optional<StatusEntry> status;
};

// A folder of a name space before placement.
struct Pending {
  std::map<std::string, Pending> children;  // by component as the server spells it
  std::string mailbox;                      // full name
  const Listed* listed = nullptr;
};

void Fill(ImapNode& node, const std::string& mailbox, const Listed* listed) {
  node.mailbox = mailbox;
  node.selectable = listed && !listed->entry.HasFlag("\\NOSELECT") && !listed->entry.HasFlag("\\NONEXISTENT");
  if (listed && listed->status) {
    node.messages = listed->status->messages;
    node.size = listed->status->size;
    node.uidValidity = static_cast<uint32_t>(listed->status->uidValidity.value_or(0));
    const std::string& id = listed->status->mailboxId;
    // An objectid (RFC 8474) is 1 to 255 letters, digits, "_" and "-"; anything else is not one.
    if (!id.empty() && id.size() <= 255 &&
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos) {
      node.mailboxId = id;
    }
  }
}

size_t AddNode(std::vector<ImapNode>& nodes, ImapNode node) {
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

void Place(std::vector<ImapNode>& nodes, size_t parent, const Pending& p, bool utf8) {
  std::vector<std::pair<std::string, const Pending*>> order;
  for (const auto& [component, child] : p.children) order.push_back({DisplayName(component, utf8), &child});
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, child] : order) {
    ImapNode node;
    node.key = child->mailbox;
    node.name = name;
    Fill(node, child->mailbox, child->listed);
    size_t idx = AddNode(nodes, std::move(node));
    nodes[parent].children.push_back(idx);
    Place(nodes, idx, *child, utf8);
  }
}

void Insert(Pending& root, const std::string& prefixName, const std::vector<std::string>& parts, char delimiter,
            const Listed* listed) {
  Pending* node = &root;
  std::string full = prefixName;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || !full.empty()) full += delimiter;
    full += parts[i];
    node = &node->children[parts[i]];
    node->mailbox = full;
  }
  node->listed = listed;
}

bool IsInbox(const std::string& name) {
  return name.size() == 5 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'n' && (name[2] | 0x20) == 'b' &&
         (name[3] | 0x20) == 'o' && (name[4] | 0x20) == 'x';
}

class ImapProvider : public Provider {
 public:
  explicit ImapProvider(std::string scheme) : mScheme(std::move(scheme)) {}
  std::string_view Scheme() const override { return mScheme; }
  Result<std::vector<std::shared_ptr<Store>>> OpenMailbox(std::string_view location, const std::string& account,
                                                          const std::string& serverName) override {
    return OpenMailboxWithDirectory(location, account, serverName, "");
  }
  Result<std::vector<std::shared_ptr<Store>>> OpenMailboxWithDirectory(std::string_view location,
                                                                       const std::string& account,
                                                                       const std::string& serverName,
                                                                       const std::string& directory) override;
  bool HandlesService(std::string_view) const override { return false; }
  Result<std::vector<std::shared_ptr<Store>>> OpenService(const ServiceRecord& service) override {
    return MakeError("The IMAP provider opens no profile service (" + service.name + ")", kSource);
  }
  Result<std::shared_ptr<AddressList>> OpenAddressList(std::string_view, const std::string& serverName) override {
    return MakeError("The user list of the IMAP server " + serverName +
                         " cannot be read over IMAP; name a directory in its address (;directory=ldap://...)",
                     kSource);
  }

 private:
  std::string mScheme;
};

Result<std::vector<std::shared_ptr<Store>>> ImapProvider::OpenMailboxWithDirectory(std::string_view location,
                                                                                   const std::string& account,
                                                                                   const std::string& serverName,
                                                                                   const std::string& directory) {
  auto address = ParseAddress(mScheme, location);
  if (!address) return address.error();
  if (account.empty() || account.size() > 255 ||
      std::any_of(account.begin(), account.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return MakeError("The account name " + account + " cannot name a mailbox", kSource);
  }
  auto path = CredentialsPath();
  if (!path) return path.error();
  const std::string user = address->admin.empty() ? account : address->admin;
  auto credential = FindCredential(*path, *address, user);
  if (!credential) return credential.error();
  auto client = ImapClient::Connect(*address, address->timeout);
  if (!client) return client.error();
  // The spare connections are made while this one logs on and lists (after
  // it, so that a server or proxy sees the logon's own connection first).
  ScanPrefetch::Dialer dial = [address = *address]() {
    // A server that holds back a further connection costs a short wait once.
    return ImapClient::Connect(address, std::min<std::chrono::milliseconds>(address.timeout, std::chrono::seconds(5)));
  };
  std::unique_ptr<ScanPrefetch> ahead;
  if (address->connections > 1) ahead = std::make_unique<ScanPrefetch>(static_cast<size_t>(address->connections - 1), dial);
  if (auto logon = (*client)->Logon(account, *credential); !logon) return logon.error();
  ImapClient& c = **client;
  // Names in UTF-8 where the server takes them (RFC 6855), else modified UTF-7.
  bool utf8 = false;
  if (c.Has("UTF8=ACCEPT")) {
    auto r = c.Run("ENABLE UTF8=ACCEPT", [&](Response& u) -> Result<void> {
      if (u.name != "ENABLED") return Ok();
      for (const auto& v : u.data) utf8 = utf8 || v.IsAtom("UTF8=ACCEPT");
      return Ok();
    });
    if (!r) return r.error();
  }

  Namespaces ns;
  if (c.Has("NAMESPACE")) {
    auto r = c.Run("NAMESPACE", [&](Response& u) -> Result<void> {
      if (u.name != "NAMESPACE") return Ok();
      auto decoded = DecodeNamespace(u);
      if (!decoded) return decoded.error();
      ns = std::move(*decoded);
      return Ok();
    });
    if (!r) return r.error();
  }
  if (ns.personal.empty()) ns.personal.push_back({"", '/'});

  // Every mailbox with its counts: LIST-STATUS where the server has it, else
  // STATUS for each, pipelined.
  const bool statusSize = c.Has("STATUS=SIZE");
  const std::string statusItems = std::string("(MESSAGES UIDVALIDITY") + (statusSize ? " SIZE)" : ")");
  // MAILBOXID is asked on its own: Cyrus 3.6 answers it with stray bytes
  // (line ends among them) when MESSAGES is asked in the same command.
  const bool objectId = c.Has("OBJECTID");
  const std::string idItems = "(MAILBOXID)";
  std::map<std::string, std::string> ids;  // mailbox -> MAILBOXID
  auto onId = [&](Response& u) -> Result<void> {
    if (u.name != "STATUS") return Ok();
    auto s = DecodeStatus(u);
    if (!s) return s.error();
    if (!s->mailboxId.empty()) ids[s->name] = s->mailboxId;
    return Ok();
  };
  std::vector<Listed> listed;
  std::map<std::string, StatusEntry> statuses;
  auto onList = [&](Response& u) -> Result<void> {
    if (u.name == "LIST") {
      auto e = DecodeList(u);
      if (!e) return e.error();
      listed.push_back({std::move(*e), std::nullopt});
    } else if (u.name == "STATUS") {
      auto s = DecodeStatus(u);
      if (!s) return s.error();
      statuses[s->name] = std::move(*s);
    }
    return Ok();
  };
  const bool listStatus = c.Has("LIST-STATUS");
  // SPECIAL-USE attributes (\All: Gmail's All Mail) are asked for where
  // RETURN options exist; without LIST-EXTENDED a plain LIST carries them.
  const bool specialUse = c.Has("SPECIAL-USE") && c.Has("LIST-EXTENDED");
  std::string returns;
  if (specialUse) returns = "SPECIAL-USE";
  if (listStatus) returns += std::string(returns.empty() ? "" : " ") + "STATUS " + statusItems;
  auto list = c.Send("LIST \"\" \"*\"" + (returns.empty() ? std::string() : " RETURN (" + returns + ")"));
  if (!list) return list.error();
  std::optional<std::string> idList;
  if (objectId && listStatus) {
    auto t = c.Send("LIST \"\" \"*\" RETURN (STATUS " + idItems + ")");
    if (!t) return t.error();
    idList = *t;
  }
  if (auto r = c.Await(*list, onList); !r) return r.error();
  if (idList) {
    if (auto r = c.Await(*idList, onId); !r) return r.error();
  }
  // The public namespace's own mailbox (IPM_SUBTREE) is not in "*".
  std::vector<std::string> publicRoots;
  for (const auto& p : ns.shared) {
    std::string root = p.prefix;
    if (!root.empty() && p.delimiter && root.back() == p.delimiter) root.pop_back();
    if (root.empty()) continue;
    publicRoots.push_back(root);
    std::vector<CommandPiece> cmd = {CommandPiece{"LIST \"\" "}, Quote(root)};
    if (listStatus) cmd.push_back(CommandPiece{" RETURN (STATUS " + statusItems + ")"});
    auto r = c.Run(cmd, onList);
    if (!r) return r.error();
    if (objectId && listStatus) {
      std::vector<CommandPiece> idCmd = {CommandPiece{"LIST \"\" "}, Quote(root), CommandPiece{" RETURN (STATUS " + idItems + ")"}};
      if (auto i = c.Run(idCmd, onId); !i) return i.error();
    }
  }
  std::vector<std::string> missing;
  for (const auto& l : listed) {
    if (!statuses.count(l.entry.name) && !l.entry.HasFlag("\\NOSELECT") && !l.entry.HasFlag("\\NONEXISTENT")) {
      missing.push_back(l.entry.name);
    }
  }
  std::vector<std::string> tags, idTags;
  for (const auto& name : missing) {
    std::vector<CommandPiece> cmd = {CommandPiece{"STATUS "}, Quote(name), CommandPiece{" " + statusItems}};
    auto tag = c.Send(cmd);
    if (!tag) return tag.error();
    tags.push_back(*tag);
  }
  for (const auto& l : listed) {
    if (!objectId || ids.count(l.entry.name) || l.entry.HasFlag("\\NOSELECT") || l.entry.HasFlag("\\NONEXISTENT")) continue;
    std::vector<CommandPiece> cmd = {CommandPiece{"STATUS "}, Quote(l.entry.name), CommandPiece{" " + idItems}};
    auto tag = c.Send(cmd);
    if (!tag) return tag.error();
    idTags.push_back(*tag);
  }
  for (const auto& tag : tags) {
    auto r = c.Await(tag, onList);
    if (!r && !c.healthy()) return r.error();  // a mailbox that went meanwhile just has no counts
  }
  for (const auto& tag : idTags) {
    auto r = c.Await(tag, onId);
    if (!r && !c.healthy()) return r.error();
  }
  for (auto& l : listed) {
    if (auto it = statuses.find(l.entry.name); it != statuses.end()) l.status = it->second;
    if (auto it = ids.find(l.entry.name); it != ids.end()) {
      if (!l.status) l.status = StatusEntry{l.entry.name, {}, {}, {}, {}, {}};
      l.status->mailboxId = it->second;
    }
  }

  // Which name space each mailbox is in.
  const NamespaceEntry& personal = ns.personal.front();
  auto inNamespace = [](const std::string& name, const NamespaceEntry& n) {
    return !n.prefix.empty() && name.starts_with(n.prefix);
  };
  Pending mine, inboxChildren, pub, nonIpm;
  const Listed* inbox = nullptr;
  std::map<std::string, const Listed*> publicRootEntries;
  bool hasNonIpm = false;
  std::string nonIpmName;
  for (const auto& l : listed) {
    const std::string& name = l.entry.name;
    bool skip = false;
    for (const auto& o : ns.otherUsers) skip = skip || inNamespace(name, o);
    if (skip) continue;
    bool isPublic = false;
    for (size_t k = 0; k < ns.shared.size(); ++k) {
      const NamespaceEntry& p = ns.shared[k];
      if (k < publicRoots.size() && name == publicRoots[k]) {
        publicRootEntries[name] = &l;
        isPublic = true;
        break;
      }
      if (!inNamespace(name, p)) continue;
      isPublic = true;
      auto parts = Split(name.substr(p.prefix.size()), p.delimiter);
      if (k != 0) break;  // only the first public name space is the public store
      if (parts.front() == "NON_IPM_SUBTREE") {
        hasNonIpm = true;
        nonIpmName = p.prefix + "NON_IPM_SUBTREE";
        if (parts.size() == 1) {
          nonIpm.listed = &l;
        } else {
          Insert(nonIpm, nonIpmName, std::vector<std::string>(parts.begin() + 1, parts.end()), p.delimiter, &l);
        }
      } else {
        Insert(pub, publicRoots.empty() ? "" : publicRoots[0], parts, p.delimiter, &l);
      }
      break;
    }
    if (isPublic) continue;
    std::string rest = name;
    if (!personal.prefix.empty() && rest.starts_with(personal.prefix)) rest = rest.substr(personal.prefix.size());
    if (IsInbox(name)) {
      inbox = &l;
      continue;
    }
    char d = l.entry.delimiter ? l.entry.delimiter : personal.delimiter;
    auto parts = Split(rest, d);
    if (IsInbox(parts.front()) && parts.size() > 1 && personal.prefix.empty()) {
      Insert(inboxChildren, "INBOX", std::vector<std::string>(parts.begin() + 1, parts.end()), d, &l);
    } else {
      std::string prefixName = personal.prefix;
      if (!prefixName.empty() && prefixName.back() == d) prefixName.pop_back();
      Insert(mine, prefixName, parts, d, &l);
    }
  }

  auto session = std::make_shared<ImapSession>(std::move(*client), account, serverName);
  session->SetUtf8(utf8);
  ScanPrefetch::LogOn logOn = [account, credential = *credential, utf8,
                               timeout = address->timeout](ImapClient& helper) -> Result<void> {
    if (auto logon = helper.Logon(account, credential); !logon) return logon.error();
    if (utf8) {
      if (auto r = helper.Run("ENABLE UTF8=ACCEPT"); !r) return r.error();
    }
    helper.connection().SetTimeout(timeout);
    return Ok();
  };
  ScanPrefetch::Connector connect = [dial, logOn]() -> Result<std::unique_ptr<ImapClient>> {
    auto helper = dial();
    if (!helper) return helper.error();
    if (auto on = logOn(**helper); !on) return on.error();
    return std::move(*helper);
  };
  if (ahead) session->SetReadAhead(std::move(ahead), logOn);
  session->SetReconnect(connect);
  session->SetDirectory(directory);
  for (const auto& l : listed) {
    if (l.entry.HasFlag("\\ALL")) session->SetAllMail(l.entry.name);
  }
  if (auto finished = FinishPendingRewrites(*session, *address); !finished) return finished.error();

  std::vector<ImapNode> box;
  AddNode(box, ImapNode{"@root", "", "", false, {}, {}, {}, 0, {}});
  size_t top = AddNode(box, ImapNode{"@top", "Top of Information Store", "", false, {}, {}, {}, 0, {}});
  box[0].children.push_back(top);
  ImapNode inboxNode;
  inboxNode.key = "INBOX";
  inboxNode.name = "Inbox";
  Fill(inboxNode, "INBOX", inbox);
  if (!inbox) inboxNode.selectable = true;  // INBOX always exists
  size_t inboxIdx = AddNode(box, std::move(inboxNode));
  box[top].children.push_back(inboxIdx);
  Place(box, inboxIdx, inboxChildren, utf8);
  Place(box, top, mine, utf8);

  std::vector<std::shared_ptr<Store>> stores;
  stores.push_back(std::make_shared<ImapStore>(session, StoreKind::Mailbox, std::move(box)));
  if (!ns.shared.empty() && !publicRoots.empty()) {
    std::vector<ImapNode> pubNodes;
    AddNode(pubNodes, ImapNode{"@root", "", "", false, {}, {}, {}, 0, {}});
    ImapNode ipm;
    ipm.key = publicRoots[0];
    ipm.name = "IPM_SUBTREE";
    auto rootEntry = publicRootEntries.find(publicRoots[0]);
    Fill(ipm, publicRoots[0], rootEntry == publicRootEntries.end() ? nullptr : rootEntry->second);
    size_t ipmIdx = AddNode(pubNodes, std::move(ipm));
    pubNodes[0].children.push_back(ipmIdx);
    Place(pubNodes, ipmIdx, pub, utf8);
    if (hasNonIpm) {
      ImapNode n;
      n.key = nonIpmName;
      n.name = "NON_IPM_SUBTREE";
      Fill(n, nonIpmName, nonIpm.listed);
      size_t idx = AddNode(pubNodes, std::move(n));
      pubNodes[0].children.push_back(idx);
      Place(pubNodes, idx, nonIpm, utf8);
    }
    stores.push_back(std::make_shared<ImapStore>(session, StoreKind::Public, std::move(pubNodes)));
  }
  return stores;
}
}  // namespace

std::shared_ptr<Provider> CreateImapProvider() { return std::make_shared<ImapProvider>("imap"); }
std::shared_ptr<Provider> CreateImapsProvider() { return std::make_shared<ImapProvider>("imaps"); }

}  // namespace vnex::mapi::imap
