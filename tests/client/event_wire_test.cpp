// The client's side of the event paths against a scripted peer: no server
// component raises events outside a scan yet, so a peer thread plays the
// server on a socket pair and checks what the client answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "client/connection.h"

namespace vnex::client {
namespace {

using automation::Json;
using automation::Variant;
using std::chrono::milliseconds;

const char* kTypeLib = R"({"name":"Peer","version":"1.0","enums":[],"classes":[
 {"name":"Widget","progid":"Peer.Widget","creatable":true,"snapshot":false,
  "interface":{"name":"_Widget","dispatchOnly":false,"members":[
   {"name":"Fire","dispid":1,"kinds":["call"],"type":{"vt":"Variant"},"params":[]},
   {"name":"Count","dispid":2,"kinds":["get"],"type":{"vt":"Long"},"params":[]},
   {"name":"Rename","dispid":3,"kinds":["call"],"type":{"vt":"Boolean"},"params":[
     {"name":"Name","type":{"vt":"String"},"optional":false,"byref":true},
     {"name":"Level","type":{"vt":"Integer"},"optional":false,"byref":false}]},
   {"name":"Item","dispid":4,"kinds":["get"],"type":{"vt":"Object","name":"Rec"},"params":[
     {"name":"Index","type":{"vt":"Long"},"optional":false,"byref":false}]}]},
  "events":{"name":"__Widget","dispatchOnly":true,"members":[
   {"name":"Changed","dispid":1,"kinds":["call"],"type":{"vt":"Empty"},"params":[
     {"name":"Name","type":{"vt":"String"},"optional":false,"byref":true},
     {"name":"Count","type":{"vt":"Long"},"optional":false,"byref":false}]}]}},
 {"name":"Rec","creatable":false,"snapshot":true,
  "interface":{"name":"_Rec","dispatchOnly":false,"members":[
   {"name":"Size","dispid":1,"kinds":["get","put"],"type":{"vt":"Currency"},"params":[]},
   {"name":"Name","dispid":2,"kinds":["get"],"type":{"vt":"String"},"params":[]},
   {"name":"When","dispid":3,"kinds":["get"],"type":{"vt":"Date"},"params":[]},
   {"name":"Kind","dispid":4,"kinds":["get"],"type":{"vt":"Integer"},"params":[]}]}}]})";

// The server's end of the socket pair, driven by a script on its own thread.
class Peer {
 public:
  explicit Peer(int fd) : mChannel(fd) {}
  Json Read() {
    auto line = mChannel.ReadLine(milliseconds(5000));
    if (!line || !*line) return Json();
    return Json::parse(**line, nullptr, false);
  }
  // Reads the next message and checks it is a request for `method`.
  Json Expect(const std::string& method) {
    Json m = Read();
    EXPECT_EQ(m.value("method", ""), method) << m.dump();
    return m;
  }
  void Reply(const Json& request, Json result) {
    Send(Json{{"jsonrpc", "2.0"}, {"id", request.value("id", Json())}, {"result", std::move(result)}});
  }
  void Send(const Json& m) { (void)mChannel.Send(m.dump()); }
  void Serve(std::function<void(Peer&)> script, int protocol) {
    mThread = std::thread([this, script, protocol] {
      Json hello = Expect("hello");
      EXPECT_EQ(hello["params"]["protocol"], kProtocolVersion);  // the client asks for its highest
      Reply(hello, Json{{"protocol", protocol}, {"server", "peer"}, {"version", "1.0"}});
      Reply(Expect("typelib"), Json::parse(kTypeLib));
      script(*this);
      mChannel.Close();  // a client still waiting learns that the peer is gone
    });
  }
  void Join() {
    if (mThread.joinable()) mThread.join();
  }
  ~Peer() { Join(); }

 private:
  LineChannel mChannel;
  std::thread mThread;
};

class EventWireTest : public ::testing::Test {
 protected:
  // The peer answers hello with `protocol`.
  void Start(std::function<void(Peer&)> script, int protocol = 1) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mPeer = std::make_unique<Peer>(fds[1]);
    mPeer->Serve(std::move(script), protocol);
    auto c = Connection::Adopt(LineChannel(fds[0]), "socketpair");
    ASSERT_TRUE(c) << c.error().description;
    mConn = *c;
    EXPECT_EQ(mConn->Protocol(), protocol);
  }
  void TearDown() override {
    if (mConn) mConn->Close();
    if (mPeer) mPeer->Join();
  }
  // The peer's part of creating a Widget (id 5) and advising it (cookie 3).
  static void CreateAndAdvise(Peer& p) {
    p.Reply(p.Expect("create"), Json{{"$t", "obj"}, {"id", 5}, {"class", "Widget"}});
    p.Reply(p.Expect("advise"), Json{{"cookie", 3}, {"interface", "__Widget"}});
  }
  static Json EventRequest(int id, Json args) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "event"},
                {"params", {{"cookie", 3}, {"interface", "__Widget"}, {"event", "Changed"}, {"dispid", 1},
                            {"args", std::move(args)}}}};
  }

  std::unique_ptr<Peer> mPeer;
  std::shared_ptr<Connection> mConn;
};

// An event raised inside a call reaches the handler, which calls the server
// in turn; only the by-reference argument it changed goes back.
TEST_F(EventWireTest, EventInsideACallWritesTheByRefArgumentBack) {
  Json eventReply;
  Start([&](Peer& p) {
    CreateAndAdvise(p);
    Json fire = p.Expect("invoke");
    EXPECT_EQ(fire["params"]["dispid"], 1);
    p.Send(EventRequest(100, Json::array({"old", 7})));
    Json nested = p.Expect("invoke");  // the handler's read of Count
    EXPECT_EQ(nested["params"]["dispid"], 2);
    p.Reply(nested, Json{{"value", 41}});
    eventReply = p.Read();
    p.Reply(fire, Json{{"value", "fired"}});
  });
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  std::vector<std::string> seen;
  auto cookie = mConn->Advise(**widget, [&](Event& e) -> Result<void> {
    seen.push_back(e.name);
    EXPECT_NE(e.member, nullptr);
    EXPECT_EQ(e.args.at(0), Variant("old"));
    auto count = (*widget)->Get("Count");
    if (!count) return count.error();
    e.args[0] = Variant("new:" + std::to_string(count->AsI4()));
    e.args[1] = Variant(int32_t{99});  // by value: the server never sees it
    return Ok();
  });
  ASSERT_TRUE(cookie);
  EXPECT_EQ(*cookie, 3u);
  auto r = (*widget)->Call("Fire");
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(*r, Variant("fired"));
  EXPECT_EQ(seen, std::vector<std::string>{"Changed"});
  EXPECT_EQ(eventReply["id"], 100);
  EXPECT_EQ(eventReply["result"], (Json{{"args", {{"0", "new:41"}}}})) << eventReply.dump();
}

TEST_F(EventWireTest, RepliesToFailingHandlersUnknownCookiesAndUnknownMethods) {
  std::vector<Json> replies;
  Start([&](Peer& p) {
    CreateAndAdvise(p);
    Json ping = p.Expect("ping");
    p.Send(EventRequest(200, Json::array({"x", 1})));  // the handler fails
    replies.push_back(p.Read());
    Json other = EventRequest(201, Json::array({"x", 1}));
    other["params"]["cookie"] = 77;  // nobody listens there
    p.Send(other);
    replies.push_back(p.Read());
    p.Send(Json{{"jsonrpc", "2.0"}, {"id", 202}, {"method", "shutdown"}, {"params", Json::object()}});
    replies.push_back(p.Read());
    p.Reply(ping, Json{{"pong", true}});
  });
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  ASSERT_TRUE(mConn->Advise(**widget, [](Event& e) -> Result<void> {
    e.args[0] = Variant("lost");
    return MakeError("no disk");
  }));
  ASSERT_TRUE(mConn->Request("ping", Json::object()));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["error"]["code"], -32000) << replies[0].dump();
  EXPECT_NE(replies[0]["error"]["message"].get<std::string>().find("no disk"), std::string::npos);
  EXPECT_FALSE(replies[0].contains("result"));
  EXPECT_TRUE(replies[1]["result"].is_null()) << replies[1].dump();
  EXPECT_EQ(replies[2]["error"]["code"], -32601) << replies[2].dump();
}

// Requests of a shape the client cannot read get an error reply; the call
// that was waiting still gets its answer.
TEST_F(EventWireTest, MalformedServerRequestsAreRefusedAndTheCallGoesOn) {
  const std::vector<std::pair<Json, int>> cases{
      {Json{{"id", 400}, {"method", "event"}, {"params", {{"cookie", 3}, {"dispid", "x"}}}}, -32602},
      {Json{{"id", 401}, {"method", "event"}, {"params", Json::array({1})}}, -32602},
      {Json{{"id", 402}, {"method", "event"}, {"params", {{"cookie", 3}, {"args", {{{"$t", "what"}}}}}}}, -32602},
      {Json{{"id", 403}, {"method", 5}}, -32601},
  };
  std::vector<Json> replies;
  Start([&](Peer& p) {
    CreateAndAdvise(p);
    Json ping = p.Expect("ping");
    for (const auto& [request, code] : cases) {
      Json r = request;
      r["jsonrpc"] = "2.0";
      p.Send(r);
      replies.push_back(p.Read());
    }
    p.Reply(ping, Json{{"pong", true}});
  });
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  int calls = 0;
  ASSERT_TRUE(mConn->Advise(**widget, [&](Event&) -> Result<void> { ++calls; return Ok(); }));
  auto pong = mConn->Request("ping", Json::object());
  ASSERT_TRUE(pong) << pong.error().description;
  EXPECT_EQ((*pong)["pong"], true);
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[i]["id"], cases[i].first["id"]);
    EXPECT_EQ(replies[i]["error"]["code"], cases[i].second) << replies[i].dump();
  }
  EXPECT_EQ(calls, 0);
}

// A server that refuses the client says why before it closes; the client's
// error carries that reason.
TEST(EventWirePeer, AnErrorWithoutIdExplainsTheClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread refuse([fd = fds[1]] {
    LineChannel ch(fd);
    (void)ch.Send(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Access denied"}})");
  });
  refuse.join();
  auto c = Connection::Adopt(LineChannel(fds[0]), "socketpair");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().description.find("(it said: Access denied)"), std::string::npos)
      << c.error().description;
}

TEST_F(EventWireTest, PumpServesEventsThatArriveBetweenCalls) {
  Start([&](Peer& p) {
    CreateAndAdvise(p);
    p.Send(EventRequest(300, Json::array({"a", 1})));
    p.Read();
    p.Send(EventRequest(301, Json::array({"b", 2})));
    p.Read();
  });
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  std::string names;
  ASSERT_TRUE(mConn->Advise(**widget, [&](Event& e) -> Result<void> {
    names += e.args[0].AsStr();
    return Ok();
  }));
  auto done = mConn->PumpUntil([&] { return names.size() == 2; }, milliseconds(5000));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(names, "ab");
}

// A method's by-reference results come back into the caller's arguments;
// positions the call does not have are ignored.
TEST_F(EventWireTest, ByRefResultsComeBackIntoTheArguments) {
  Json call;
  Start([&](Peer& p) {
    p.Reply(p.Expect("create"), Json{{"$t", "obj"}, {"id", 5}, {"class", "Widget"}});
    call = p.Expect("invoke");
    p.Reply(call, Json{{"value", true}, {"byref", {{"0", "\\\\srv\\Inbox"}, {"7", "ignored"}, {"x", 1}}}});
  });
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  std::vector<Variant> args{Variant("Inbox"), Variant(int16_t{2})};
  auto r = (*widget)->Call("rename", args);
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(*r, Variant(true));
  EXPECT_EQ(args[0], Variant("\\\\srv\\Inbox"));
  EXPECT_EQ(args[1], Variant(int16_t{2}));
  EXPECT_EQ(call["params"]["dispid"], 3);
  EXPECT_EQ(call["params"]["args"], Json::parse(R"(["Inbox", {"$t": "i2", "v": 2}])"));
}

// Records answer property reads from their snapshot; a write goes to the
// server and the next read asks it; the references the server handed out
// are released together once the last handle goes.
TEST_F(EventWireTest, SnapshotReadsAndBatchedReleases) {
  std::vector<Json> seen;
  Start([&](Peer& p) {
    p.Reply(p.Expect("create"), Json{{"$t", "obj"}, {"id", 5}, {"class", "Widget"}});
    Json rec{{"$t", "obj"}, {"id", 9}, {"class", "Rec"}, {"props", {{"Size", {{"$t", "cy"}, {"v", "12.5"}}}}}};
    Json fire = p.Expect("invoke");
    p.Reply(fire, Json{{"value", rec}});
    Json again = p.Expect("invoke");
    p.Reply(again, Json{{"value", rec}});
    Json put = p.Expect("invoke");
    seen.push_back(put);
    p.Reply(put, Json{{"value", nullptr}});
    Json get = p.Expect("invoke");
    seen.push_back(get);
    p.Reply(get, Json{{"value", {{"$t", "cy"}, {"v", "3"}}}});
    seen.push_back(p.Read());  // the release notification
    p.Reply(p.Expect("ping"), Json{{"pong", true}});
  });
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  auto a = (*widget)->Call("Fire");
  auto b = (*widget)->Call("Fire");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->AsObject(), b->AsObject());  // one proxy per server object
  auto rec = automation::RefCast<RemoteObject>(a->AsObject());
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->Get("Size"), Variant(automation::Currency{125000}));  // no round trip
  ASSERT_TRUE(rec->Put("Size", Variant(int32_t{3})));
  EXPECT_EQ(*rec->Get("Size"), Variant(automation::Currency{30000}));
  rec.reset();
  a = Variant();
  b = Variant();
  ASSERT_TRUE(mConn->Request("ping", Json::object()));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["params"]["kind"], "put");
  EXPECT_EQ(seen[1]["params"]["kind"], "get");
  EXPECT_EQ(seen[2]["method"], "release");
  EXPECT_FALSE(seen[2].contains("id"));  // a notification
  EXPECT_EQ(seen[2]["params"], (Json{{"object", 9}, {"count", 2}}));
}

// Protocol 2: records come as rows without references; one gets a reference
// of its own when it needs one: for a write, and when the handler keeps it.
TEST_F(EventWireTest, RowRecordsAreBoundWhenWrittenOrKept) {
  std::vector<Json> seen;
  Start(
      [&](Peer& p) {
        CreateAndAdvise(p);
        Json fire = p.Expect("invoke");
        Json ev = EventRequest(100, Json::array({"n", 1}));
        ev["params"]["prefetch"] = Json{{"member", "Item"},
                                        {"first", 1},
                                        {"last", 3},
                                        {"class", "Rec"},
                                        {"columns", {"Size", "Name"}},
                                        {"types", {"Currency", "String"}},
                                        {"rows", {{1, "12.5", "a"}, {2, {{"$t", "cy"}, {"v", "7"}}, "b"}}},
                                        {"values", {{"3", 99}}}};
        p.Send(ev);
        // The write binds its record, and first the one the handler keeps
        // (the write ends what came with the event).
        for (int id : {20, 21}) {
          Json get = p.Expect("invoke");
          seen.push_back(get);
          p.Reply(get, Json{{"value", {{"$t", "obj"}, {"id", id}, {"class", "Rec"}, {"props", Json::object()}}}});
        }
        Json put = p.Expect("invoke");
        seen.push_back(put);
        p.Reply(put, Json{{"value", nullptr}});
        // Then the event's reply, the releases and a ping, releases first.
        for (;;) {
          Json m = p.Read();
          if (m.is_null()) break;
          if (m.value("method", "") == "ping") {
            p.Reply(m, Json{{"pong", true}});
            break;
          }
          seen.push_back(m);
          if (m.value("id", Json()) == 100) p.Reply(fire, Json{{"value", nullptr}});
        }
      },
      2);
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  RemoteRef kept;
  std::vector<Variant> read;
  ASSERT_TRUE(mConn->Advise(**widget, [&](Event&) -> Result<void> {
    for (int i = 1; i <= 3; ++i) read.push_back(*(*widget)->Get("Item", {Variant(i)}));
    for (int i = 0; i < 2; ++i) {
      auto& rec = static_cast<RemoteObject&>(*read[static_cast<size_t>(i)].AsObject());
      read.push_back(*rec.Get("Size"));  // from the row: no round trip
      read.push_back(*rec.Get("Name"));
    }
    kept = automation::RefCast<RemoteObject>(read[1].AsObject());
    auto first = automation::RefCast<RemoteObject>(read[0].AsObject());
    read.clear();
    return first->Put("Size", Variant(int32_t{3}));
  }));
  ASSERT_TRUE((*widget)->Call("Fire"));
  ASSERT_EQ(read.size(), 0u);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Id(), 21u);
  EXPECT_EQ(*kept->Get("Size"), Variant(automation::Currency{70000}));  // what its row said
  EXPECT_EQ(*kept->Get("Name"), Variant(std::string("b")));
  kept.reset();
  ASSERT_TRUE(mConn->Request("ping", Json::object()));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0]["params"], (Json{{"object", 5}, {"member", "Item"}, {"kind", "get"}, {"args", {1}}}));
  EXPECT_EQ(seen[1]["params"]["args"], Json::array({2}));
  EXPECT_EQ(seen[2]["params"]["object"], 20);
  EXPECT_EQ(seen[2]["params"]["kind"], "put");
  std::set<Json> rest(seen.begin() + 3, seen.end());
  EXPECT_EQ(rest, (std::set<Json>{
                      Json{{"jsonrpc", "2.0"}, {"id", 100}, {"result", nullptr}},
                      Json{{"jsonrpc", "2.0"}, {"method", "release"}, {"params", {{"object", 20}, {"count", 1}}}},
                      Json{{"jsonrpc", "2.0"}, {"method", "release"}, {"params", {{"object", 21}, {"count", 1}}}},
                  }));
}

// A row whose record the server no longer has stays a copy: it reads, but a
// write or passing it to the server fails without a request.
TEST_F(EventWireTest, ARowThatCannotBeBoundStaysACopy) {
  int requests = 0;
  Start(
      [&](Peer& p) {
        CreateAndAdvise(p);
        Json fire = p.Expect("invoke");
        Json ev = EventRequest(100, Json::array({"n", 1}));
        ev["params"]["prefetch"] = Json{{"member", "Item"},         {"first", 1},
                                        {"last", 1},                {"class", "Rec"},
                                        {"columns", {"Size"}},      {"types", {"Currency"}},
                                        {"rows", {{1, "12.5"}}}};
        p.Send(ev);
        Json get = p.Expect("invoke");  // the bind of the kept record: gone meanwhile
        p.Reply(get, Json{{"value", {{"$t", "obj"}, {"id", nullptr}}}});
        EXPECT_EQ(p.Read()["id"], 100);
        p.Reply(fire, Json{{"value", nullptr}});
        for (Json m = p.Read(); !m.is_null(); m = p.Read()) {
          if (m.value("method", "") == "ping") {
            p.Reply(m, Json{{"pong", true}});
            break;
          }
          ++requests;
        }
      },
      2);
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  Variant kept;
  ASSERT_TRUE(mConn->Advise(**widget, [&](Event&) -> Result<void> {
    kept = *(*widget)->Get("Item", {Variant(1)});
    return Ok();
  }));
  ASSERT_TRUE((*widget)->Call("Fire"));
  auto& rec = static_cast<RemoteObject&>(*kept.AsObject());
  EXPECT_EQ(rec.Id(), 0u);
  EXPECT_EQ(*rec.Get("Size"), Variant(automation::Currency{125000}));
  auto put = rec.Put("Size", Variant(int32_t{1}));
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().description.find("event that has ended"), std::string::npos) << put.error().description;
  std::vector<Variant> args{kept};
  auto call = (*widget)->Call("Fire", args);
  ASSERT_FALSE(call);
  EXPECT_NE(call.error().description.find("event that has ended"), std::string::npos) << call.error().description;
  ASSERT_TRUE(mConn->Request("ping", Json::object()));
  EXPECT_EQ(requests, 0);  // neither the write nor the call reached the server
}

// Waits (up to 5 s) for `flag`: a handler that must not return before the peer saw something.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return flag.load();
}

// An event the sink asks to have answered on arrival is answered before its
// handler runs, and only then (with the prefetch granted): the handler reads
// its rows as copies, cannot bind one, and what it changes is not sent.
TEST_F(EventWireTest, EventsAnsweredOnArrivalAreAnsweredBeforeTheHandlerRuns) {
  struct Case {
    bool granted;  // the advise reply grants the prefetch
    std::vector<std::string> names;
    bool early;  // answered before the handler returns
  };
  const std::vector<Case> cases{{true, {"CHANGED"}, true}, {true, {"Other"}, false}, {false, {"Changed"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0] + (c.granted ? " granted" : " not granted"));
    std::atomic<bool> peerSawAnswer{false};
    std::vector<Json> after;  // what the peer read after the answer, up to the ping
    Json answer;
    Start(
        [&](Peer& p) {
          p.Reply(p.Expect("create"), Json{{"$t", "obj"}, {"id", 5}, {"class", "Widget"}});
          Json adv{{"cookie", 3}, {"interface", "__Widget"}};
          if (c.granted) adv["prefetch"] = Json{{"member", "Item"}, {"first", 1}, {"last", 1}};
          p.Reply(p.Expect("advise"), adv);
          Json fire = p.Expect("invoke");
          Json ev = EventRequest(100, Json::array({"n", 1}));
          ev["params"]["prefetch"] = Json{{"member", "Item"},    {"first", 1},           {"last", 1},
                                          {"class", "Rec"},      {"columns", {"Size"}}, {"types", {"Currency"}},
                                          {"rows", {{1, "12.5"}}}};
          p.Send(ev);
          answer = p.Read();
          peerSawAnswer = true;
          p.Reply(fire, Json{{"value", nullptr}});
          for (Json m = p.Read(); !m.is_null(); m = p.Read()) {
            if (m.value("method", "") == "ping") {
              p.Reply(m, Json{{"pong", true}});
              break;
            }
            after.push_back(m);
          }
        },
        2);
    auto widget = mConn->Create("Peer.Widget");
    ASSERT_TRUE(widget);
    Variant kept;
    bool answeredFirst = false;
    AdviseOptions options;
    options.answerOnArrival = c.names;
    ASSERT_TRUE(mConn->Advise(
        **widget,
        [&](Event& e) -> Result<void> {
          answeredFirst = c.early && WaitFor(peerSawAnswer);
          Variant item = *(*widget)->Get("Item", {Variant(1)});
          EXPECT_EQ(*static_cast<RemoteObject&>(*item.AsObject()).Get("Size"), Variant(automation::Currency{125000}));
          if (c.early) {
            kept = item;  // kept past the handler: no bind may reach the peer
            EXPECT_FALSE(mConn->AnswerEvent());  // answered already
          }
          e.args[0] = Variant("changed");
          return Ok();
        },
        options));
    ASSERT_TRUE((*widget)->Call("Fire"));
    ASSERT_TRUE(mConn->Request("ping", Json::object()));
    EXPECT_EQ(answeredFirst, c.early);
    EXPECT_EQ(answer["id"], 100);
    if (c.early) {
      EXPECT_TRUE(answer["result"].is_null()) << answer.dump();
      EXPECT_TRUE(after.empty()) << after[0].dump();  // no second answer, no bind
      auto put = static_cast<RemoteObject&>(*kept.AsObject()).Put("Size", Variant(int32_t{3}));
      ASSERT_FALSE(put);
      EXPECT_NE(put.error().description.find("event that has ended"), std::string::npos);
    } else {
      EXPECT_EQ(answer["result"], (Json{{"args", {{"0", "changed"}}}})) << answer.dump();
    }
    kept = Variant();
    TearDown();
    mConn.reset();
    mPeer.reset();
  }
}

// A handler may answer its event itself before it returns; the answer goes
// once, and only from inside a handler.
TEST_F(EventWireTest, AHandlerAnswersItsEventEarlyOnce) {
  std::atomic<bool> peerSawAnswer{false};
  Json answer, next;
  Start([&](Peer& p) {
    CreateAndAdvise(p);
    Json ping = p.Expect("ping");
    p.Send(EventRequest(300, Json::array({"a", 1})));
    answer = p.Read();
    peerSawAnswer = true;
    next = p.Read();  // the handler's own call, after the answer
    p.Reply(next, Json{{"value", 2}});
    p.Reply(ping, Json{{"pong", true}});
    p.Reply(p.Expect("ping"), Json{{"pong", true}});
  });
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  EXPECT_FALSE(mConn->AnswerEvent());  // no event being handled
  bool waited = false, again = true;
  ASSERT_TRUE(mConn->Advise(**widget, [&](Event& e) -> Result<void> {
    EXPECT_TRUE(mConn->AnswerEvent());
    waited = WaitFor(peerSawAnswer);
    again = mConn->AnswerEvent();
    e.args[0] = Variant("lost");
    auto count = (*widget)->Get("Count");
    return count ? Ok() : Result<void>(count.error());
  }));
  ASSERT_TRUE(mConn->Request("ping", Json::object()));
  ASSERT_TRUE(mConn->Request("ping", Json::object()));  // nothing else came in between
  EXPECT_TRUE(waited);
  EXPECT_FALSE(again);
  EXPECT_EQ(answer, (Json{{"jsonrpc", "2.0"}, {"id", 300}, {"result", nullptr}}));
  EXPECT_EQ(next["params"]["dispid"], 2);
}

// Events the server agreed to send as notifications get no answer at all;
// their rows are copies as with an event answered on arrival. A server that
// would notify without sending the values along is asked again for events
// answered as usual.
TEST_F(EventWireTest, EventsSentAsNotificationsGetNoAnswer) {
  Json firstAdvise, secondAdvise, afterEvent, unadvise;
  Start(
      [&](Peer& p) {
        p.Reply(p.Expect("create"), Json{{"$t", "obj"}, {"id", 5}, {"class", "Widget"}});
        firstAdvise = p.Expect("advise");
        p.Reply(firstAdvise, Json{{"cookie", 3},
                                  {"interface", "__Widget"},
                                  {"prefetch", {{"member", "Item"}, {"first", 1}, {"last", 1}}},
                                  {"notify", {"Changed"}}});
        Json fire = p.Expect("invoke");
        Json ev = EventRequest(0, Json::array({"n", 1}));
        ev.erase("id");
        ev["params"]["prefetch"] = Json{{"member", "Item"},    {"first", 1},           {"last", 1},
                                        {"class", "Rec"},      {"columns", {"Size"}}, {"types", {"Currency"}},
                                        {"rows", {{1, "12.5"}}}};
        p.Send(ev);
        p.Reply(fire, Json{{"value", nullptr}});
        afterEvent = p.Read();  // the ping: nothing for the event came before it
        p.Reply(afterEvent, Json{{"pong", true}});
        // Notifications without the values: the client advises again without them.
        p.Reply(p.Expect("create"), Json{{"$t", "obj"}, {"id", 6}, {"class", "Widget"}});
        p.Reply(p.Expect("advise"), Json{{"cookie", 4}, {"interface", "__Widget"}, {"notify", {"Changed"}}});
        unadvise = p.Expect("unadvise");
        p.Reply(unadvise, true);
        secondAdvise = p.Expect("advise");
        p.Reply(secondAdvise, Json{{"cookie", 5}, {"interface", "__Widget"}});
      },
      2);
  auto widget = mConn->Create("Peer.Widget");
  ASSERT_TRUE(widget);
  AdviseOptions options;
  options.answerOnArrival = {"changed", "NoSuchEvent"};
  Variant kept;
  int calls = 0;
  ASSERT_TRUE(mConn->Advise(
      **widget,
      [&](Event& e) -> Result<void> {
        ++calls;
        kept = *(*widget)->Get("Item", {Variant(1)});
        EXPECT_FALSE(mConn->AnswerEvent());  // nothing to answer
        e.args[0] = Variant("lost");
        return Ok();
      },
      options));
  EXPECT_EQ(firstAdvise["params"]["notify"], Json::array({"changed"}));  // only events the class declares
  ASSERT_TRUE((*widget)->Call("Fire"));
  ASSERT_TRUE(mConn->Request("ping", Json::object()));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(afterEvent["method"], "ping") << afterEvent.dump();
  auto put = static_cast<RemoteObject&>(*kept.AsObject()).Put("Size", Variant(int32_t{3}));
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().description.find("event that has ended"), std::string::npos);
  kept = Variant();

  auto other = mConn->Create("Peer.Widget");
  ASSERT_TRUE(other);
  auto cookie = mConn->Advise(**other, [](Event&) -> Result<void> { return Ok(); }, options);
  ASSERT_TRUE(cookie) << cookie.error().description;
  EXPECT_EQ(*cookie, 5u);
  EXPECT_EQ(unadvise["params"]["cookie"], 4);
  EXPECT_FALSE(secondAdvise["params"].contains("notify")) << secondAdvise.dump();
}

// An event's rows are read from their text, not from a parsed tree; what
// they give is what the tree gives, cell by cell: escapes, characters beyond
// the BMP, tagged values, empty and missing cells, values of another type
// than the column's. A row that reading cannot take (here one that is no
// array) makes the event's rows be read from the tree instead: same values.
TEST_F(EventWireTest, RowsReadFromTheirTextGiveWhatTheParsedRowsGive) {
  const std::string rows = R"([
    [1, "a \"q\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 caf\u00c9", "12.5", 45000.5, 7],
    [2, null, {"$t":"cy","v":"7"}, {"$t":"date","v":45000.25,"iso":"2023-03-15T06:00:00"}, 70000],
    [3],
    [4, 5, "not money", "x", -3, "extra"],
    [5, "", "-0.0001", -1e3, {"$t":"i2","v":2}],
    [6, "ends in a backslash \\", "1", 2, 3]
  ])";
  const std::vector<std::vector<Variant>> expected{
      {Variant("a \"q\" \\ / \b\f\n\r\t \xC3\xA9 \xF0\x9F\x98\x80 caf\xC3\x89"), Variant(automation::Currency{125000}),
       Variant(automation::OleDate{45000.5}), Variant(int16_t{7})},
      {Variant(), Variant(automation::Currency{70000}), Variant(automation::OleDate{45000.25}), Variant(int32_t{70000})},
      {Variant(), Variant(), Variant(), Variant()},
      {Variant(int32_t{5}), Variant("not money"), Variant("x"), Variant(int16_t{-3})},
      {Variant(""), Variant(automation::Currency{-1}), Variant(automation::OleDate{-1000}), Variant(int16_t{2})},
      {Variant("ends in a backslash \\"), Variant(automation::Currency{10000}), Variant(automation::OleDate{2}),
       Variant(int16_t{3})},
  };
  for (bool fromTree : {false, true}) {
    SCOPED_TRACE(fromTree ? "from the tree" : "from the text");
    Start(
        [&](Peer& p) {
          CreateAndAdvise(p);
          Json fire = p.Expect("invoke");
          Json ev = EventRequest(100, Json::array({"n", 1}));
          Json parsed = Json::parse(rows);
          if (fromTree) parsed.push_back("not a row");
          ev["params"]["prefetch"] = Json{{"member", "Item"},
                                          {"first", 1},
                                          {"last", 6},
                                          {"class", "Rec"},
                                          {"columns", {"Name", "Size", "When", "Kind"}},
                                          {"types", {"String", "Currency", "Date", "Integer"}},
                                          {"rows", parsed}};
          p.Send(ev);
          p.Read();  // the answer
          p.Reply(fire, Json{{"value", nullptr}});
        },
        2);
    auto widget = mConn->Create("Peer.Widget");
    ASSERT_TRUE(widget);
    std::vector<std::vector<Variant>> got;
    ASSERT_TRUE(mConn->Advise(**widget, [&](Event&) -> Result<void> {
      for (int i = 1; i <= 6; ++i) {
        Variant item = *(*widget)->Get("Item", {Variant(i)});
        if (item.type() != automation::VT::Object || !item.AsObject()) continue;
        auto& rec = static_cast<RemoteObject&>(*item.AsObject());
        got.emplace_back();
        for (const char* name : {"Name", "Size", "When", "Kind"}) got.back().push_back(*rec.Get(name));
      }
      return Ok();
    }));
    ASSERT_TRUE((*widget)->Call("Fire"));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t r = 0; r < expected.size(); ++r)
      for (size_t c = 0; c < expected[r].size(); ++c) {
        EXPECT_EQ(got[r][c].type(), expected[r][c].type()) << "row " << r + 1 << " cell " << c;
        EXPECT_EQ(got[r][c], expected[r][c]) << "row " << r + 1 << " cell " << c;
      }
    TearDown();
    mConn.reset();
    mPeer.reset();
  }
}

}  // namespace
}  // namespace vnex::client
