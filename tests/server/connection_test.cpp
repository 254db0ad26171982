// The connection's protocol work with a class of the test's own, over a
// socket pair: events whose by-reference arguments the client changes, calls
// served while the server waits for an event reply, and clients that vanish.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/automation/events.h"
#include "server/connection.h"

using namespace vnex::automation;
using vnex::server::Connection;
using vnex::server::ServerLimits;

namespace {

std::atomic<int> gTeardowns{0};

class Bell : public Object {
 public:
  static constexpr const char* kClassName = "Bell";
  static const ClassInfo& ClassDef() {
    static const ClassInfo info = [] {
      ClassInfo c;
      c.name = kClassName;
      c.progid = "Test.Bell";
      c.creatable = true;
      c.factory = [] { return ObjectRef(MakeRef<Bell>()); };
      c.iface = InterfaceBuilder<Bell>("_Bell")
                    .PutGet<&Bell::PutCount, &Bell::GetCount>("Count")
                    .Method<&Bell::Ring>("Ring", {"Path"})
                    .Build();
      c.events = InterfaceBuilder<Bell>("__Bell", true).Event<std::string, int16_t>("Rung", {"Path", "Level"}).Build();
      return c;
    }();
    return info;
  }
  const ClassInfo& Class() const override { return ClassDef(); }
  EventSource* Events() override { return &mEvents; }

  void PutCount(int32_t v) { mCount = v; }
  int32_t GetCount() { return mCount; }
  std::string Ring(std::string path) {
    int16_t level = 2;
    mEvents.Raise(*this, 1, path, level);
    return path + "|" + std::to_string(level) + "|" + std::to_string(mCount);
  }

 protected:
  void Teardown() override { ++gTeardowns; }

 private:
  EventSource mEvents{&*ClassDef().events};
  int32_t mCount = 0;
};

// A record: its properties travel with it.
class Rec : public Object {
 public:
  static constexpr const char* kClassName = "Rec";
  static const ClassInfo& ClassDef() {
    static const ClassInfo info = [] {
      ClassInfo c;
      c.name = kClassName;
      c.snapshot = true;
      c.iface = InterfaceBuilder<Rec>("_Rec")
                    .GetPut<&Rec::GetName, &Rec::PutName>("Name")
                    .Get<&Rec::GetWhen>("When")
                    .Get<&Rec::GetSize>("Size")
                    .Get<&Rec::GetKind>("Kind")
                    .Build();
      return c;
    }();
    return info;
  }
  const ClassInfo& Class() const override { return ClassDef(); }
  std::string GetName() { return name; }
  void PutName(std::string v) { name = std::move(v); }
  OleDate GetWhen() { return when; }
  Currency GetSize() { return size; }
  int16_t GetKind() { return kind; }

  std::string name;
  OleDate when;
  Currency size;
  int16_t kind = 0;
};

// Raises Filled with Item(1) a record, Item(2) empty and Item(3) a plain value.
class Shelf : public Object {
 public:
  static constexpr const char* kClassName = "Shelf";
  static const ClassInfo& ClassDef() {
    static const ClassInfo info = [] {
      ClassInfo c;
      c.name = kClassName;
      c.progid = "Test.Shelf";
      c.creatable = true;
      c.factory = [] { return ObjectRef(MakeRef<Shelf>()); };
      c.eventPrefetch = ClassInfo::Prefetch{"Item", 1, 4};
      c.iface = InterfaceBuilder<Shelf>("_Shelf")
                    .Get<&Shelf::GetItem>("Item", {"Index"})
                    .Method<&Shelf::Fill>("Fill")
                    .Method<&Shelf::Redate>("Redate", {"When"})
                    .Build();
      c.events = InterfaceBuilder<Shelf>("__Shelf", true).Event<int32_t>("Filled", {"Count"}).Build();
      return c;
    }();
    return info;
  }
  const ClassInfo& Class() const override { return ClassDef(); }
  EventSource* Events() override { return &mEvents; }
  Variant GetItem(int32_t index) {
    if (index == 1 || index == 4) return Variant(ObjectRef(mRecs[index == 1 ? 0 : 1]));
    if (index == 3) return Variant(std::string("plain"));
    return Variant();
  }
  void Fill() {
    int32_t count = 2;
    mEvents.Raise(*this, 1, count);
  }
  // Gives the first record another date, then fills.
  void Redate(double when) {
    mRecs[0]->when = OleDate{when};
    Fill();
  }

 private:
  EventSource mEvents{&*ClassDef().events};
  Ref<Rec> mRecs[2] = {Make("a \"quoted\" name\n", 45000.25, "52311"), Make("b", std::nan(""), "0.5")};
  static Ref<Rec> Make(std::string name, double when, const char* size) {
    auto r = MakeRef<Rec>();
    r->name = std::move(name);
    r->when = OleDate{when};
    r->size = *Currency::Parse(size);
    r->kind = 30;
    return r;
  }
};

const TypeLibrary& TestLibrary() {
  static const TypeLibrary lib = [] {
    TypeLibrary l("Test", "1.0");
    l.Add(&Bell::ClassDef());
    l.Add(&Shelf::ClassDef());
    l.Add(&Rec::ClassDef());
    return l;
  }();
  return lib;
}

class Peer {
 public:
  explicit Peer(int fd) : mFd(fd) {}
  ~Peer() { Close(); }
  void Close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }
  void Send(const Json& j) { SendLine(j.dump()); }
  void SendLine(const std::string& line) {
    std::string s = line + "\n";
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(mFd, s.data() + done, s.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  Json Call(int id, const std::string& method, Json params) {
    Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return Read();
  }
  Json Read() {
    for (;;) {
      auto nl = mBuf.find('\n');
      if (nl != std::string::npos) {
        Json j = Json::parse(mBuf.substr(0, nl));
        mBuf.erase(0, nl + 1);
        return j;
      }
      pollfd p{mFd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return Json{{"timeout", true}};
      char chunk[4096];
      ssize_t n = ::read(mFd, chunk, sizeof chunk);
      if (n <= 0) return Json{{"eof", true}};
      mBuf.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int mFd;
  std::string mBuf;
};

bool WaitFor(const std::atomic<bool>& flag);

// Ends the connection and waits for it, so that no test sees another's teardown.
struct Started {
  std::unique_ptr<Peer> peer;
  std::weak_ptr<Connection> conn;
  int fd = -1;  // the client's end, owned by peer
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  Started() = default;
  Started(Started&&) = default;
  ~Started() {
    if (!peer || !ended) return;  // moved from
    peer->Close();
    WaitFor(*ended);
  }
};

Started StartConnection(ServerLimits limits = {}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  limits.library = &TestLibrary();
  Started s;
  auto ended = s.ended;
  s.conn = Connection::Start(sv[0], limits, [ended] { *ended = true; });
  s.peer = std::make_unique<Peer>(sv[1]);
  s.fd = sv[1];
  return s;
}

bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

}  // namespace

TEST(Connection, EventByRefChangedByHandlerWhileCallsAreServed) {
  Started s = StartConnection();
  Peer& p = *s.peer;
  Json obj = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"];
  ASSERT_EQ(obj["class"], "Bell");
  int64_t id = obj["id"];
  Json adv = p.Call(2, "advise", {{"object", id}});
  ASSERT_EQ(adv["result"]["interface"], "__Bell");
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "invoke"},
              {"params", {{"object", id}, {"member", "Ring"}, {"kind", "call"}, {"args", {"start"}}}}});
  Json ev = p.Read();
  ASSERT_EQ(ev["method"], "event") << ev.dump();
  EXPECT_EQ(ev["params"]["event"], "Rung");
  EXPECT_EQ(ev["params"]["args"][0], "start");
  EXPECT_EQ(ev["params"]["args"][1], (Json{{"$t", "i2"}, {"v", 2}}));
  // The handler calls back into the component before it answers.
  Json put = p.Call(4, "invoke", {{"object", id}, {"member", "Count"}, {"kind", "put"}, {"args", {41}}});
  EXPECT_TRUE(put.contains("result")) << put.dump();
  Json got = p.Call(5, "invoke", {{"object", id}, {"member", "Count"}, {"kind", "get"}});
  EXPECT_EQ(got["result"]["value"], 41);
  // Changed by name and by position; a value of the wrong type is ignored.
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", ev["id"]}, {"result", {{"args", {{"Path", "changed"}, {"1", "7"}}}}}});
  Json done = p.Read();
  EXPECT_EQ(done["id"], 3);
  EXPECT_EQ(done["result"]["value"], "changed|7|41");
  // A reply that is an error changes nothing.
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", 6}, {"method", "invoke"},
              {"params", {{"object", id}, {"member", "Ring"}, {"kind", "call"}, {"args", {"again"}}}}});
  ev = p.Read();
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", ev["id"]}, {"error", {{"code", -32000}, {"message", "handler raised"}}}});
  EXPECT_EQ(p.Read()["result"]["value"], "again|2|41");
  // Unadvised: no more events.
  EXPECT_EQ(p.Call(7, "unadvise", {{"cookie", adv["result"]["cookie"]}})["result"], true);
  EXPECT_EQ(p.Call(8, "invoke", {{"object", id}, {"member", "Ring"}, {"args", {"quiet"}}})["result"]["value"],
            "quiet|2|41");
}

TEST(Connection, ClientVanishingMidEventReleasesItsObjects) {
  gTeardowns = 0;
  Started s = StartConnection();
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  p.Call(2, "create", {{"progid", "Test.Bell"}});
  p.Call(3, "advise", {{"object", id}});
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "invoke"},
              {"params", {{"object", id}, {"member", "Ring"}, {"args", {"x"}}}}});
  ASSERT_EQ(p.Read()["method"], "event");
  p.Close();  // gone while the server waits for the event's reply
  ASSERT_TRUE(WaitFor(*s.ended));
  EXPECT_EQ(gTeardowns, 2);
}

// A client whose handlers take their time makes the server wait for event
// replies asleep rather than spinning; such a wait still ends on each of its
// paths: the reply, a call of the handler (served, then the reply), and the
// client going away.
TEST(Connection, EventWaitsThatHaveStoppedSpinningEndOnTheReplyACallAndTheClientGoing) {
  gTeardowns = 0;
  Started s = StartConnection();
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  p.Call(2, "advise", {{"object", id}});
  int next = 3;
  auto ring = [&](const std::string& path) {
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", next++}, {"method", "invoke"},
                {"params", {{"object", id}, {"member", "Ring"}, {"args", {path}}}}});
    Json ev = p.Read();
    EXPECT_EQ(ev["method"], "event") << ev.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow handler
    return ev;
  };
  // Enough slow replies for the wait to have given up spinning.
  for (int i = 0; i < 12; ++i) {
    Json ev = ring("slow");
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", ev["id"]}, {"result", nullptr}});
    EXPECT_EQ(p.Read()["result"]["value"], "slow|2|0");
  }
  Json ev = ring("call");
  EXPECT_EQ(p.Call(next++, "invoke", {{"object", id}, {"member", "Count"}, {"kind", "put"}, {"args", {5}}})["result"],
            (Json{{"value", nullptr}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", ev["id"]}, {"result", {{"args", {{"Path", "answered"}}}}}});
  EXPECT_EQ(p.Read()["result"]["value"], "answered|2|5");
  ring("gone");
  p.Close();  // while the server waits for that event's reply, asleep
  ASSERT_TRUE(WaitFor(*s.ended));
  EXPECT_EQ(gTeardowns, 1);
}

// Events the client asked to have as notifications go without an id, and
// the component goes on without waiting: nothing the client could answer
// would change them. Names that are no event are refused, and nothing is
// advised then.
TEST(Connection, EventsAdvisedAsNotificationsAreNotWaitedFor) {
  Started s = StartConnection();
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  const std::vector<std::pair<Json, std::string>> refused{
      {Json("Rung"), "must be an array"}, {Json::array({"Rung", "Rang"}), "\"Rang\", which is not an event of __Bell"},
      {Json::array({7}), "7, which is not an event"}};
  int next = 2;
  for (const auto& [notify, why] : refused) {
    Json r = p.Call(next++, "advise", {{"object", id}, {"notify", notify}});
    EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
    EXPECT_NE(r["error"]["message"].get<std::string>().find(why), std::string::npos) << r.dump();
  }
  // Refused advises left no sink: a ring raises nothing.
  EXPECT_EQ(p.Call(next++, "invoke", {{"object", id}, {"member", "Ring"}, {"args", {"none"}}})["result"]["value"],
            "none|2|0");
  Json adv = p.Call(next++, "advise", {{"object", id}, {"notify", {"rung", "RUNG"}}});
  EXPECT_EQ(adv["result"]["notify"], Json::array({"Rung"})) << adv.dump();
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", next}, {"method", "invoke"},
              {"params", {{"object", id}, {"member", "Ring"}, {"args", {"told"}}}}});
  Json ev = p.Read();
  EXPECT_EQ(ev["method"], "event");
  EXPECT_FALSE(ev.contains("id")) << ev.dump();
  EXPECT_EQ(ev["params"]["args"][0], "told");
  Json done = p.Read();  // with no answer sent
  EXPECT_EQ(done["id"], next);
  EXPECT_EQ(done["result"]["value"], "told|2|0");
}

TEST(Connection, ReferencesAreCountedPerHandOut) {
  gTeardowns = 0;
  Started s = StartConnection();
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  p.Call(2, "advise", {{"object", id}});
  // Each event hands the client nothing new; a second create is another object.
  int64_t other = p.Call(3, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  EXPECT_NE(id, other);
  EXPECT_EQ(p.Call(4, "release", {{"object", other}})["result"]["refs"], 0);
  EXPECT_EQ(gTeardowns, 1);
  // Still advised: the connection keeps the source alive after the release.
  EXPECT_EQ(p.Call(5, "release", {{"object", id}})["result"]["refs"], 0);
  EXPECT_EQ(gTeardowns, 1);
  p.Close();
  ASSERT_TRUE(WaitFor(*s.ended));
  EXPECT_EQ(gTeardowns, 2);
}

namespace {

// The error code of a reply, 0 when it is no error.
int ErrorCode(const Json& reply) {
  auto e = reply.find("error");
  if (e == reply.end()) return 0;
  return (*e)["code"].get<int>();
}

std::string Nested(size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

// Every member of a request is checked for its type before use; none of these
// may take the server down, and the connection answers the next call.
TEST(Connection, MistypedRequestsGetErrorsAndTheConnectionGoesOn) {
  Started s = StartConnection();
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  const std::string obj = std::to_string(id);
  const std::string invoke = R"({"jsonrpc":"2.0","id":9,"method":"invoke","params":)";
  const std::string release = R"({"jsonrpc":"2.0","id":9,"method":"release","params":)";
  struct Case {
    std::string line;
    int code;  // 0: no reply at all
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":2,"id":9,"method":"ping"})", -32600},
      {R"({"jsonrpc":null,"id":9,"method":"ping"})", -32600},
      {R"({"jsonrpc":{},"id":9,"method":"ping"})", -32600},
      {R"({"jsonrpc":true,"id":9,"method":"ping"})", -32600},
      {R"({"jsonrpc":["2.0"],"id":9,"method":"ping"})", -32600},
      {R"({"jsonrpc":2,"method":"release","params":{"object":1}})", -32600},
      {R"({"method":"ping","id":9})", -32600},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":9,"method":7})", -32600},
      {R"({"jsonrpc":"2.0","id":9,"method":null})", -32600},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":[1]})", -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"create","params":{"progid":5}})", -32602},
      {R"({"id":{}})", -32600},
      {invoke + R"({"object":{},"member":"Count","kind":"get"}})", -32602},
      {invoke + R"({"object":{"id":"x"},"member":"Count","kind":"get"}})", -32602},
      {invoke + R"({"object":[1],"member":"Count","kind":"get"}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"dispid":1e30,"kind":"get"}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"dispid":"1","kind":"get"}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"member":5,"kind":"get"}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"member":"Count","kind":5}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"member":"Ring","args":{"0":"x"}}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"member":"Ring","args":[{"$t":"date","v":1e30}]}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"member":"Ring","args":[{"$t":"date","v":-1e30}]}})", -32602},
      {invoke + R"({"object":)" + obj + R"(,"member":"Count","kind":"put","args":[{"$t":"i2","v":18446744073709551615}]}})",
       -32602},
      {invoke + R"({"object":)" + obj + R"(,"member":"Count","kind":"put","args":[{"$t":"obj","id":{}}]}})", -32602},
      {release + R"({"object":{}}})", -32602},
      {release + R"({"object":{"id":1e300}}})", -32602},
      {release + R"({"object":)" + obj + R"(,"count":1e300}})", -32602},
      {release + R"({"object":)" + obj + R"(,"count":-1}})", -32602},
      {release + R"({"object":)" + obj + R"(,"count":"1"}})", -32602},
      {release + R"({"objects":[[1.5,1]]}})", -32602},
      {release + R"({"objects":[[)" + obj + R"(,-2]]}})", -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"advise","params":{"object":)" + obj + R"(,"prefetch":"yes"}})", -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"unadvise","params":{"cookie":-1}})", -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"unadvise","params":{"cookie":1e30}})", -32602},
      {R"({"jsonrpc":"2.0","id":9,"result":{"args":[1]}})", 0},
      {R"({"jsonrpc":"2.0","id":"x","error":7})", 0},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    p.SendLine(c.line);
    if (c.code != 0) {
      Json reply = p.Read();
      EXPECT_EQ(ErrorCode(reply), c.code) << reply.dump();
    }
    Json pong = p.Call(++n, "ping", Json::object());
    ASSERT_EQ(pong["id"], n) << pong.dump();
    EXPECT_EQ(pong["result"]["pong"], true);
  }
  // The object was never released by any of them.
  EXPECT_EQ(p.Call(++n, "invoke", {{"object", id}, {"member", "Count"}, {"kind", "get"}})["result"]["value"], 0);
}

// Deep nesting is refused from the text, before anything recursive runs.
TEST(Connection, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  Started s = StartConnection();
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  const std::string obj = std::to_string(id);
  const std::string put = R"({"jsonrpc":"2.0","id":2,"method":"invoke","params":{"object":)" + obj +
                          R"(,"member":"Count","kind":"put","args":[)";
  struct Case {
    std::string line;
    int code;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + Nested(100000, R"({"a":)", "1", "}") + "}", -32600},
      {put + Nested(100000, "[", "", "]") + "]}}", -32600},
      {"[" + Nested(100000, "[", "", "]") + "]", -32600},
      // The envelope is three levels (request, params, args): 61 more reach the limit of 64.
      {put + Nested(61, "[", "1", "]") + "]}}", -32000},  // a type mismatch: parsed and dispatched
      {put + Nested(62, "[", "1", "]") + "]}}", -32600},
      // Brackets inside strings are text.
      {put + "\"" + std::string(100000, '[') + "\\\"{\"]}}", -32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    p.SendLine(c.line);
    Json reply = p.Read();
    EXPECT_EQ(ErrorCode(reply), c.code) << reply.dump().substr(0, 300);
  }
  // An event reply nested that deep is refused too; the event waits on for a good one.
  p.Call(3, "advise", {{"object", id}});
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "invoke"},
              {"params", {{"object", id}, {"member", "Ring"}, {"args", {"deep"}}}}});
  Json ev = p.Read();
  ASSERT_EQ(ev["method"], "event") << ev.dump();
  const std::string evid = ev["id"].dump();
  p.SendLine(R"({"jsonrpc":"2.0","id":)" + evid + R"(,"result":{"args":)" + Nested(100000, "[", "", "]") + "}}");
  EXPECT_EQ(ErrorCode(p.Read()), -32600);
  p.SendLine(R"({"jsonrpc":"2.0","id":)" + evid + R"(,"result":{"args":["shallow"]}})");
  EXPECT_EQ(p.Read()["result"]["value"], "shallow|2|0");
}

// A handler that calls back into a component that raises the event again
// would nest without end; the server refuses the call that goes too deep.
TEST(Connection, CallsNestedInsideEventHandlersAreBounded) {
  Started s = StartConnection();
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  p.Call(2, "advise", {{"object", id}});
  auto ring = [&](int rid) {
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", rid}, {"method", "invoke"},
                {"params", {{"object", id}, {"member", "Ring"}, {"args", {"r" + std::to_string(rid)}}}}});
  };
  ring(1000);
  std::vector<Json> events;
  Json refused;
  for (int i = 0; i < 200 && refused.is_null(); ++i) {
    Json m = p.Read();
    if (m.value("method", "") == "event") {
      events.push_back(m["id"]);
      ring(1001 + i);  // from inside the handler
    } else {
      refused = m;
    }
  }
  ASSERT_EQ(ErrorCode(refused), -32002) << refused.dump();
  EXPECT_EQ(events.size(), 32u);
  // Answering the events unwinds every call, innermost first.
  for (size_t i = events.size(); i-- > 0;) {
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", events[i]}, {"result", nullptr}});
    Json r = p.Read();
    EXPECT_EQ(r["id"], 1000 + static_cast<int>(i)) << r.dump();
  }
  EXPECT_EQ(p.Call(3, "ping", Json::object())["result"]["pong"], true);
}

// A client that sends without reading its replies is not read either, once
// what it sent and the server has not handled reaches the bound.
TEST(Connection, AClientThatDoesNotReadIsNotReadEither) {
  ServerLimits limits;
  limits.maxQueuedBytes = 64 << 10;
  Started s = StartConnection(limits);
  Peer& p = *s.peer;
  int64_t id = p.Call(1, "create", {{"progid", "Test.Bell"}})["result"]["id"];
  // Replies as large as the calls, so that the server cannot answer ahead.
  auto line = [&](int rid) {
    return Json{{"jsonrpc", "2.0"}, {"id", rid}, {"method", "invoke"},
                {"params", {{"object", id}, {"member", "Ring"}, {"args", {std::string(4000, 'x')}}}}}
               .dump() + "\n";
  };
  std::string pending;
  size_t written = 0;
  int lines = 0;
  for (;;) {
    if (pending.empty()) {
      if (written > (64u << 20)) break;
      pending = line(10 + lines++);
    }
    pollfd pf{s.fd, POLLOUT, 0};
    if (::poll(&pf, 1, 500) <= 0) break;  // the server stopped reading
    ssize_t n = ::send(s.fd, pending.data(), pending.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    written += static_cast<size_t>(n);
    pending.erase(0, static_cast<size_t>(n));
  }
  EXPECT_LT(written, 4u << 20);
  // Reading the replies lets it go on: every call is answered, in order.
  std::thread finish([&] {
    size_t done = 0;
    while (done < pending.size()) {
      ssize_t n = ::write(s.fd, pending.data() + done, pending.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  int answered = 0;
  for (int i = 0; i < lines; ++i) {
    Json r = p.Read();
    if (r["id"] != 10 + i) {
      ADD_FAILURE() << r.dump().substr(0, 200);
      break;
    }
    ++answered;
  }
  finish.join();
  EXPECT_EQ(answered, lines);
}

// A client that goes with calls still queued (unread, unhandled) leaves
// nothing behind: the connection and its socket go.
TEST(Connection, WorkQueuedWhenTheClientGoesDoesNotKeepTheConnection) {
  for (int round = 0; round < 20; ++round) {
    Started s = StartConnection();
    std::string burst;
    for (int i = 0; i < 200; ++i)
      burst += Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}}.dump() + "\n";
    ASSERT_EQ(::write(s.fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    s.peer->Close();
    ASSERT_TRUE(WaitFor(*s.ended));
    for (int i = 0; i < 500 && !s.conn.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(s.conn.expired()) << "round " << round;
  }
}

TEST(Connection, HelloAgreesOnTheHighestVersionBothSpeak) {
  Started s = StartConnection();
  Peer& p = *s.peer;
  const std::pair<Json, int> cases[] = {
      {Json::object(), 1}, {Json{{"protocol", 1}}, 1}, {Json{{"protocol", 2}}, 2},
      {Json{{"protocol", 9}}, 2}, {Json{{"protocol", 0}}, 1}, {Json{{"protocol", -5}}, 1},
  };
  int id = 1;
  for (const auto& [params, agreed] : cases) EXPECT_EQ(p.Call(id++, "hello", params)["result"]["protocol"], agreed) << params;
  EXPECT_EQ(ErrorCode(p.Call(id++, "hello", {{"protocol", "2"}})), -32602);
  EXPECT_EQ(ErrorCode(p.Call(id++, "hello", {{"protocol", 2.5}})), -32602);
}

// The dates of rows in a row of events, the same ones again among others:
// each is the date itself (the connection writes the texts of recent dates
// again; -0 and 0 are different texts).
TEST(Connection, RowDatesAreTheirOwnAlsoWhenTheyRepeat) {
  Started s = StartConnection();
  Peer& p = *s.peer;
  ASSERT_EQ(p.Call(1, "hello", {{"protocol", 2}})["result"]["protocol"], 2);
  int64_t id = p.Call(2, "create", {{"progid", "Test.Shelf"}})["result"]["id"];
  ASSERT_TRUE(p.Call(3, "advise", {{"object", id}, {"prefetch", true}})["result"].contains("prefetch"));
  const double dates[] = {45000.25, -0.0, 0.0, 45000.25, 1e-300, 0.0, -0.0, 45000.25, 2.5};
  int64_t call = 10;
  for (double when : dates) {
    SCOPED_TRACE(when);
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", call}, {"method", "invoke"},
                {"params", {{"object", id}, {"member", "Redate"}, {"kind", "call"}, {"args", {when}}}}});
    Json ev = p.Read();
    ASSERT_EQ(ev["method"], "event") << ev.dump();
    const Json& cell = ev["params"]["prefetch"]["rows"][0][2];
    ASSERT_TRUE(cell.is_number_float()) << cell.dump();
    EXPECT_EQ(cell.get<double>(), when);
    EXPECT_EQ(std::signbit(cell.get<double>()), std::signbit(when));
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", ev["id"]}, {"result", nullptr}});
    EXPECT_EQ(p.Read()["id"], call++);
  }
}

// Protocol 1 sends prefetched records as counted references with their
// properties; protocol 2 as rows of plain values, without references.
TEST(Connection, PrefetchedRecordsTravelAsRowsOnProtocolTwo) {
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    Started s = StartConnection();
    Peer& p = *s.peer;
    ASSERT_EQ(p.Call(1, "hello", {{"protocol", protocol}})["result"]["protocol"], protocol);
    int64_t id = p.Call(2, "create", {{"progid", "Test.Shelf"}})["result"]["id"];
    ASSERT_EQ(p.Call(3, "advise", {{"object", id}, {"prefetch", true}})["result"]["prefetch"]["last"], 4);
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "invoke"},
                {"params", {{"object", id}, {"member", "Fill"}, {"kind", "call"}}}});
    Json ev = p.Read();
    ASSERT_EQ(ev["method"], "event") << ev.dump();
    const Json& pf = ev["params"]["prefetch"];
    EXPECT_EQ(pf["member"], "Item");
    EXPECT_EQ(pf["first"], 1);
    EXPECT_EQ(pf["last"], 4);
    if (protocol == 1) {
      EXPECT_FALSE(pf.contains("rows"));
      ASSERT_EQ(pf["values"].size(), 3u) << pf.dump();
      const Json& rec = pf["values"]["1"];
      EXPECT_EQ(rec["$t"], "obj");
      EXPECT_EQ(rec["class"], "Rec");
      EXPECT_EQ(rec["props"]["Name"], "a \"quoted\" name\n");
      EXPECT_EQ(rec["props"]["When"]["v"], 45000.25);
      EXPECT_EQ(rec["props"]["Size"], (Json{{"$t", "cy"}, {"v", "52311"}}));
      EXPECT_EQ(rec["props"]["Kind"], (Json{{"$t", "i2"}, {"v", 30}}));
      EXPECT_EQ(pf["values"]["3"], "plain");
    } else {
      EXPECT_EQ(pf["class"], "Rec");
      EXPECT_EQ(pf["columns"], (Json{"Name", "When", "Size", "Kind"}));
      EXPECT_EQ(pf["types"], (Json{"String", "Date", "Currency", "Integer"}));
      ASSERT_EQ(pf["rows"].size(), 2u) << pf.dump();
      EXPECT_EQ(pf["rows"][0], (Json{1, "a \"quoted\" name\n", 45000.25, "52311", 30}));
      // A date that is not finite goes tagged, as its plain form would lose it.
      EXPECT_EQ(pf["rows"][1][0], 4);
      EXPECT_EQ(pf["rows"][1][2]["$t"], "date");
      EXPECT_EQ(pf["rows"][1][3], "0.5");
      EXPECT_EQ(pf["values"], (Json{{"3", "plain"}}));
    }
    // Rows hand out no references: the client holds the shelf and, on 1, the two records.
    Json ping = p.Call(5, "ping", Json::object());
    EXPECT_EQ(ping["result"]["objects"], protocol == 1 ? 3 : 1);
    // A handler that needs the record itself asks for it while the event waits.
    Json rec = p.Call(6, "invoke", {{"object", id}, {"member", "Item"}, {"kind", "get"}, {"args", {1}}});
    EXPECT_EQ(rec["result"]["value"]["props"]["Name"], "a \"quoted\" name\n");
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", ev["id"]}, {"result", nullptr}});
    EXPECT_EQ(p.Read()["id"], 4);
  }
}
