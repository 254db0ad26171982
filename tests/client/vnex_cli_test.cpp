// The vnex command line, run as a user runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mapi/profile_admin.h"
#include "tests/client/server_process.h"

namespace vnex::client {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(VnexCli, VersionAndUsage) {
  std::string out, err;
  EXPECT_EQ(testing::RunCommand({VNEX_PATH, "--version"}, &out), 0);
  EXPECT_EQ(out, "vnex 6.0.203\n");
  // Alone it lists the commands and the exit codes.
  EXPECT_EQ(testing::RunCommand({VNEX_PATH}, &out, &err), 1);
  for (const char* what : {"\n  scan ", "\n  pst ", "\n  accounts ", "Exit codes:", "\n  3    partly failed"})
    EXPECT_NE(out.find(what), std::string::npos) << what << "\n" << out;
  // A mistyped command names the one meant, at every level.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"scna"}, "vnex: scna is not a command of vnex; did you mean vnex scan?"},
      {{"--no-start", "acounts"}, "did you mean vnex accounts?"},
      {{"mapi-server", "ad", "X", "maildir:/x"}, "did you mean vnex mapi-server add?"},
      {{"frobnicate"}, "vnex: frobnicate is not a command of vnex\n"},
      {{"folder", "--bogus"}, "vnex: The following argument was not expected: --bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VNEX_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(testing::RunCommand(argv, &out, &err), 1) << c.args[0];
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

TEST(VnexCli, FolderShowsEveryReadablePropertyInInterfaceOrder) {
  testing::PrivateHome home;
  testing::ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  std::string out, err;
  ASSERT_EQ(testing::RunCommand({VNEX_PATH, "folder"}, &out, &err), 0) << err;
  std::vector<std::string> names;
  std::map<std::string, std::string> rows;
  for (const std::string& line : Lines(out)) {
    if (line.empty() || line.rfind("Server", 0) == 0 || line.rfind("Object", 0) == 0) continue;
    std::string name = line.substr(0, line.find(' '));
    names.push_back(name);
    rows[name] = line;
  }
  const std::vector<std::string> expected{"Version", "StartPathType", "dirIndexAbove", "Account", "Homeserver",
                                          "Logging", "LastError", "PainLevel", "Options", "State", "AvgSize",
                                          "DirLevel", "Owner", "Abbreviated", "Size", "Files(1)", "FileCount",
                                          "AttachmentCount", "MessageCount"};
  EXPECT_EQ(names, expected) << out;
  EXPECT_NE(rows["Version"].find("String    \"6.0.203\""), std::string::npos) << rows["Version"];
  EXPECT_NE(rows["State"].find("0 (Closed)"), std::string::npos) << rows["State"];
  EXPECT_NE(rows["Files(1)"].find("Nothing"), std::string::npos) << rows["Files(1)"];

  ASSERT_EQ(testing::RunCommand({VNEX_PATH, "folder", "--json"}, &out, &err), 0) << err;
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << out;
  EXPECT_EQ(j["Version"], "6.0.203");
  EXPECT_EQ(j["Abbreviated"], true);
  EXPECT_EQ(j["dirIndexAbove"], 0);
  EXPECT_TRUE(j["Files(1)"].is_null());
}

TEST(VnexCli, FolderWithoutAServerFailsClearly) {
  testing::PrivateHome home;
  std::string out, err;
  EXPECT_EQ(testing::RunCommand({VNEX_PATH, "--no-start", "folder"}, &out, &err), 2);
  EXPECT_NE(err.find("vnex: cannot reach the server: Cannot connect to " + home.SocketPath().string()),
            std::string::npos)
      << err;
}

TEST(VnexCli, ProfilesListsTheStoreWithItsServices) {
  testing::PrivateHome home;
  std::string out, err;
  ASSERT_EQ(testing::RunCommand({VNEX_PATH, "profiles"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "No profiles in " + home.ProfileStorePath().string() + "\n");

  auto admin = mapi::CreateProfileAdmin(home.ProfileStorePath());
  ASSERT_TRUE(admin);
  auto outlook = (*admin)->CreateProfile("Outlook", 0, 0, 0);
  ASSERT_TRUE(outlook);
  ASSERT_TRUE(outlook->Services()->Add("MSPST MS", "PSTFILE", 0, 0));
  ASSERT_TRUE(outlook->Services()->Add("MSUPST MS", "PSTFILE", 0, 0));
  ASSERT_TRUE((*admin)->CreateProfile("Bare", 0, 0, 0));
  ASSERT_EQ(testing::RunCommand({VNEX_PATH, "profiles"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "Profiles in " + home.ProfileStorePath().string() +
                     "\n1. Outlook\n     MSPST MS\n     MSUPST MS\n2. Bare\n     (no services)\n");
  ASSERT_EQ(testing::RunCommand({VNEX_PATH, "profiles", "--json"}, &out, &err), 0) << err;
  EXPECT_EQ(nlohmann::json::parse(out),
            nlohmann::json::parse(R"([{"name":"Outlook","services":["MSPST MS","MSUPST MS"]},
                                      {"name":"Bare","services":[]}])"));
}

TEST(VnexCli, ProfilesRefusesADamagedStoreAndLeavesItAlone) {
  testing::PrivateHome home;
  std::filesystem::create_directories(home.ProfileStorePath().parent_path());
  { std::ofstream(home.ProfileStorePath()) << "{\"profiles\": [tru"; }
  std::string out, err;
  EXPECT_EQ(testing::RunCommand({VNEX_PATH, "profiles"}, &out, &err), 2);
  EXPECT_NE(err.find("damaged"), std::string::npos) << err;
  std::ifstream in(home.ProfileStorePath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"profiles\": [tru");
}

}  // namespace
}  // namespace vnex::client
