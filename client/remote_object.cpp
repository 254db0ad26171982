#include "client/remote_object.h"

#include "client/connection.h"
#include "platform/base/ascii.h"

namespace vnex::client {

using automation::InvokeKind;
using automation::Variant;

Result<Variant> InvokeRemote(automation::Object& self, const automation::MemberInfo& member, InvokeKind kind,
                             std::vector<Variant>& args) {
  auto* remote = dynamic_cast<RemoteObject*>(&self);
  if (!remote) return automation::TypeMismatch();
  bool snapshotRead = remote->mClass->snapshot && kind == InvokeKind::Get && args.empty() && !member.isMethod;
  if (snapshotRead && remote->mRow) {
    const RemoteObject::Row& row = *remote->mRow;
    const std::vector<int32_t>& dispids = row.layout->dispids;
    for (size_t i = 0; i < dispids.size() && i < row.cells.size(); ++i)
      if (dispids[i] == member.dispid) return row.cells[i];
  } else if (snapshotRead) {
    auto it = remote->mSnapshot.find(AsciiLower(member.name));
    if (it != remote->mSnapshot.end()) return it->second;
  }
  std::shared_ptr<Connection> conn = remote->mConn.lock();
  if (!conn) return MakeError("The connection is closed", "client");
  // The call may run event handlers that drop the caller's last reference.
  RemoteRef keep(remote);
  if (remote->mRow) {
    if (auto b = conn->BindRow(*remote); !b) return b.error();
  }
  auto r = conn->Invoke(*remote, member, kind, args);
  if (r && snapshotRead) remote->mSnapshot[AsciiLower(member.name)] = *r;
  // The server may coerce what was written: the next read asks it again.
  if (r && kind == InvokeKind::Put) remote->mSnapshot.erase(AsciiLower(member.name));
  return r;
}

Result<Variant> RemoteObject::Get(const std::string& name, std::vector<Variant> index) {
  return automation::Invoke(*this, name, InvokeKind::Get, index);
}

Result<void> RemoteObject::Put(const std::string& name, Variant value, std::vector<Variant> index) {
  index.push_back(std::move(value));
  auto r = automation::Invoke(*this, name, InvokeKind::Put, index);
  if (!r) return r.error();
  return Ok();
}

Result<Variant> RemoteObject::Call(const std::string& name, std::vector<Variant>& args) {
  return automation::Invoke(*this, name, InvokeKind::Call, args);
}

Result<Variant> RemoteObject::Call(const std::string& name, std::initializer_list<Variant> args) {
  std::vector<Variant> v(args);
  return Call(name, v);
}

void RemoteObject::Teardown() {
  if (auto conn = mConn.lock()) conn->Forget(*this);
}

}  // namespace vnex::client
