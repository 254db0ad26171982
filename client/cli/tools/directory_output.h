// What `vnex servers` and `vnex accounts` print: the rows a client gathered
// from Servers (its Server events) or ExAccounts (Item 1 to Count), as text,
// JSON or CSV. The command line gathers the rows; these only format them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vnex::cli::tools {

enum class OutputForm { Text, Json, Csv };

// One Server event: its three arguments as the handler received them.
struct ServerRow {
  std::string name, version, description;
};

// One ExAccount record and its index in the list (1-based).
struct AccountRow {
  int32_t index = 0;
  std::string account, homeserver;
};

// The servers in the order given. Text: a header line, one line per server
// with aligned columns, and "No servers were reported.\n" for none. JSON: an
// array of {"name", "version", "description"}. CSV: the header
// "Name,Version,Description" and one record per server (RFC 4180 quoting).
std::string FormatServers(const std::vector<ServerRow>& rows, OutputForm form);

// The accounts in the order given; `server` is the server asked for, shown
// by the text form ("No accounts on <server>.\n" for none) and kept in the
// JSON form ({"server", "accounts": [{"index", "account", "homeserver"}]}).
// CSV: "Index,Account,Homeserver" and one record per account.
std::string FormatAccounts(const std::string& server, const std::vector<AccountRow>& rows, OutputForm form);

// A CSV field: as given when it holds no comma, quote, CR or LF, else in
// double quotes with every quote doubled.
std::string CsvField(const std::string& text);

}  // namespace vnex::cli::tools
