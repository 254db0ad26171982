#include "server/connection.h"

#include <algorithm>
#include <bit>
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/automation/dispatch.h"
#include "common/find_system_folders.h"
#include "common/mod/version.h"
#include "common/mod/vnex_mod.h"
#include "server/typelib.h"

namespace vnex::server {

using automation::Json;
using automation::ObjectRef;
using automation::Variant;

// A request's error reply: its JSON-RPC code and message, and the data it
// carries (the automation error, for -32000).
struct RpcError {
  int code;
  std::string message;
  Json data;
};

// What a protocol method's handler returns: done (it wrote its result), or
// the error reply instead.
class [[nodiscard]] RpcResult {
 public:
  RpcResult() = default;
  RpcResult(RpcError e) : mError(std::move(e)) {}  // NOLINT
  bool ok() const { return !mError.has_value(); }
  explicit operator bool() const { return ok(); }
  const RpcError& error() const { return *mError; }

 private:
  std::optional<RpcError> mError;
};

namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kDispatchError = -32000;  // data: {number, description, source}
constexpr int kTooDeep = -32002;

// Deeper JSON is refused before it is parsed: copying, destroying and
// decoding a parsed value recurse, and the thread's stack is finite.
constexpr size_t kMaxJsonDepth = 64;
// Requests handled inside one another (a call from an event handler, or one
// that arrives while an operation yields) grow the apartment's stack too.
constexpr int kMaxCallDepth = 32;
// What a queued line costs beyond its text (the posted work, its bookkeeping).
constexpr size_t kLineOverhead = 128;

Json ErrorData(const Error& e) {
  return Json{{"number", e.number}, {"description", e.description}, {"source", e.source}};
}

RpcError InvalidParams(const Error& e) { return RpcError{kInvalidParams, e.description, nullptr}; }
RpcError InvalidParams(std::string message) { return RpcError{kInvalidParams, std::move(message), nullptr}; }

// An integer parameter within [min, max]; anything else (a fraction, a
// string, out of range) is an invalid-params error rather than a cast.
Result<int64_t> IntegerParam(const Json& j, const char* what, int64_t min, int64_t max) {
  bool ok = false;
  int64_t v = 0;
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    ok = u <= static_cast<uint64_t>(max);
    v = ok ? static_cast<int64_t>(u) : 0;
  } else if (j.is_number_integer()) {
    v = j.get<int64_t>();
    ok = v >= min && v <= max;
  }
  if (!ok)
    return MakeError("Invalid params: " + std::string(what) + " must be an integer from " + std::to_string(min) +
                     " to " + std::to_string(max));
  return v;
}
Result<uint64_t> CountParam(const Json& j, const char* what) {
  auto v = IntegerParam(j, what, 0, INT64_MAX);
  if (!v) return v.error();
  return static_cast<uint64_t>(*v);
}
// A string parameter that must be there.
Result<const std::string*> StringParam(const Json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return MakeError(std::string("Invalid params: \"") + name + "\" is missing");
  if (!it->is_string()) return MakeError(std::string("Invalid params: ") + name + " must be a string");
  return &it->get_ref<const std::string&>();
}

// The properties of a record that travel with it.
std::vector<const automation::MemberInfo*> SnapshotColumns(const automation::ClassInfo& cls) {
  std::vector<const automation::MemberInfo*> out;
  for (const automation::MemberInfo& m : cls.iface.members)
    if (m.canGet && m.params.empty() && !m.isMethod && m.type.vt != automation::VT::Object) out.push_back(&m);
  return out;
}

// Writes a record's properties as they come: as the members of "props"
// (tagged values), or as the cells of a row (plain values; see the protocol).
class SnapshotWriter final : public automation::SnapshotSink {
 public:
  // `dates`: the texts of dates written lately, kept by the connection (rows only).
  SnapshotWriter(automation::JsonWriter& w, const std::vector<const automation::MemberInfo*>& columns, bool row,
                 const automation::ObjectWriter& objects, RecentDateTexts* dates = nullptr)
      : mW(w), mColumns(columns), mRow(row), mObjects(objects), mDates(dates) {}
  void Str(std::string_view v) override {
    if (Next()) mW.String(v);
  }
  void Date(automation::OleDate v) override {
    if (!Next()) return;
    if (mRow && std::isfinite(v.days)) {
      if (mDates) mDates->Write(mW, v.days);
      else mW.Double(v.days);
    } else {
      automation::WriteVariant(mW, Variant(v));
    }
  }
  void Cy(automation::Currency v) override {
    if (!Next()) return;
    if (mRow) mW.String(v.ToString());
    else automation::WriteVariant(mW, Variant(v));
  }
  void I2(int16_t v) override {
    if (!Next()) return;
    if (mRow) mW.Int(v);
    else automation::WriteVariant(mW, Variant(v));
  }
  void Other(const Variant& v) override {
    switch (v.type()) {
      case automation::VT::Str: Str(v.AsStr()); return;
      case automation::VT::Date: Date(v.AsDate()); return;
      case automation::VT::Cy: Cy(v.AsCy()); return;
      case automation::VT::I2: I2(v.AsI2()); return;
      case automation::VT::Object: Skip(); return;  // objects do not travel in a record
      default:
        if (Next()) automation::WriteVariant(mW, v, mObjects);
    }
  }
  // A column without a value (its getter failed, or an object): left out of
  // "props", empty in a row.
  void Skip() {
    if (mRow && Next()) mW.Null();
    else ++mIndex;
  }

 private:
  // Writes the key of the next column (for "props"); false past the last.
  bool Next() {
    if (mIndex >= mColumns.size()) return false;
    if (!mRow) mW.Key(mColumns[mIndex]->name);
    ++mIndex;
    return true;
  }
  automation::JsonWriter& mW;
  const std::vector<const automation::MemberInfo*>& mColumns;
  bool mRow;
  const automation::ObjectWriter& mObjects;
  RecentDateTexts* mDates;
  size_t mIndex = 0;
};

// Forwards a component's events to the client that connected them.
class RemoteSink : public automation::EventSink {
 public:
  RemoteSink(std::weak_ptr<Connection> conn, uint32_t cookie) : mConn(std::move(conn)), mCookie(cookie) {}
  void Invoke(automation::Object& source, const automation::InterfaceInfo& iface,
              const automation::MemberInfo& event, std::vector<Variant>& args) override {
    if (auto c = mConn.lock()) c->RaiseRemoteEvent(mCookie, source, iface, event, args);
  }

 private:
  std::weak_ptr<Connection> mConn;
  uint32_t mCookie;
};

}  // namespace

std::shared_ptr<Connection> Connection::Start(int fd, ServerLimits limits, std::function<void()> onEnd) {
#ifdef __GLIBC__
  // Lines of megabytes come and go with their clients. Blocks that large get
  // pages of their own, which go back to the system when freed; by default the
  // allocator raises that threshold after the first such free and keeps the
  // memory in its per-thread arenas long after the client has gone.
  static const bool largeBlocksMapped = ::mallopt(M_MMAP_THRESHOLD, 1 << 20) != 0;
  (void)largeBlocksMapped;
#endif
  timeval tv{limits.sendTimeoutMs / 1000, (limits.sendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Out of threads or memory: this client is told so and let go; the server
  // and its other connections go on.
  auto refuse = [fd](const char* why) {
    Json err{{"jsonrpc", "2.0"},
             {"id", nullptr},
             {"error", {{"code", kInternalError}, {"message", std::string("Cannot serve the connection: ") + why}}}};
    std::string text = err.dump() + "\n";
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  std::shared_ptr<Connection> c;
  try {
    c.reset(new Connection(fd, limits, std::move(onEnd)));
  } catch (const std::exception& e) {
    refuse(e.what());
    ::close(fd);
    return nullptr;
  }
  try {
    c->mMain = std::thread([c] { c->ApartmentMain(); });
  } catch (const std::exception& e) {
    refuse(e.what());
    return nullptr;  // the last reference: closes fd
  }
  c->mMain.detach();
  try {
    c->mReader = std::thread([c] { c->ReaderLoop(); });
  } catch (const std::exception& e) {
    refuse(e.what());
    // The apartment thread runs already: it ends as for a client that went,
    // without telling the owner, who learns of the failure from the result.
    c->mOnEnd = nullptr;
    c->mClosed = true;
    c->mApartment.Post([] {});
    return nullptr;
  }
  c->mReader.detach();
  return c;
}

Connection::Connection(int fd, ServerLimits limits, std::function<void()> onEnd)
    : mFd(fd), mLimits(limits), mOnEnd(std::move(onEnd)) {}

Connection::~Connection() {
  if (mFd >= 0) ::close(mFd);
}

void Connection::WaitForQueueSpace(size_t cost) {
  size_t limit = mLimits.maxQueuedBytes;
  if (mQueuedBytes.load() + cost <= limit) return;
  std::unique_lock lock(mQueueMutex);
  mReaderWaiting = true;
  // One line is always taken, however large, so that the limit never stalls a connection.
  mQueueSpace.wait(lock, [&] {
    size_t queued = mQueuedBytes.load();
    return queued == 0 || queued + cost <= limit || mApartmentEnded;
  });
  mReaderWaiting = false;
}

void Connection::ReleaseQueueSpace(size_t cost) {
  mQueuedBytes.fetch_sub(cost);
  if (mReaderWaiting.load()) {
    std::lock_guard lock(mQueueMutex);
    mQueueSpace.notify_one();
  }
}

ssize_t Connection::ReadSoon(char* buf, size_t size, bool soon) {
  // A client's next request follows its last reply within microseconds, and
  // a thread asleep in read() takes tens of them to wake: look for it for a
  // moment first (not on a single CPU, where the client could not run
  // meanwhile). An idle connection sleeps after that moment.
  static const bool multi = std::thread::hardware_concurrency() > 1;
  if (multi && soon) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    do {
      ssize_t n = ::recv(mFd, buf, size, MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      sched_yield();  // the client (or the apartment) may be waiting for this CPU
    } while (std::chrono::steady_clock::now() < until);
  }
  return ::read(mFd, buf, size);
}

void Connection::ReaderLoop() {
  std::string buf;
  bool discarding = false;
  char chunk[65536];
  // Whether the last line was a request: its reply, and with it the client's
  // next request, come soon. After the reply to an event the client has
  // nothing to say until the next event, which may take long.
  bool requestLast = true;
  // Work for the apartment, counted against the queue bound until it runs.
  auto post = [this](size_t cost, auto work) {
    WaitForQueueSpace(cost);
    mQueuedBytes.fetch_add(cost);
    mApartment.Post([self = shared_from_this(), cost, work = std::move(work)] {
      self->ReleaseQueueSpace(cost);
      work();
    });
  };
  auto tooLarge = [this] { SendError(nullptr, kInvalidRequest, "Request too large"); };
  for (;;) {
    ssize_t n = ReadSoon(chunk, sizeof chunk, requestLast);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') continue;
      if (discarding) {
        discarding = false;
        post(kLineOverhead, tooLarge);
      } else {
        buf.append(chunk + start, static_cast<size_t>(i) - start);
        if (buf.size() > mLimits.maxLineBytes) {
          post(kLineOverhead, tooLarge);
        } else if (!buf.empty() && buf != "\r") {
          size_t cost = buf.size() + kLineOverhead;
          requestLast = buf.find("\"method\"") != std::string::npos;
          post(cost, [this, line = std::move(buf)] { HandleLine(line); });
        }
        buf.clear();
      }
      start = static_cast<size_t>(i) + 1;
    }
    if (!discarding) {
      buf.append(chunk + start, static_cast<size_t>(n) - start);
      if (buf.size() > mLimits.maxLineBytes) {
        discarding = true;
        buf.clear();
        buf.shrink_to_fit();
      }
    }
  }
  mClosed = true;
  mApartment.Post([] {});  // wakes the apartment so that it notices
}

void Connection::ApartmentMain() {
  mApartment.Enter();
  mApartment.Run([this] { return mClosed.load(); });
  ReleaseAll();
  // A background scan the client scheduled still runs; the apartment ends
  // when no timer is left.
  mApartment.Run([this] { return mApartment.ActiveTimers() == 0; });
  VnEx_Mod::ReleaseApartmentReferences();
  ReleaseAll();
  mApartment.Shutdown();
  mApartment.Leave();
  ::shutdown(mFd, SHUT_RDWR);
  // What the client sent and nothing will handle now holds this connection
  // (and its lines): drop it, and stop the reader from waiting for room.
  mApartment.Close();
  {
    std::lock_guard lock(mQueueMutex);
    mApartmentEnded = true;
  }
  mQueueSpace.notify_all();
  if (mOnEnd) mOnEnd();
}

void Connection::ReleaseAll() {
  auto advised = std::move(mAdvised);
  mAdvised.clear();
  for (auto& [cookie, a] : advised)
    if (auto* ev = a.obj->Events()) ev->Unadvise(a.sourceCookie);
  advised.clear();
  auto objects = std::move(mObjects);
  mObjects.clear();
  mIds.clear();
  objects.clear();  // teardown of every object the client held runs here
}

void Connection::Send(const Json& message) { SendText(message.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void Connection::SendText(std::string text) {
  if (mClosed) return;
  text += '\n';
  std::lock_guard lock(mWriteMutex);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::send(mFd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Gone, or stopped reading for longer than the send timeout.
      mClosed = true;
      ::shutdown(mFd, SHUT_RDWR);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Connection::SendError(const Json& id, int code, const std::string& message, const Json& data) {
  Json err{{"code", code}, {"message", message}};
  if (!data.is_null()) err["data"] = data;
  Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", err}});
}

void Connection::HandleLine(const std::string& line) {
  if (!automation::JsonDepthWithin(line, kMaxJsonDepth)) {
    SendError(nullptr, kInvalidRequest,
              "Invalid Request: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return;
  }
  Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded()) {
    SendError(nullptr, kParseError, "Parse error");
    return;
  }
  if (!msg.is_object()) {
    SendError(nullptr, kInvalidRequest, msg.is_array() ? "Batches are not supported" : "Invalid Request");
    return;
  }
  if (msg.contains("method")) {
    if (mCallDepth >= kMaxCallDepth) {
      auto id = msg.find("id");
      bool usable = id != msg.end() && (id->is_number_integer() || id->is_string());
      SendError(usable ? *id : Json(), kTooDeep,
                "Too many calls in progress inside one another (" + std::to_string(kMaxCallDepth) + ")");
      return;
    }
    ++mCallDepth;
    HandleRequest(msg);
    --mCallDepth;
  } else if (msg.contains("result") || msg.contains("error")) {
    HandleResponse(msg);
  } else {
    auto id = msg.find("id");
    bool usable = id != msg.end() && (id->is_number_integer() || id->is_string());
    SendError(usable ? *id : Json(), kInvalidRequest, "Invalid Request");
  }
}

void Connection::HandleResponse(const Json& resp) {
  auto id = resp.find("id");
  if (id == resp.end() || !id->is_number_integer()) return;
  auto it = mPendingEvents.find(id->get<int64_t>());
  if (it == mPendingEvents.end() || it->second) return;  // unknown or answered already
  it->second = resp;
}

void Connection::HandleRequest(const Json& req) {
  // Every member is checked for its type before it is used: what a client
  // sends must never throw outside the handling of one request.
  auto idIt = req.find("id");
  bool notification = idIt == req.end();
  if (!notification && !idIt->is_null() && !idIt->is_number_integer() && !idIt->is_string()) {
    SendError(nullptr, kInvalidRequest, "Invalid Request: id must be a number or a string");
    return;
  }
  const Json id = notification ? Json() : *idIt;
  auto version = req.find("jsonrpc");
  auto method = req.find("method");
  if (version == req.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0" ||
      method == req.end() || !method->is_string()) {
    SendError(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\" and method a string");
    return;
  }
  static const Json kNoParams = Json::object();
  auto paramsIt = req.find("params");
  const Json& params = paramsIt == req.end() ? kNoParams : *paramsIt;
  if (!params.is_object()) {
    SendError(id, kInvalidParams, "Invalid params: params must be an object");
    return;
  }
  // The reply is written as the handler goes: {"jsonrpc":"2.0","id":..,"result":
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":";
  text += id.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += ",\"result\":";
  automation::JsonWriter out(text);
  RpcResult handled;
  try {
    handled = Dispatch(method->get_ref<const std::string&>(), params, out);
  } catch (const Json::exception& e) {
    // The handlers check what they read; this stays as the last guard.
    handled = RpcError{kInvalidParams, std::string("Invalid params: ") + e.what(), nullptr};
  } catch (const std::exception& e) {
    handled = RpcError{kInternalError, std::string("Internal error: ") + e.what(), nullptr};
  }
  if (notification) return;
  if (!handled) {
    SendError(id, handled.error().code, handled.error().message, handled.error().data);
    return;
  }
  text += '}';
  SendText(std::move(text));
}

void Connection::WriteObject(automation::JsonWriter& w, const ObjectRef& obj) {
  uint64_t id;
  auto it = mIds.find(obj.get());
  if (it != mIds.end()) {
    id = it->second;
    mObjects[id].refs++;
  } else {
    id = mNextObjectId++;
    mIds.emplace(obj.get(), id);
    mObjects.emplace(id, Held{obj, 1});
    mPeakObjects = std::max(mPeakObjects, mObjects.size());
  }
  const automation::ClassInfo& cls = obj->Class();
  w.Key("class");
  w.String(cls.name);
  w.Key("id");
  w.UInt(id);
  // A record inside a record's properties goes without its own: a record
  // may hold itself.
  if (cls.snapshot && !mInSnapshot) {
    mInSnapshot = true;
    w.Key("props");
    w.BeginObject();
    WriteSnapshot(w, *obj, false);
    w.EndObject();
    mInSnapshot = false;
  }
}

const std::vector<const automation::MemberInfo*>& Connection::Columns(const automation::ClassInfo& cls) {
  auto it = mColumns.find(&cls);
  if (it == mColumns.end()) it = mColumns.emplace(&cls, SnapshotColumns(cls)).first;
  return it->second;
}

void RecentDateTexts::Write(automation::JsonWriter& w, double days) {
  const uint64_t bits = std::bit_cast<uint64_t>(days);
  for (const Text& t : mTexts)
    if (t.bits == bits && !t.text.empty()) {
      w.Raw(t.text);
      return;
    }
  Text& t = mTexts[mNext];
  mNext = (mNext + 1) % mTexts.size();
  t.bits = bits;
  t.text.clear();
  automation::JsonWriter(t.text).Double(days);
  w.Raw(t.text);
}

void Connection::WriteSnapshot(automation::JsonWriter& w, automation::Object& obj, bool row) {
  const automation::ClassInfo& cls = obj.Class();
  const auto& columns = Columns(cls);
  automation::ObjectWriter objects = [this](automation::JsonWriter& ow, const ObjectRef& o) { WriteObject(ow, o); };
  SnapshotWriter sink(w, columns, row, objects, row ? &mRowDates : nullptr);
  if (cls.readSnapshot) {
    cls.readSnapshot(obj, sink);
    return;
  }
  for (const automation::MemberInfo* m : columns) {
    std::vector<Variant> none;
    auto v = automation::Invoke(obj, *m, automation::InvokeKind::Get, none);
    if (v) sink.Other(*v);
    else sink.Skip();
  }
}

void Connection::WriteValue(automation::JsonWriter& w, const Variant& v) {
  automation::WriteVariant(w, v, [this](automation::JsonWriter& ow, const ObjectRef& o) { WriteObject(ow, o); });
}

Result<ObjectRef> Connection::DecodeObject(const Json& j) {
  if (!j.is_object()) return ObjectById(j);
  auto id = j.find("id");
  if (id == j.end()) return MakeError("Bad object reference", "wire");
  return ObjectById(*id);
}

Result<ObjectRef> Connection::ObjectById(const Json& id) {
  if (!id.is_number_unsigned() && !id.is_number_integer()) return MakeError("Bad object reference", "wire");
  auto it = mObjects.find(id.get<uint64_t>());
  if (it == mObjects.end()) return MakeError("Unknown object " + id.dump(), "wire");
  return it->second.obj;
}

Result<Variant> Connection::DecodeValue(const Json& j) {
  return automation::JsonToVariant(j, [this](const Json& o) { return DecodeObject(o); });
}

Result<ObjectRef> Connection::ObjectParam(const Json& params) {
  auto it = params.find("object");
  if (it == params.end()) return MakeError("Invalid params: \"object\" is missing", "wire");
  return DecodeObject(*it);
}

bool Connection::ReleaseObject(uint64_t id, uint64_t count, uint64_t* left) {
  auto it = mObjects.find(id);
  if (it == mObjects.end()) return false;
  if (count >= it->second.refs) {
    ObjectRef last = std::move(it->second.obj);
    mIds.erase(last.get());
    mObjects.erase(it);
    *left = 0;
    last.reset();  // teardown runs now when nothing else holds the object
    return true;
  }
  it->second.refs -= count;
  *left = it->second.refs;
  return true;
}

// ---- the methods of the protocol, one handler each ----

RpcResult Connection::Dispatch(const std::string& method, const Json& params, automation::JsonWriter& out) {
  using Handler = RpcResult (Connection::*)(const Json&, automation::JsonWriter&);
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"invoke", &Connection::OnInvoke},  {"release", &Connection::OnRelease}, {"hello", &Connection::OnHello},
      {"typelib", &Connection::OnTypelib}, {"create", &Connection::OnCreate},   {"advise", &Connection::OnAdvise},
      {"unadvise", &Connection::OnUnadvise}, {"ping", &Connection::OnPing},
  };
  for (const auto& [name, handler] : kHandlers)
    if (name == method) return (this->*handler)(params, out);
  return RpcError{kMethodNotFound, "Method not found: " + method, nullptr};
}

RpcResult Connection::OnHello(const Json& params, automation::JsonWriter& out) {
  // The version the client asks for, as far as this server speaks it.
  int protocol = 1;
  if (auto p = params.find("protocol"); p != params.end()) {
    auto asked = IntegerParam(*p, "protocol", INT64_MIN, INT64_MAX);
    if (!asked) return InvalidParams(asked.error());
    protocol = static_cast<int>(std::clamp<int64_t>(*asked, 1, kProtocolVersion));
  }
  mProtocol = protocol;
  out.BeginObject();
  out.Key("protocol");
  out.Int(protocol);
  out.Key("server");
  out.String("vnexchanged");
  out.Key("typelib");
  out.String(VnExchangeTypeLibrary().Name());
  out.Key("version");
  out.String(kVersionText);
  // What this process took from the environment of the client that started
  // it and keeps for every later one: clients compare it with their own.
  out.Key("settings");
  out.BeginObject();
  for (const char* name : {"LDAPURI", "LDAPBASE", "LDAPCONF", "LDAPRC"}) {
    out.Key(name);
    if (const char* v = std::getenv(name)) out.String(v);
    else out.Null();
  }
  out.Key("documents");
  auto docs = modFindSystemFolders::FindSystemFolder(modFindSystemFolders::kPersonal);
  if (docs) out.String(*docs);
  else out.Null();
  out.EndObject();
  out.EndObject();
  return {};
}

RpcResult Connection::OnTypelib(const Json&, automation::JsonWriter& out) {
  out.Raw(automation::TypeLibraryToJson(mLimits.library ? *mLimits.library : VnExchangeTypeLibrary())
              .dump(-1, ' ', false, Json::error_handler_t::replace));
  return {};
}

RpcResult Connection::OnCreate(const Json& params, automation::JsonWriter& out) {
  auto progid = StringParam(params, "progid");
  if (!progid) return InvalidParams(progid.error());
  const automation::TypeLibrary& lib = mLimits.library ? *mLimits.library : VnExchangeTypeLibrary();
  const automation::ClassInfo* cls = lib.FindProgId(**progid);
  if (!cls || !cls->creatable || !cls->factory)
    return RpcError{kDispatchError, "Class not registered: " + **progid,
                    ErrorData(Error{static_cast<int32_t>(0x80040154u), "Class not registered", "create"})};
  ObjectRef obj = cls->factory();
  out.BeginObject();
  out.Key("$t");
  out.String("obj");
  WriteObject(out, obj);
  out.EndObject();
  return {};
}

RpcResult Connection::OnInvoke(const Json& params, automation::JsonWriter& out) {
  auto target = ObjectParam(params);
  if (!target) return InvalidParams(target.error());
  ObjectRef obj = *target;
  automation::InvokeKind kind = automation::InvokeKind::Call;
  if (auto k = params.find("kind"); k != params.end()) {
    const std::string* text = k->is_string() ? &k->get_ref<const std::string&>() : nullptr;
    if (text && *text == "get") kind = automation::InvokeKind::Get;
    else if (text && *text == "put") kind = automation::InvokeKind::Put;
    else if (!text || *text != "call") return InvalidParams("Invalid params: kind must be get, put or call");
  }
  const automation::InterfaceInfo& iface = obj->Class().iface;
  const automation::MemberInfo* member = nullptr;
  if (auto d = params.find("dispid"); d != params.end()) {
    auto dispid = IntegerParam(*d, "dispid", INT32_MIN, INT32_MAX);
    if (!dispid) return InvalidParams(dispid.error());
    member = iface.FindId(static_cast<int32_t>(*dispid));
  } else {
    auto name = StringParam(params, "member");
    if (!name) return InvalidParams(name.error());
    member = iface.Find(**name);
  }
  if (!member) {
    Error e{automation::kDispEUnknownName, "Unknown name", obj->Class().name};
    return RpcError{kDispatchError, "Unknown member of " + obj->Class().name, ErrorData(e)};
  }
  std::vector<Variant> args;
  if (auto argsIt = params.find("args"); argsIt != params.end()) {
    const Json& a = *argsIt;
    if (!a.is_array()) return InvalidParams("Invalid params: args must be an array");
    args.reserve(a.size());
    for (const Json& x : a) {
      auto v = DecodeValue(x);
      if (!v) return InvalidParams("Invalid params: " + v.error().description);
      args.push_back(std::move(v).value());
    }
  }
  auto r = automation::Invoke(*obj, *member, kind, args);
  if (!r) {
    Error e = r.error();
    if (e.source.empty()) e.source = obj->Class().name + "." + member->name;
    return RpcError{kDispatchError, e.description, ErrorData(e)};
  }
  out.BeginObject();
  bool byref = false;
  for (size_t i = 0; i < member->params.size() && i < args.size(); ++i) {
    if (!member->params[i].byref) continue;
    if (!byref) {
      out.Key("byref");
      out.BeginObject();
      byref = true;
    }
    out.Key(std::to_string(i));
    WriteValue(out, args[i]);
  }
  if (byref) out.EndObject();
  out.Key("value");
  WriteValue(out, *r);
  out.EndObject();
  return {};
}

RpcResult Connection::OnRelease(const Json& params, automation::JsonWriter& out) {
  // One object ({"object":ID,"count":N}) or many ({"objects":[[ID,N],...]}).
  if (auto many = params.find("objects"); many != params.end()) {
    if (!many->is_array()) return InvalidParams("Invalid params: objects must be a list");
    uint64_t unknown = 0;
    for (const Json& pair : *many) {
      if (!pair.is_array() || pair.size() != 2) return InvalidParams("Invalid params: [id, count] expected");
      auto id = CountParam(pair[0], "object id");
      if (!id) return InvalidParams(id.error());
      auto count = CountParam(pair[1], "count");
      if (!count) return InvalidParams(count.error());
      uint64_t left = 0;
      if (!ReleaseObject(*id, *count, &left)) ++unknown;
    }
    out.BeginObject();
    out.Key("unknown");
    out.UInt(unknown);
    out.EndObject();
    return {};
  }
  auto idIt = params.find("object");
  if (idIt == params.end()) return InvalidParams("Invalid params: \"object\" is missing");
  const Json* idJson = &*idIt;
  if (idJson->is_object()) {
    auto inner = idJson->find("id");
    if (inner == idJson->end()) return InvalidParams("Invalid params: object without \"id\"");
    idJson = &*inner;
  }
  auto id = CountParam(*idJson, "object");
  if (!id) return InvalidParams(id.error());
  uint64_t count = 1;
  if (auto countIt = params.find("count"); countIt != params.end()) {
    auto c = CountParam(*countIt, "count");
    if (!c) return InvalidParams(c.error());
    count = *c;
  }
  uint64_t left = 0;
  if (!ReleaseObject(*id, count, &left)) return InvalidParams("Unknown object " + std::to_string(*id));
  out.BeginObject();
  out.Key("refs");
  out.UInt(left);
  out.EndObject();
  return {};
}

RpcResult Connection::OnAdvise(const Json& params, automation::JsonWriter& out) {
  auto target = ObjectParam(params);
  if (!target) return InvalidParams(target.error());
  ObjectRef obj = *target;
  bool wantPrefetch = false;
  if (auto p = params.find("prefetch"); p != params.end()) {
    if (!p->is_boolean()) return InvalidParams("Invalid params: prefetch must be true or false");
    wantPrefetch = p->get<bool>();
  }
  automation::EventSource* ev = obj->Events();
  if (!ev) return RpcError{kDispatchError, obj->Class().name + " raises no events", nullptr};
  // Events the client will not answer: sent as notifications, not waited for.
  std::vector<const automation::MemberInfo*> notify;
  if (auto n = params.find("notify"); n != params.end()) {
    if (!n->is_array()) return InvalidParams("Invalid params: notify must be an array of event names");
    for (const Json& name : *n) {
      const automation::MemberInfo* m = name.is_string() ? ev->Interface().Find(name.get<std::string>()) : nullptr;
      if (!m)
        return InvalidParams("Invalid params: notify names " + name.dump(-1, ' ', false, Json::error_handler_t::replace) +
                             ", which is not an event of " + ev->Interface().name);
      if (std::find(notify.begin(), notify.end(), m) == notify.end()) notify.push_back(m);
    }
  }
  uint32_t cookie = mNextCookie++;
  uint32_t sourceCookie = ev->Advise(std::make_shared<RemoteSink>(weak_from_this(), cookie));
  bool prefetch = wantPrefetch && obj->Class().eventPrefetch.has_value();
  Advised advised{obj, sourceCookie, prefetch, {}};
  for (const automation::MemberInfo* m : notify) advised.notify.push_back(m->dispid);
  mAdvised.emplace(cookie, std::move(advised));
  out.BeginObject();
  out.Key("cookie");
  out.UInt(cookie);
  out.Key("interface");
  out.String(ev->Interface().name);
  if (!notify.empty()) {
    out.Key("notify");
    out.BeginArray();
    for (const automation::MemberInfo* m : notify) out.String(m->name);
    out.EndArray();
  }
  if (prefetch) {
    const auto& pf = *obj->Class().eventPrefetch;
    out.Key("prefetch");
    out.BeginObject();
    out.Key("first");
    out.Int(pf.first);
    out.Key("last");
    out.Int(pf.last);
    out.Key("member");
    out.String(pf.member);
    out.EndObject();
  }
  out.EndObject();
  return {};
}

RpcResult Connection::OnUnadvise(const Json& params, automation::JsonWriter& out) {
  auto c = params.find("cookie");
  if (c == params.end()) return InvalidParams("Invalid params: \"cookie\" is missing");
  auto value = IntegerParam(*c, "cookie", 0, UINT32_MAX);
  if (!value) return InvalidParams(value.error());
  uint32_t cookie = static_cast<uint32_t>(*value);
  auto it = mAdvised.find(cookie);
  if (it == mAdvised.end()) return InvalidParams("Unknown cookie " + std::to_string(cookie));
  Advised a = std::move(it->second);
  mAdvised.erase(it);
  if (auto* ev = a.obj->Events()) ev->Unadvise(a.sourceCookie);
  out.Bool(true);
  return {};
}

// How many objects the client holds here, now and at most: shows that its releases arrive.
RpcResult Connection::OnPing(const Json&, automation::JsonWriter& out) {
  out.BeginObject();
  out.Key("objects");
  out.UInt(mObjects.size());
  out.Key("peakObjects");
  out.UInt(mPeakObjects);
  out.Key("pong");
  out.Bool(true);
  out.EndObject();
  return {};
}

// ---- events ----

void Connection::WritePrefetch(automation::JsonWriter& w, automation::Object& source) {
  const auto& pf = *source.Class().eventPrefetch;
  const automation::MemberInfo* m = source.Class().iface.Find(pf.member);
  if (!m) return;
  // What the handler would read first, sent along; empty entries are left out.
  std::vector<std::pair<int32_t, Variant>> values;
  values.reserve(static_cast<size_t>(std::max(0, pf.last - pf.first + 1)));
  std::vector<Variant> index(1);
  for (int32_t i = pf.first; i <= pf.last; ++i) {
    index.assign(1, Variant(i));
    auto v = automation::Invoke(source, *m, automation::InvokeKind::Get, index);
    if (!v || v->IsEmpty() || (v->type() == automation::VT::Object && !v->AsObject())) continue;
    values.emplace_back(i, std::move(v).value());
  }
  // Protocol 2: the records among them as rows of one class, without references.
  const automation::ClassInfo* rowClass = nullptr;
  if (mProtocol >= 2)
    for (const auto& [i, v] : values)
      if (v.type() == automation::VT::Object && v.AsObject()->Class().snapshot) {
        rowClass = &v.AsObject()->Class();
        break;
      }
  auto isRow = [&](const Variant& v) {
    return rowClass && v.type() == automation::VT::Object && &v.AsObject()->Class() == rowClass;
  };
  w.Key("prefetch");
  w.BeginObject();
  if (rowClass) {
    const auto& columns = Columns(*rowClass);
    w.Key("class");
    w.String(rowClass->name);
    w.Key("columns");
    w.BeginArray();
    for (const automation::MemberInfo* c : columns) w.String(c->name);
    w.EndArray();
    w.Key("types");
    w.BeginArray();
    for (const automation::MemberInfo* c : columns) w.String(automation::VTName(c->type.vt));
    w.EndArray();
    w.Key("rows");
    w.BeginArray();
    for (const auto& [i, v] : values) {
      if (!isRow(v)) continue;
      w.BeginArray();
      w.Int(i);
      WriteSnapshot(w, *v.AsObject(), true);
      w.EndArray();
    }
    w.EndArray();
  }
  w.Key("first");
  w.Int(pf.first);
  w.Key("last");
  w.Int(pf.last);
  w.Key("member");
  w.String(pf.member);
  bool others = std::any_of(values.begin(), values.end(), [&](const auto& e) { return !isRow(e.second); });
  if (!rowClass || others) {
    w.Key("values");
    w.BeginObject();
    for (const auto& [i, v] : values) {
      if (isRow(v)) continue;
      w.Key(std::to_string(i));
      WriteValue(w, v);
    }
    w.EndObject();
  }
  w.EndObject();
}

void Connection::RaiseRemoteEvent(uint32_t cookie, automation::Object& source,
                                  const automation::InterfaceInfo& iface, const automation::MemberInfo& event,
                                  std::vector<Variant>& args) {
  if (mClosed) return;
  auto adv = mAdvised.find(cookie);
  const bool notification = adv != mAdvised.end() && std::find(adv->second.notify.begin(), adv->second.notify.end(),
                                                               event.dispid) != adv->second.notify.end();
  int64_t id = 0;
  if (!notification) {
    id = mNextEventId++;
    mPendingEvents.emplace(id, std::nullopt);
  }
  std::string text;
  text.reserve(mLastEventBytes);
  {
    automation::JsonWriter w(text);
    w.BeginObject();
    if (!notification) {
      w.Key("id");
      w.Int(id);
    }
    w.Key("jsonrpc");
    w.String("2.0");
    w.Key("method");
    w.String("event");
    w.Key("params");
    w.BeginObject();
    w.Key("args");
    w.BeginArray();
    for (const Variant& a : args) WriteValue(w, a);
    w.EndArray();
    w.Key("cookie");
    w.UInt(cookie);
    w.Key("dispid");
    w.Int(event.dispid);
    w.Key("event");
    w.String(event.name);
    w.Key("interface");
    w.String(iface.name);
    if (adv != mAdvised.end() && adv->second.prefetch && source.Class().eventPrefetch) WritePrefetch(w, source);
    w.EndObject();
    w.EndObject();
  }
  mLastEventBytes = text.size() + 1;
  SendText(std::move(text));
  // Nothing comes back: the component goes on at once (a client that reads
  // slower than the scan makes the send wait instead).
  if (notification) return;
  // Serve the client's calls (the handler's among them) until it answers.
  mApartment.Run([&] { return mClosed.load() || mPendingEvents[id].has_value(); }, &mEventSpin);
  std::optional<Json> reply = std::move(mPendingEvents[id]);
  mPendingEvents.erase(id);
  if (!reply || !reply->contains("result")) return;
  const Json& result = (*reply)["result"];
  if (!result.is_object() || !result.contains("args")) return;
  const Json& changed = result["args"];
  auto assign = [&](size_t i, const Json& value) {
    if (i >= args.size()) return;
    if (auto v = DecodeValue(value)) args[i] = std::move(v).value();
  };
  try {
    if (changed.is_array()) {
      for (size_t i = 0; i < changed.size(); ++i) assign(i, changed[i]);
    } else if (changed.is_object()) {
      for (auto& [k, v] : changed.items()) {
        size_t i = args.size();
        for (size_t p = 0; p < event.params.size(); ++p)
          if (strcasecmp(event.params[p].name.c_str(), k.c_str()) == 0) i = p;
        if (i == args.size() && !k.empty() && std::isdigit(static_cast<unsigned char>(k[0]))) i = std::stoul(k);
        assign(i, v);
      }
    }
  } catch (const std::exception&) {
    // A malformed reply changes nothing.
  }
}

}  // namespace vnex::server
