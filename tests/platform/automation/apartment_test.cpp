#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/automation/apartment.h"

using namespace vnex::automation;
using namespace std::chrono_literals;

TEST(Apartment, PostedWorkRunsAtYieldsOnTheApartmentThread) {
  Apartment apt;
  apt.Enter();
  std::vector<int> ran;
  std::thread other([&] { apt.Post([&] { ran.push_back(1); }); });
  other.join();
  EXPECT_TRUE(ran.empty());  // nothing runs until the thread yields
  DoEvents();
  EXPECT_EQ(ran, std::vector<int>{1});
  // Work posted while a yield runs waits for the next yield, so a yield returns.
  apt.Post([&] {
    ran.push_back(2);
    apt.Post([&] { ran.push_back(3); });
  });
  DoEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  DoEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  apt.Leave();
}

// A piece of work that yields (a scan running inside its timer callback)
// runs the work that was queued with it: a client's call that came in
// together with the timer must not wait until the scan has ended.
TEST(Apartment, WorkQueuedBehindAPieceThatYieldsRunsAtItsYields) {
  Apartment apt;
  apt.Enter();
  bool second = false, seenInside = false;
  apt.Post([&] {
    DoEvents();
    seenInside = second;
  });
  apt.Post([&] { second = true; });
  DoEvents();
  EXPECT_TRUE(seenInside);
  EXPECT_TRUE(second);
  // The same inside a wait: the piece waits for what the next one does.
  second = false;
  bool waited = false;
  apt.Post([&] { waited = apt.RunFor(2s, [&] { return second; }); });
  apt.Post([&] { second = true; });
  DoEvents();
  EXPECT_TRUE(waited);
  apt.Leave();
}

// Work holds what it needs (a connection holds itself through its queued
// calls): closing drops it unrun, and so is what comes later, so nothing stays.
TEST(Apartment, ClosingDropsWhatIsQueuedAndWhatComesLater) {
  Apartment apt;
  apt.Enter();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  apt.Post([held, &ran] { ran = true; });
  apt.Close();
  apt.Post([held, &ran] { ran = true; });
  held.reset();
  EXPECT_TRUE(watch.expired());
  DoEvents();
  EXPECT_FALSE(ran);
  apt.Leave();
}

TEST(Apartment, TimersRepeatUntilKilledAndCoalesce) {
  Apartment apt;
  apt.Enter();
  int fired = 0;
  uint32_t id = apt.SetTimer(20, [&](uint32_t t) { ++fired; EXPECT_NE(t, 0u); });
  ASSERT_NE(id, 0u);
  uint32_t other = apt.SetTimer(1000, [](uint32_t) {});
  EXPECT_NE(id, other);  // the system chooses distinct ids
  // Blocked past several periods: a due timer is still delivered once.
  Sleep(90);
  DoEvents();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(apt.RunFor(500ms, [&] { return fired >= 3; }));
  EXPECT_TRUE(apt.KillTimer(id));
  EXPECT_FALSE(apt.KillTimer(id));
  int before = fired;
  apt.RunFor(80ms, nullptr);
  EXPECT_EQ(fired, before);
  EXPECT_EQ(apt.ActiveTimers(), 1u);
  apt.Leave();
}

TEST(Apartment, KillTimerInsideItsOwnCallbackMakesItOneShot) {
  Apartment apt;
  apt.Enter();
  int fired = 0;
  apt.SetTimer(10, [&](uint32_t id) {
    Apartment::Current()->KillTimer(id);
    ++fired;
  });
  apt.RunFor(150ms, nullptr);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(apt.ActiveTimers(), 0u);
  apt.Leave();
}

TEST(Apartment, LocalsAreDestroyedOnShutdownAndMayBeUsedMeanwhile) {
  static int destroyed = 0;
  struct Slot {
    ~Slot() {
      ++destroyed;
      // Teardown code that looks at another slot gets a fresh one.
      Apartment::Current()->Local<int>() = 7;
    }
  };
  {
    Apartment apt;
    apt.Enter();
    apt.Local<int>() = 3;
    apt.Local<Slot>();
    EXPECT_EQ(apt.Local<int>(), 3);
    apt.Shutdown();
    EXPECT_EQ(destroyed, 1);
    apt.Leave();
  }
}

TEST(ErrorState, PerThread) {
  RaiseError(vnex::MakeError("boom"));
  EXPECT_EQ(ErrorText(), "boom");
  std::thread([] { EXPECT_EQ(ErrorText(), ""); }).join();
  ClearError();
  EXPECT_EQ(ErrorText(), "");
  EXPECT_EQ(ValueOrRaise<int>(vnex::Result<int>(vnex::MakeError("late")), -1), -1);
  EXPECT_EQ(ErrorText(), "late");
  ClearError();
}

// Waits that end late make the next ones spin less, down to a mere look;
// waits that end soon win the spin back, up to its longest.
TEST(SpinBudget, HalvesAfterLongWaitsAndDoublesAfterShortOnes) {
  SpinBudget b;
  EXPECT_EQ(b.Current(), SpinBudget::kMax);
  const struct {
    std::chrono::nanoseconds waited;
    int times;
    std::chrono::nanoseconds after;
  } steps[] = {
      {2ms, 1, SpinBudget::kMax / 2},
      {2ms, 40, SpinBudget::kMin},  // never below
      {10us, 1, SpinBudget::kMin * 2},
      {SpinBudget::kMax, 40, SpinBudget::kMax},  // never above
      {SpinBudget::kMax + 1ns, 2, SpinBudget::kMax / 4},
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.times; ++i) b.Waited(s.waited);
    EXPECT_EQ(b.Current(), s.after) << s.waited.count() << " ns x" << s.times;
  }
}

// A wait that has stopped spinning sleeps, and is woken by work posted from
// another thread and by Quit, whichever comes.
TEST(Apartment, ASleepingWaitIsWokenByPostedWorkAndByQuit) {
  Apartment apt;
  apt.Enter();
  SpinBudget spin;
  for (int i = 0; i < 40; ++i) spin.Waited(1s);
  ASSERT_EQ(spin.Current(), SpinBudget::kMin);
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "posted work");
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);  // long after any spin
      if (quit) apt.Quit();
      else apt.Post([&] { done = true; });
    });
    apt.Run([&] { return done.load(); }, &spin);
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(done.load(), !quit);
    EXPECT_EQ(spin.Current(), SpinBudget::kMin);  // it slept: the spin stays short
  }
  apt.Leave();
}
