// JobQueue: plans of many mailboxes and PST files in a PostgreSQL results
// database, one job each, that workers on any number of machines take.
//
// A worker claims a job with SELECT ... FOR UPDATE SKIP LOCKED, so that two
// workers never take the same one, and holds it under a lease that it
// renews; every write of the job's run checks, in its own transaction, that
// the lease is still the worker's (its token). A job whose lease ran out
// (its worker died or hung) is claimed again: the claim removes what the
// earlier attempt wrote, in the same transaction, so a job's results are
// replaced, never doubled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/results/results_store.h"

namespace vnex::results {

struct JobSpec {
  std::string kind;                    // "mailbox" or "pst"
  std::string server, account, scope;  // a mailbox
  std::string pstPath, fileOwner, fileMtime;  // a PST file
  int64_t fileSize = -1;
};

struct Job {
  int64_t id = 0, planId = 0, token = 0;
  int attempts = 0;
  JobSpec spec;
};

struct PlanStatus {
  int64_t planId = 0;
  std::string created, description;
  int64_t pending = 0, running = 0, expired = 0, done = 0, failed = 0, retried = 0;
  std::vector<std::string> failures;  // "job N (source): error"
};

class JobQueue {
 public:
  // `store` must be on PostgreSQL (the claim needs SKIP LOCKED).
  explicit JobQueue(ResultsStore& store) : mStore(store) {}

  // A new plan with `jobs`, all pending; returns its id.
  Result<int64_t> CreatePlan(const std::string& description, int leaseSeconds, const std::vector<JobSpec>& jobs);
  // `plan`, or the latest plan when it is 0; fails when there is none.
  Result<int64_t> PlanOrLatest(int64_t plan);

  // Takes the first job of the plan that is pending or whose lease ran out,
  // under a new lease for `worker`; none when there is none to take now.
  Result<std::optional<Job>> Claim(int64_t plan, const std::string& worker);
  // Extends the lease; false when the job is no longer this claim's.
  Result<bool> Renew(const Job& job);
  // The check every write of the job's run makes.
  WriteGuard Guard(const Job& job);
  // Ends the job: done with its run, or failed with a reason.
  Result<void> Finish(const Job& job, int64_t run, bool ok, const std::string& error);
  // Whether any job of the plan is pending or running (taken or not).
  Result<bool> Unfinished(int64_t plan);
  Result<PlanStatus> Status(int64_t plan);

 private:
  Result<int> LeaseSeconds(int64_t plan);
  ResultsStore& mStore;
};

}  // namespace vnex::results
