// A scripted IMAP server on loopback for tests: servers that misbehave, and
// extensions the test program's Dovecot does not have.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_listener.h"

namespace vnex::mapi::imap::test {

// A one-connection-at-a-time server: greets, then answers each command line
// with what `script` returns for it ("" sends nothing; the text "<close>"
// closes the connection; "<hang>" keeps it open and silent).
class ScriptedServer {
 public:
  using Script = std::function<std::string(const std::string& tag, const std::string& command)>;
  ScriptedServer(std::string greeting, Script script) : mGreeting(std::move(greeting)), mScript(std::move(script)) {}
  int port() const { return mAcceptor.port(); }
  std::vector<std::string> Commands() {
    std::lock_guard lock(mMutex);
    return mCommands;
  }
  // The bytes of the last literal a command carried (for the script).
  std::string LastLiteral() {
    std::lock_guard lock(mMutex);
    return mLastLiteral;
  }

 private:
  void Send(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  void Talk(int fd) {
    Send(fd, mGreeting);
    std::string buffer;
    while (!mAcceptor.Stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t eol;
      while ((eol = buffer.find("\r\n")) != std::string::npos) {
        std::string line = buffer.substr(0, eol);
        // A literal: its bytes follow the line (LITERAL+), up to the next line.
        if (line.ends_with("+}")) {
          size_t open = line.rfind('{');
          size_t size = std::stoul(line.substr(open + 1));
          // Wait for the literal and the rest of the command line after it.
          size_t rest = buffer.size() < eol + 2 + size ? std::string::npos : buffer.find("\r\n", eol + 2 + size);
          if (rest == std::string::npos) break;
          {
            std::lock_guard lock(mMutex);
            mLastLiteral = buffer.substr(eol + 2, size);
          }
          line += "<literal>" + buffer.substr(eol + 2 + size, rest - (eol + 2 + size));
          buffer.erase(0, rest + 2);
        } else {
          buffer.erase(0, eol + 2);
        }
        size_t sp = line.find(' ');
        std::string tag = line.substr(0, sp), command = sp == std::string::npos ? "" : line.substr(sp + 1);
        {
          std::lock_guard lock(mMutex);
          mCommands.push_back(command);
        }
        std::string answer = mScript(tag, command);
        if (answer.ends_with("<close>")) {
          Send(fd, answer.substr(0, answer.size() - 7));
          return;
        }
        if (answer == "<hang>") {
          while (!mAcceptor.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return;
        }
        Send(fd, answer);
      }
    }
  }
  std::string mGreeting;
  Script mScript;
  std::mutex mMutex;
  std::vector<std::string> mCommands;
  std::string mLastLiteral;
  vnex::testing::LoopbackAcceptor mAcceptor{4, [this](int fd) { Talk(fd); ::close(fd); }};
};

}  // namespace vnex::mapi::imap::test
