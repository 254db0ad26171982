#include "server/connection.h"

#include <algorithm>
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "platform/automation/dispatch.h"
#include "common/mod/version.h"
#include "common/mod/vnex_mod.h"
#include "server/typelib.h"

namespace vnex::server {

using automation::Json;
using automation::ObjectRef;
using automation::Variant;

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

struct RpcError {
  int code;
  std::string message;
  Json data;
};

Json ErrorData(const Error& e) {
  return Json{{"number", e.number}, {"description", e.description}, {"source", e.source}};
}

// An integer parameter within [min, max]; anything else (a fraction, a
// string, out of range) is an invalid-params error rather than a cast.
int64_t IntegerParam(const Json& j, const char* what, int64_t min, int64_t max) {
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
    throw RpcError{kInvalidParams,
                   "Invalid params: " + std::string(what) + " must be an integer from " + std::to_string(min) +
                       " to " + std::to_string(max),
                   nullptr};
  return v;
}
uint64_t CountParam(const Json& j, const char* what) {
  return static_cast<uint64_t>(IntegerParam(j, what, 0, INT64_MAX));
}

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

void Connection::ReaderLoop() {
  std::string buf;
  bool discarding = false;
  char chunk[65536];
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
    ssize_t n = ::read(mFd, chunk, sizeof chunk);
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

void Connection::Send(const Json& message) {
  if (mClosed) return;
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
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
  Json result;
  try {
    result = Dispatch(method->get_ref<const std::string&>(), params);
  } catch (const RpcError& e) {
    if (!notification) SendError(id, e.code, e.message, e.data);
    return;
  } catch (const Json::exception& e) {
    if (!notification) SendError(id, kInvalidParams, std::string("Invalid params: ") + e.what());
    return;
  } catch (const std::exception& e) {
    if (!notification) SendError(id, kInternalError, std::string("Internal error: ") + e.what());
    return;
  }
  if (!notification) Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

Json Connection::EncodeObject(const ObjectRef& obj) {
  uint64_t id;
  auto it = mIds.find(obj.get());
  if (it != mIds.end()) {
    id = it->second;
  } else {
    id = mNextObjectId++;
    mIds.emplace(obj.get(), id);
    mObjects.emplace(id, Held{obj, 0});
    mPeakObjects = std::max(mPeakObjects, mObjects.size());
  }
  mObjects[id].refs++;
  const automation::ClassInfo& cls = obj->Class();
  Json j{{"id", id}, {"class", cls.name}};
  if (cls.snapshot) {
    Json props = Json::object();
    for (const automation::MemberInfo& m : cls.iface.members) {
      if (!m.canGet || !m.params.empty() || m.isMethod) continue;
      std::vector<Variant> none;
      auto v = automation::Invoke(*obj, m, automation::InvokeKind::Get, none);
      if (v && v->type() != automation::VT::Object) props[m.name] = EncodeValue(*v);
    }
    j["props"] = props;
  }
  return j;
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

Json Connection::EncodeValue(const Variant& v) {
  return automation::VariantToJson(v, [this](const ObjectRef& o) { return EncodeObject(o); });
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

Json Connection::Dispatch(const std::string& method, const Json& params) {
  auto objectOrThrow = [&]() -> ObjectRef {
    auto o = ObjectParam(params);
    if (!o) throw RpcError{kInvalidParams, o.error().description, nullptr};
    return *o;
  };

  if (method == "hello") {
    return Json{{"protocol", kProtocolVersion},
                {"server", "vnexchanged"},
                {"version", kVersionText},
                {"typelib", VnExchangeTypeLibrary().Name()}};
  }
  if (method == "typelib")
    return automation::TypeLibraryToJson(mLimits.library ? *mLimits.library : VnExchangeTypeLibrary());
  if (method == "create") {
    std::string progid = params.at("progid").get<std::string>();
    const automation::TypeLibrary& lib = mLimits.library ? *mLimits.library : VnExchangeTypeLibrary();
    const automation::ClassInfo* cls = lib.FindProgId(progid);
    if (!cls || !cls->creatable || !cls->factory)
      throw RpcError{kDispatchError, "Class not registered: " + progid,
                     ErrorData(Error{static_cast<int32_t>(0x80040154u), "Class not registered", "create"})};
    ObjectRef obj = cls->factory();
    Json j = EncodeObject(obj);
    j["$t"] = "obj";
    return j;
  }
  if (method == "invoke") {
    ObjectRef obj = objectOrThrow();
    std::string kindText = params.value("kind", "call");
    automation::InvokeKind kind;
    if (kindText == "get") kind = automation::InvokeKind::Get;
    else if (kindText == "put") kind = automation::InvokeKind::Put;
    else if (kindText == "call") kind = automation::InvokeKind::Call;
    else throw RpcError{kInvalidParams, "Invalid params: kind must be get, put or call", nullptr};
    const automation::InterfaceInfo& iface = obj->Class().iface;
    const automation::MemberInfo* member = nullptr;
    if (auto d = params.find("dispid"); d != params.end())
      member = iface.FindId(static_cast<int32_t>(IntegerParam(*d, "dispid", INT32_MIN, INT32_MAX)));
    else member = iface.Find(params.at("member").get<std::string>());
    if (!member) {
      Error e{automation::kDispEUnknownName, "Unknown name", obj->Class().name};
      throw RpcError{kDispatchError, "Unknown member of " + obj->Class().name, ErrorData(e)};
    }
    std::vector<Variant> args;
    if (auto argsIt = params.find("args"); argsIt != params.end()) {
      const Json& a = *argsIt;
      if (!a.is_array()) throw RpcError{kInvalidParams, "Invalid params: args must be an array", nullptr};
      for (const Json& x : a) {
        auto v = DecodeValue(x);
        if (!v) throw RpcError{kInvalidParams, "Invalid params: " + v.error().description, nullptr};
        args.push_back(std::move(v).value());
      }
    }
    auto r = automation::Invoke(*obj, *member, kind, args);
    if (!r) {
      Error e = r.error();
      if (e.source.empty()) e.source = obj->Class().name + "." + member->name;
      throw RpcError{kDispatchError, e.description, ErrorData(e)};
    }
    Json out{{"value", EncodeValue(*r)}};
    Json byref = Json::object();
    for (size_t i = 0; i < member->params.size() && i < args.size(); ++i)
      if (member->params[i].byref) byref[std::to_string(i)] = EncodeValue(args[i]);
    if (!byref.empty()) out["byref"] = byref;
    return out;
  }
  if (method == "release") {
    // One object ({"object":ID,"count":N}) or many ({"objects":[[ID,N],...]}).
    if (auto many = params.find("objects"); many != params.end()) {
      if (!many->is_array()) throw RpcError{kInvalidParams, "Invalid params: objects must be a list", nullptr};
      size_t unknown = 0;
      for (const Json& pair : *many) {
        if (!pair.is_array() || pair.size() != 2) throw RpcError{kInvalidParams, "Invalid params: [id, count] expected", nullptr};
        uint64_t left = 0;
        if (!ReleaseObject(CountParam(pair[0], "object id"), CountParam(pair[1], "count"), &left)) ++unknown;
      }
      return Json{{"unknown", unknown}};
    }
    auto idIt = params.find("object");
    if (idIt == params.end()) throw RpcError{kInvalidParams, "Invalid params: \"object\" is missing", nullptr};
    const Json* idJson = &*idIt;
    if (idJson->is_object()) {
      auto inner = idJson->find("id");
      if (inner == idJson->end()) throw RpcError{kInvalidParams, "Invalid params: object without \"id\"", nullptr};
      idJson = &*inner;
    }
    uint64_t id = CountParam(*idJson, "object");
    auto countIt = params.find("count");
    uint64_t count = countIt == params.end() ? 1 : CountParam(*countIt, "count");
    uint64_t left = 0;
    if (!ReleaseObject(id, count, &left))
      throw RpcError{kInvalidParams, "Unknown object " + std::to_string(id), nullptr};
    return Json{{"refs", left}};
  }
  if (method == "advise") {
    ObjectRef obj = objectOrThrow();
    automation::EventSource* ev = obj->Events();
    if (!ev) throw RpcError{kDispatchError, obj->Class().name + " raises no events", nullptr};
    uint32_t cookie = mNextCookie++;
    uint32_t sourceCookie = ev->Advise(std::make_shared<RemoteSink>(weak_from_this(), cookie));
    bool prefetch = params.value("prefetch", false) && obj->Class().eventPrefetch.has_value();
    mAdvised.emplace(cookie, Advised{obj, sourceCookie, prefetch});
    Json out{{"cookie", cookie}, {"interface", ev->Interface().name}};
    if (prefetch) {
      const auto& pf = *obj->Class().eventPrefetch;
      out["prefetch"] = Json{{"member", pf.member}, {"first", pf.first}, {"last", pf.last}};
    }
    return out;
  }
  if (method == "unadvise") {
    uint32_t cookie = static_cast<uint32_t>(IntegerParam(params.at("cookie"), "cookie", 0, UINT32_MAX));
    auto it = mAdvised.find(cookie);
    if (it == mAdvised.end()) throw RpcError{kInvalidParams, "Unknown cookie " + std::to_string(cookie), nullptr};
    Advised a = std::move(it->second);
    mAdvised.erase(it);
    if (auto* ev = a.obj->Events()) ev->Unadvise(a.sourceCookie);
    return true;
  }
  // How many objects the client holds here, now and at most: shows that its releases arrive.
  if (method == "ping") return Json{{"pong", true}, {"objects", mObjects.size()}, {"peakObjects", mPeakObjects}};
  throw RpcError{kMethodNotFound, "Method not found: " + method, nullptr};
}

void Connection::RaiseRemoteEvent(uint32_t cookie, automation::Object& source,
                                  const automation::InterfaceInfo& iface, const automation::MemberInfo& event,
                                  std::vector<Variant>& args) {
  if (mClosed) return;
  int64_t id = mNextEventId++;
  mPendingEvents.emplace(id, std::nullopt);
  Json jargs = Json::array();
  for (const Variant& a : args) jargs.push_back(EncodeValue(a));
  Json params{{"cookie", cookie}, {"interface", iface.name}, {"event", event.name}, {"dispid", event.dispid},
              {"args", jargs}};
  auto adv = mAdvised.find(cookie);
  if (adv != mAdvised.end() && adv->second.prefetch) {
    // What the handler would read first, sent along; empty entries are left out.
    const auto& pf = *source.Class().eventPrefetch;
    if (const automation::MemberInfo* m = source.Class().iface.Find(pf.member)) {
      Json values = Json::object();
      for (int32_t i = pf.first; i <= pf.last; ++i) {
        std::vector<Variant> index{Variant(i)};
        auto v = automation::Invoke(source, *m, automation::InvokeKind::Get, index);
        if (!v || v->IsEmpty() || (v->type() == automation::VT::Object && !v->AsObject())) continue;
        values[std::to_string(i)] = EncodeValue(*v);
      }
      params["prefetch"] = Json{{"member", pf.member}, {"first", pf.first}, {"last", pf.last}, {"values", values}};
    }
  }
  Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "event"}, {"params", params}});
  // Serve the client's calls (the handler's among them) until it answers.
  mApartment.Run([&] { return mClosed.load() || mPendingEvents[id].has_value(); });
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
