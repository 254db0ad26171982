// One client connection: its apartment thread, its reader thread, the objects
// it holds and the event sinks it connected.
//
// Requests are JSON-RPC 2.0, one JSON text per line, in both directions. The
// reader thread only splits and parses lines and posts them to the
// apartment; everything else runs on the apartment's thread.
#pragma once

#include <array>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/automation/apartment.h"
#include "platform/automation/events.h"
#include "platform/automation/json_codec.h"
#include "platform/automation/json_writer.h"

namespace vnex::server {

class RpcResult;

struct ServerLimits {
  size_t maxLineBytes = 16u << 20;  // a longer request is refused, the connection goes on
  int sendTimeoutMs = 60000;        // a client that stops reading for this long is dropped
  // Lines read but not yet handled, in bytes: beyond this the connection
  // stops reading its socket until the apartment has caught up (one line of
  // any allowed size is always taken).
  size_t maxQueuedBytes = 4u << 20;
  // The classes clients may create; null: the VnExchange type library.
  const automation::TypeLibrary* library = nullptr;
};

// The texts of the last dates written in rows: a message's records share
// theirs, and a date is the dearest cell to write.
class RecentDateTexts {
 public:
  // Writes `days` as JsonWriter::Double writes it, from a kept text when it
  // is one of the last dates written (matched bit for bit: -0 is not 0).
  void Write(automation::JsonWriter& w, double days);

 private:
  struct Text {
    uint64_t bits = 0;
    std::string text;
  };
  std::array<Text, 2> mTexts{};
  size_t mNext = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes ownership of the connected socket `fd`. `onEnd` runs on the
  // apartment thread once the connection and its apartment are finished.
  // Returns null when the connection cannot be served (no thread or memory
  // for it): the client then got one error line, `fd` is closed and `onEnd`
  // never runs.
  static std::shared_ptr<Connection> Start(int fd, ServerLimits limits, std::function<void()> onEnd);
  ~Connection();

  // Sends an event request to the client and serves its calls until the reply
  // comes (or the client goes). Returns the changed arguments. Apartment thread.
  void RaiseRemoteEvent(uint32_t cookie, automation::Object& source, const automation::InterfaceInfo& iface,
                        const automation::MemberInfo& event, std::vector<automation::Variant>& args);

 private:
  Connection(int fd, ServerLimits limits, std::function<void()> onEnd);
  void ReaderLoop();
  // read() of the socket, polling briefly before it sleeps when `soon`.
  ssize_t ReadSoon(char* buf, size_t size, bool soon);
  void ApartmentMain();
  void HandleLine(const std::string& line);
  void HandleRequest(const automation::Json& req);
  // The reader's side of the bound on queued lines: waits until `cost` more
  // bytes fit (or the apartment has ended); the apartment gives them back.
  void WaitForQueueSpace(size_t cost);
  void ReleaseQueueSpace(size_t cost);
  void HandleResponse(const automation::Json& resp);
  // The protocol's methods: each writes its result into `out` or returns the error reply.
  RpcResult Dispatch(const std::string& method, const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnHello(const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnTypelib(const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnCreate(const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnInvoke(const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnRelease(const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnAdvise(const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnUnadvise(const automation::Json& params, automation::JsonWriter& out);
  RpcResult OnPing(const automation::Json& params, automation::JsonWriter& out);
  void Send(const automation::Json& message);
  void SendText(std::string text);  // one line, the newline added
  void SendError(const automation::Json& id, int code, const std::string& message,
                 const automation::Json& data = nullptr);
  void ReleaseAll();
  // Drops `count` of the client's references to object `id`; false when the
  // connection holds no such object.
  bool ReleaseObject(uint64_t id, uint64_t count, uint64_t* left);

  // An object reference (the fields after "$t"): one more reference counted.
  void WriteObject(automation::JsonWriter& w, const automation::ObjectRef& obj);
  // A record's properties: the members of "props", or the cells of a row.
  void WriteSnapshot(automation::JsonWriter& w, automation::Object& obj, bool row);
  void WriteValue(automation::JsonWriter& w, const automation::Variant& v);
  // An event's "prefetch" member.
  void WritePrefetch(automation::JsonWriter& w, automation::Object& source);
  const std::vector<const automation::MemberInfo*>& Columns(const automation::ClassInfo& cls);
  // The object of an id as the client sends it ({"$t":"obj","id":N} or N).
  Result<automation::ObjectRef> DecodeObject(const automation::Json& j);
  Result<automation::ObjectRef> ObjectById(const automation::Json& id);
  Result<automation::Variant> DecodeValue(const automation::Json& j);
  Result<automation::ObjectRef> ObjectParam(const automation::Json& params);

  int mFd;
  ServerLimits mLimits;
  std::function<void()> mOnEnd;
  automation::Apartment mApartment;
  std::thread mReader, mMain;
  std::mutex mWriteMutex;
  std::atomic<bool> mClosed{false};  // the client is gone (set by the reader)
  // Bytes of lines posted and not yet handled; the reader waits on mQueueSpace.
  std::atomic<size_t> mQueuedBytes{0};
  std::atomic<bool> mReaderWaiting{false};
  bool mApartmentEnded = false;  // guarded by mQueueMutex
  std::mutex mQueueMutex;
  std::condition_variable mQueueSpace;
  // Requests being handled on the apartment's stack, one inside another's
  // yield or event wait.
  int mCallDepth = 0;

  // Objects the client holds: id -> (object, references handed out).
  struct Held {
    automation::ObjectRef obj;
    uint64_t refs = 0;
  };
  std::unordered_map<uint64_t, Held> mObjects;
  std::unordered_map<automation::Object*, uint64_t> mIds;
  uint64_t mNextObjectId = 1;
  size_t mPeakObjects = 0;  // the most objects held at once (ping reports it)
  // Event connections: cookie per (object id, source cookie).
  struct Advised {
    automation::ObjectRef obj;
    uint32_t sourceCookie;
    bool prefetch = false;  // send the class's event prefetch with every event
    std::vector<int32_t> notify;  // dispids of the events sent as notifications, without waiting
  };
  std::map<uint32_t, Advised> mAdvised;
  uint32_t mNextCookie = 1;
  // Outstanding event requests: request id -> reply (once it came).
  std::map<int64_t, std::optional<automation::Json>> mPendingEvents;
  int64_t mNextEventId = 1;
  // The waits for event replies learn on their own: a client that answers
  // as the event arrives is waited for awake, one whose handler takes its
  // time asleep, whatever the spin of its ordinary calls.
  automation::SpinBudget mEventSpin;
  size_t mLastEventBytes = 256;  // the last event's size, to reserve the next one's
  RecentDateTexts mRowDates;
  int mProtocol = 1;             // as agreed in hello
  bool mInSnapshot = false;      // writing a record's properties
  std::unordered_map<const automation::ClassInfo*, std::vector<const automation::MemberInfo*>> mColumns;
};

}  // namespace vnex::server
