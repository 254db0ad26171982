#include "client/results/job_queue.h"

#include "client/results/time_text.h"

namespace vnex::results {
namespace {

constexpr const char* kSource = "vnex plan";
// The database server's clock, so that the machines' clocks need not agree.
constexpr const char* kNow = "EXTRACT(EPOCH FROM clock_timestamp())";

Value TextOrNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

}  // namespace

Result<int64_t> JobQueue::CreatePlan(const std::string& description, int leaseSeconds,
                                     const std::vector<JobSpec>& jobs) {
  Database& db = mStore.db();
  int64_t plan = 0;
  auto r = InTransaction(db, [&]() -> Result<void> {
    auto rows = db.Query("INSERT INTO plan (created, description, lease_seconds) VALUES (?, ?, ?) RETURNING id",
                         {NowIsoText(), Value(description), Value(int64_t{leaseSeconds})});
    if (!rows) return rows.error();
    plan = AsInt((*rows)[0][0]);
    for (const JobSpec& j : jobs) {
      auto e = db.Exec(
          "INSERT INTO job (plan_id, kind, server, account, scope, pst_path, file_size, file_owner, file_mtime, state) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
          {Value(plan), Value(j.kind), TextOrNull(j.server), TextOrNull(j.account), TextOrNull(j.scope),
           TextOrNull(j.pstPath), j.fileSize < 0 ? Value() : Value(j.fileSize), TextOrNull(j.fileOwner),
           TextOrNull(j.fileMtime)});
      if (!e) return e;
    }
    return Ok();
  });
  if (!r) return r.error();
  return plan;
}

Result<int64_t> JobQueue::PlanOrLatest(int64_t plan) {
  if (plan) return plan;
  auto rows = mStore.db().Query("SELECT MAX(id) FROM plan");
  if (!rows) return rows.error();
  if (rows->empty() || IsNull((*rows)[0][0])) return MakeError("the results database holds no plan", kSource);
  return AsInt((*rows)[0][0]);
}

Result<int> JobQueue::LeaseSeconds(int64_t plan) {
  auto rows = mStore.db().Query("SELECT lease_seconds FROM plan WHERE id = ?", {Value(plan)});
  if (!rows) return rows.error();
  if (rows->empty()) return MakeError("no plan " + std::to_string(plan) + " in the results database", kSource);
  return static_cast<int>(AsInt((*rows)[0][0]));
}

Result<std::optional<Job>> JobQueue::Claim(int64_t plan, const std::string& worker) {
  if (mStore.db().engine() != Engine::Postgres) {
    return MakeError("plans and workers need a PostgreSQL results database (postgresql://...)", kSource);
  }
  auto lease = LeaseSeconds(plan);
  if (!lease) return lease.error();
  Database& db = mStore.db();
  std::optional<Job> out;
  auto r = InTransaction(db, [&]() -> Result<void> {
    auto rows = db.Query(std::string("SELECT id, kind, server, account, scope, pst_path, file_size, attempts FROM job "
                                     "WHERE plan_id = ? AND (state = 'pending' OR (state = 'running' AND lease_until < ") +
                             kNow + ")) ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED",
                         {Value(plan)});
    if (!rows) return rows.error();
    if (rows->empty()) return Ok();
    const Row& row = (*rows)[0];
    Job j;
    j.id = AsInt(row[0]);
    j.planId = plan;
    j.spec.kind = AsText(row[1]);
    j.spec.server = AsText(row[2]);
    j.spec.account = AsText(row[3]);
    j.spec.scope = AsText(row[4]);
    j.spec.pstPath = AsText(row[5]);
    j.spec.fileSize = IsNull(row[6]) ? -1 : AsInt(row[6]);
    auto claimed = db.Query(std::string("UPDATE job SET state = 'running', worker = ?, token = token + 1, "
                                        "attempts = attempts + 1, started = ?, lease_until = ") +
                                kNow + " + ? WHERE id = ? RETURNING token, attempts",
                            {Value(worker), NowIsoText(), Value(static_cast<double>(*lease)), Value(j.id)});
    if (!claimed) return claimed.error();
    j.token = AsInt((*claimed)[0][0]);
    j.attempts = static_cast<int>(AsInt((*claimed)[0][1]));
    // What an earlier attempt wrote goes: the new attempt writes it all again.
    auto earlier = db.Query("SELECT id FROM run WHERE job_id = ?", {Value(j.id)});
    if (!earlier) return earlier.error();
    for (const Row& e : *earlier) {
      if (auto d = mStore.DeleteRun(AsInt(e[0])); !d) return d;
    }
    out = std::move(j);
    return Ok();
  });
  if (!r) return r.error();
  return out;
}

Result<bool> JobQueue::Renew(const Job& job) {
  auto lease = LeaseSeconds(job.planId);
  if (!lease) return lease.error();
  auto rows = mStore.db().Query(std::string("UPDATE job SET lease_until = ") + kNow +
                                    " + ? WHERE id = ? AND token = ? AND state = 'running' RETURNING id",
                                {Value(static_cast<double>(*lease)), Value(job.id), Value(job.token)});
  if (!rows) return rows.error();
  return !rows->empty();
}

WriteGuard JobQueue::Guard(const Job& job) {
  const int64_t id = job.id, token = job.token;
  return [id, token](Database& db) -> Result<void> {
    // The row lock holds until the folder's transaction ends: no claim can
    // take the job in between.
    auto rows = db.Query("SELECT id FROM job WHERE id = ? AND token = ? AND state = 'running' FOR UPDATE",
                         {Value(id), Value(token)});
    if (!rows) return rows.error();
    if (rows->empty()) return MakeError("the lease of job " + std::to_string(id) + " was lost", kSource);
    return Ok();
  };
}

Result<void> JobQueue::Finish(const Job& job, int64_t run, bool ok, const std::string& error) {
  auto rows = mStore.db().Query(
      "UPDATE job SET state = ?, run_id = ?, error = ?, finished = ?, lease_until = NULL "
      "WHERE id = ? AND token = ? AND state = 'running' RETURNING id",
      {Value(std::string(ok ? "done" : "failed")), run ? Value(run) : Value(), TextOrNull(error), NowIsoText(),
       Value(job.id), Value(job.token)});
  if (!rows) return rows.error();
  if (rows->empty()) return MakeError("the lease of job " + std::to_string(job.id) + " was lost", kSource);
  return Ok();
}

Result<bool> JobQueue::Unfinished(int64_t plan) {
  auto rows = mStore.db().Query("SELECT COUNT(*) FROM job WHERE plan_id = ? AND state IN ('pending', 'running')",
                                {Value(plan)});
  if (!rows) return rows.error();
  return AsInt((*rows)[0][0]) > 0;
}

Result<PlanStatus> JobQueue::Status(int64_t plan) {
  Database& db = mStore.db();
  PlanStatus s;
  s.planId = plan;
  auto head = db.Query("SELECT created, description FROM plan WHERE id = ?", {Value(plan)});
  if (!head) return head.error();
  if (head->empty()) return MakeError("no plan " + std::to_string(plan) + " in the results database", kSource);
  s.created = AsText((*head)[0][0]);
  s.description = AsText((*head)[0][1]);
  auto rows = db.Query(std::string("SELECT state, CASE WHEN state = 'running' AND lease_until < ") + kNow +
                           " THEN 1 ELSE 0 END, COUNT(*), SUM(CASE WHEN attempts > 1 THEN 1 ELSE 0 END) "
                           "FROM job WHERE plan_id = ? GROUP BY 1, 2",
                       {Value(plan)});
  if (!rows) return rows.error();
  for (const Row& r : *rows) {
    std::string state = AsText(r[0]);
    int64_t n = AsInt(r[2]);
    s.retried += AsInt(r[3]);
    if (state == "pending") s.pending += n;
    else if (state == "running" && AsInt(r[1])) s.expired += n;
    else if (state == "running") s.running += n;
    else if (state == "done") s.done += n;
    else if (state == "failed") s.failed += n;
  }
  auto failed = db.Query(
      "SELECT id, kind, server, account, pst_path, error FROM job WHERE plan_id = ? AND state = 'failed' ORDER BY id",
      {Value(plan)});
  if (!failed) return failed.error();
  for (const Row& r : *failed) {
    std::string source = AsText(r[1]) == "pst" ? AsText(r[4]) : AsText(r[2]) + "/" + AsText(r[3]);
    s.failures.push_back("job " + std::to_string(AsInt(r[0])) + " (" + source + "): " + AsText(r[5]));
  }
  return s;
}

}  // namespace vnex::results
