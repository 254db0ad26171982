// vnex folder: creates a Folder component on the server and shows every
// property it reads, in interface order. Until the scans exist this is the
// main job: it proves the server, the wire and the component end to end.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/server_connection.h"
#include "client/cli/value_text.h"

namespace vnex::cli {
namespace {

struct FolderOptions {
  bool json = false;
};

int RunFolder(const GlobalOptions& globals, const FolderOptions& options) {
  auto conn = ConnectOrReport(globals);
  if (!conn) return kExitFailed;
  auto folder = conn->Create("VnExchange.Folder");
  if (!folder) return Report("cannot create VnExchange.Folder", folder.error());
  const automation::TypeLibrary& lib = conn->Types().Library();

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!options.json) {
    std::printf("Server  vnexchanged %s, protocol %d, on %s\n", conn->ServerVersion().c_str(), conn->Protocol(),
                conn->SocketPath().c_str());
    std::printf("Object  %s %llu, created as VnExchange.Folder\n\n", (*folder)->Class().name.c_str(),
                static_cast<unsigned long long>((*folder)->Id()));
  }
  int failures = 0;
  for (const automation::MemberInfo& m : (*folder)->Class().iface.members) {
    if (!m.canGet || m.isMethod) continue;
    // A parameterised property is shown at its first position.
    std::vector<automation::Variant> index;
    std::string label = m.name;
    for (const automation::ParamInfo& p : m.params) {
      (void)p;
      index.emplace_back(int32_t{1});
    }
    if (!index.empty()) label += "(1)";
    auto v = (*folder)->Get(m.name, index);
    if (!v) {
      ++failures;
      std::fprintf(stderr, "vnex: reading %s failed: %s\n", label.c_str(), v.error().description.c_str());
      continue;
    }
    if (options.json) {
      out[label] = PlainJson(*v);
    } else {
      std::printf("%-18s %-9s %s\n", label.c_str(), automation::VTName(v->type()),
                  ValueText(*v, m.type, lib).c_str());
    }
  }
  if (options.json) std::printf("%s\n", out.dump(2).c_str());
  return failures == 0 ? 0 : 1;
}

}  // namespace

void AddFolderCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto options = std::make_shared<FolderOptions>();
  CLI::App* cmd = app.add_subcommand("folder", "Create a Folder component on the server and show its properties");
  cmd->add_flag("--json", options->json, "Print the properties as one JSON object");
  cmd->callback([&globals, &exitCode, options] { exitCode = RunFolder(globals, *options); });
}

}  // namespace vnex::cli
