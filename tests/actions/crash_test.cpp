// Killing the process at random moments in a long run of moves and archives
// loses nothing: afterwards every store opens, and every attachment is still
// in its message, or complete at its destination, or both. A destination
// file, where there is one, always holds the whole attachment. On a copy of a
// real ANSI Outlook file, the process is stopped after every write and sync
// of the PST transaction in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "actions/files.h"
#include "tests/mapi/pst/pst_check_support.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/actions/pst_actions_fixture.h"
#include "tests/scan/pst_scan_fixture.h"
#include "tests/file_bytes.h"
#include "mapi/pst/update/ndb_transaction.h"

extern char** environ;

using namespace vnex;
namespace fs = std::filesystem;

namespace {

// Distinct bytes for attachment i, so that a mix-up shows.
std::string Content(int i) {
  std::mt19937 g(static_cast<uint32_t>(1000 + i));
  std::string s(2000 + (g() % 60000), '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

struct Planned {
  std::string name, uid, dest, messageSubject;
  int16_t action = 0;
  std::string content;
};

class CrashWorld : public actions::testing::PstActionsWorld {
 protected:

  // The UIDs of every attachment the last scan reported, by file name.
  void CollectUids() {
    mRecorder->onEvent = [&](const std::string& event, std::vector<automation::Variant>&) {
      if (event != "NewFileset" && event != "NewFolder") return;
      for (int i = 1; i <= scan::Folder::kFileSlots; ++i) {
        auto f = mFolder->GetFiles(i);
        if (f && f->UID.find('-') != std::string::npos) mUids[f->Filename] = f->UID;
      }
    };
  }

  // Alternating moves and archives of every attachment into mOut.
  void Plan(int count) {
    for (int i = 0; i < count; ++i) {
      Planned p;
      p.name = "a" + std::to_string(i) + ".bin";
      ASSERT_TRUE(mUids.count(p.name)) << p.name;
      p.uid = mUids[p.name];
      p.dest = (mOut / p.name).string();
      p.action = i % 2 ? 3 : 0;
      p.content = Content(i);
      mPlan.push_back(p);
    }
    std::ofstream out(mRoot / "plan.tsv");
    for (const auto& p : mPlan) out << p.action << '\t' << p.uid << '\t' << p.dest << '\t' << Args() << '\n';
  }
  virtual std::string Args() = 0;  // account, server, PST path

  bool CopyOut(const Planned& p, const fs::path& to) {
    std::istringstream a(Args());
    std::string account, server, pst;
    std::getline(a, account, '\t');
    std::getline(a, server, '\t');
    std::getline(a, pst, '\t');
    std::string uid = p.uid, none, dest = to.string();
    std::optional<int16_t> copy = int16_t{1};
    std::optional<std::string> oa, os, op;
    if (!account.empty()) oa = account;
    if (!server.empty()) os = server;
    if (!pst.empty()) op = pst;
    return mFiles->Copy(uid, none, dest, copy, oa, os, op).AsBool() && vnex::testing::FileBytes(to) == p.content;
  }

  // Every attachment is in its message or complete at its destination.
  // Returns how many are still in their messages.
  int CheckNothingLost(int round) {
    int inMessages = 0;
    for (const auto& p : mPlan) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + p.name);
      bool atDest = fs::exists(p.dest);
      if (atDest) {
        EXPECT_EQ(vnex::testing::FileBytes(p.dest), p.content) << "a partial or wrong file under the destination's name";
      }
      bool inMessage = CopyOut(p, mRoot / "probe.bin");
      EXPECT_TRUE(inMessage || atDest) << "lost: " << mFiles->GetLastError();
      inMessages += inMessage;
    }
    return inMessages;
  }

  // After the whole plan: the attachments that were archived, and only they,
  // are in their messages again as shortcuts of their names, with new UIDs.
  void CheckShortcuts(const std::function<void()>& rescan) {
    if (HasFailure()) return;
    auto before = mUids;
    mUids.clear();
    rescan();
    std::map<std::string, std::string> expected;
    for (const auto& p : mPlan) {
      if (p.action == 3) expected[p.name] = p.uid;
    }
    EXPECT_EQ(mUids.size(), expected.size());
    for (const auto& [name, uid] : expected) {
      ASSERT_TRUE(mUids.count(name)) << name;
      EXPECT_NE(mUids[name], uid) << name;
    }
  }

  // Runs the plan in a child process again and again, killing it after a
  // random number of finished steps and a random part of the next one, until
  // a run ends by itself; checks after every kill.
  void RunWithKills(const std::function<void(int)>& checkStore) {
    std::mt19937 rng(std::random_device{}());
    int kills = 0, progress = 0;
    bool finished = false;
    for (int round = 0; round < 400 && !finished; ++round) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_addclose(&fa, out[0]);
      std::string plan = (mRoot / "plan.tsv").string();
      char* argv[] = {const_cast<char*>(VNEX_CRASH_DRIVER), plan.data(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, VNEX_CRASH_DRIVER, &fa, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&fa);
      close(out[1]);

      // A run starts the plan again from its first step; the steps done
      // before fail quickly as their attachments are gone. Wait until it is
      // up to `steps` past where the last run was killed, then kill it
      // within the next step.
      int steps = std::max(0, progress - 1) + static_cast<int>(rng() % 3);
      std::string seen;
      int lines = 0;
      bool ended = false;
      auto last = std::chrono::steady_clock::now();
      std::chrono::microseconds stepTime{20000};
      while (lines < steps) {
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, 60000) <= 0) break;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') continue;
          ++lines;
          auto now = std::chrono::steady_clock::now();
          stepTime = std::chrono::duration_cast<std::chrono::microseconds>(now - last);
          last = now;
        }
      }
      progress = std::max(progress, lines);
      if (!ended) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (stepTime.count() + 1)));
        kill(pid, SIGKILL);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      close(out[0]);
      bool killed = WIFSIGNALED(status);
      if (!killed) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      kills += killed;
      checkStore(round);
      int left = CheckNothingLost(round);
      if (::testing::Test::HasFailure()) return;
      if (!killed) {
        // A run that ended by itself finished the plan.
        EXPECT_EQ(left, 0);
        finished = true;
      }
    }
    EXPECT_TRUE(finished) << "the plan never ran to its end";
    EXPECT_GE(kills, 5) << "too few kills to say anything";
    std::printf("%d kills\n", kills);
  }

  std::map<std::string, std::string> mUids;
  std::vector<Planned> mPlan;
};

constexpr int kMessages = 16;  // of three attachments each

class MailboxCrash : public CrashWorld {
  std::string Args() override { return "ann\tEXCH1\t"; }
};

TEST_F(MailboxCrash, KilledMovesAndArchivesLoseNothing) {
  for (int m = 0; m < kMessages; ++m) {
    std::vector<cli::tools::MessageAttachmentSpec> atts;
    for (int k = 0; k < 3; ++k) {
      int i = m * 3 + k;
      atts.push_back({"a" + std::to_string(i) + ".bin", "application/octet-stream", Content(i)});
    }
    Deliver("ann", {m % 2 ? "Inbox" : "Archive"}, Message("m" + std::to_string(m), atts), 1700000000 + m);
  }
  CollectUids();
  RunScan("ann", "EXCH1", scan::STARTPATH_TYPE::sptMailboxes, /*abbreviated=*/false);
  Plan(kMessages * 3);
  if (HasFatalFailure()) return;
  auto countMessages = [&](int round) {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(mServer / "mailboxes" / "ann")) {
      auto dir = e.path().parent_path().filename();
      n += e.is_regular_file() && (dir == "cur" || dir == "new");
    }
    EXPECT_EQ(n, static_cast<size_t>(kMessages)) << "round " << round;
  };
  RunWithKills(countMessages);
  CheckShortcuts([&] { RunScan("ann", "EXCH1", scan::STARTPATH_TYPE::sptMailboxes, /*abbreviated=*/false); });
}

class PstCrash : public CrashWorld {
  std::string Args() override { return "\t\t" + mPst + "\\Top of Personal Folders"; }

 protected:
  std::string mPst;
};

TEST_F(PstCrash, KilledMovesAndArchivesLoseNothing) {
  mPst = BuildPst("mail.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    auto archive = b.AddFolder(b.ipmSubtree(), "Archive");
    for (int m = 0; m < kMessages; ++m) {
      pst::BuildMessage msg = Msg("m" + std::to_string(m));
      for (int k = 0; k < 3; ++k) {
        int i = m * 3 + k;
        msg.attachments.push_back({"a" + std::to_string(i) + ".bin", Content(i), "", nullptr});
      }
      ASSERT_TRUE(b.AddMessage(m % 2 ? *inbox : *archive, msg).ok());
    }
  });
  CollectUids();
  mFolder->PutAbbreviated(false);
  ScanPst(mPst, "pst:\\");
  Plan(kMessages * 3);
  if (HasFatalFailure()) return;
  auto agree = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto file = pst::PstFile::Open(mPst);
    ASSERT_TRUE(file.ok()) << file.error().description;
    EXPECT_EQ(pst::testing::Walk(**file).messages.size(), static_cast<size_t>(kMessages));
    pst::testing::ExpectChecksClean(mPst, true);
    pst::testing::ExpectPffexportAgrees(mPst);
  };
  RunWithKills(agree);
  CheckShortcuts([&] { ScanPst(mPst, "pst:\\"); });
}

// The one attachment of an ANSI file written by Outlook 2010, moved and
// archived by a process stopped after each write and sync of the change in
// turn: after every stop nothing is lost, the check finds no damage (space
// taken may leak), our reader and pffexport agree; a run to the end then
// finishes the plan.
class PstSampleCrash : public CrashWorld {
 protected:
  std::string Args() override { return "\t\t" + mPst + "/"; }
  std::string mPst;
};

TEST_F(PstSampleCrash, AnActionStoppedAtEveryStepOnARealAnsiFileLosesNothing) {
  const std::string src = std::string(VNEX_PST_SAMPLES) + "/emk__pstsdk__sample2.pst";
  ASSERT_TRUE(fs::exists(src)) << src;
  const std::string original = (mRoot / "original.pst").string();
  fs::copy_file(src, original);
  fs::permissions(original, fs::perms::owner_read | fs::perms::owner_write);
  mPst = original;
  CollectUids();
  mFolder->PutAbbreviated(false);
  ScanPst(mPst, "pst:\\");
  ASSERT_EQ(mUids.size(), 1u);
  const auto [name, uid] = *mUids.begin();
  {
    std::string u = uid, none, dest = (mRoot / "content.bin").string();
    std::optional<int16_t> copy = int16_t{1};
    std::optional<std::string> noAccount, noServer, pstPath = mPst + "/";
    ASSERT_TRUE(mFiles->Copy(u, none, dest, copy, noAccount, noServer, pstPath).AsBool()) << mFiles->GetLastError();
  }
  const std::string content = vnex::testing::FileBytes(mRoot / "content.bin");
  ASSERT_FALSE(content.empty());
  for (int16_t action : {int16_t{0}, int16_t{3}}) {
    bool finished = false;
    int stops = 0;
    for (int k = 1; k < 64 && !finished; ++k) {
      SCOPED_TRACE("action " + std::to_string(action) + " stopped after step " + std::to_string(k));
      mPst = (mRoot / "work.pst").string();
      fs::copy_file(original, mPst, fs::copy_options::overwrite_existing);
      fs::remove_all(mOut);
      fs::create_directories(mOut);
      mPlan = {{name, uid, (mOut / name).string(), "", action, content}};
      {
        std::ofstream out(mRoot / "plan.tsv");
        for (const auto& p : mPlan) out << p.action << '\t' << p.uid << '\t' << p.dest << '\t' << Args() << '\n';
      }
      std::string plan = (mRoot / "plan.tsv").string(), step = "VNEX_CRASH_AFTER_STEP=" + std::to_string(k);
      std::vector<char*> env;
      for (char** e = environ; *e; ++e) env.push_back(*e);
      env.push_back(step.data());
      env.push_back(nullptr);
      char* argv[] = {const_cast<char*>(VNEX_CRASH_DRIVER), plan.data(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, VNEX_CRASH_DRIVER, nullptr, nullptr, argv, env.data()), 0);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      finished = WEXITSTATUS(status) == 0;
      if (!finished) {
        ASSERT_EQ(WEXITSTATUS(status), pst::kCrashExitCode);
        ++stops;
      }
      auto file = pst::PstFile::Open(mPst);
      ASSERT_TRUE(file.ok()) << file.error().description;
      EXPECT_TRUE(pst::testing::Walk(**file).errors.empty());
      pst::testing::ExpectChecksClean(mPst, true);
      pst::testing::ExpectPffexportAgrees(mPst);
      int left = CheckNothingLost(k);
      if (finished) {
        EXPECT_EQ(left, 0);
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(finished) << "the action never ran to its end";
    EXPECT_GE(stops, 4) << "a change has its writes, a sync, the header and a sync";
    std::printf("action %d: stopped at %d steps\n", action, stops);
  }
}

}  // namespace
