// Test support: a loopback proxy in front of an IMAP server that cuts one of
// the connections made through it partway, as a server whose mail process
// dies or a network that drops does.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_listener.h"

namespace vnex::mapi::imap::test {

// Forwards loopback connections to `target`, each on a thread of its own.
// On the connection numbered `victim` (1: the first made), once the client
// has sent `trigger`, only `after` more bytes of the server's answers go
// through; then both ends are closed, or (with `hang`) the connection stays
// open and silent.
class CuttingProxy {
 public:
  CuttingProxy(int target, int victim, std::string trigger, size_t after, bool hang)
      : mTarget(target), mVictim(victim), mTrigger(std::move(trigger)), mAfter(after), mHang(hang) {}
  ~CuttingProxy() {
    mAcceptor.Stop();
    for (auto& t : mPumps) t.join();
  }
  int port() const { return mAcceptor.port(); }
  bool Cut() const { return mCut; }
  // Connections made after the cut are closed at once (a server that is gone).
  void RefuseAfterCut() { mRefuseAfterCut = true; }
  // Every connection from the victim on is cut the same way.
  void CutLaterOnesToo() { mLaterToo = true; }
  // Connections made through the proxy so far.
  int Made() const { return mMade; }
  // What the clients sent, on every connection (victim 0 cuts none).
  std::string ClientBytes() const {
    std::lock_guard<std::mutex> lock(mSentLock);
    return mClientBytes;
  }

 private:
  // On the accepting thread: each connection is pumped on a thread of its own.
  void Accepted(int client) {
    ++mMade;
    if (mCut && mRefuseAfterCut) {
      ::close(client);
      return;
    }
    const bool victim = mMade == mVictim || (mLaterToo && mMade > mVictim);
    mPumps.emplace_back([this, client, victim] { Pump(client, victim); });
  }
  void Pump(int client, bool victim) {
    int server = vnex::testing::ConnectToLoopback(mTarget);
    if (server >= 0) {
      Forward(client, server, victim);
      ::close(server);
    }
    ::close(client);
  }
  void Forward(int client, int server, bool victim) {
    std::string sent;  // the client's bytes, until the trigger is seen
    bool armed = false;
    size_t left = mAfter;
    auto stopping = [this] { return mAcceptor.Stopping(); };
    const bool cut = vnex::testing::ForwardBetween(
        client, server, stopping, [&](bool fromClient, const char* data, size_t count) {
          if (fromClient) {
            std::lock_guard<std::mutex> lock(mSentLock);
            mClientBytes.append(data, count);
            if (victim && !armed) {
              sent.append(data, count);
              armed = sent.find(mTrigger) != std::string::npos;
            }
          } else if (armed) {
            count = std::min(count, left);
            left -= count;
          }
          return vnex::testing::ChunkVerdict{count, armed && left == 0};
        });
    if (!cut) return;
    mCut = true;
    if (mHang) vnex::testing::DrainUntilClosed(client, stopping);  // silent until the client goes
  }
  int mTarget, mVictim;
  std::string mTrigger;
  size_t mAfter;
  bool mHang;
  std::atomic<bool> mCut{false}, mRefuseAfterCut{false}, mLaterToo{false};
  mutable std::mutex mSentLock;
  std::string mClientBytes;
  std::atomic<int> mMade{0};        // connections so far; only the accepting thread counts them
  std::vector<std::thread> mPumps;  // only the accepting thread adds to it
  vnex::testing::LoopbackAcceptor mAcceptor{8, [this](int client) { Accepted(client); }};
};

}  // namespace vnex::mapi::imap::test
