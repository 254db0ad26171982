// A directory search read page by page (RFC 2696 paged results), so that a
// list of any length costs the memory of one page.
//
// The search holds its own connection, bound as the directory configuration
// says (platform/ldap/directory_config.h), with its network and operation
// timeouts: an unreachable directory fails within them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/ldap/directory_config.h"
#include "platform/ldap/ldap_connection.h"

namespace vnex::mapi::ldap_ab {

class DirectoryLink {
 public:
  // The error number of a directory that cannot be reached (no answer, refused).
  static constexpr int32_t kUnreachable = static_cast<int32_t>(0x8007203Au);  // "The server is not operational"

  // Connects to `url` (an LDAP URL; its DN part, if any, is the base that
  // Base() returns) and binds. Fails with libldap's or the server's error;
  // fails at once, with the error of then, while `url` is remembered as
  // unreachable (config.unreachableRetryAfter; zero tries every time).
  static Result<std::unique_ptr<DirectoryLink>> Open(const std::string& url, const ldap::DirectoryConfig& config);
  ~DirectoryLink();  // unbinds
  DirectoryLink(const DirectoryLink&) = delete;
  DirectoryLink& operator=(const DirectoryLink&) = delete;

  // The DN of the URL, else the root DSE's rootDomainNamingContext, else its
  // defaultNamingContext, else its first namingContexts. Fails when the root
  // DSE cannot be read or names none of them.
  Result<std::string> Base();

  // One search, not paged: for lookups that find one entry.
  Result<std::vector<ldap::LdapEntry>> SearchAll(const std::string& base, const std::string& filter,
                                                 const std::vector<std::string>& attributes);

  const std::string& url() const { return mUrl; }

 private:
  friend class PagedSearch;
  DirectoryLink(struct ldap* ld, std::string url, ldap::DirectoryConfig config);
  static Result<std::unique_ptr<DirectoryLink>> Connect(const std::string& url, const ldap::DirectoryConfig& config);
  Error LastError(int rc, const char* what) const;
  // LastError, numbered kUnreachable when the server could not be reached.
  Error BindError(int rc, const char* what) const;

  struct ldap* mLd;
  std::string mUrl;
  ldap::DirectoryConfig mConfig;
};

// A subtree search over a link, read forwards. The link must outlive it.
class PagedSearch {
 public:
  PagedSearch(DirectoryLink& link, std::string base, std::string filter, std::vector<std::string> attributes);

  // The next entry in the directory's order; nothing after the last one.
  // Fails when a page cannot be read (a timeout, a lost connection); the
  // search cannot go on after a failure.
  Result<std::optional<ldap::LdapEntry>> Next();

  // Entries handed out so far.
  int64_t Position() const { return mPosition; }

 private:
  Result<void> ReadPage();

  DirectoryLink& mLink;
  std::string mBase, mFilter;
  std::vector<std::string> mAttributes;
  std::vector<ldap::LdapEntry> mPage;
  size_t mInPage = 0;
  std::string mCookie;
  bool mStarted = false;
  bool mDone = false;
  std::optional<Error> mFailed;
  int64_t mPosition = 0;
};

}  // namespace vnex::mapi::ldap_ab
