#include "client/cli/usage.h"

#include <algorithm>
#include <cstdio>

#include "client/cli/exit_codes.h"

namespace vnex::cli {
namespace {

size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours counts as one edit ("scna" for "scan").
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], diag);
      diag = up;
    }
  }
  return row[b.size()];
}

// The first word of `args` that names no sub-command of `app` where one was
// due, and the command it belongs to ("vnex", "vnex mapi-server").
bool UnknownCommand(CLI::App& app, const std::vector<std::string>& args, std::string& word, std::string& where,
                    std::vector<std::string>& names) {
  CLI::App* at = &app;
  where = "vnex";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) {
      // The value of a global option is not a command.
      if (at == &app && (a == "--socket") && i + 1 < args.size()) ++i;
      continue;
    }
    auto subs = at->get_subcommands([](CLI::App*) { return true; });
    // A command that takes a file as well ("vnex pst FILE" beside "vnex pst check") cannot tell.
    auto positionals = at->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (subs.empty() || !positionals.empty()) return false;
    CLI::App* next = nullptr;
    for (CLI::App* s : subs) if (s->check_name(a)) next = s;
    if (!next) {
      word = a;
      names.clear();
      for (CLI::App* s : subs) names.push_back(s->get_name());
      return true;
    }
    at = next;
    where += " " + next->get_name();
  }
  return false;
}

}  // namespace

std::string Suggestion(const std::string& typed, const std::vector<std::string>& names) {
  std::string best;
  size_t bestDistance = 3;
  int prefixes = 0;
  std::string prefixOf;
  for (const auto& n : names) {
    size_t d = Distance(typed, n);
    if (d < bestDistance) bestDistance = d, best = n;
    if (!typed.empty() && n.starts_with(typed)) ++prefixes, prefixOf = n;
  }
  if (best.empty() && prefixes == 1) return prefixOf;
  return best;
}

int ParseAndRun(CLI::App& app, int argc, char** argv, const int& exitCode) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string word, where;
    std::vector<std::string> names;
    if (UnknownCommand(app, args, word, where, names)) {
      std::string hint = Suggestion(word, names);
      std::fprintf(stderr, "vnex: %s is not a command of %s%s\n", word.c_str(), where.c_str(),
                   hint.empty() ? "" : ("; did you mean " + where + " " + hint + "?").c_str());
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      std::fprintf(stderr, "The commands: %s (%s --help says more)\n", list.c_str(), where.c_str());
    } else {
      std::fprintf(stderr, "vnex: %s\nRun with --help for more information.\n", e.what());
    }
    return kExitUsage;
  }
  return exitCode;
}

}  // namespace vnex::cli
