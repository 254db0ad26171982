// Requests from the wire through the connection's request handling: the input
// is what a client sends (lines of JSON-RPC), written into a Connection over a
// socket pair while its replies and event requests are read. The client goes
// when its input ends; each run waits for the connection to end, so that the
// server must neither crash nor hang on any input. A class of the fuzzer's own
// stands for the components: properties of every wire type, by-reference
// arguments, objects handed out, events raised from inside calls.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/automation/events.h"
#include "server/connection.h"

using namespace vnex::automation;

namespace {

class Probe : public Object {
 public:
  static constexpr const char* kClassName = "Probe";
  static const ClassInfo& ClassDef() {
    static const ClassInfo info = [] {
      ClassInfo c;
      c.name = "Probe";
      c.progid = "Fuzz.Probe";
      c.creatable = true;
      c.factory = [] { return ObjectRef(MakeRef<Probe>()); };
      c.snapshot = true;  // its properties travel with it, as rows in the prefetch on protocol 2
      c.eventPrefetch = ClassInfo::Prefetch{"Item", 1, 3};
      c.iface = InterfaceBuilder<Probe>("_Probe")
                    .PutGet<&Probe::PutText, &Probe::GetText>("Text")
                    .PutGet<&Probe::PutSmall, &Probe::GetSmall>("Small")
                    .PutGet<&Probe::PutNumber, &Probe::GetNumber>("Number")
                    .PutGet<&Probe::PutMoney, &Probe::GetMoney>("Money")
                    .PutGet<&Probe::PutWhen, &Probe::GetWhen>("When")
                    .PutGet<&Probe::PutFlag, &Probe::GetFlag>("Flag")
                    .PutGet<&Probe::PutAny, &Probe::GetAny>("Any")
                    .PutGet<&Probe::PutData, &Probe::GetData>("Data")
                    .PutGet<&Probe::PutOther, &Probe::GetOther>("Other")
                    .Get<&Probe::GetItem>("Item", {"Index"})
                    .Method<&Probe::Ring>("Ring", {"Path", "Times"})
                    .Method<&Probe::Swap>("Swap", {"A", "B"})
                    .Build();
      c.events = InterfaceBuilder<Probe>("__Probe", true)
                     .Event<std::string, int16_t, Currency, OleDate, Variant>("Rung",
                                                                              {"Path", "Level", "Size", "When", "Any"})
                     .Build();
      return c;
    }();
    return info;
  }
  const ClassInfo& Class() const override { return ClassDef(); }
  EventSource* Events() override { return &mEvents; }

  void PutText(const std::string& v) { mText = v; }
  std::string GetText() { return mText; }
  void PutSmall(int16_t v) { mSmall = v; }
  int16_t GetSmall() { return mSmall; }
  void PutNumber(int32_t v) { mNumber = v; }
  int32_t GetNumber() { return mNumber; }
  void PutMoney(Currency v) { mMoney = v; }
  Currency GetMoney() { return mMoney; }
  void PutWhen(OleDate v) { mWhen = v; }
  OleDate GetWhen() { return mWhen; }
  void PutFlag(bool v) { mFlag = v; }
  bool GetFlag() { return mFlag; }
  // Holds no object (an object becomes Nothing), so that no reference cycle outlives the connection.
  void PutAny(const Variant& v) { mAny = HoldsObject(v) ? Variant::Nothing() : v; }
  static bool HoldsObject(const Variant& v) {
    if (v.type() == VT::Object) return true;
    if (v.type() != VT::Array) return false;
    for (const Variant& e : v.AsArray())
      if (HoldsObject(e)) return true;
    return false;
  }
  Variant GetAny() { return mAny; }
  void PutData(const Bytes& v) { mData = v; }
  Bytes GetData() { return mData; }
  // Takes an object argument and hands out a new object (holding none, so
  // that no reference cycle outlives the connection).
  void PutOther(Ref<Probe> v) { mOtherText = v ? v->GetText() : std::string(); }
  Ref<Probe> GetOther() {
    auto p = MakeRef<Probe>();
    p->PutText(mOtherText);
    return p;
  }
  // Records handed out with every event (the prefetch) and on request.
  Ref<Probe> GetItem(int32_t index) {
    if (index < 1 || index > 3) return {};
    if (!mItems[index - 1]) mItems[index - 1] = MakeRef<Probe>();
    return mItems[index - 1];
  }
  // Raises Rung `times` times (at most 4); the handler may call back in, even Ring.
  std::string Ring(std::string& path, int16_t times) {
    for (int16_t i = 0; i < times && i < 4; ++i) mEvents.Raise(*this, 1, path, mSmall, mMoney, mWhen, mAny);
    return path;
  }
  void Swap(Variant& a, Variant& b) { std::swap(a, b); }

 private:
  EventSource mEvents{&*ClassDef().events};
  std::string mText;
  int16_t mSmall = 0;
  int32_t mNumber = 0;
  Currency mMoney;
  OleDate mWhen;
  bool mFlag = false;
  Variant mAny;
  Bytes mData;
  std::string mOtherText;
  Ref<Probe> mItems[3];
};

const TypeLibrary& FuzzLibrary() {
  static const TypeLibrary lib = [] {
    TypeLibrary l("Fuzz", "1.0");
    l.Add(&Probe::ClassDef());
    return l;
  }();
  return lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  vnex::server::ServerLimits limits;
  limits.library = &FuzzLibrary();
  limits.maxLineBytes = 4096;   // small enough that an input reaches it
  limits.maxQueuedBytes = 8192;
  limits.sendTimeoutMs = 2000;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  if (!vnex::server::Connection::Start(sv[0], limits, [ended] { *ended = true; })) {
    ::close(sv[1]);
    return 0;
  }
  int fd = sv[1];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Write the input while reading what comes back, so that neither side
  // waits for the other; then go, as a client does, and wait for the end.
  size_t sent = 0;
  bool eof = false;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!eof) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // the server hangs on this input
    pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) < 0) continue;
    if (sent < size && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == size) ::shutdown(fd, SHUT_WR);
    }
    if (size == 0 && sent == 0) {
      ::shutdown(fd, SHUT_WR);
      sent = 1;
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) eof = true;
    }
  }
  ::close(fd);
  while (!*ended) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
