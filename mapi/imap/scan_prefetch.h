// Reading ahead of a scan on the spare connections of a logon. A scan reads
// folder after folder, each a window of messages at a time; the server
// answers one connection's commands one after another, so the listing of
// the next windows, and of the next folders the walk will read, is fetched
// on other connections while the current window is delivered. Windows are
// handed out in the order they are asked for; at most a few are held at
// once, so memory stays flat in the size of folders and stores.
//
// The caller's own connection works too: a window that no spare connection
// has started (none could be made yet, all are busy, a logon was refused)
// is read on it at once, so the scan never waits for a connection to come.
//
// The spare connections are made in two steps: connected and greeted as
// soon as the read-ahead exists (beside the logon's own connection, which
// is then still logging on and listing), and logged on only once Start()
// says a walk is coming, so that a logon that only acts on one message
// holds no further session of the user on the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mapi/imap/client.h"

namespace vnex::mapi::imap {

struct MessageSummary;
using Summaries = std::vector<std::shared_ptr<MessageSummary>>;

// A mailbox's messages when it was examined.
struct Listing {
  uint32_t uidValidity = 0;
  std::vector<uint32_t> uids;  // sorted, unique
  // The INTERNALDATE and SAVEDATE (else INTERNALDATE) of the message with
  // the highest UID (a folder's dates on IMAP), read with the listing;
  // unset when the mailbox is empty or they were not read.
  bool newestRead = false;
  std::optional<std::pair<int64_t, int64_t>> newest;
};

// Reads on the caller's connection.
struct OwnConnection {
  std::function<Result<Listing>(const std::string& mailbox)> list;
  std::function<Result<Summaries>(const std::string& mailbox, uint32_t uidValidity, const std::vector<uint32_t>& uids)>
      fetch;
};

class ScanPrefetch {
 public:
  // Messages per window: small enough that a folder of large messages is
  // shared out among the connections rather than read by one or two while
  // the others wait (measured with bench/imap: 250 against 500).
  static constexpr size_t kWindow = 250;
  // A connection made and logged on.
  using Connector = std::function<Result<std::unique_ptr<ImapClient>>()>;
  // A connection made (greeted, TLS on) but not logged on.
  using Dialer = Connector;
  // Logs a connection made by the dialer on.
  using LogOn = std::function<Result<void>(ImapClient&)>;
  // Up to `spares` connections made by `dial`, each in the background on
  // its own thread at once; they log on at Start(). One that cannot be made
  // or is refused is not tried again.
  ScanPrefetch(size_t spares, Dialer dial);
  // Stops the spare connections (interrupting what they read) and waits for
  // those that are logged on.
  ~ScanPrefetch();
  ScanPrefetch(const ScanPrefetch&) = delete;
  ScanPrefetch& operator=(const ScanPrefetch&) = delete;

  struct State;
  class Folder;
  // The listing of `mailbox`, read ahead where an earlier call planned it;
  // else it is read now, and the mailboxes `after` gives (those a walk reads
  // next, in order) are planned to be read ahead of the caller. A mailbox is
  // listed again when it was opened before.
  Result<std::shared_ptr<Folder>> Open(const std::string& mailbox,
                                       const std::function<std::vector<std::string>()>& after,
                                       const OwnConnection& own);

  // Lets the spare connections log on through `logon` (the first call
  // counts; later ones change nothing).
  void Start(LogOn logon);

  // The listing of `mailbox` as Open gives it (planning what comes after
  // it the same way), without opening it: a later Open takes this listing.
  Result<std::shared_ptr<const Listing>> Peek(const std::string& mailbox,
                                              const std::function<std::vector<std::string>()>& after,
                                              const OwnConnection& own);

  // Drops what was read ahead (the caller changed a mailbox).
  void Forget();
  // The spare connections logged on now.
  size_t Ready() const;

  class Folder {
   public:
    const Listing& listing() const { return *mListing; }
    // The summaries of window `index` (the UIDs from index * kWindow on),
    // in UID order.
    Result<Summaries> Window(size_t index, const OwnConnection& own);

   private:
    friend class ScanPrefetch;
    std::shared_ptr<State> mState;
    std::shared_ptr<void> mPlanned;  // its entry in the plan
    std::string mMailbox;
    std::shared_ptr<const Listing> mListing;
  };

 private:
  Result<std::shared_ptr<void>> Plan(const std::string& mailbox, const std::function<std::vector<std::string>()>& after,
                                     const OwnConnection& own);
  std::shared_ptr<State> mState;
};

// The `newest` of a listing: `UID FETCH *` of the listing items a folder's
// dates take, read into `into`; pipelined behind the listing's commands.
std::string NewestCommand(const ImapClient& client);
Result<void> TakeNewest(Response& u, Listing& into);

}  // namespace vnex::mapi::imap
