// Connection: one client connection to vnexchanged, which is one apartment
// on the server.
//
//   auto conn = client::Connection::Open();            // starts the server if needed
//   auto folder = (*conn)->Create("VnExchange.Folder");
//   auto version = (*folder)->Get("Version");           // Variant "6.0.203"
//
// Requests are JSON-RPC 2.0, one JSON text per line (docs/protocol.md).
// While the client waits for the reply to one of its calls it serves the
// server's event requests, so events raised inside a synchronous call reach
// their handlers, and a handler may call the server in turn.
//
// A Connection and its objects are used on one thread. Closing it (or
// destroying it) makes the server release every object the client held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/line_channel.h"
#include "client/remote_object.h"
#include "client/remote_typelib.h"
#include "platform/automation/json_codec.h"

namespace vnex::client {

// The highest protocol this client speaks; a server that answers 1 is spoken to in 1.
inline constexpr int kProtocolVersion = 2;

struct ConnectOptions {
  std::string socketPath;  // empty: DefaultSocketPath()
  bool startServer = true;  // start `vnexchanged --embedding` when none listens
  std::string serverPath;   // empty: FindServerExecutable()
  std::chrono::milliseconds startTimeout{10000};
  int protocol = kProtocolVersion;  // the highest version to ask for (1: records as objects)
};

struct EventEnvelope;  // what an event's text says before it is parsed

// One event request of the server, as the handler sees it.
struct Event {
  uint32_t cookie = 0;
  std::string name;                             // "NewFolder"
  int32_t dispid = 0;
  const automation::MemberInfo* member = nullptr;  // null when the type library lacks it
  // The arguments in declaration order. Arguments declared by reference go
  // back to the server when the handler changed them.
  std::vector<automation::Variant> args;
  // The indexes of the parameterised property whose values came with the
  // event (Folder.Files 1..100): reading them costs no round trip. Empty when
  // none came.
  std::optional<automation::ClassInfo::Prefetch> prefetch;
  // The records among those values as the server wrote them, for a handler
  // that reads them itself (RowText) rather than as objects, which are then
  // never made: valid until the handler returns. Absent when they came in
  // another form.
  struct Rows {
    std::string_view text;  // [[index, cell, ...], ...]
    std::string className;
    std::vector<std::string> columns;
    std::vector<automation::VT> types;
    bool others = false;  // values that are not rows came too
  };
  std::optional<Rows> rows;
};
// A failing handler changes nothing; the server is told that it failed.
using EventHandler = std::function<Result<void>(Event&)>;

struct AdviseOptions {
  // Events (by name, any letter case) whose handler needs no answer to go
  // back: the server is asked to send them as notifications and not to wait
  // for the client at all; a server that does not offer that gets its answer
  // (no changed arguments) as soon as one arrives, before it is decoded and
  // handled. Either way the server goes on while the client works, as if
  // the handler called AnswerEvent first (see there). Only where the server
  // sends the prefetched values along (it granted them in advise): without
  // them a handler would have to read from the event while it is open.
  std::vector<std::string> answerOnArrival;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects to the server (see ConnectOptions), says hello and reads the
  // type library. Fails when no server answers in time, when the process on
  // the socket runs as another user, or when it speaks another protocol
  // version.
  static Result<std::shared_ptr<Connection>> Open(const ConnectOptions& options = {});
  // The same over a socket that is already connected (takes it over); the
  // caller vouches for the peer, whose user is not checked here.
  static Result<std::shared_ptr<Connection>> Adopt(LineChannel channel, std::string socketPath,
                                                   int protocol = kProtocolVersion);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& SocketPath() const { return mSocketPath; }
  // The server's version text ("6.0.203") and protocol number from its hello.
  const std::string& ServerVersion() const { return mServerVersion; }
  int Protocol() const { return mProtocol; }
  // The settings the server took from the environment it was started in
  // (LDAPURI, LDAPBASE, LDAPCONF, LDAPRC, documents; null where unset); an
  // empty object from a server that does not say.
  const automation::Json& ServerSettings() const { return mServerSettings; }
  // The server's type library; lives as long as the connection.
  const RemoteTypeLibrary& Types() const { return *mTypes; }
  bool IsOpen() const { return mChannel.IsOpen(); }
  // The server's process id (0 when unknown), e.g. to stop an embedded server.
  int ServerPid() const { return mChannel.PeerPid(); }

  // Creates an object by ProgID ("VnExchange.Folder", any letter case).
  Result<RemoteRef> Create(const std::string& progid);

  // Invokes `member` of `obj` on the server: `args` in call order (index
  // arguments first, the value last for a put); arguments passed by
  // reference come back changed. Returns the member's value.
  Result<automation::Variant> Invoke(RemoteObject& obj, const automation::MemberInfo& member,
                                     automation::InvokeKind kind, std::vector<automation::Variant>& args);

  // Connects `handler` to the events of `obj`; returns the cookie for
  // Unadvise. The handler stays connected until Unadvise or the end of the
  // connection; it is called on this thread, from Pump or from inside a call.
  Result<uint32_t> Advise(RemoteObject& obj, EventHandler handler, AdviseOptions options = {});
  Result<void> Unadvise(uint32_t cookie);

  // Serves the server's requests (events) for up to `timeout`; a zero
  // timeout serves what has arrived and returns. Fails once the server is gone.
  Result<void> Pump(std::chrono::milliseconds timeout);
  // Serves events until `done()` is true or `timeout` ran out; returns
  // whether `done()` became true.
  Result<bool> PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Sends one request and returns its result (serving events meanwhile); a
  // JSON-RPC error becomes an Error with the server's number, description
  // and source where it gave them.
  Result<automation::Json> Request(const std::string& method, automation::Json params);

  // Runs `hook` about every 100 ms while a call waits for its reply, and at
  // the end of every Pump (never inside the hook itself). The hook may call
  // the server in turn, e.g. Cancel on the object whose scan is running.
  // Empty: none.
  void SetWaitHook(std::function<void()> hook) { mWaitHook = std::move(hook); }

  // Answers the event being handled now, before its handler returns, with no
  // changed arguments: the server goes on with its work while the handler
  // finishes its own. What came with the event stays readable as copies
  // until the handler returns, but a record of it can no longer be bound
  // (kept, written to, passed on), and changes to the arguments are not
  // sent. A call the handler makes after this may have the server's next
  // event served inside it. Returns false when no event is being handled or
  // it was answered already.
  bool AnswerEvent();

  // Ends the connection; the server releases what it held. Later calls fail.
  void Close();

 private:
  friend class RemoteObject;
  friend Result<automation::Variant> InvokeRemote(automation::Object&, const automation::MemberInfo&,
                                                  automation::InvokeKind, std::vector<automation::Variant>&);
  Connection(LineChannel channel, std::string socketPath);
  Result<void> Hello(int protocol);
  // Drops the proxy of an object whose last reference went and schedules
  // the release of the server's references.
  void Forget(RemoteObject& obj);
  // Gives a record that came as a row its own server reference, read from
  // where the row came from; fails once that event has been answered.
  Result<void> BindRow(RemoteObject& obj);
  // Ends what came with the event being handled, binding first the records
  // the handler still holds.
  void EndPrefetch();
  // The records of an event's "rows" into `values`, by position.
  void DecodeRows(const automation::Json& pf, uint64_t source, const std::string& member,
                  std::map<int32_t, automation::Variant>& values, std::optional<std::string_view> rowsText);
  Result<void> FlushReleases();
  // Sends one line, preceded by the pending releases.
  Result<void> Send(const std::string& line);
  // The pending releases as notification lines (empty when none); clears them.
  std::string TakeReleases();
  Result<automation::Json> AwaitReply(int64_t id);
  // Reads one message (nullopt: timeout) and handles it: requests are
  // served, replies filed for the call that waits for them.
  Result<bool> ReadAndHandle(std::chrono::milliseconds timeout);
  // `answered`: the event was answered on arrival. `rowsText`: the text of
  // its prefetched rows, left out of `msg` (which holds [] for them).
  void ServeRequest(const automation::Json& msg, bool answered, std::optional<std::string_view> rowsText = {});
  // Answers an event on arrival when its sink asks for that; true when it did.
  bool AnswerOnArrival(const EventEnvelope& env);
  void SendEventAnswer(const automation::Json& id);
  Result<automation::Json> EncodeArgs(const std::vector<automation::Variant>& args);
  automation::Json EncodeValue(const automation::Variant& v);
  Result<automation::Variant> DecodeValue(const automation::Json& j);
  Result<automation::ObjectRef> ProxyFor(const automation::Json& ref);

  LineChannel mChannel;
  std::string mSocketPath;
  std::string mServerVersion;
  automation::Json mServerSettings = automation::Json::object();
  int mProtocol = 0;
  std::shared_ptr<RemoteTypeLibrary> mTypes;  // shared with the proxies
  int64_t mNextId = 1;
  std::set<int64_t> mWaiting;                       // calls waiting for their reply
  std::map<int64_t, automation::Json> mReplies;     // replies read by a nested wait
  std::string mServerComplaint;                     // last error the server sent without an id
  std::unordered_map<uint64_t, RemoteObject*> mProxies;  // live proxies, not owned
  std::map<uint64_t, uint64_t> mPendingReleases;         // object id -> references
  struct Sink {
    EventHandler handler;
    const automation::InterfaceInfo* events = nullptr;  // of the advised object's class
    uint64_t object = 0;                                // the advised object's id
    std::vector<std::string> answerOnArrival;           // empty unless prefetch was granted
  };
  size_t mArrivalSinks = 0;  // sinks with answerOnArrival: lines are looked at before parsing
  std::map<uint32_t, Sink> mSinks;
  // What the server sent along with the event being handled (Folder.Files(1..100)),
  // valid until the handler returns or makes a put or a method call.
  struct Prefetched {
    uint64_t object = 0;
    std::string member;
    int32_t first = 0, last = -1;
    std::map<int32_t, automation::Variant> values;
    bool answered = false;  // the event was answered: the server may have moved on
    // Rows not decoded yet (into `values`, at the first read of the member):
    // the event's prefetch object and the rows' text, both alive while it is handled.
    const automation::Json* pendingRows = nullptr;
    std::optional<std::string_view> pendingText;
  };
  // Decodes the rows of the event being handled, if not done yet.
  void DecodePendingRows();
  std::optional<Prefetched> mPrefetch;
  // The event being handled (innermost): its request id, and whether AnswerEvent answered it.
  struct Serving {
    automation::Json id;
    bool answered = false;
  };
  Serving* mServing = nullptr;
  std::function<void()> mWaitHook;
  bool mInWaitHook = false;
};

}  // namespace vnex::client
