// One connection to an LDAP server over libldap.
//
// Opening connects and binds at once, so that an unreachable or refusing server
// is found there, within the configured network timeout. A search is read
// through a cursor, page by page (RFC 2696 paged results), so that a result
// of any length costs the memory of one entry; Search() collects one whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/ldap/directory_config.h"

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

namespace vnex::ldap {

// The number of a failure to reach the directory (no answer, refused):
// "The server is not operational".
inline constexpr int32_t kErrServerNotOperational = static_cast<int32_t>(0x8007203Au);

enum class SearchScope { Base, OneLevel, Subtree };

// One entry of a search result. Attribute names are as the server sent them;
// values are the raw bytes.
struct LdapEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

  // The values of an attribute (name compared without regard to ASCII case),
  // or null when the entry has none.
  const std::vector<std::string>* Find(std::string_view name) const;
  // The first value, or empty when there is none.
  std::string First(std::string_view name) const;
};

// How to bind. A non-empty user gives a simple bind with that DN (or name) and
// password. Otherwise SASL with the mechanism that the client configuration
// names (SASL_MECH), else an anonymous bind.
struct BindCredentials {
  std::string user;
  std::string password;
};

// How Open reports a directory that is remembered as unreachable.
enum class RepeatedFailure {
  kMarked,       // the error of then, its text followed by " (not retried yet)"
  kAsFirstSeen,  // the error of then, unchanged
};

class LdapConnection;

// The entries of one search, read forwards. Entries are taken as they arrive,
// while the server is still sending the rest of the page; each wait is
// bounded by the operation timeout. The connection must outlive the cursor;
// a cursor left before the end abandons the search.
class SearchCursor {
 public:
  SearchCursor(SearchCursor&& other) noexcept;
  SearchCursor& operator=(SearchCursor&&) = delete;
  SearchCursor(const SearchCursor&) = delete;
  ~SearchCursor();

  // The next entry in the directory's order, valid until the next call;
  // null after the last. Fails on a bad filter or base, a timeout, a lost
  // connection or an error result; after a failure every call fails with it.
  // Continuation references are not followed.
  Result<const LdapEntry*> Next();

  // The entries from here to the end.
  Result<std::vector<LdapEntry>> Rest();

  // Entries handed out so far.
  int64_t Position() const { return mPosition; }

 private:
  friend class LdapConnection;
  SearchCursor(LdapConnection& conn, std::string base, SearchScope scope, std::string filter,
               std::vector<std::string> attributes, bool paged);
  Result<void> Request();  // sends the search for the next page
  Result<bool> Receive();  // true: mEntry holds the next entry
  void ReadEntry(LDAPMessage* message);

  LdapConnection* mConn;
  std::string mBase, mFilter;
  SearchScope mScope;
  std::vector<std::string> mAttributes;
  bool mPaged;
  int mMsgId = -1;  // the page being read; -1: none
  bool mDone = false;
  std::string mCookie;
  std::unique_ptr<Error> mFailed;
  LdapEntry mEntry;  // reused from entry to entry
  int64_t mPosition = 0;
};

class LdapConnection {
 public:
  // Connects to `uri` (one URI or a space-separated list as libldap takes it;
  // empty: libldap's configured default) and binds. Fails with the server's or
  // libldap's error text when it cannot (numbered kErrServerNotOperational
  // when the server could not be reached); fails at once, with the error of
  // then, while `uri` is remembered as unreachable (see DirectoryConfig).
  // An LDAP URL's DN part, if any, is the caller's: the connection goes to
  // the URL's server, and error texts name the URL as given.
  static Result<std::unique_ptr<LdapConnection>> Open(const std::string& uri,
                                                      const DirectoryConfig& config,
                                                      const BindCredentials& credentials = {},
                                                      RepeatedFailure repeated = RepeatedFailure::kMarked);
  ~LdapConnection();  // unbinds and closes
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // Runs one search and returns every entry, page by page when the server
  // offers paging. `attributes` empty asks for all user attributes. Fails on a
  // bad filter or base, a timeout, or a lost connection; continuation
  // references are not followed.
  Result<std::vector<LdapEntry>> Search(const std::string& base, SearchScope scope,
                                        const std::string& filter,
                                        const std::vector<std::string>& attributes);

  // One search read through a cursor: paged whenever the configured page size
  // is positive and the scope is not Base (the control is sent as
  // non-critical, so a server that does not page sends everything at once).
  SearchCursor Cursor(std::string base, SearchScope scope, std::string filter,
                      std::vector<std::string> attributes);

  // The root DSE with its user and operational attributes (read once, then
  // kept).
  Result<LdapEntry> RootDse();

  // The identity the server gives this connection ("Who am I?", RFC 4532):
  // empty for an anonymous one.
  Result<std::string> WhoAmI();

  const std::string& uri() const { return mUri; }

 private:
  friend class SearchCursor;
  LdapConnection(LDAP* ld, std::string uri, DirectoryConfig config);
  // Open without the memory of unreachable directories; `rc` gets libldap's code.
  static Result<std::unique_ptr<LdapConnection>> OpenNow(const std::string& uri,
                                                         const DirectoryConfig& config,
                                                         const BindCredentials& credentials,
                                                         int& rc);
  Error LastError(int rc, const char* what) const;

  LDAP* mLd;
  std::string mUri;
  DirectoryConfig mConfig;
  std::unique_ptr<LdapEntry> mRootDse;
};

}  // namespace vnex::ldap
