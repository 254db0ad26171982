// vnex scan --server S --all-accounts [--jobs N]: every mailbox of a mail
// server, N at once over N connections (the server waits a fixed time
// after each logon, and N apartments wait side by side), reported as one
// row per mailbox.
#pragma once

#include <string>

#include "client/cli/commands.h"

namespace vnex::cli {

struct AllAccountsOptions {
  std::string server;
  std::string account;  // logs on to read the address book; empty: the server's own list (local servers)
  std::string scope = "mailboxes", db, sort = "size";
  int jobs = 8;
  bool full = false, json = false, csv = false;
};

// Scans every mailbox and prints the table; the exit code: 0, 2 when no
// mailbox could be listed or scanned, 3 when some failed, 130 after Ctrl-C
// (the running scans were cancelled and have stopped).
int RunAllAccounts(const GlobalOptions& globals, const AllAccountsOptions& o);

}  // namespace vnex::cli
