#include "client/cli/server_connection.h"

#include <cstdio>
#include <cstdlib>

#include "client/cli/exit_codes.h"
#include "common/find_system_folders.h"

namespace vnex::cli {

int Report(const std::string& what, const Error& e) {
  std::fprintf(stderr, "vnex: %s: %s\n", what.c_str(), e.description.c_str());
  return kExitFailed;
}

bool NamesReadLosses(const std::string& lastError, std::string* counts) {
  size_t from = lastError.starts_with("Scan: ") ? 6 : lastError.starts_with("ScanPST: ") ? 9 : 0;
  size_t lost = lastError.find(" could not be read (");
  size_t to = lastError.find(')');
  if (from == 0 || lost == std::string::npos || to == std::string::npos || to < lost) return false;
  if (counts) *counts = lastError.substr(from, to + 1 - from);
  return true;
}

int ScanOutcome(client::RemoteObject& folder, bool readSome) {
  auto last = folder.Get("LastError");
  if (!last) return Report("cannot read LastError", last.error());
  std::string text = last->type() == automation::VT::Str ? last->AsStr() : "";
  if (text.empty()) return 0;
  if (readSome && NamesReadLosses(text)) {
    std::fprintf(stderr, "vnex: the scan partly failed: %s\n", text.c_str());
    return kExitPartly;
  }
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
  WarnOfOtherSettings(**conn);
  return std::move(conn).value();
}

void WarnOfOtherSettings(const client::Connection& conn) {
  const auto& theirs = conn.ServerSettings();
  if (theirs.empty()) return;
  auto mine = [](const std::string& name) -> automation::Json {
    if (name == "documents") {
      auto docs = modFindSystemFolders::FindSystemFolder(modFindSystemFolders::kPersonal);
      return docs ? automation::Json(*docs) : automation::Json();
    }
    const char* v = std::getenv(name.c_str());
    return v ? automation::Json(v) : automation::Json();
  };
  auto text = [](const automation::Json& j) { return j.is_string() ? j.get<std::string>() : std::string("(unset)"); };
  for (const auto& [name, value] : theirs.items()) {
    automation::Json own = mine(name);
    if (own == value) continue;
    const std::string what = name == "documents" ? "the documents folder " : name + "=";
    std::fprintf(stderr,
                 "vnex: the server on %s (process %d) was started with %s%s and keeps it; yours is %s. To use yours, "
                 "stop that server (kill %d; the next command starts one with your settings) or give --socket PATH "
                 "for a server of your own\n",
                 conn.SocketPath().c_str(), conn.ServerPid(), what.c_str(), text(value).c_str(), text(own).c_str(),
                 conn.ServerPid());
  }
}

}  // namespace vnex::cli
