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
// With `readSome` (the report holds sizes or items), a LastError that names
// parts the walk could not read gives 3 ("vnex: the scan partly failed: ...").
int ScanOutcome(client::RemoteObject& folder, bool readSome = false);
// Whether a LastError names the parts a walk could not read ("Scan: 3 parts of
// the mailbox could not be read (...); the first: ..."); then `counts` is the
// text from the number to the closing parenthesis.
bool NamesReadLosses(const std::string& lastError, std::string* counts = nullptr);

}  // namespace vnex::cli
