// Test support: a private PostgreSQL server, made with initdb in a
// temporary folder, listening on loopback only, stopped by its process id.
// Run as root it runs as the unprivileged user `nobody` (the server refuses
// to run as root). One per test program: it takes a second or two to start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vnex::results::testing {

class PrivatePostgres {
 public:
  // `durable` keeps fsync on (for measurements); tests run without it.
  explicit PrivatePostgres(bool durable = false);
  ~PrivatePostgres();  // fast shutdown (SIGINT to the pid), then the folder goes
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  bool Running() const { return mPid > 0; }
  // Why it did not start (initdb's or the server's log).
  const std::string& Failure() const { return mFailure; }
  pid_t Pid() const { return mPid; }
  // Creates a new database; returns its postgresql:// URI, empty on failure.
  std::string CreateDatabase(const std::string& name);

 private:
  std::string Uri(const std::string& db) const;
  std::filesystem::path mRoot;
  std::string mFailure;
  int mPort = 0;
  pid_t mPid = -1;
};

// The folder of initdb and postgres: on PATH, else Debian's
// /usr/lib/postgresql/N/bin; empty when there is none.
std::filesystem::path PostgresBinDir();

}  // namespace vnex::results::testing
