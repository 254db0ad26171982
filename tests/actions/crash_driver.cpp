// Runs a plan of attachment actions through Files.Copy, one per line of the
// plan file: "<action>\t<UID>\t<destination>\t<account>\t<server>\t<PST path>".
// After each action it prints "step <n> <1|0> <LastError>" and flushes, so a
// test that kills it knows how far it got. The environment (HOME, the
// mail-server table) comes from the test that starts it; with
// VNEX_CRASH_AFTER_STEP=k a PST transaction ends the process (exit code 86)
// right after its k-th write or sync.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "actions/files.h"
#include "mapi/pst/update/ndb_transaction.h"
#include "platform/automation/apartment.h"

using namespace vnex;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLAN\n", argv[0]);
    return 1;
  }
  std::ifstream plan(argv[1]);
  if (!plan) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  if (const char* k = std::getenv("VNEX_CRASH_AFTER_STEP")) vnex::pst::SetCrashAfterStepForTesting(std::atoi(k));
  automation::Apartment apartment;
  apartment.Enter();
  auto files = automation::MakeRef<actions::Files>();
  std::string line;
  for (int n = 0; std::getline(plan, line); ++n) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    f.resize(6);
    std::optional<int16_t> action = static_cast<int16_t>(std::stoi(f[0]));
    std::string none;
    std::optional<std::string> account, server, pst;
    if (!f[3].empty()) account = f[3];
    if (!f[4].empty()) server = f[4];
    if (!f[5].empty()) pst = f[5];
    automation::Variant r = files->Copy(f[1], none, f[2], action, account, server, pst);
    std::printf("step %d %d %s\n", n, r.AsBool() ? 1 : 0, files->GetLastError().c_str());
    std::fflush(stdout);
  }
  files.reset();
  apartment.Shutdown();
  return 0;
}
