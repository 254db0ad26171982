/*
 * Prepares a folder with everything a private mail server needs (account list, configuration,
 * certificate, mailboxes), then launches a shell script that overlays that folder on /etc in a
 * mount namespace and execs couriertcpd. Start checks the preconditions, writes the files, hands
 * them to nobody and tries up to five ports, returning an object only once one answers. The order
 * matters: the script reads the account list, configuration and certificate, so they must be
 * complete before it is spawned. Each helper process writes to one log, whose text goes into most
 * error results. The returned object owns the process group until it is destroyed.
 */
#include "tests/mapi/imap/courier_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/file_bytes.h"
#include "tests/platform/ldap/slapd_server.h"

namespace vnex::testing {

namespace fs = std::filesystem;

namespace {
// Relative on purpose: joining an absolute path with operator/ would discard the root and test the
// host's own files instead.
constexpr const char* kPrograms[] = {"usr/bin/imapd", "usr/lib/courier/courier/imaplogin", "usr/sbin/couriertcpd",
                                     "usr/lib/courier/courier-authlib/authdaemond", "usr/sbin/makeuserdb"};

bool HasPrograms(const fs::path& root) {
  for (const char* p : kPrograms) {
    if (!fs::exists(root / p)) return false;
  }
  return true;
}

// Run by sh inside the new mount namespace (its mounts made private first): $1 the tree of Courier's
// programs, $2 the server's folder, $3 the port (not $PORT: the packaged
// configuration sets that). The packaged configuration
// (/etc/courier/imapd, imapd-ssl) is used as it is, with STARTTLS on and the
// fixture's certificate; authdaemond asks the userdb only.
constexpr const char* kStartScript = R"sh(set -eu
R=$1 D=$2 LISTEN=$3
if ! mount --make-rprivate / 2>/dev/null; then
  # A chroot: / is no mount point, so its propagation cannot be set. Go on
  # only when a mount made here is not seen from the namespace we came from
  # (through the test program's root); /usr and /etc must be on the mount
  # that tells.
  for dir in /usr /etc; do
    if [ "$(stat -c %d $dir)" != "$(stat -c %d /mnt)" ]; then
      echo "$dir is not on the mount of /mnt, which tells whether mounts made here reach outside" >&2
      exit 1
    fi
  done
  mount --make-rprivate /run 2>/dev/null || true
  before=$(stat -c %d "/proc/$PPID/root/mnt")
  mount -t tmpfs vnex-courier-probe /mnt
  after=$(stat -c %d "/proc/$PPID/root/mnt")
  umount /mnt  # outside as well, if it got there
  if [ "$before" != "$after" ]; then
    echo "mounts made here reach the namespace we came from: Courier is not laid over /usr" >&2
    exit 1
  fi
fi
if [ "$R" != / ]; then
  mount -t overlay vnex-courier-usr -o "lowerdir=$R/usr:/usr" /usr
  lower="$D/etc:$R/etc:/etc"
else
  lower="$D/etc:/etc"
fi
umask 077
while read -r user password; do
  hash=$(printf %s "$password" | openssl passwd -6 -stdin)
  printf '%s\tuid=65534|gid=65534|home=%s|mail=%s|systempw=%s\n' \
    "$user" "$D/mail/$user" "$D/mail/$user/Maildir" "$hash" >> "$D/etc/courier/userdb"
done < "$D/accounts"
makeuserdb -f "$D/etc/courier/userdb"
umask 022
mount -t overlay vnex-courier-etc -o "lowerdir=$lower" /etc
mount -t tmpfs -o mode=755 vnex-courier-run /run
mkdir -p /run/courier/authdaemon
set +u -a
. /etc/courier/authdaemonrc
/usr/lib/courier/courier-authlib/authdaemond &
. /etc/courier/imapd-ssl
. /etc/courier/imapd
IMAP_STARTTLS=YES
TLS_CERTFILE=$D/imapd.pem
unset TLS_CACHEFILE TLS_DHPARAMS
set +a
n=0
while [ ! -S /run/courier/authdaemon/socket ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
exec couriertcpd -address=127.0.0.1 -nodnslookup -noidentlookup -maxprocs=40 -maxperip=20 "$LISTEN" \
  /usr/lib/courier/courier/imaplogin /usr/bin/imapd Maildir
)sh";

// Runs argv to its end and is true only for a normal exit with status 0; death by a signal counts
// as failure. The pid > 0 test comes first because waitpid with -1 would wait for any child of the
// test program.
bool RunQuiet(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = SpawnLogged(argv, log);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// The first candidate holding all of kPrograms wins. An environment setting that is empty or lacks
// a program is passed over, not reported, and the search goes on. The start script compares the
// result with "/" to decide whether /usr needs an overlay.
fs::path CourierRoot() {
  if (const char* env = std::getenv("VNEX_COURIER_ROOT"); env && *env && HasPrograms(env)) return env;
  for (const char* root : {"/opt/vnex-peers/courier", "/"}) {
    if (HasPrograms(root)) return root;
  }
  return {};
}

// The text completes a sentence: Start puts "Cannot run Courier-IMAP: " before it.
std::string CourierMissing() {
  if (CourierRoot().empty()) return "Courier-IMAP (scripts/setup.sh unpacks it to /opt/vnex-peers/courier)";
  if (::geteuid() != 0) return "root, to run Courier-IMAP in a mount namespace of its own";
  return "";
}

Result<std::unique_ptr<CourierServer>> CourierServer::Start(const fs::path& dir,
                                                            const std::vector<CourierAccount>& accounts) {
  if (std::string missing = CourierMissing(); !missing.empty()) return MakeError("Cannot run Courier-IMAP: " + missing);
  const fs::path root = CourierRoot();
  std::error_code ec;
  fs::create_directories(dir / "etc/courier", ec);
  const std::string log = (dir / "courier.log").string();

  // The mail processes and couriertls run as nobody ("courier" is the user
  // Debian's packages would add: in the namespace it is nobody as well).
  for (const char* file : {"passwd", "group"}) {
    std::string text = FileBytes(fs::path("/etc") / file);
    // Looks for the name at the start of a line only, so an entry such as "mycourier:" does not
    // count as the user. These copies hide the host's passwd and group inside the namespace, so
    // they must keep the host's entries too.
    if (text.find("\ncourier:") == std::string::npos && !text.starts_with("courier:")) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += std::string(file) == "passwd" ? "courier:x:65534:65534:Courier mail server:/nonexistent:/usr/sbin/nologin\n"
                                            : "courier:x:65534:\n";
    }
    std::ofstream(dir / "etc" / file) << text;
  }
  {
    // The start script sources this file with automatic export on, so the settings reach
    // authdaemond through its environment. The block closes the stream, and so flushes it, before
    // anything reads it.
    std::ofstream rc(dir / "etc/courier/authdaemonrc");
    rc << "authmodulelist=\"authuserdb\"\nauthmodulelistorig=\"authuserdb\"\ndaemons=2\n"
          "authdaemonvar=/run/courier/authdaemon\nDEBUG_LOGIN=1\nDEFAULTOPTIONS=\"\"\nLOGGEROPTS=\"\"\n";
  }
  {
    // One "user password" line per account. The script's read splits at the first blank and gives
    // the rest to the password, so "cjdoe pw ä" keeps its inner blank; a user name cannot contain
    // one, and a password cannot begin or end with one.
    std::ofstream list(dir / "accounts");
    for (const auto& a : accounts) {
      list << a.user << " " << a.password << "\n";
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / "mail" / a.user / "Maildir" / sub, ec);
    }
  }
  ::chmod((dir / "accounts").c_str(), 0600);
  std::ofstream(dir / "start.sh") << kStartScript;

  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  if (!RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                log)) {
    return MakeError("openssl could not make a certificate: " + FileBytes(log));
  }
  // TLS_CERTFILE names this one file, so it carries key and certificate together; cert.pem stays
  // separate so that clients can be given it without the key.
  std::ofstream(dir / "imapd.pem") << FileBytes(key) << FileBytes(cert);
  ::chmod((dir / "imapd.pem").c_str(), 0600);
  // The ids match the uid and gid the script writes into userdb. This has to follow the creation
  // of the Maildirs, or those made later would stay root's and the mail processes could not write
  // to them.
  if (!RunQuiet({"chown", "65534:65534", (dir / "imapd.pem").string()}, log) ||
      !RunQuiet({"chown", "-R", "65534:65534", (dir / "mail").string()}, log)) {
    return MakeError("cannot give the Courier files to nobody: " + FileBytes(log));
  }

  // A port found free can be taken by another process before couriertcpd binds it, so each attempt
  // asks for a new one. Five attempts of up to 15 seconds bound the waiting at about 75 seconds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    // Through setsid, env and unshare, each of which execs the next in the
    // same process (the pid stays): a process group of its own, a clean
    // environment (no secrets of the test), and a mount namespace.
    pid_t pid = SpawnLogged({"setsid", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "unshare", "--mount",
                             "--propagation", "unchanged", "sh", (dir / "start.sh").string(), root.string(),
                             dir.string(), std::to_string(port)},
                            log);
    if (pid < 0) return MakeError("cannot start Courier-IMAP");
    // mPid stays -1 until the port answers, so after a failed attempt the group is stopped by the
    // explicit call below, and the destructor does not name it again.
    std::unique_ptr<CourierServer> server(new CourierServer());
    server->mDir = dir;
    if (AwaitLoopbackPort(pid, port, std::chrono::seconds(15))) {
      server->mPid = pid;
      server->mPort = port;
      return server;
    }
    // Stop first, remove second: a script still running could append to userdb after its removal.
    // The script only ever appends, so with three accounts a leftover file would hold six lines
    // after the second start.
    StopGroup(pid);
    fs::remove(dir / "etc/courier/userdb", ec);  // written again by the next start
  }
  return MakeError("Courier-IMAP did not start: " + FileBytes(log));
}

// The script ends in exec, so mPid is couriertcpd itself, and authdaemond, started in the
// background by a shell without job control, shares its group. The mounts vanish with the last
// process in the namespace; the folder stays.
CourierServer::~CourierServer() { StopGroup(mPid); }

}  // namespace vnex::testing
