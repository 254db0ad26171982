/*
 * Fills a new directory with generated mail accounts and public folders. PrepareServer checks the
 * target, Generator draws message contents from a seeded engine, and Counter delivers them through
 * a MaildirWriter while adding up the ServerSummary. WriteSampleServer follows a fixed folder plan
 * and registers the result as its last step; WriteLargeServer deals a requested number of messages
 * over uniform folders and registers nothing. Within a run all random choices come from one
 * engine, so adding, removing or reordering a draw changes everything generated after it.
 */
#include "client/cli/tools/sample_server.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/maildir_writer.h"

namespace vnex::cli::tools {

namespace {
constexpr const char* kSource = "vnex.mapi.tools";
// 2026-12-01 00:00 UTC: the sample's "now", so that it does not change from run to run.
constexpr std::time_t kSampleNow = 1796083200;

// Gives one spelling per path, so that addresses can be compared as strings: "/srv/a/../mail/"
// becomes "/srv/mail". The work is done on the text alone, so symbolic links are not resolved.
Result<std::filesystem::path> NormalRoot(const std::filesystem::path& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return MakeError("Cannot use " + dir.string() + ": " + ec.message(), kSource);
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path()) abs = abs.parent_path();  // a trailing "/"
  return abs;
}

// Makes `dir` ready for a new server (it must not exist or be empty) and
// gives the summary of a server with nothing in it yet, at its absolute path.
Result<ServerSummary> PrepareServer(const std::filesystem::path& dir) {
  std::error_code ec;
  auto normal = NormalRoot(dir);
  if (!normal) return normal.error();
  const auto& abs = *normal;
  if (std::filesystem::exists(abs, ec)) {
    if (!std::filesystem::is_directory(abs, ec)) return MakeError(abs.string() + " exists and is not a folder", kSource);
    if (!std::filesystem::is_empty(abs, ec)) {
      return MakeError(abs.string() + " is not empty; choose a new or empty folder", kSource);
    }
  }
  // Also creates the root itself and any missing parents.
  std::filesystem::create_directories(abs / "mailboxes", ec);
  if (ec) return MakeError("Cannot create " + (abs / "mailboxes").string() + ": " + ec.message(), kSource);
  ServerSummary s;
  s.root = abs;
  s.address = "maildir:" + abs.string();
  return s;
}

// `account` is a mailbox name in kPeople but a full address in kOutside; Message adds the domain
// just for the former.
struct Person {
  const char* account;
  const char* name;
};
// Message picks from this table with the fixed range 0 to 3, and from kOutside with 0 to 4, so a
// new entry needs a wider range there. WriteSampleServer also looks for two of these accounts by
// name.
constexpr Person kPeople[] = {
    {"jdoe", "John Doe"}, {"asmith", "Alice Smith"}, {"bwong", "Bo Wong"}, {"mgarcia", "María García"}};
constexpr Person kOutside[] = {{"ceo@contoso.example", "Dana Whitfield"},
                               {"news@fabrikam.example", "Fabrikam News"},
                               {"support@tailspin.example", ""},
                               {"zhang.wei@example.cn", "张伟"},
                               {"no-reply@billing.example", "Billing"}};

struct AttachmentKind {
  const char* name;
  const char* mime;
  // Message cubes a random fraction between these bounds, which favours small sizes. For 20000 to
  // 400000, a fraction of 0.5 gives 20000 + 380000 * 0.125 = 67500 bytes.
  int minBytes, maxBytes;
  // Chooses filler from a word list instead of random bytes. Either way the content is not a real
  // file of the named type.
  bool text;
};
constexpr AttachmentKind kKinds[] = {
    {"report.final.PDF", "application/pdf", 20000, 400000, false},
    {"README", "text/plain", 200, 3000, true},
    {"archive.", "application/octet-stream", 1000, 50000, false},
    {".profile", "text/plain", 100, 800, true},
    {"Budget 2025.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 8000, 120000, false},
    {"Résumé.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 10000, 90000, false},
    {"photo.jpg", "image/jpeg", 30000, 900000, false},
    {"diagram.png", "image/png", 5000, 200000, false},
    {"notes.txt", "text/plain", 300, 20000, true},
    {"data.csv", "text/csv", 1000, 60000, true},
    {"setup.zip", "application/zip", 50000, 1500000, false},
    {"invoice_0042.pdf", "application/pdf", 15000, 80000, false},
    {"会议纪要.txt", "text/plain", 500, 4000, true},
    {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", 40000, 700000, false},
};

// The empty entry yields a message without a Subject header, since BuildMessage leaves that out.
constexpr const char* kSubjects[] = {
    "Quarterly report", "Re: Budget planning", "Lunch on Friday?", "Meeting notes", "Fwd: Contract draft",
    "Your invoice", "Café order for the team", "Weekly status", "Re: Re: Server migration", "",
    "Urgent: password expiry", "Photos from the offsite", "Über die Planung", "项目进度", "Welcome aboard",
    "Holiday schedule", "Build failed", "Re: Customer feedback"};

class Generator {
 public:
  explicit Generator(uint32_t seed) : mRng(seed) {}
  // Both ends are included, and `lo` must not exceed `hi`. The standard fixes the engine's
  // sequence but not how distributions use it, so another standard library may generate different
  // mail from the same seed.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(mRng); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(mRng); }

  std::string Bytes(int n, bool text) {
    std::string s;
    s.resize(static_cast<size_t>(n));
    if (text) {
      static constexpr char kWords[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do\n";
      // Steps through the words by 7 with a jitter of 0 to 3; the result is letters in mixed
      // order, not whole words. At i = 10 with a draw of 1 the index is 71 % 62 = 9, the "u" of
      // "ipsum". Subtracting 1 from the size keeps the terminating zero out.
      for (int i = 0; i < n; ++i) s[i] = kWords[(i * 7 + Int(0, 3)) % (sizeof kWords - 1)];
    } else {
      for (int i = 0; i < n; ++i) s[i] = static_cast<char>(mRng() & 0xFF);
    }
    return s;
  }

  std::string Body(int minBytes, int maxBytes) {
    std::string body = "Hello,\n\n";
    // Counted in bytes, greeting included. Whole lines are added until the target is reached, so
    // the body ends somewhat above it, and the closing is added on top.
    int target = Int(minBytes, maxBytes);
    // Message puts these lines into HTML without escaping, which works as none contains "<", ">"
    // or "&". The draw below covers exactly six entries.
    static const char* kLines[] = {"Please find the details below.", "Let me know what you think.",
                                   "Grüße aus dem Büro — à bientôt.", "The numbers look good this quarter.",
                                   "We need to discuss this before the deadline.", "Thanks for your help!"};
    while (static_cast<int>(body.size()) < target) body += std::string(kLines[Int(0, 5)]) + "\n";
    return body + "\nRegards\n";
  }

  MessageSpec Message(const std::string& to, std::time_t date, int attachments, bool allowHtml = true) {
    MessageSpec m;
    if (Chance(0.5)) {
      const Person& p = kPeople[Int(0, 3)];
      m.fromName = p.name;
      m.fromAddress = std::string(p.account) + "@sample.vnexchange";
    } else {
      const Person& p = kOutside[Int(0, 4)];
      m.fromName = p.name;
      m.fromAddress = p.account;
    }
    m.to = to;
    m.subject = kSubjects[Int(0, static_cast<int>(std::size(kSubjects)) - 1)];
    m.date = date;
    // About one message in ten may reach 30000 bytes; the others stay near 3000 at most.
    m.body = Body(100, Chance(0.1) ? 30000 : 3000);
    if (allowHtml && Chance(0.3)) m.htmlBody = "<html><body><p>" + m.body + "</p></body></html>";
    for (int i = 0; i < attachments; ++i) {
      if (Chance(0.08)) {
        // The inner message is dated one hour to 30 days before the outer one. Passing 0
        // attachments ends the recursion after one level.
        MessageSpec inner = Message(to, date - Int(3600, 86400 * 30), 0, false);
        m.attachments.push_back({"", "message/rfc822", BuildMessage(inner), false, true});
        continue;
      }
      const AttachmentKind& k = kKinds[Int(0, static_cast<int>(std::size(kKinds)) - 1)];
      // Sizes spread over orders of magnitude, with few large ones.
      int size = k.minBytes + static_cast<int>((k.maxBytes - k.minBytes) * std::pow(Int(0, 1000) / 1000.0, 3));
      // The chance is drawn for images alone, because && skips it for other types.
      bool inlineImage = std::string(k.mime).starts_with("image/") && Chance(0.3);
      m.attachments.push_back({k.name, k.mime, Bytes(size, k.text), inlineImage, false});
    }
    return m;
  }

  // The product is an int, which holds up to 24855 days; the longest span in the sample plan is
  // 1400.
  std::time_t DateWithin(int days) { return kSampleNow - static_cast<std::time_t>(Int(0, days * 86400)); }

 private:
  std::mt19937 mRng;
};

struct Counter {
  // The caller's summary, which must outlive the Counter.
  ServerSummary& s;
  Result<void> Deliver(MaildirWriter& w, const std::filesystem::path& dir, const MessageSpec& m, bool seen) {
    std::string text = BuildMessage(m);
    auto p = w.Deliver(dir, text, m.date, seen);
    if (!p) return p.error();
    // Reached only once the file is in place, so the totals leave out a failed delivery. An
    // attached message counts as one attachment and not as a message.
    ++s.messages;
    s.attachments += static_cast<int64_t>(m.attachments.size());
    s.bytes += text.size();
    return Ok();
  }
};

// The folder is created and counted even when `count` is 0, which gives the plans their empty
// folders. The first error stops the run and leaves what was already written.
Result<void> FillFolder(Generator& g, Counter& c, MaildirWriter& w, const std::vector<std::string>& path,
                        const std::string& to, int count, double attachmentChance, int days) {
  auto dir = w.Folder(path);
  if (!dir) return dir.error();
  ++c.s.folders;
  for (int i = 0; i < count; ++i) {
    int attachments = g.Chance(attachmentChance) ? g.Int(1, 3) : 0;
    auto m = g.Message(to, g.DateWithin(days), attachments);
    if (auto r = c.Deliver(w, *dir, m, g.Chance(0.7)); !r) return r;
  }
  return Ok();
}
}  // namespace

Result<ServerSummary> WriteSampleServer(const std::filesystem::path& dir, const std::string& name,
                                        mapi::ProfileStore& store) {
  if (name.empty()) return MakeError("The sample server needs a name", kSource);
  // Check the name first, so that a clash costs nothing.
  {
    auto abs = NormalRoot(dir);
    if (!abs) return abs.error();
    auto data = store.Load();
    if (!data) return data.error();
    if (const mapi::MailServerRecord* m = data->FindMailServer(name)) {
      std::string address = "maildir:" + abs->string();
      // A record with this same address passes, so a registered server whose folder was emptied or
      // deleted is not refused here.
      if (m->address != address) {
        return MakeError("The mail server " + m->name + " is already registered for " + m->address +
                             "; choose another --name or remove it first",
                         kSource);
      }
    }
  }
  auto prepared = PrepareServer(dir);
  if (!prepared) return prepared.error();
  ServerSummary s = std::move(*prepared);
  // This reference and the Counter below both point into `s`, so `s` has to be declared before
  // them and stay in place until the return.
  const std::filesystem::path& root = s.root;
  Generator g(2026);
  Counter c{s};

  for (const Person& p : kPeople) {
    ++s.accounts;
    MaildirWriter w(root / "mailboxes" / p.account);
    std::string to = std::string(p.name) + " <" + p.account + "@sample.vnexchange>";
    struct FolderPlan {
      std::vector<std::string> path;
      int count;
      double attachments;
      int days;
    };
    // Braced lists are evaluated from left to right, so the order of the rows decides which draw
    // each count gets. All counts of an account are drawn before its first message.
    std::vector<FolderPlan> plan = {
        {{"Inbox"}, g.Int(20, 40), 0.3, 60},
        {{"INBOX", "Projects"}, g.Int(5, 15), 0.5, 300},
        {{"INBOX", "Projects", "2025"}, g.Int(3, 10), 0.6, 700},
        {{"Sent Items"}, g.Int(10, 25), 0.25, 365},
        {{"Drafts"}, g.Int(0, 4), 0.2, 30},
        {{"Deleted Items"}, g.Int(5, 20), 0.2, 90},
        {{"Junk Email"}, g.Int(2, 8), 0.1, 30},
        {{"Contacts"}, g.Int(3, 8), 0.2, 1000},
        {{"Calendar"}, g.Int(3, 8), 0.3, 200},
        {{"Tasks"}, g.Int(1, 5), 0.0, 200},
        {{"Archive"}, 0, 0.0, 0},
        {{"Archive", "2024"}, g.Int(15, 40), 0.4, 1000},
        {{"Archive", "2023"}, g.Int(15, 40), 0.4, 1400},
    };
    if (std::string(p.account) == "jdoe") {
      // Modified UTF-7 writes "&" as "&-", so the folder "R&D" pushed next is .R&-D on disk.
      plan.push_back({{"Newsletters"}, 420, 0.05, 900});
      plan.push_back({{"R&D"}, g.Int(5, 12), 0.5, 400});
    }
    if (std::string(p.account) == "mgarcia") {
      plan.push_back({{"Été 2025"}, g.Int(5, 12), 0.5, 500});
      plan.push_back({{"Été 2025", "Fotos"}, g.Int(3, 6), 0.9, 500});
    }
    for (const auto& f : plan) {
      if (auto r = FillFolder(g, c, w, f.path, to, f.count, f.attachments, f.days); !r) return r.error();
    }
  }

  // All public folders share this one Maildir++ tree, unlike the accounts, which have one each.
  MaildirWriter pub(root / "public");
  std::string to = "all@sample.vnexchange";
  struct PublicPlan {
    std::vector<std::string> path;
    int count;
    double attachments;
  };
  const std::vector<PublicPlan> publicPlan = {
      {{"Inbox"}, 4, 0.0},  // the Maildir++ root: IPM_SUBTREE's own messages
      {{"Company News"}, 30, 0.2},
      {{"HR"}, 2, 0.0},
      {{"HR", "Policies"}, 10, 0.9},
      {{"Support"}, 0, 0.0},
      {{"Support", "Tickets"}, 60, 0.3},
      {{"Support", "Tickets", "Closed"}, 80, 0.2},
      {{"NON_IPM_SUBTREE"}, 2, 0.0},
      {{"NON_IPM_SUBTREE", "EFORMS REGISTRY"}, 3, 0.5},
  };
  for (const auto& f : publicPlan) {
    if (auto r = FillFolder(g, c, pub, f.path, to, f.count, f.attachments, 800); !r) return r.error();
  }

  // Comes last, so a run that fails while writing leaves no table entry for a half-filled server.
  if (auto r = AddMailServer(store, name, s.address); !r) return r.error();
  return s;
}

Result<ServerSummary> WriteSampleServer(const std::filesystem::path& dir, const std::string& name) {
  // Opened before anything is written, so a store that cannot be opened leaves the target
  // directory untouched.
  auto store = mapi::ProfileStore::Default();
  if (!store) return store.error();
  return WriteSampleServer(dir, name, *store);
}

std::string SummaryText(const ServerSummary& s, const std::string& name) {
  char size[32];
  // Decimal megabytes: 12345678 bytes print as "12.3 MB".
  snprintf(size, sizeof size, "%.1f MB", s.bytes / 1e6);
  return "Wrote the local mail server " + name + " at " + s.root.string() + ": " + std::to_string(s.accounts) +
         " mailboxes, " + std::to_string(s.folders) + " folders, " + std::to_string(s.messages) + " messages, " +
         std::to_string(s.attachments) + " attachments, " + size + "; registered as " + name + " (" + s.address +
         ")\n";
}

Result<ServerSummary> WriteLargeServer(const std::filesystem::path& dir, const LargeServerOptions& o) {
  // At least one account and folder keeps `targets` below from being empty, which the modulo
  // relies on. A message takes at most one attachment, hence the upper limit.
  if (o.accounts < 1 || o.foldersPerAccount < 1 || o.messages < 0 || o.attachments < 0 ||
      o.attachments > o.messages) {
    return MakeError("The large server needs at least one account and folder, and no more attachments than messages",
                     kSource);
  }
  auto prepared = PrepareServer(dir);
  if (!prepared) return prepared.error();
  ServerSummary s = std::move(*prepared);
  const std::filesystem::path& root = s.root;
  Generator g(o.seed);
  Counter c{s};
  // An empty public-folder store, so that the layout is a whole server's.
  for (const char* sub : {"cur", "new", "tmp"}) {
    std::error_code ec;
    std::filesystem::create_directories(root / "public" / sub, ec);
    if (ec) return MakeError("Cannot create " + (root / "public").string() + ": " + ec.message(), kSource);
  }
  std::vector<std::filesystem::path> folders;
  std::vector<MaildirWriter> writers;
  for (int a = 0; a < o.accounts; ++a) {
    ++s.accounts;
    writers.emplace_back(root / "mailboxes" / ("user" + std::to_string(a + 1)));
  }
  // Pairs the index of an account's writer with one of its folders, account by account. With ten
  // folders each, entries 0 to 9 belong to user1 and entry 10 is the Inbox of user2.
  std::vector<std::pair<size_t, std::filesystem::path>> targets;
  for (int a = 0; a < o.accounts; ++a) {
    for (int f = 0; f < o.foldersPerAccount; ++f) {
      std::vector<std::string> path = f == 0 ? std::vector<std::string>{"Inbox"}
                                             : std::vector<std::string>{"Folder " + std::to_string(f)};
      auto d = writers[a].Folder(path);
      if (!d) return d.error();
      ++s.folders;
      targets.push_back({static_cast<size_t>(a), *d});
    }
  }
  // A message gets an attachment when i * attachments / messages, rounded down, rises by one from
  // i to i + 1. With 20000 over 100000 that happens at i = 4, 9, 14 and so on, and the steps add
  // up to exactly the requested number.
  int64_t attachmentsLeft = o.attachments;
  for (int64_t i = 0; i < o.messages; ++i) {
    // Deals the messages out in turn, so folder sizes differ by at most one message.
    auto& [writer, dirPath] = targets[static_cast<size_t>(i) % targets.size()];
    // Spread the attachments evenly over the messages.
    bool withAttachment = attachmentsLeft > 0 && (i * o.attachments) / std::max<int64_t>(o.messages, 1) !=
                                                     ((i + 1) * o.attachments) / std::max<int64_t>(o.messages, 1);
    MessageSpec m;
    m.fromName = "Sender " + std::to_string(g.Int(1, 500));
    m.fromAddress = "sender" + std::to_string(g.Int(1, 500)) + "@example.org";
    m.to = "user@example.org";
    m.subject = "Message " + std::to_string(i + 1);
    m.date = kSampleNow - g.Int(0, 86400 * 1000);
    m.body = g.Body(500, 5000);
    if (withAttachment) {
      --attachmentsLeft;
      m.attachments.push_back({"file" + std::to_string(i) + ".bin", "application/octet-stream",
                               g.Bytes(g.Int(2000, 40000), false), false, false});
    }
    // Uses the account's own writer, whose counter keeps file names within that account apart.
    if (auto r = c.Deliver(writers[writer], dirPath, m, g.Chance(0.7)); !r) return r.error();
  }
  return s;
}

}  // namespace vnex::cli::tools
