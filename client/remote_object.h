// RemoteObject: a server object as an automation::Object of the client.
//
// A Variant can hold it and automation::Invoke dispatches on it like on a
// local object: every member of its class forwards over the connection.
// Records whose class travels with a snapshot (File) answer property reads
// from it without a round trip; writes always go to the server. A record
// that came as a row of an event has no server reference until it needs one
// (a write, a read of what the row lacks, or a handler that keeps it). When the last
// reference goes, the references the server handed out for this object are
// released with the connection's next message.
//
// A RemoteObject is used on the thread that uses its connection. It does not
// keep the connection alive: once the connection is gone every member fails
// with "The connection is closed", while Class() stays valid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/object.h"
#include "platform/automation/variant.h"

namespace vnex::client {

class Connection;
class RemoteTypeLibrary;

class RemoteObject : public automation::Object {
 public:
  const automation::ClassInfo& Class() const override { return *mClass; }
  // The server's id of the object within its connection.
  uint64_t Id() const { return mId; }
  // The connection the object lives on; null once it is gone.
  std::shared_ptr<Connection> Owner() const { return mConn.lock(); }

  // Reads property `name` (with `index` arguments for a parameterised one).
  Result<automation::Variant> Get(const std::string& name, std::vector<automation::Variant> index = {});
  // Writes property `name`; `index` arguments go before the value.
  Result<void> Put(const std::string& name, automation::Variant value, std::vector<automation::Variant> index = {});
  // Calls method `name`; arguments the method takes by reference come back
  // changed in `args`. Returns the method's result (empty for none).
  Result<automation::Variant> Call(const std::string& name, std::vector<automation::Variant>& args);
  Result<automation::Variant> Call(const std::string& name, std::initializer_list<automation::Variant> args = {});

 protected:
  void Teardown() override;

 private:
  friend class Connection;
  friend Result<automation::Variant> InvokeRemote(automation::Object&, const automation::MemberInfo&,
                                                  automation::InvokeKind, std::vector<automation::Variant>&);
  RemoteObject(std::weak_ptr<Connection> conn, uint64_t id, std::shared_ptr<const RemoteTypeLibrary> types,
               const automation::ClassInfo* cls)
      : mConn(std::move(conn)), mId(id), mTypes(std::move(types)), mClass(cls) {}

  std::weak_ptr<Connection> mConn;
  uint64_t mId;
  // The class lives in the type library, which the object keeps alive: its
  // type information outlives the connection.
  std::shared_ptr<const RemoteTypeLibrary> mTypes;
  const automation::ClassInfo* mClass;
  uint64_t mServerRefs = 0;             // references the server counted for us
  std::unordered_map<std::string, automation::Variant> mSnapshot;  // lower-case names
  // A record that came as a row of an event: no server id (0) and no
  // reference until it is bound to the object it copies (Connection::BindRow),
  // which is possible while that event's prefetched values are valid.
  struct RowLayout {
    uint64_t source = 0;  // the object whose property the row was read from
    std::string member;   // that property (Files)
    std::vector<std::string> names;  // per cell: the property, lower case
    std::vector<int32_t> dispids;    // per cell: its dispatch id in the class (INT32_MIN: none)
  };
  struct Row {
    std::shared_ptr<const RowLayout> layout;
    int32_t index = 0;
    std::vector<automation::Variant> cells;
  };
  std::unique_ptr<Row> mRow;
};

using RemoteRef = automation::Ref<RemoteObject>;

// The forwarding call every member of a remote class is bound to: sends the
// invocation to the server of `self` (a RemoteObject; any other object gets
// a type mismatch) and writes by-reference results back into `args`.
Result<automation::Variant> InvokeRemote(automation::Object& self, const automation::MemberInfo& member,
                                         automation::InvokeKind kind, std::vector<automation::Variant>& args);

}  // namespace vnex::client
