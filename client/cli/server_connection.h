// The connection every server-backed command of `vnex` uses.
#pragma once

#include <memory>

#include "client/cli/commands.h"
#include "client/connection.h"
#include "client/remote_object.h"

namespace vnex::cli {

// Connects as the global options say, starting an embedded server when none
// listens (unless --no-start). Returns null after printing a clear message
// to stderr.
std::shared_ptr<client::Connection> ConnectOrReport(const GlobalOptions& globals);

// Says on stderr, one line each, which settings the server keeps from the
// environment it was started in that differ from this process's own (the
// directory, the documents folder), and how to get a server with ours.
void WarnOfOtherSettings(const client::Connection& conn);

// Prints "vnex: <what>: <description>" to stderr; returns kExitFailed (2).
int Report(const std::string& what, const Error& e);

// A scan's outcome from its Folder: 0, or 2 after printing the failure that
// LastError names ("vnex: the scan failed: ..."); 1 when it cannot be read.
int ScanOutcome(client::RemoteObject& folder);

}  // namespace vnex::cli
