#include "client/connection.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <charconv>
#include <thread>
#include <utility>

#include "client/row_text.h"
#include "client/server_locator.h"
#include "platform/base/ascii.h"
#include "platform/base/utf8.h"

namespace vnex::client {

using automation::InvokeKind;
using automation::Json;
using automation::ObjectRef;
using automation::Variant;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kForever{-1};

Error ReplyError(const Json& e) {
  Error err{kErrFail, "Unknown error", "server"};
  if (!e.is_object()) return err;
  if (auto m = e.find("message"); m != e.end() && m->is_string()) err.description = m->get<std::string>();
  if (auto c = e.find("code"); c != e.end() && c->is_number_integer()) err.number = c->get<int32_t>();
  if (auto d = e.find("data"); d != e.end() && d->is_object()) {
    if (auto n = d->find("number"); n != d->end() && n->is_number_integer()) err.number = n->get<int32_t>();
    if (auto t = d->find("description"); t != d->end() && t->is_string()) err.description = t->get<std::string>();
    if (auto s = d->find("source"); s != d->end() && s->is_string()) err.source = s->get<std::string>();
  }
  return err;
}

const char* KindText(InvokeKind k) {
  switch (k) {
    case InvokeKind::Get: return "get";
    case InvokeKind::Put: return "put";
    case InvokeKind::Call: return "call";
  }
  return "call";
}

bool WillStart(const Error& e) { return e.number == ENOENT || e.number == ECONNREFUSED; }

}  // namespace

// What an event request's text says before it is parsed.
struct EventEnvelope {
  std::optional<int64_t> id;  // none: a notification
  uint32_t cookie = 0;
  std::string_view event;
  size_t rowsBegin = 0, rowsEnd = 0;  // the text of prefetch.rows; empty when none
};

namespace {

// An event request's envelope; nullopt for anything else (or anything this
// reading cannot vouch for, which is then parsed as usual).
std::optional<EventEnvelope> ReadEventEnvelope(std::string_view line) {
  JsonScanner sc(line);
  EventEnvelope env;
  bool event = false, cookie = false;
  if (!sc.Eat('{') || sc.Eat('}')) return std::nullopt;
  do {
    std::string_view key;
    if (!sc.Plain(key) || !sc.Eat(':')) return std::nullopt;
    if (key == "id") {
      int64_t n = 0;
      if (!sc.Integer(n)) return std::nullopt;
      env.id = n;
    } else if (key == "method") {
      std::string_view m;
      if (!sc.Plain(m)) return std::nullopt;
      event = m == "event";
    } else if (key == "params") {
      if (!sc.Eat('{')) return std::nullopt;
      if (!sc.Eat('}')) {
        do {
          std::string_view k;
          if (!sc.Plain(k) || !sc.Eat(':')) return std::nullopt;
          if (k == "cookie") {
            int64_t c = 0;
            if (!sc.Integer(c) || c < 0 || c > UINT32_MAX) return std::nullopt;
            env.cookie = static_cast<uint32_t>(c);
            cookie = true;
          } else if (k == "event") {
            if (!sc.Plain(env.event)) return std::nullopt;
          } else if (k == "prefetch" && sc.Eat('{')) {
            if (!sc.Eat('}')) {
              do {
                std::string_view pk;
                if (!sc.Plain(pk) || !sc.Eat(':')) return std::nullopt;
                size_t b = 0, e = 0;
                if (!sc.SkipSpan(b, e)) return std::nullopt;
                if (pk == "rows") env.rowsBegin = b, env.rowsEnd = e;
              } while (sc.Eat(','));
              if (!sc.Eat('}')) return std::nullopt;
            }
          } else if (!sc.Skip()) {
            return std::nullopt;
          }
        } while (sc.Eat(','));
        if (!sc.Eat('}')) return std::nullopt;
      }
    } else if (!sc.Skip()) {
      return std::nullopt;
    }
  } while (sc.Eat(','));
  if (!sc.Eat('}') || !event || !cookie || env.event.empty()) return std::nullopt;
  return env;
}

// An event's rows read straight from their text: the cells of each row in
// the plain forms the protocol gives a column's type, without a tree of the
// rows first. Anything else in a cell (a tagged value, a number where a
// string belongs) is handed to `other` as its own text.
class RowsReader {
 public:
  RowsReader(std::string_view s, const std::vector<automation::VT>& vts) : mText(s), mVts(vts) {}

  // Calls `row(index, cells)` for each row; false when the text is not rows
  // of that shape, which the caller then reads the slow way.
  template <class Row, class Other>
  bool Read(Row&& row, Other&& other) {
    std::vector<Variant> cells;
    int32_t index = 0;
    auto begin = [&](int64_t i) {
      index = static_cast<int32_t>(i);
      cells.clear();
      cells.reserve(mVts.size());
      return true;
    };
    auto cell = [&](size_t column, const RowCell& c) {
      const automation::VT vt = column < mVts.size() ? mVts[column] : automation::VT::Variant;
      Variant v;
      if (!Cell(vt, c, v, other)) return false;
      if (column < mVts.size()) cells.push_back(std::move(v));
      return true;
    };
    auto end = [&] {
      cells.resize(mVts.size());
      row(index, std::move(cells));
      cells = std::vector<Variant>();
    };
    return RowText(mText).Read(begin, cell, end);
  }

 private:
  template <class Other>
  static bool Cell(automation::VT vt, const RowCell& c, Variant& out, Other&& other) {
    switch (c.kind) {
      case RowCell::String:
        if (vt == automation::VT::Cy)
          if (auto cy = automation::Currency::Parse(c.text)) {
            out = Variant(*cy);
            return true;
          }
        out = Variant(std::string(c.text));
        return true;
      case RowCell::Null:
        out = Variant();
        return true;
      case RowCell::Number:
        if (vt == automation::VT::Date) {
          double d = 0;
          auto r = std::from_chars(c.text.data(), c.text.data() + c.text.size(), d);
          if (r.ec != std::errc() || r.ptr != c.text.data() + c.text.size()) return false;
          out = Variant(automation::OleDate{d});
          return true;
        }
        if (vt == automation::VT::I2) {
          int64_t i = 0;
          auto r = std::from_chars(c.text.data(), c.text.data() + c.text.size(), i);
          if (r.ec == std::errc() && r.ptr == c.text.data() + c.text.size() && i >= INT16_MIN && i <= INT16_MAX) {
            out = Variant(static_cast<int16_t>(i));
            return true;
          }
        }
        break;
      case RowCell::Other: break;
    }
    // A tagged value or anything rarer: its own text, decoded as any value is.
    return other(c.text, vt, out);
  }

  std::string_view mText;
  const std::vector<automation::VT>& mVts;
};

// What a handler needs to read an event's rows from their text; nullopt when
// the event does not describe them.
std::optional<Event::Rows> EventRows(const Json& pf, std::optional<std::string_view> text, bool others) {
  auto cls = pf.find("class");
  auto columns = pf.find("columns");
  auto types = pf.find("types");
  if (!text || cls == pf.end() || !cls->is_string() || columns == pf.end() || !columns->is_array() ||
      types == pf.end() || !types->is_array() || types->size() != columns->size())
    return std::nullopt;
  Event::Rows rows;
  rows.text = *text;
  rows.className = cls->get<std::string>();
  rows.others = others;
  for (size_t c = 0; c < columns->size(); ++c) {
    const Json& name = (*columns)[c];
    const Json& type = (*types)[c];
    if (!name.is_string() || !type.is_string()) return std::nullopt;
    rows.columns.push_back(name.get<std::string>());
    rows.types.push_back(VTFromName(type.get<std::string>()).value_or(automation::VT::Variant));
  }
  return rows;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::Open(const ConnectOptions& options) {
  std::string path = options.socketPath.empty() ? DefaultSocketPath() : options.socketPath;
  if (auto folder = CheckSocketFolder(path); !folder) return folder.error();
  auto ch = LineChannel::Connect(path);
  if (!ch && WillStart(ch.error()) && options.startServer) {
    std::string server = options.serverPath;
    if (server.empty()) {
      auto found = FindServerExecutable();
      if (!found) return found.error();
      server = *found;
    }
    if (auto r = StartEmbeddedServer(server, path); !r) return r.error();
    const auto deadline = Clock::now() + options.startTimeout;
    while (!(ch = LineChannel::Connect(path)) && WillStart(ch.error()) && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    if (!ch && WillStart(ch.error()))
      return MakeError("The server did not start listening on " + path + " in time", "client");
  }
  if (!ch) return ch.error();
  // The server checks that its clients are its own user; we check the same
  // of the server, so that nobody else's process can pose as it.
  if (int uid = ch->PeerUid(); uid != static_cast<int>(::geteuid()))
    return MakeError("The server on " + path + " belongs to another user (uid " + std::to_string(uid) + ")", "client");
  return Adopt(std::move(ch).value(), path, options.protocol);
}

Result<std::shared_ptr<Connection>> Connection::Adopt(LineChannel channel, std::string socketPath, int protocol) {
  std::shared_ptr<Connection> c(new Connection(std::move(channel), std::move(socketPath)));
  if (auto r = c->Hello(std::clamp(protocol, 1, kProtocolVersion)); !r) return r.error();
  return c;
}

Connection::Connection(LineChannel channel, std::string socketPath)
    : mChannel(std::move(channel)), mSocketPath(std::move(socketPath)) {}

Connection::~Connection() {
  // Proxies that outlive us fail their calls; their releases are moot, the
  // server drops everything with the connection.
  for (auto& [id, p] : mProxies) p->mServerRefs = 0;
}

void Connection::Close() {
  mChannel.Close();
  mPendingReleases.clear();
}

Result<void> Connection::Hello(int protocol) try {
  auto hello = Request("hello", Json{{"protocol", protocol}, {"client", "c++"}});
  if (!hello) return hello.error();
  // The server answers with the version both speak: ours, or an older one of its own.
  const Json* agreed = hello->is_object() && hello->contains("protocol") ? &(*hello)["protocol"] : nullptr;
  if (!agreed || !agreed->is_number_integer() || agreed->get<int64_t>() < 1 ||
      agreed->get<int64_t>() > protocol)
    return MakeError("The server speaks protocol " + (agreed ? agreed->dump() : std::string("?")) +
                         ", this client 1 to " + std::to_string(protocol),
                     "client");
  mProtocol = agreed->get<int>();
  mServerVersion = hello->value("version", "");
  if (auto st = hello->find("settings"); st != hello->end() && st->is_object()) mServerSettings = *st;
  auto lib = Request("typelib", Json::object());
  if (!lib) return lib.error();
  auto types = RemoteTypeLibrary::FromJson(*lib);
  if (!types) return types.error();
  mTypes = std::move(types).value();
  return Ok();
} catch (const Json::exception& e) {
  return MakeError(std::string("The server's greeting is malformed: ") + e.what(), "client");
}

// ---- requests and replies ----

Result<Json> Connection::Request(const std::string& method, Json params) {
  if (!mChannel.IsOpen()) return MakeError("The connection is closed", "client");
  const int64_t id = mNextId++;
  Json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto r = Send(msg.dump(-1, ' ', false, Json::error_handler_t::replace)); !r) {
    // The server may have said why before it went.
    Error e = r.error();
    while (true) {
      auto more = ReadAndHandle(milliseconds(0));
      if (!more || !*more) break;
    }
    if (!mServerComplaint.empty()) e.description += " (it said: " + mServerComplaint + ")";
    Close();
    return e;
  }
  return AwaitReply(id);
}

Result<Json> Connection::AwaitReply(int64_t id) {
  mWaiting.insert(id);
  auto lastHook = Clock::now();
  for (;;) {
    if (auto it = mReplies.find(id); it != mReplies.end()) {
      Json reply = std::move(it->second);
      mReplies.erase(it);
      mWaiting.erase(id);
      if (auto e = reply.find("error"); e != reply.end()) return ReplyError(*e);
      return reply.value("result", Json());
    }
    if (!mWaitHook || mInWaitHook) {
      if (auto r = ReadAndHandle(kForever); !r) {
        mWaiting.erase(id);
        return r.error();
      }
      continue;
    }
    auto r = ReadAndHandle(milliseconds(100));
    if (!r) {
      mWaiting.erase(id);
      return r.error();
    }
    // Also while events keep coming: a long scan raises them all the time.
    if (Clock::now() - lastHook >= milliseconds(100)) {
      mInWaitHook = true;
      mWaitHook();
      mInWaitHook = false;
      lastHook = Clock::now();
    }
  }
}

Result<bool> Connection::ReadAndHandle(milliseconds timeout) {
  auto line = mChannel.ReadLine(timeout);
  if (!line) {
    Error e = line.error();
    if (!mServerComplaint.empty()) e.description += " (it said: " + mServerComplaint + ")";
    return e;
  }
  if (!*line) return false;
  // An event is looked at before it is parsed: to answer it on arrival, and
  // to read its rows (most of its text) without a tree of them.
  std::optional<EventEnvelope> env;
  if (!mSinks.empty()) env = ReadEventEnvelope(**line);
  const bool answered = env && AnswerOnArrival(*env);
  std::optional<std::string_view> rowsText;
  Json msg;
  if (env && env->rowsEnd > env->rowsBegin) {
    const std::string& text = **line;
    std::string rest;
    rest.reserve(text.size() - (env->rowsEnd - env->rowsBegin) + 2);
    rest.append(text, 0, env->rowsBegin);
    rest += "[]";
    rest.append(text, env->rowsEnd, std::string::npos);
    msg = Json::parse(rest, nullptr, false);
    rowsText = std::string_view(text).substr(env->rowsBegin, env->rowsEnd - env->rowsBegin);
  } else {
    msg = Json::parse(**line, nullptr, false);
  }
  if (!msg.is_object()) {
    Close();
    return MakeError("The server sent a message that is not a JSON object", "client");
  }
  if (msg.contains("method")) {
    try {
      ServeRequest(msg, answered, rowsText);
    } catch (const Json::exception& e) {
      // A request of a shape we cannot read: refuse it, the connection goes on.
      if (auto id = msg.find("id"); id != msg.end() && !id->is_null() && !answered)
        (void)Send(Json{{"jsonrpc", "2.0"}, {"id", *id},
                                 {"error", {{"code", -32602}, {"message", std::string("Invalid params: ") + e.what()}}}}
                                .dump());
    }
  } else if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
    int64_t n = id->get<int64_t>();
    if (mWaiting.count(n)) mReplies[n] = std::move(msg);
    // Anything else answers a call nobody waits for any more.
  } else if (auto e = msg.find("error"); e != msg.end()) {
    // Not about one request (our peer credentials refused, a line too long):
    // kept to explain why the server closes, if it does.
    mServerComplaint = ReplyError(*e).description;
  }
  return true;
}

Result<void> Connection::Pump(milliseconds timeout) {
  if (auto r = FlushReleases(); !r) return r.error();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = milliseconds(0);
    auto r = ReadAndHandle(left);
    if (!r) return r.error();
    if (!*r) break;
  }
  if (mWaitHook && !mInWaitHook) {
    mInWaitHook = true;
    mWaitHook();
    mInWaitHook = false;
  }
  return Ok();
}

Result<bool> Connection::PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
  if (auto r = FlushReleases(); !r) return r.error();
  const auto deadline = Clock::now() + timeout;
  // Tested after every message: the one that makes it true may be the last
  // the server sends before it closes.
  while (!done()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto r = ReadAndHandle(left);
    if (!r) return r.error();
  }
  return true;
}

// ---- events ----

bool Connection::AnswerOnArrival(const EventEnvelope& env) {
  if (mArrivalSinks == 0 || !env.id) return false;
  auto sink = mSinks.find(env.cookie);
  if (sink == mSinks.end()) return false;
  for (const std::string& name : sink->second.answerOnArrival)
    if (name.size() == env.event.size() && strncasecmp(name.data(), env.event.data(), name.size()) == 0) {
      SendEventAnswer(Json(*env.id));
      return true;
    }
  return false;
}

void Connection::SendEventAnswer(const Json& id) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  line += id.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += ",\"result\":null}";
  (void)Send(line);
}

void Connection::ServeRequest(const Json& msg, bool answered, std::optional<std::string_view> rowsText) {
  const Json id = msg.value("id", Json());
  // A notification is answered by nobody: the server has gone on already.
  if (id.is_null()) answered = true;
  auto reply = [&](Json body) {
    if (id.is_null() || answered) return;  // a notification wants no answer; answered already
    body["jsonrpc"] = "2.0";
    body["id"] = id;
    (void)Send(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  auto fail = [&](int code, const std::string& message) {
    reply(Json{{"error", {{"code", code}, {"message", message}}}});
  };
  if (!msg["method"].is_string() || msg["method"].get<std::string>() != "event") {
    fail(-32601, "Method not found");
    return;
  }
  const Json& p = msg.contains("params") ? msg["params"] : Json::object();
  if (!p.is_object() || !p.contains("cookie") || !p["cookie"].is_number_unsigned()) {
    fail(-32602, "Invalid params");
    return;
  }
  Event ev;
  ev.cookie = p["cookie"].get<uint32_t>();
  ev.name = p.value("event", "");
  ev.dispid = p.value("dispid", 0);
  auto sink = mSinks.find(ev.cookie);
  if (sink == mSinks.end()) {
    reply(Json{{"result", nullptr}});  // unadvised meanwhile: nobody listens
    return;
  }
  if (sink->second.events) {
    ev.member = sink->second.events->FindId(ev.dispid);
    if (!ev.member) ev.member = sink->second.events->Find(ev.name);
  }
  if (auto a = p.find("args"); a != p.end() && a->is_array()) {
    for (const Json& j : *a) {
      auto v = DecodeValue(j);
      if (!v) {
        fail(-32602, "Invalid params: " + v.error().description);
        return;
      }
      ev.args.push_back(std::move(v).value());
    }
  }
  if (auto pf = p.find("prefetch"); pf != p.end() && pf->is_object()) {
    Prefetched pre;
    pre.object = sink->second.object;
    pre.member = pf->value("member", "");
    pre.first = pf->value("first", 0);
    pre.last = pf->value("last", -1);
    if (auto values = pf->find("values"); values != pf->end() && values->is_object())
      for (auto& [k, j] : values->items()) {
        auto v = DecodeValue(j);
        if (!v) continue;
        pre.values[std::atoi(k.c_str())] = std::move(v).value();
      }
    // The rows wait until they are read as records: a handler that reads
    // their text itself costs no object per record.
    pre.pendingRows = &*pf;
    pre.pendingText = rowsText;
    if (rowsText) ev.rows = EventRows(*pf, rowsText, !pre.values.empty());
    pre.answered = answered;
    ev.prefetch = automation::ClassInfo::Prefetch{pre.member, pre.first, pre.last};
    mPrefetch = std::move(pre);
  }
  const std::vector<Variant> before = ev.args;
  // Copied: the handler may unadvise itself.
  EventHandler handler = sink->second.handler;
  Serving serving{id, answered};
  struct Restore {
    Serving*& current;
    Serving* outer;
    ~Restore() { current = outer; }
  } restore{mServing, std::exchange(mServing, &serving)};
  Result<void> r = handler ? handler(ev) : Ok();
  EndPrefetch();
  if (serving.answered) return;  // AnswerEvent did, and the server has moved on
  if (!r) {
    fail(-32000, "The handler failed: " + r.error().description);
    return;
  }
  Json changed = Json::object();
  for (size_t i = 0; i < ev.args.size() && i < before.size(); ++i) {
    bool byref = !ev.member || (i < ev.member->params.size() && ev.member->params[i].byref);
    if (byref && !(ev.args[i] == before[i])) {
      if (auto enc = EncodeArgs({ev.args[i]}); enc) changed[std::to_string(i)] = (*enc)[0];
    }
  }
  reply(Json{{"result", changed.empty() ? Json() : Json{{"args", changed}}}});
}

bool Connection::AnswerEvent() {
  if (!mServing || mServing->answered) return false;
  mServing->answered = true;
  if (mPrefetch) mPrefetch->answered = true;
  if (!mServing->id.is_null()) SendEventAnswer(mServing->id);  // a notification wants no answer
  return true;
}

Result<uint32_t> Connection::Advise(RemoteObject& obj, EventHandler handler, AdviseOptions options) {
  // Only the events this client's type library declares: a server refuses names it does not know.
  const auto& events = obj.Class().events;
  Json notify = Json::array();
  for (const std::string& name : options.answerOnArrival)
    if (events && events->Find(name)) notify.push_back(name);
  Json params{{"object", obj.Id()}, {"prefetch", true}};
  if (!notify.empty()) params["notify"] = std::move(notify);
  auto r = Request("advise", std::move(params));
  if (!r) return r.error();
  if (!r->is_object() || !(*r)["cookie"].is_number_unsigned())
    return MakeError("The server's advise reply carries no cookie", "client");
  uint32_t cookie = (*r)["cookie"].get<uint32_t>();
  if (!r->contains("prefetch") && r->contains("notify")) {
    // Events that go unanswered would be of no use without their values: again, answered as usual.
    if (auto u = Request("unadvise", Json{{"cookie", cookie}}); !u) return u.error();
    return Advise(obj, std::move(handler));
  }
  Sink sink{std::move(handler), events ? &*events : nullptr, obj.Id(), {}};
  if (r->contains("prefetch")) {
    // What the server sends as notifications needs no answer; the rest is answered on arrival.
    std::vector<std::string> granted;
    if (auto n = r->find("notify"); n != r->end() && n->is_array())
      for (const Json& name : *n)
        if (name.is_string()) granted.push_back(name.get<std::string>());
    for (std::string& name : options.answerOnArrival) {
      bool notified = std::any_of(granted.begin(), granted.end(),
                                  [&](const std::string& g) { return strcasecmp(g.c_str(), name.c_str()) == 0; });
      if (!notified) sink.answerOnArrival.push_back(std::move(name));
    }
  }
  if (auto old = mSinks.find(cookie); old != mSinks.end() && !old->second.answerOnArrival.empty()) --mArrivalSinks;
  if (!sink.answerOnArrival.empty()) ++mArrivalSinks;
  mSinks[cookie] = std::move(sink);
  return cookie;
}

Result<void> Connection::Unadvise(uint32_t cookie) {
  if (auto it = mSinks.find(cookie); it != mSinks.end()) {
    if (!it->second.answerOnArrival.empty()) --mArrivalSinks;
    mSinks.erase(it);
  }
  auto r = Request("unadvise", Json{{"cookie", cookie}});
  if (!r) return r.error();
  return Ok();
}

// ---- objects ----

Result<RemoteRef> Connection::Create(const std::string& progid) {
  auto r = Request("create", Json{{"progid", progid}});
  if (!r) return r.error();
  auto v = DecodeValue(*r);
  if (!v) return v.error();
  if (v->type() != automation::VT::Object || !v->AsObject())
    return MakeError("The server's create reply carries no object", "client");
  return automation::RefCast<RemoteObject>(v->AsObject());
}

Result<Variant> Connection::Invoke(RemoteObject& obj, const automation::MemberInfo& member, InvokeKind kind,
                                   std::vector<Variant>& args) {
  auto owner = obj.mConn.lock();
  if (owner.get() != this) return MakeError("The object belongs to another connection", "client");
  if (mPrefetch) {
    if (kind == InvokeKind::Get && args.size() == 1 && obj.Id() == mPrefetch->object &&
        strcasecmp(member.name.c_str(), mPrefetch->member.c_str()) == 0 &&
        (args[0].type() == automation::VT::I4 || args[0].type() == automation::VT::I2)) {
      int32_t i = args[0].type() == automation::VT::I4 ? args[0].AsI4() : args[0].AsI2();
      if (i >= mPrefetch->first && i <= mPrefetch->last) {
        DecodePendingRows();
        auto it = mPrefetch->values.find(i);
        return it == mPrefetch->values.end() ? Variant::Nothing() : it->second;
      }
    } else if (kind != InvokeKind::Get) {
      EndPrefetch();  // a put or a method may change what was sent
    }
  }
  auto jargs = EncodeArgs(args);
  if (!jargs) return jargs.error();
  auto r = Request("invoke", Json{{"object", obj.Id()}, {"dispid", member.dispid}, {"kind", KindText(kind)},
                                  {"args", std::move(jargs).value()}});
  if (!r) return r.error();
  if (!r->is_object()) return MakeError("The server's invoke reply is not an object", "client");
  if (auto b = r->find("byref"); b != r->end() && b->is_object()) {
    for (auto& [k, j] : b->items()) {
      size_t i = 0;
      auto conv = std::from_chars(k.data(), k.data() + k.size(), i);
      if (conv.ec != std::errc() || i >= args.size()) continue;
      auto v = DecodeValue(j);
      if (!v) return v.error();
      args[i] = std::move(v).value();
    }
  }
  return DecodeValue(r->value("value", Json()));
}

void Connection::Forget(RemoteObject& obj) {
  // A bound row may share its id with a proxy of its own: each gives back
  // what it was handed.
  auto it = mProxies.find(obj.mId);
  if (it != mProxies.end() && it->second == &obj) mProxies.erase(it);
  if (obj.mServerRefs > 0 && mChannel.IsOpen()) mPendingReleases[obj.mId] += obj.mServerRefs;
  obj.mServerRefs = 0;
}

void Connection::DecodeRows(const Json& pf, uint64_t source, const std::string& member,
                            std::map<int32_t, Variant>& values, std::optional<std::string_view> rowsText) {
  auto rows = pf.find("rows");
  if (rows == pf.end() || !rows->is_array() || !mTypes) return;
  if (rows->empty() && !rowsText) return;
  auto cls = pf.find("class");
  auto columns = pf.find("columns");
  auto types = pf.find("types");
  if (cls == pf.end() || !cls->is_string() || columns == pf.end() || !columns->is_array() || types == pf.end() ||
      !types->is_array() || types->size() != columns->size())
    return;
  const automation::ClassInfo* info = &mTypes->ClassOrPlaceholder(cls->get<std::string>());
  auto layout = std::make_shared<RemoteObject::RowLayout>();
  layout->source = source;
  layout->member = member;
  std::vector<automation::VT> vts;
  for (size_t c = 0; c < columns->size(); ++c) {
    const Json& name = (*columns)[c];
    const Json& type = (*types)[c];
    if (!name.is_string() || !type.is_string()) return;
    const automation::MemberInfo* m = info->iface.Find(name.get<std::string>());
    layout->names.push_back(AsciiLower(name.get<std::string>()));
    layout->dispids.push_back(m ? m->dispid : INT32_MIN);
    vts.push_back(VTFromName(type.get<std::string>()).value_or(automation::VT::Variant));
  }
  // A cell in its plain form for the column's type; tagged values (objects)
  // and anything unexpected decode as any value does.
  auto cell = [&](const Json& j, automation::VT vt) -> Variant {
    if (j.is_null()) return Variant();
    if (!j.is_object()) switch (vt) {
        case automation::VT::Str:
          if (j.is_string()) return Variant(j.get<std::string>());
          break;
        case automation::VT::Date:
          if (j.is_number()) return Variant(automation::OleDate{j.get<double>()});
          break;
        case automation::VT::Cy:
          if (j.is_string())
            if (auto c = automation::Currency::Parse(j.get_ref<const std::string&>())) return Variant(*c);
          break;
        case automation::VT::I2:
          if (j.is_number_integer() && j.get<int64_t>() >= INT16_MIN && j.get<int64_t>() <= INT16_MAX)
            return Variant(static_cast<int16_t>(j.get<int64_t>()));
          break;
        default: break;
      }
    return DecodeValue(j).value_or(Variant());
  };
  auto add = [&](int32_t index, std::vector<Variant> cells) {
    RemoteRef rec(new RemoteObject(weak_from_this(), 0, mTypes, info));
    rec->mRow = std::make_unique<RemoteObject::Row>();
    rec->mRow->layout = layout;
    rec->mRow->index = index;
    rec->mRow->cells = std::move(cells);
    values[index] = Variant(ObjectRef(rec));
  };
  Json parsed;
  if (rowsText) {
    // Read from their text; what that reading cannot vouch for is parsed and read as below.
    std::map<int32_t, Variant> fast;
    std::swap(fast, values);
    auto other = [&](std::string_view text, automation::VT vt, Variant& out) {
      Json j = Json::parse(text, nullptr, false);
      if (j.is_discarded()) return false;
      out = cell(j, vt);
      return true;
    };
    const bool read = RowsReader(*rowsText, vts).Read(add, other);
    std::swap(fast, values);
    if (read) {
      for (auto& [i, v] : fast) values[i] = std::move(v);
      return;
    }
    parsed = Json::parse(*rowsText, nullptr, false);
    if (!parsed.is_array()) return;
  }
  const Json& all = rowsText ? parsed : *pf.find("rows");
  for (const Json& row : all) {
    if (!row.is_array() || row.empty() || !row[0].is_number_integer()) continue;
    std::vector<Variant> cells;
    cells.reserve(vts.size());
    for (size_t c = 0; c < vts.size(); ++c) cells.push_back(c + 1 < row.size() ? cell(row[c + 1], vts[c]) : Variant());
    add(row[0].get<int32_t>(), std::move(cells));
  }
}

void Connection::DecodePendingRows() {
  if (!mPrefetch || !mPrefetch->pendingRows) return;
  const Json& pf = *std::exchange(mPrefetch->pendingRows, nullptr);
  DecodeRows(pf, mPrefetch->object, mPrefetch->member, mPrefetch->values, mPrefetch->pendingText);
}

void Connection::EndPrefetch() {
  if (!mPrefetch) return;
  if (mPrefetch->answered) {
    // The server went on: binding now would reach whatever its list holds next.
    mPrefetch.reset();
    return;
  }
  // Records the handler keeps need a reference of their own while they can
  // still be read again (the values map holds one reference to each).
  std::vector<RemoteRef> kept;
  for (auto& [i, v] : mPrefetch->values) {
    if (v.type() != automation::VT::Object || !v.AsObject() || v.AsObject()->RefCount() < 2) continue;
    auto* rec = static_cast<RemoteObject*>(v.AsObject().get());
    if (rec->mRow) kept.emplace_back(rec);
  }
  // Each bind is a request, during which the server may send another event.
  for (const RemoteRef& rec : kept) (void)BindRow(*rec);
  mPrefetch.reset();
}

Result<void> Connection::BindRow(RemoteObject& obj) {
  if (!obj.mRow) return Ok();
  const RemoteObject::RowLayout& layout = *obj.mRow->layout;
  if (!mPrefetch || mPrefetch->object != layout.source || mPrefetch->answered)
    return MakeError("The record came with an event that has ended; read it again from " + layout.member, "client");
  auto r = Request("invoke", Json{{"object", layout.source}, {"member", layout.member}, {"kind", "get"},
                                  {"args", Json::array({obj.mRow->index})}});
  if (!r) return r.error();
  const Json* value = r->is_object() && r->contains("value") ? &(*r)["value"] : nullptr;
  if (!value || !value->is_object() || !value->contains("id") || !(*value)["id"].is_number_unsigned())
    return MakeError("The server no longer has the record at " + layout.member + "(" +
                         std::to_string(obj.mRow->index) + ")",
                     "client");
  obj.mId = (*value)["id"].get<uint64_t>();
  obj.mServerRefs = 1;
  mProxies.emplace(obj.mId, &obj);  // unless a proxy of its own is there already
  // From now on it is an ordinary record: what it read from its row stays its snapshot.
  for (size_t i = 0; i < layout.names.size() && i < obj.mRow->cells.size(); ++i)
    obj.mSnapshot[layout.names[i]] = std::move(obj.mRow->cells[i]);
  obj.mRow.reset();
  return Ok();
}

std::string Connection::TakeReleases() {
  std::string text;
  for (auto [id, count] : mPendingReleases) {
    if (!text.empty()) text += '\n';
    text += Json{{"jsonrpc", "2.0"}, {"method", "release"}, {"params", {{"object", id}, {"count", count}}}}.dump();
  }
  mPendingReleases.clear();
  return text;
}

Result<void> Connection::FlushReleases() {
  if (mPendingReleases.empty()) return Ok();
  // Notifications, all in one write: the server answers none of them.
  return mChannel.Send(TakeReleases());
}

Result<void> Connection::Send(const std::string& line) {
  // The releases go first, in the same write: an event handler's records
  // are given back before the server goes on with its scan, so the server
  // holds no more than one event's worth of them during a long call.
  if (mPendingReleases.empty()) return mChannel.Send(line);
  std::string text = TakeReleases();
  text += '\n';
  text += line;
  return mChannel.Send(text);
}

// ---- values ----

Result<Json> Connection::EncodeArgs(const std::vector<Variant>& args) {
  // Only our own proxies can travel, and a record that came as a row only
  // once it has a reference: checked (and bound) before encoding, the
  // encoder itself cannot fail.
  std::optional<Error> unbound;
  std::function<bool(const Variant&)> ours = [&](const Variant& v) {
    if (v.type() == automation::VT::Array) {
      for (const Variant& e : v.AsArray())
        if (!ours(e)) return false;
      return true;
    }
    if (v.type() != automation::VT::Object || !v.AsObject()) return true;
    auto* r = dynamic_cast<RemoteObject*>(v.AsObject().get());
    if (!r || r->mConn.lock().get() != this) return false;
    if (r->mRow)
      if (auto b = BindRow(*r); !b) unbound = b.error();
    return true;
  };
  Json out = Json::array();
  for (const Variant& a : args) {
    if (!ours(a)) return MakeError("Only objects of this connection can be passed to the server", "client");
    if (unbound) return *unbound;
    out.push_back(EncodeValue(a));
  }
  return out;
}

Json Connection::EncodeValue(const Variant& v) {
  return automation::VariantToJson(v, [](const ObjectRef& o) {
    return Json{{"id", static_cast<RemoteObject*>(o.get())->Id()}};
  });
}

Result<Variant> Connection::DecodeValue(const Json& j) {
  return automation::JsonToVariant(j, [this](const Json& ref) { return ProxyFor(ref); });
}

Result<ObjectRef> Connection::ProxyFor(const Json& ref) {
  auto idIt = ref.find("id");
  if (idIt == ref.end() || !idIt->is_number_unsigned()) return MakeError("Bad object reference from the server", "client");
  const Json& id = *idIt;
  if (!mTypes) return MakeError("An object reference before the type library", "client");
  uint64_t oid = id.get<uint64_t>();
  RemoteRef proxy;
  if (auto it = mProxies.find(oid); it != mProxies.end()) {
    proxy = RemoteRef(it->second);
  } else {
    const std::string cls = ref.value("class", "");
    const automation::ClassInfo* info = &mTypes->ClassOrPlaceholder(cls);
    proxy = RemoteRef(new RemoteObject(weak_from_this(), oid, mTypes, info));
    mProxies.emplace(oid, proxy.get());
  }
  proxy->mServerRefs++;  // every reference the server sends is one it counts
  if (auto props = ref.find("props"); props != ref.end() && props->is_object()) {
    for (auto& [name, value] : props->items()) {
      auto v = DecodeValue(value);
      if (!v) continue;
      proxy->mSnapshot[AsciiLower(name)] = std::move(v).value();
    }
  }
  return ObjectRef(proxy);
}

}  // namespace vnex::client
