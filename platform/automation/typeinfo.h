// Type information: classes, interfaces, members, events and enumerations as
// data. Dispatch (dispatch.h) and the type library served to clients are both
// made from it, so a member is declared once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/object.h"
#include "platform/automation/variant.h"

namespace vnex::automation {

// A parameter's or a property's type; `name` names the enumeration or the
// class for enumeration- and object-typed values.
struct TypeDesc {
  VT vt = VT::Empty;
  std::string name;
};

struct ParamInfo {
  std::string name;
  TypeDesc type;
  bool optional = false;
  bool byref = false;
};

enum class InvokeKind : uint8_t { Get, Put, Call };
const char* InvokeKindName(InvokeKind k);

// The bound implementation of one entry: called with the arguments in call
// order (index arguments first, the value to put last); by-reference
// arguments are written back into `args`.
using BoundCall = std::function<Result<Variant>(Object& self, std::vector<Variant>& args)>;

struct MemberInfo {
  std::string name;
  int32_t dispid = 0;
  bool isMethod = false;
  bool canGet = false;
  bool canPut = false;
  bool putFirst = false;  // the write entry precedes the read entry in the interface
  std::vector<ParamInfo> params;  // method arguments, or the index arguments of a property
  TypeDesc type;                  // property type or method result (Empty: none)
  BoundCall get, put, call;
};

struct InterfaceInfo {
  std::string name;
  bool dispatchOnly = false;  // event interfaces: implemented by the client
  std::vector<MemberInfo> members;

  // Case-insensitive, as automation names are.
  const MemberInfo* Find(const std::string& name) const;
  const MemberInfo* FindId(int32_t dispid) const;
};

struct EnumInfo {
  std::string name;
  std::vector<std::pair<std::string, int32_t>> values;
};

// Receives the properties of a record in interface order, one call each
// (see ClassInfo::readSnapshot).
class SnapshotSink {
 public:
  virtual void Str(std::string_view v) = 0;
  virtual void Date(OleDate v) = 0;
  virtual void Cy(Currency v) = 0;
  virtual void I2(int16_t v) = 0;
  virtual void Other(const Variant& v) = 0;

 protected:
  ~SnapshotSink() = default;
};

struct ClassInfo {
  std::string name;
  std::string progid;  // empty for classes clients cannot create
  bool creatable = false;
  // Records whose properties travel with every reference on the wire, so a
  // client reads them without a round trip (writes still go to the server).
  bool snapshot = false;
  // For a snapshot class: its snapshot properties (readable, no arguments,
  // not object-typed, in interface order) read straight from the record, the
  // values exactly as their getters return them. Null: read through dispatch.
  std::function<void(Object& self, SnapshotSink& out)> readSnapshot;
  // A parameterised property that event handlers read for a range of indexes
  // (Folder.Files(1..100)): a client that asks for it gets those values with
  // every event, instead of one round trip each.
  struct Prefetch {
    std::string member;
    int32_t first = 0, last = -1;
  };
  std::optional<Prefetch> eventPrefetch;
  InterfaceInfo iface;
  std::optional<InterfaceInfo> events;
  std::function<ObjectRef()> factory;  // for creatable classes
};

// The type library: every class and enumeration of the server.
class TypeLibrary {
 public:
  TypeLibrary(std::string name, std::string version) : mName(std::move(name)), mVersion(std::move(version)) {}
  // Classes and enumerations must outlive the library (they are static data).
  void Add(const ClassInfo* cls) { mClasses.push_back(cls); }
  void Add(const EnumInfo* e) { mEnums.push_back(e); }

  const std::string& Name() const { return mName; }
  const std::string& Version() const { return mVersion; }
  const std::vector<const ClassInfo*>& Classes() const { return mClasses; }
  const std::vector<const EnumInfo*>& Enums() const { return mEnums; }
  // Accepts the ProgID ("VnExchange.Folder") case-insensitively.
  const ClassInfo* FindProgId(const std::string& progid) const;
  const ClassInfo* FindClass(const std::string& name) const;

 private:
  std::string mName, mVersion;
  std::vector<const ClassInfo*> mClasses;
  std::vector<const EnumInfo*> mEnums;
};

}  // namespace vnex::automation
