// A connected Unix stream socket that carries one text per line, as the
// server's wire does.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace vnex::client {

class LineChannel {
 public:
  // Connects to the socket at `path`. The error's number is the errno of the
  // failed connect (ENOENT, ECONNREFUSED: nobody listens there).
  static Result<LineChannel> Connect(const std::string& path);
  // Takes ownership of the connected socket `fd`.
  explicit LineChannel(int fd) : mFd(fd) {}
  LineChannel(LineChannel&& o) noexcept;
  LineChannel& operator=(LineChannel&& o) noexcept;
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;
  ~LineChannel();

  // Sends `text` (one line, or several joined by newlines) and a final newline.
  // After a failure the socket stays open for reading what the peer sent.
  Result<void> Send(const std::string& text);
  // Returns the next line without its newline; nullopt when `timeout` ran out
  // first (a negative timeout waits without end, polling for up to kSpin
  // before it sleeps); an error once the peer has
  // closed or the socket failed, or when a line grows beyond kMaxLineBytes.
  Result<std::optional<std::string>> ReadLine(std::chrono::milliseconds timeout);
  bool IsOpen() const { return mFd >= 0; }
  // The process id of the peer as the kernel recorded it at connect; 0 when
  // unknown or closed.
  int PeerPid() const;
  // The user id of the peer as the kernel recorded it at connect; -1 when
  // unknown or closed.
  int PeerUid() const;
  void Close();

  static constexpr size_t kMaxLineBytes = 64u << 20;

 private:
  // The socket's receive timeout as last set; 0 waits without end. Reads
  // with a deadline wait in slices so that the setting rarely changes.
  Result<void> SetReceiveTimeout(std::chrono::microseconds t);
  static constexpr std::chrono::microseconds kTimeoutSlice{200000};
  static constexpr std::chrono::microseconds kSpin{100};

  int mFd = -1;
  std::string mBuffer;
  size_t mScanned = 0;  // bytes of mBuffer already searched for a newline
  std::chrono::microseconds mReceiveTimeout{0};
};

}  // namespace vnex::client
