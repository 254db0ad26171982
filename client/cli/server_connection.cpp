#include "client/cli/server_connection.h"

#include <cstdio>

#include "client/cli/exit_codes.h"

namespace vnex::cli {

int Report(const std::string& what, const Error& e) {
  std::fprintf(stderr, "vnex: %s: %s\n", what.c_str(), e.description.c_str());
  return kExitFailed;
}

int ScanOutcome(client::RemoteObject& folder) {
  auto last = folder.Get("LastError");
  if (!last) return Report("cannot read LastError", last.error());
  std::string text = last->type() == automation::VT::Str ? last->AsStr() : "";
  if (text.empty()) return 0;
  std::fprintf(stderr, "vnex: the scan failed: %s\n", text.c_str());
  return kExitFailed;
}

std::shared_ptr<client::Connection> ConnectOrReport(const GlobalOptions& globals) {
  client::ConnectOptions options;
  options.socketPath = globals.socketPath;
  options.startServer = !globals.noStart;
  auto conn = client::Connection::Open(options);
  if (!conn) {
    Report("cannot reach the server", conn.error());
    return nullptr;
  }
  return std::move(conn).value();
}

}  // namespace vnex::cli
