#include "mapi/imap/scan_prefetch.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "mapi/imap/decoders.h"
#include "mapi/imap/imap_objects.h"

namespace vnex::mapi::imap {

namespace {
constexpr const char* kSource = "vnex.mapi.imap";

struct Job {
  bool isList = true;  // else a window's fetch
  std::string mailbox;
  uint32_t uidValidity = 0;
  std::vector<uint32_t> uids;
  enum class Status { Queued, Running, Done } status = Status::Queued;
  bool released = false;   // no longer counted against the read-ahead
  bool abandoned = false;  // nobody will ask for it
  std::optional<Result<Listing>> listing;
  std::optional<Result<Summaries>> summaries;
};

struct Planned {
  std::string mailbox;
  std::shared_ptr<Job> list;
  std::shared_ptr<const Listing> listing;  // once the list job is done
  bool opened = false;                     // handed out by Open
  std::vector<std::shared_ptr<Job>> windows;  // by index; null once handed out
};

Result<Listing> ListOn(ImapClient& client, const std::string& mailbox, std::string& selected) {
  selected.clear();
  Listing l;
  bool haveValidity = false;
  std::vector<CommandPiece> examine = {CommandPiece{"EXAMINE "}, Quote(mailbox)};
  auto tag = client.Send(examine);
  if (!tag) return tag.error();
  auto searchTag = client.Send(client.Has("ESEARCH") ? "UID SEARCH RETURN (ALL) ALL" : "UID SEARCH ALL");
  if (!searchTag) return searchTag.error();
  auto newestTag = client.Send(NewestCommand(client));
  if (!newestTag) return newestTag.error();
  auto onUntagged = [&](Response& u) -> Result<void> {
    if (auto n = TakeNewest(u, l); !n) return n.error();
    if (u.isStatus && u.code == "UIDVALIDITY" && !u.codeArgs.empty() && u.codeArgs[0].IsNumber()) {
      l.uidValidity = static_cast<uint32_t>(u.codeArgs[0].number);
      haveValidity = true;
    }
    if (u.name == "SEARCH" || u.name == "ESEARCH") {
      auto found = DecodeSearch(u);
      if (!found) return found.error();
      l.uids.insert(l.uids.end(), found->begin(), found->end());
    }
    return Ok();
  };
  auto opened = client.Await(*tag, onUntagged);
  auto searched = client.Await(*searchTag, onUntagged);
  auto newest = client.Await(*newestTag, onUntagged);
  if (!opened) return MakeError("Cannot open the mailbox " + mailbox + ": " + opened.error().description, kSource);
  if (!haveValidity) return MakeError("The server gave no UIDVALIDITY for " + mailbox, kSource);
  selected = mailbox;
  if (!searched) return searched.error();
  if (!client.healthy()) return newest.error();
  // "*" of an empty mailbox may be refused: it has no dates then. Otherwise
  // the folder's dates are read on their own when asked for.
  l.newestRead = newest.ok() || l.uids.empty();
  if (l.uids.empty()) l.newest.reset();
  std::sort(l.uids.begin(), l.uids.end());
  l.uids.erase(std::unique(l.uids.begin(), l.uids.end()), l.uids.end());
  return l;
}

Result<Summaries> FetchOn(ImapClient& client, const Job& job, std::string& selected) {
  if (selected != job.mailbox) {
    selected.clear();
    std::optional<uint32_t> validity;
    std::vector<CommandPiece> examine = {CommandPiece{"EXAMINE "}, Quote(job.mailbox)};
    auto r = client.Run(examine, [&](Response& u) -> Result<void> {
      if (u.isStatus && u.code == "UIDVALIDITY" && !u.codeArgs.empty() && u.codeArgs[0].IsNumber()) {
        validity = static_cast<uint32_t>(u.codeArgs[0].number);
      }
      return Ok();
    });
    if (!r) return MakeError("Cannot open the mailbox " + job.mailbox + ": " + r.error().description, kSource);
    selected = job.mailbox;
    if (validity != job.uidValidity) {
      return MakeError("The mailbox " + job.mailbox + " was recreated on the server while it was read", kSource);
    }
  }
  return FetchSummaries(client, job.uids, client.Has("SAVEDATE"));
}

}  // namespace

std::string NewestCommand(const ImapClient& client) {
  return std::string("UID FETCH * (UID INTERNALDATE") + (client.Has("SAVEDATE") ? " SAVEDATE)" : ")");
}

Result<void> TakeNewest(Response& u, Listing& into) {
  // Only the listing items this command asks for: another client's flag
  // change names no date.
  if (u.name != "FETCH") return Ok();
  auto f = DecodeFetch(u);
  if (!f) return f.error();
  if (f->internalDate && f->uid) into.newest = std::make_pair(*f->internalDate, f->saveDate.value_or(*f->internalDate));
  return Ok();
}

namespace {
void RunOwn(Job& job, const OwnConnection& own) {
  if (job.isList) job.listing = own.list(job.mailbox);
  else job.summaries = own.fetch(job.mailbox, job.uidValidity, job.uids);
}
}  // namespace

struct ScanPrefetch::State {
  std::mutex mutex;
  std::condition_variable changed;
  Dialer dial;
  LogOn logon;  // set by Start
  bool stop = false;
  // Windows, and listings, planned and not yet handed out, at most: a
  // listing is small and quick, and counted apart, so that listings read
  // ahead do not hold back the windows of the folders before them.
  size_t cap = 0, listCap = 0;
  size_t outstanding = 0, outstandingLists = 0;
  size_t idle = 0;         // spare connections waiting for a job
  std::string ownSelected;  // the mailbox of the caller's last job on its own connection
  std::deque<std::shared_ptr<Planned>> plan;  // the folder being read first
  std::deque<std::shared_ptr<Job>> queue;     // jobs not started, in the order they are needed
  struct Spare {
    std::thread thread;
    ImapClient* client = nullptr;  // while logged on
    bool connecting = true;
    std::string selected;  // the mailbox its last job opened
  };
  std::vector<std::unique_ptr<Spare>> spares;

  std::shared_ptr<Job> Add(bool isList, const std::string& mailbox) {
    auto job = std::make_shared<Job>();
    job->isList = isList;
    job->mailbox = mailbox;
    ++(isList ? outstandingLists : outstanding);
    queue.push_back(job);
    return job;
  }
  void Release(Job& job) {
    if (job.released) return;
    job.released = true;
    --(job.isList ? outstandingLists : outstanding);
  }
  void Abandon(Planned& p) {
    if (p.list) {
      p.list->abandoned = true;
      Release(*p.list);
    }
    for (auto& w : p.windows) {
      if (!w) continue;
      w->abandoned = true;
      Release(*w);
    }
    p.windows.clear();
  }
  // Takes the listing of `p` from its job once it is done; whether it has one.
  bool Adopt(Planned& p) {
    if (p.listing) return true;
    if (!p.list || p.list->status != Job::Status::Done || !p.list->listing || !p.list->listing->ok()) return false;
    p.listing = std::make_shared<const Listing>(std::move(**p.list->listing));
    p.list->listing.reset();
    return true;
  }
  // Plans what comes next, as far as the read-ahead allows: a folder's
  // listing, then (once it is known) its windows.
  void Refill() {
    for (auto& p : plan) {
      if (!p->list) {
        if (outstandingLists >= listCap) return;
        p->list = Add(true, p->mailbox);
        continue;
      }
      if (!Adopt(*p)) continue;
      const Listing& l = *p->listing;
      const size_t windows = (l.uids.size() + kWindow - 1) / kWindow;
      while (p->windows.size() < windows) {
        if (outstanding >= cap) return;
        size_t at = p->windows.size() * kWindow;
        auto job = Add(false, p->mailbox);
        job->uidValidity = l.uidValidity;
        job->uids.assign(l.uids.begin() + static_cast<std::ptrdiff_t>(at),
                         l.uids.begin() + static_cast<std::ptrdiff_t>(std::min(l.uids.size(), at + kWindow)));
        p->windows.push_back(std::move(job));
      }
    }
  }
  // Waits for `job`, running it on the caller's connection when no spare
  // one is free to start it; while a spare one reads it, the caller's reads
  // the next job that none has started.
  void Take(std::unique_lock<std::mutex>& lock, Job& job, const OwnConnection& own) {
    while (job.status != Job::Status::Done) {
      if (idle == 0 || stop) {
        std::shared_ptr<Job> next;
        if (job.status != Job::Status::Queued && !stop) next = NextQueued(ownSelected, this);
        Job& mine = next ? *next : job;
        if (mine.status == Job::Status::Queued) {
          mine.status = Job::Status::Running;
          ownSelected = mine.mailbox;
          lock.unlock();
          RunOwn(mine, own);
          lock.lock();
          mine.status = Job::Status::Done;
          if (mine.isList) Refill();
          changed.notify_all();
          continue;
        }
      }
      changed.wait(lock);
    }
  }
  // The next job for a connection that has `mine` selected: one of that
  // mailbox first, else one of a mailbox no other connection has selected,
  // else the first. Each connection that opens a mailbox costs the server a
  // read of its index, so a folder's reads stay on one connection where
  // others have other work.
  std::shared_ptr<Job> NextQueued(const std::string& mine, const void* who) {
    while (!queue.empty() && !Wanted(*queue.front())) queue.pop_front();
    if (queue.empty()) return nullptr;
    auto pick = queue.end();
    for (auto it = queue.begin(); it != queue.end() && pick == queue.end(); ++it) {
      if (Wanted(**it) && !mine.empty() && (*it)->mailbox == mine) pick = it;
    }
    for (auto it = queue.begin(); it != queue.end() && pick == queue.end(); ++it) {
      if (Wanted(**it) && !SelectedElsewhere((*it)->mailbox, who)) pick = it;
    }
    if (pick == queue.end()) pick = queue.begin();
    auto job = std::move(*pick);
    queue.erase(pick);
    return job;
  }
  static bool Wanted(const Job& job) { return job.status == Job::Status::Queued && !job.abandoned; }
  bool SelectedElsewhere(const std::string& mailbox, const void* who) const {
    if (who != this && ownSelected == mailbox) return true;
    return std::any_of(spares.begin(), spares.end(),
                       [&](const auto& spare) { return spare.get() != who && spare->selected == mailbox; });
  }
  bool HasQueued() const {
    return std::any_of(queue.begin(), queue.end(),
                       [](const auto& j) { return j->status == Job::Status::Queued && !j->abandoned; });
  }
};

namespace {
// A connection made this long before its logon is made again: a server
// may drop a connection that stays unauthenticated (Dovecot after a minute).
constexpr auto kDialedFresh = std::chrono::seconds(20);

void SpareMain(std::shared_ptr<ScanPrefetch::State> s, ScanPrefetch::State::Spare* me) {
  auto made = s->dial();
  auto dialedAt = std::chrono::steady_clock::now();
  std::unique_ptr<ImapClient> client;
  std::unique_lock lock(s->mutex);
  auto give_up = [&] {
    me->connecting = false;
    s->changed.notify_all();
  };
  if (!made) return give_up();
  s->changed.wait(lock, [&] { return s->stop || s->logon; });
  if (s->stop) return give_up();
  ScanPrefetch::LogOn logon = s->logon;
  lock.unlock();
  if (std::chrono::steady_clock::now() - dialedAt > kDialedFresh) made = s->dial();
  Result<void> on = made ? logon(**made) : Result<void>(made.error());
  lock.lock();
  me->connecting = false;
  if (!on || s->stop) {
    s->changed.notify_all();
    return;
  }
  client = std::move(*made);
  me->client = client.get();
  std::string selected;
  for (;;) {
    ++s->idle;
    s->changed.notify_all();  // a caller waiting to run a job itself may leave it to us
    s->changed.wait(lock, [&] { return s->stop || s->HasQueued(); });
    --s->idle;
    if (s->stop) break;
    auto job = s->NextQueued(selected, me);
    if (!job) continue;
    job->status = Job::Status::Running;
    lock.unlock();
    if (job->isList) job->listing = ListOn(*client, job->mailbox, selected);
    else job->summaries = FetchOn(*client, *job, selected);
    lock.lock();
    me->selected = selected;
    if (!client->healthy()) {
      // Lost: whoever needs the job runs it again; this connection is done.
      job->listing.reset();
      job->summaries.reset();
      job->status = Job::Status::Queued;
      s->queue.push_front(job);
      break;
    }
    job->status = Job::Status::Done;
    if (job->isList) s->Refill();
    s->changed.notify_all();
  }
  me->client = nullptr;
  s->changed.notify_all();
  lock.unlock();
  client.reset();
}
}  // namespace

ScanPrefetch::ScanPrefetch(size_t spares, Dialer dial) : mState(std::make_shared<State>()) {
  mState->dial = std::move(dial);
  // Each connection (the spare ones and the caller's) a thousand messages
  // ahead, in four windows: enough to keep every connection busy.
  mState->cap = 4 * (spares + 1);
  mState->listCap = spares + 1;
  std::lock_guard lock(mState->mutex);
  for (size_t i = 0; i < spares; ++i) {
    auto spare = std::make_unique<State::Spare>();
    spare->thread = std::thread(SpareMain, mState, spare.get());
    mState->spares.push_back(std::move(spare));
  }
}

ScanPrefetch::~ScanPrefetch() {
  std::vector<std::thread> logged;
  {
    std::lock_guard lock(mState->mutex);
    mState->stop = true;
    for (auto& p : mState->plan) mState->Abandon(*p);
    mState->plan.clear();
    for (auto& spare : mState->spares) {
      if (spare->client) spare->client->connection().Interrupt();
      // One still connecting may wait for a greeting: it ends by itself
      // (the state is its own too) and finds the stop.
      if (spare->connecting) spare->thread.detach();
      else logged.push_back(std::move(spare->thread));
    }
  }
  mState->changed.notify_all();
  for (auto& t : logged) t.join();
}

size_t ScanPrefetch::Ready() const {
  std::lock_guard lock(mState->mutex);
  return static_cast<size_t>(std::count_if(mState->spares.begin(), mState->spares.end(),
                                           [](const auto& spare) { return spare->client != nullptr; }));
}

void ScanPrefetch::Start(LogOn logon) {
  {
    std::lock_guard lock(mState->mutex);
    if (mState->logon || !logon) return;
    mState->logon = std::move(logon);
  }
  mState->changed.notify_all();
}

void ScanPrefetch::Forget() {
  std::lock_guard lock(mState->mutex);
  for (auto& p : mState->plan) mState->Abandon(*p);
  mState->plan.clear();
}

Result<std::shared_ptr<void>> ScanPrefetch::Plan(const std::string& mailbox,
                                                 const std::function<std::vector<std::string>()>& after,
                                                 const OwnConnection& own) {
  State& s = *mState;
  std::unique_lock lock(s.mutex);
  // A folder opened before is listed again: it may have changed since.
  auto found = std::find_if(s.plan.begin(), s.plan.end(),
                            [&](const auto& p) { return p->mailbox == mailbox && !p->opened; });
  if (found == s.plan.end()) {
    for (auto& p : s.plan) s.Abandon(*p);
    s.plan.clear();
    auto p = std::make_shared<Planned>();
    p->mailbox = mailbox;
    s.plan.push_back(std::move(p));
    for (auto& name : after()) {
      auto q = std::make_shared<Planned>();
      q->mailbox = std::move(name);
      s.plan.push_back(std::move(q));
    }
  } else {
    // Folders planned before it were skipped by the walk.
    while (s.plan.front()->mailbox != mailbox) {
      s.Abandon(*s.plan.front());
      s.plan.pop_front();
    }
  }
  std::shared_ptr<Planned> p = s.plan.front();
  if (!p->listing && (!p->list || p->list->abandoned)) p->list = s.Add(true, mailbox);  // needed now, whatever the read-ahead
  if (!p->listing) {
    std::shared_ptr<Job> list = p->list;
    s.Refill();
    s.changed.notify_all();
    s.Take(lock, *list, own);
    s.Release(*list);
    if (!s.Adopt(*p)) {
      Error e = list->listing && !list->listing->ok() ? list->listing->error() : MakeError("The mailbox " + mailbox + " could not be listed", kSource);
      p->list.reset();  // the next Open tries again
      return e;
    }
  }
  s.Release(*p->list);
  return std::shared_ptr<void>(p);
}

Result<std::shared_ptr<ScanPrefetch::Folder>> ScanPrefetch::Open(const std::string& mailbox,
                                                                  const std::function<std::vector<std::string>()>& after,
                                                                  const OwnConnection& own) {
  auto planned = Plan(mailbox, after, own);
  if (!planned) return planned.error();
  auto p = std::static_pointer_cast<Planned>(*planned);
  State& s = *mState;
  std::lock_guard lock(s.mutex);
  p->opened = true;
  auto folder = std::make_shared<Folder>();
  folder->mPlanned = p;
  folder->mState = mState;
  folder->mMailbox = mailbox;
  folder->mListing = p->listing;
  s.Refill();
  s.changed.notify_all();
  return folder;
}

Result<std::shared_ptr<const Listing>> ScanPrefetch::Peek(const std::string& mailbox,
                                                          const std::function<std::vector<std::string>()>& after,
                                                          const OwnConnection& own) {
  {
    // The folder being read now keeps its read-ahead.
    std::lock_guard lock(mState->mutex);
    for (const auto& p : mState->plan) {
      if (p->mailbox == mailbox && p->opened && p->listing) return p->listing;
    }
  }
  auto planned = Plan(mailbox, after, own);
  if (!planned) return planned.error();
  return std::static_pointer_cast<Planned>(*planned)->listing;
}

Result<Summaries> ScanPrefetch::Folder::Window(size_t index, const OwnConnection& own) {
  State& s = *mState;
  std::unique_lock lock(s.mutex);
  auto p = std::static_pointer_cast<Planned>(mPlanned);
  const bool planned = !s.stop && !s.plan.empty() && s.plan.front() == p;
  std::shared_ptr<Job> job;
  if (planned && index < p->windows.size()) job = p->windows[index];
  if (!job) {
    // Not read ahead (read again, or out of order): read now.
    const Listing& l = *mListing;
    size_t at = index * kWindow;
    if (at >= l.uids.size()) return Summaries{};
    std::vector<uint32_t> uids(l.uids.begin() + static_cast<std::ptrdiff_t>(at),
                               l.uids.begin() + static_cast<std::ptrdiff_t>(std::min(l.uids.size(), at + kWindow)));
    lock.unlock();
    return own.fetch(mMailbox, l.uidValidity, uids);
  }
  // Windows skipped over are not wanted any more.
  for (size_t i = 0; i < index; ++i) {
    if (!p->windows[i]) continue;
    p->windows[i]->abandoned = true;
    s.Release(*p->windows[i]);
    p->windows[i].reset();
  }
  s.Take(lock, *job, own);
  s.Release(*job);
  p->windows[index].reset();
  Result<Summaries> out = std::move(*job->summaries);
  s.Refill();
  s.changed.notify_all();
  return out;
}

}  // namespace vnex::mapi::imap
