// vnex servers and vnex accounts: the directory components through the server.
#include <cstdio>

#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/log_folder.h"
#include "client/cli/server_connection.h"
#include "client/cli/tools/directory_listing.h"
#include "client/cli/tools/directory_output.h"
#include "platform/ldap/root_dse.h"

namespace vnex::cli {
namespace {

using tools::OutputForm;

struct FormOptions {
  bool json = false, csv = false;
  OutputForm Form() const { return json ? OutputForm::Json : csv ? OutputForm::Csv : OutputForm::Text; }
};

int RunServers(const GlobalOptions& globals, const FormOptions& o, bool logging) {
  if (logging && EnsureLogFolder() != 0) return kExitFailed;
  auto conn = ConnectOrReport(globals);
  if (!conn) return kExitFailed;
  auto servers = conn->Create("VnExchange.Servers");
  if (!servers) return Report("cannot create VnExchange.Servers", servers.error());
  std::vector<tools::ServerRow> rows;
  int bad = 0;
  auto cookie = conn->Advise(**servers, [&](client::Event& e) -> Result<void> {
    if (e.name != "Server") return Ok();
    if (auto row = tools::ServerRowOf(e.args)) rows.push_back(*row);
    else ++bad;
    return Ok();
  });
  if (!cookie) return Report("cannot connect to the Server events", cookie.error());
  if (logging) (void)(*servers)->Put("Logging", automation::Variant(true));
  // The events arrive while the call runs.
  if (auto r = (*servers)->Call("EnumServers"); !r) return Report("the enumeration failed", r.error());
  if (rows.empty()) {
    // The component reports no failure (only its log does): an empty list
    // from a directory that cannot be reached must not look like an empty forest.
    if (auto dse = ldap::RootDse::Bind(); !dse) {
      std::fprintf(stderr, "vnex: no servers were reported: the directory cannot be reached (%s)\n",
                   dse.error().description.c_str());
      return kExitFailed;
    }
  }
  std::fputs(tools::FormatServers(rows, o.Form()).c_str(), stdout);
  return bad == 0 ? kExitOk : kExitPartly;
}

int RunAccounts(const GlobalOptions& globals, const FormOptions& o, const std::string& account,
                const std::string& server, std::optional<int16_t> index) {
  auto conn = ConnectOrReport(globals);
  if (!conn) return kExitFailed;
  auto accounts = conn->Create("VnExchange.ExAccounts");
  if (!accounts) return Report("cannot create VnExchange.ExAccounts", accounts.error());
  auto rows = tools::ListAccounts(**accounts, account, server, index);
  if (!rows) return Report("cannot list the accounts of " + server, rows.error());
  if (index && rows->empty()) {
    auto all = tools::ListAccounts(**accounts, account, server);
    std::fprintf(stderr, "vnex: --index %d is out of range: %s has %zu accounts\n", *index, server.c_str(),
                 all ? all->size() : size_t{0});
    return kExitUsage;
  }
  std::fputs(tools::FormatAccounts(server, *rows, o.Form()).c_str(), stdout);
  return 0;
}

}  // namespace

void AddDirectoryCommands(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto so = std::make_shared<FormOptions>();
  auto logging = std::make_shared<bool>(false);
  CLI::App* servers = app.add_subcommand("servers", "List the mail servers of the directory with their releases");
  auto* sj = servers->add_flag("--json", so->json, "JSON");
  servers->add_flag("--csv", so->csv, "CSV")->excludes(sj);
  servers->add_flag("--logging", *logging, "Write the diagnostic log");
  servers->callback([&globals, &exitCode, so, logging] { exitCode = RunServers(globals, *so, *logging); });

  auto ao = std::make_shared<FormOptions>();
  auto account = std::make_shared<std::string>();
  auto server = std::make_shared<std::string>();
  auto index = std::make_shared<int>(0);
  CLI::App* accounts = app.add_subcommand("accounts", "List the address-book accounts whose mailboxes live on a server");
  accounts->add_option("--account", *account, "Account to log on with")->required();
  accounts->add_option("--server", *server, "Mail server")->required();
  accounts->add_option("--index", *index, "Only the account at this position (1 to the number of accounts)")
      ->check(CLI::PositiveNumber);
  auto* aj = accounts->add_flag("--json", ao->json, "JSON");
  accounts->add_flag("--csv", ao->csv, "CSV")->excludes(aj);
  accounts->callback([&globals, &exitCode, ao, account, server, index] {
    std::optional<int16_t> idx;
    if (*index > 0) idx = static_cast<int16_t>(*index);
    exitCode = RunAccounts(globals, *ao, *account, *server, idx);
  });
}

}  // namespace vnex::cli
