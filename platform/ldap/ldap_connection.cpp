#include "platform/ldap/ldap_connection.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/ascii.h"

namespace vnex::ldap {

namespace {

constexpr const char* kSource = "Directory";

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

int ScopeCode(SearchScope scope) {
  switch (scope) {
    case SearchScope::Base: return LDAP_SCOPE_BASE;
    case SearchScope::OneLevel: return LDAP_SCOPE_ONELEVEL;
    case SearchScope::Subtree: return LDAP_SCOPE_SUBTREE;
  }
  return LDAP_SCOPE_SUBTREE;
}

// SASL mechanisms that need an answer to a prompt (a password) are not
// offered here: the callback gives no answers, and the bind then fails with
// the mechanism's own error.
int NoInteraction(LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }

// The server part of an LDAP URL ("ldap://host:port/") when the URL names a
// DN, which libldap does not take; any other text as it is.
std::string ServerOf(const std::string& uri) {
  if (uri.find_first_of(" \t") != std::string::npos) return uri;  // a list of URIs
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const size_t path = uri.find('/', scheme + 3);
  return path == std::string::npos ? uri : uri.substr(0, path + 1);
}

// Directories found unreachable: URI -> when and with which error.
struct Unreachable {
  std::chrono::steady_clock::time_point since;
  Error error;
};
std::mutex gUnreachableMutex;
std::map<std::string, Unreachable> gUnreachable;  // guarded by gUnreachableMutex

bool IsUnreachable(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR;
}

}  // namespace

const std::vector<std::string>* LdapEntry::Find(std::string_view name) const {
  for (const auto& [n, v] : attributes) {
    if (AsciiEqualsNoCase(n, name)) return &v;
  }
  return nullptr;
}

std::string LdapEntry::First(std::string_view name) const {
  const auto* v = Find(name);
  return v == nullptr || v->empty() ? std::string() : v->front();
}

LdapConnection::LdapConnection(LDAP* ld, std::string uri, DirectoryConfig config)
    : mLd(ld), mUri(std::move(uri)), mConfig(std::move(config)) {}

LdapConnection::~LdapConnection() {
  if (mLd != nullptr) ldap_unbind_ext_s(mLd, nullptr, nullptr);
}

Error LdapConnection::LastError(int rc, const char* what) const {
  std::string text = std::string(what) + ": " + ldap_err2string(rc);
  char* diag = nullptr;
  if (mLd != nullptr && ldap_get_option(mLd, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    if (*diag != '\0') text += std::string(" (") + diag + ")";
    ldap_memfree(diag);
  }
  text += " [" + mUri + "]";
  return MakeError(text, kSource);
}

Result<std::unique_ptr<LdapConnection>> LdapConnection::Open(const std::string& uri,
                                                             const DirectoryConfig& config,
                                                             const BindCredentials& credentials,
                                                             RepeatedFailure repeated) {
  auto now = std::chrono::steady_clock::now();
  if (config.unreachableRetryAfter.count() > 0) {
    std::lock_guard lock(gUnreachableMutex);
    auto it = gUnreachable.find(uri);
    if (it != gUnreachable.end()) {
      if (now - it->second.since < config.unreachableRetryAfter) {
        Error e = it->second.error;
        if (repeated == RepeatedFailure::kMarked) e.description += " (not retried yet)";
        return e;
      }
      gUnreachable.erase(it);
    }
  }
  int rc = LDAP_SUCCESS;
  auto conn = OpenNow(uri, config, credentials, rc);
  if (!conn.ok() && IsUnreachable(rc)) {
    Error e = conn.error();
    e.number = kErrServerNotOperational;
    if (config.unreachableRetryAfter.count() > 0) {
      std::lock_guard lock(gUnreachableMutex);
      gUnreachable[uri] = Unreachable{now, e};
    }
    return e;
  }
  return conn;
}

Result<std::unique_ptr<LdapConnection>> LdapConnection::OpenNow(const std::string& uri,
                                                                const DirectoryConfig& config,
                                                                const BindCredentials& credentials,
                                                                int& rc) {
  LDAP* ld = nullptr;
  const std::string server = ServerOf(uri);
  rc = ldap_initialize(&ld, server.empty() ? nullptr : server.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr)
    return MakeError(std::string("Cannot use the directory address: ") + ldap_err2string(rc) +
                         " [" + uri + "]",
                     kSource);
  std::unique_ptr<LdapConnection> conn(new LdapConnection(ld, uri, config));
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval net = ToTimeval(config.networkTimeout);
  timeval op = ToTimeval(config.operationTimeout);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);

  if (!credentials.user.empty()) {
    berval cred{};
    cred.bv_val = const_cast<char*>(credentials.password.data());
    cred.bv_len = credentials.password.size();
    rc = ldap_sasl_bind_s(ld, credentials.user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          nullptr);
    if (rc != LDAP_SUCCESS) return conn->LastError(rc, "Bind failed");
    return conn;
  }
  std::string mechanism = config.saslMech;
  if (mechanism.empty()) {
    char* mech = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_X_SASL_MECH, &mech) == LDAP_OPT_SUCCESS && mech != nullptr) {
      mechanism = mech;
      ldap_memfree(mech);
    }
  }
  if (!mechanism.empty()) {
    rc = ldap_sasl_interactive_bind_s(ld, nullptr, mechanism.c_str(), nullptr, nullptr,
                                      LDAP_SASL_QUIET, NoInteraction, nullptr);
    if (rc != LDAP_SUCCESS) return conn->LastError(rc, "SASL bind failed");
    return conn;
  }
  berval empty{};
  rc = ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return conn->LastError(rc, "Bind failed");
  return conn;
}

Result<std::string> LdapConnection::WhoAmI() {
  berval* authzid = nullptr;
  int rc = ldap_whoami_s(mLd, &authzid, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return LastError(rc, "Who am I failed");
  std::string out;
  if (authzid != nullptr) {
    if (authzid->bv_val != nullptr) out.assign(authzid->bv_val, authzid->bv_len);
    ber_bvfree(authzid);
  }
  return out;
}

Result<LdapEntry> LdapConnection::RootDse() {
  if (mRootDse) return *mRootDse;
  auto rows = Cursor("", SearchScope::Base, "(objectClass=*)", {"*", "+"}).Rest();
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return MakeError("The directory has no root DSE. [" + mUri + "]", kSource);
  mRootDse = std::make_unique<LdapEntry>(std::move(rows->front()));
  return *mRootDse;
}

Result<std::vector<LdapEntry>> LdapConnection::Search(const std::string& base, SearchScope scope,
                                                      const std::string& filter,
                                                      const std::vector<std::string>& attributes) {
  bool paged = false;
  if (mConfig.pageSize > 0) {
    if (auto dse = RootDse(); dse.ok()) {
      if (const auto* controls = dse->Find("supportedControl")) {
        paged = std::find(controls->begin(), controls->end(), LDAP_CONTROL_PAGEDRESULTS) !=
                controls->end();
      }
    }
  }
  return SearchCursor(*this, base, scope, filter, attributes, paged).Rest();
}

SearchCursor LdapConnection::Cursor(std::string base, SearchScope scope, std::string filter,
                                    std::vector<std::string> attributes) {
  const bool paged = mConfig.pageSize > 0 && scope != SearchScope::Base;
  return SearchCursor(*this, std::move(base), scope, std::move(filter), std::move(attributes), paged);
}

Result<std::vector<LdapEntry>> SearchCursor::Rest() {
  std::vector<LdapEntry> out;
  while (true) {
    auto next = Next();
    if (!next.ok()) return next.error();
    if (*next == nullptr) return out;
    out.push_back(**next);
  }
}

SearchCursor::SearchCursor(LdapConnection& conn, std::string base, SearchScope scope, std::string filter,
                           std::vector<std::string> attributes, bool paged)
    : mConn(&conn),
      mBase(std::move(base)),
      mFilter(std::move(filter)),
      mScope(scope),
      mAttributes(std::move(attributes)),
      mPaged(paged) {}

SearchCursor::SearchCursor(SearchCursor&& other) noexcept
    : mConn(other.mConn),
      mBase(std::move(other.mBase)),
      mFilter(std::move(other.mFilter)),
      mScope(other.mScope),
      mAttributes(std::move(other.mAttributes)),
      mPaged(other.mPaged),
      mMsgId(other.mMsgId),
      mDone(other.mDone),
      mCookie(std::move(other.mCookie)),
      mFailed(std::move(other.mFailed)),
      mEntry(std::move(other.mEntry)),
      mPosition(other.mPosition) {
  other.mMsgId = -1;
  other.mDone = true;
}

SearchCursor::~SearchCursor() {
  if (mMsgId >= 0) ldap_abandon_ext(mConn->mLd, mMsgId, nullptr, nullptr);
}

Result<void> SearchCursor::Request() {
  LDAP* ld = mConn->mLd;
  std::vector<char*> attrs;
  for (const auto& a : mAttributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  LDAPControl* page = nullptr;
  LDAPControl* controls[2] = {nullptr, nullptr};
  if (mPaged) {
    berval cookie{};
    cookie.bv_val = mCookie.data();
    cookie.bv_len = mCookie.size();
    int rc = ldap_create_page_control(ld, static_cast<ber_int_t>(mConn->mConfig.pageSize),
                                      mCookie.empty() ? nullptr : &cookie, 0, &page);
    if (rc != LDAP_SUCCESS) return mConn->LastError(rc, "Search failed");
    controls[0] = page;
  }
  timeval op = ToTimeval(mConn->mConfig.operationTimeout);
  int rc = ldap_search_ext(ld, mBase.c_str(), ScopeCode(mScope), mFilter.c_str(),
                           mAttributes.empty() ? nullptr : attrs.data(), 0, page ? controls : nullptr,
                           nullptr, &op, 0, &mMsgId);
  if (page != nullptr) ldap_control_free(page);
  if (rc != LDAP_SUCCESS) {
    mMsgId = -1;
    return mConn->LastError(rc, "Search failed");
  }
  return Ok();
}

// The entry's DN and attributes, read in place from the message's BER
// (values are not copied twice and the entry's strings keep their room).
void SearchCursor::ReadEntry(LDAPMessage* message) {
  LDAP* ld = mConn->mLd;
  BerElement* ber = nullptr;
  berval dn{};
  size_t count = 0;
  if (ldap_get_dn_ber(ld, message, &ber, &dn) == LDAP_SUCCESS) {
    mEntry.dn.assign(dn.bv_val != nullptr ? dn.bv_val : "", dn.bv_len);
    berval name{};
    berval* values = nullptr;
    while (ldap_get_attribute_ber(ld, message, ber, &name, &values) == LDAP_SUCCESS && name.bv_val != nullptr) {
      if (count == mEntry.attributes.size()) mEntry.attributes.emplace_back();
      auto& [n, v] = mEntry.attributes[count++];
      n.assign(name.bv_val, name.bv_len);
      size_t k = 0;
      for (berval* b = values; b != nullptr && b->bv_val != nullptr; ++b, ++k) {
        if (k == v.size()) v.emplace_back();
        v[k].assign(b->bv_val, b->bv_len);
      }
      v.resize(k);
      if (values != nullptr) ber_memfree(values);
      values = nullptr;
    }
  } else {
    mEntry.dn.clear();
  }
  if (ber != nullptr) ber_free(ber, 0);
  mEntry.attributes.resize(count);
}

Result<bool> SearchCursor::Receive() {
  LDAP* ld = mConn->mLd;
  while (true) {
    LDAPMessage* msg = nullptr;
    timeval wait = ToTimeval(mConn->mConfig.operationTimeout);
    int rc = ldap_result(ld, mMsgId, LDAP_MSG_ONE, &wait, &msg);
    if (rc == 0) return mConn->LastError(LDAP_TIMEOUT, "Search failed");
    if (rc < 0) {
      int err = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
      return mConn->LastError(err, "Search failed");
    }
    if (rc == LDAP_RES_SEARCH_ENTRY) {
      ReadEntry(msg);
      ldap_msgfree(msg);
      return true;
    }
    if (rc != LDAP_RES_SEARCH_RESULT) {  // references and the like: not followed
      ldap_msgfree(msg);
      continue;
    }
    mMsgId = -1;  // the page is complete
    int err = LDAP_SUCCESS;
    LDAPControl** returned = nullptr;
    rc = ldap_parse_result(ld, msg, &err, nullptr, nullptr, nullptr, &returned, 1);
    if (rc != LDAP_SUCCESS) return mConn->LastError(rc, "Search failed");
    if (err != LDAP_SUCCESS) {
      if (returned != nullptr) ldap_controls_free(returned);
      return mConn->LastError(err, "Search failed");
    }
    mCookie.clear();
    if (returned != nullptr) {
      if (LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr)) {
        ber_int_t estimate = 0;
        berval next{};
        if (ldap_parse_pageresponse_control(ld, response, &estimate, &next) == LDAP_SUCCESS &&
            next.bv_val != nullptr) {
          mCookie.assign(next.bv_val, next.bv_len);
          ber_memfree(next.bv_val);
        }
      }
      ldap_controls_free(returned);
    }
    // No cookie: this was the last page (or the server does not page at all).
    if (!mPaged || mCookie.empty()) {
      mDone = true;
      return false;
    }
    if (auto r = Request(); !r.ok()) return r.error();
  }
}

Result<const LdapEntry*> SearchCursor::Next() {
  if (mFailed) return *mFailed;
  if (mDone) return static_cast<const LdapEntry*>(nullptr);
  if (mMsgId < 0) {
    if (auto r = Request(); !r.ok()) {
      mFailed = std::make_unique<Error>(r.error());
      return r.error();
    }
  }
  auto got = Receive();
  if (!got.ok()) {
    if (mMsgId >= 0) ldap_abandon_ext(mConn->mLd, mMsgId, nullptr, nullptr);
    mMsgId = -1;
    mFailed = std::make_unique<Error>(got.error());
    return got.error();
  }
  if (!*got) return static_cast<const LdapEntry*>(nullptr);
  ++mPosition;
  return static_cast<const LdapEntry*>(&mEntry);
}

}  // namespace vnex::ldap
