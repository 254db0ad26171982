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

// The entries of one result message chain.
void CollectEntries(LDAP* ld, LDAPMessage* result, std::vector<LdapEntry>& out) {
  for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
    LdapEntry entry;
    if (char* dn = ldap_get_dn(ld, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      std::vector<std::string> values;
      if (berval** vals = ldap_get_values_len(ld, e, a)) {
        for (int i = 0; vals[i] != nullptr; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        ldap_value_free_len(vals);
      }
      entry.attributes.emplace_back(a, std::move(values));
      ldap_memfree(a);
    }
    if (ber != nullptr) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
}

// Directories found unreachable: URI -> when and with which error.
struct Unreachable {
  std::chrono::steady_clock::time_point since;
  std::string error;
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
                                                             const BindCredentials& credentials) {
  auto now = std::chrono::steady_clock::now();
  if (config.unreachableRetryAfter.count() > 0) {
    std::lock_guard lock(gUnreachableMutex);
    auto it = gUnreachable.find(uri);
    if (it != gUnreachable.end()) {
      if (now - it->second.since < config.unreachableRetryAfter)
        return MakeError(it->second.error + " (not retried yet)", kSource);
      gUnreachable.erase(it);
    }
  }
  int rc = LDAP_SUCCESS;
  auto conn = OpenNow(uri, config, credentials, rc);
  if (!conn.ok() && IsUnreachable(rc) && config.unreachableRetryAfter.count() > 0) {
    std::lock_guard lock(gUnreachableMutex);
    gUnreachable[uri] = Unreachable{now, conn.error().description};
  }
  return conn;
}

Result<std::unique_ptr<LdapConnection>> LdapConnection::OpenNow(const std::string& uri,
                                                                const DirectoryConfig& config,
                                                                const BindCredentials& credentials,
                                                                int& rc) {
  LDAP* ld = nullptr;
  rc = ldap_initialize(&ld, uri.empty() ? nullptr : uri.c_str());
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
  auto rows = SearchOnce("", SearchScope::Base, "(objectClass=*)", {"*", "+"}, false);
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
  return SearchOnce(base, scope, filter, attributes, paged);
}

Result<std::vector<LdapEntry>> LdapConnection::SearchOnce(
    const std::string& base, SearchScope scope, const std::string& filter,
    const std::vector<std::string>& attributes, bool paged) {
  std::vector<char*> attrs;
  for (const auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  char** attrList = attributes.empty() ? nullptr : attrs.data();
  timeval op = ToTimeval(mConfig.operationTimeout);

  std::vector<LdapEntry> out;
  berval cookie{};
  bool haveCookie = false;
  std::string cookieBytes;
  while (true) {
    LDAPControl* pageControl = nullptr;
    LDAPControl* serverControls[2] = {nullptr, nullptr};
    if (paged) {
      cookie.bv_val = cookieBytes.data();
      cookie.bv_len = cookieBytes.size();
      int rc = ldap_create_page_control(mLd, static_cast<ber_int_t>(mConfig.pageSize),
                                        haveCookie ? &cookie : nullptr, 0, &pageControl);
      if (rc != LDAP_SUCCESS) return LastError(rc, "Search failed");
      serverControls[0] = pageControl;
    }
    LDAPMessage* result = nullptr;
    int rc = ldap_search_ext_s(mLd, base.c_str(), ScopeCode(scope), filter.c_str(), attrList, 0,
                               paged ? serverControls : nullptr, nullptr, &op, 0, &result);
    if (pageControl != nullptr) ldap_control_free(pageControl);
    if (rc != LDAP_SUCCESS) {
      if (result != nullptr) ldap_msgfree(result);
      return LastError(rc, "Search failed");
    }
    CollectEntries(mLd, result, out);
    if (!paged) {
      ldap_msgfree(result);
      return out;
    }
    LDAPControl** returned = nullptr;
    int err = LDAP_SUCCESS;
    rc = ldap_parse_result(mLd, result, &err, nullptr, nullptr, nullptr, &returned, 0);
    ldap_msgfree(result);
    cookieBytes.clear();
    if (rc == LDAP_SUCCESS && returned != nullptr) {
      if (LDAPControl* page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr)) {
        ber_int_t estimate = 0;
        berval next{};
        if (ldap_parse_pageresponse_control(mLd, page, &estimate, &next) == LDAP_SUCCESS) {
          if (next.bv_val != nullptr) {
            cookieBytes.assign(next.bv_val, next.bv_len);
            ber_memfree(next.bv_val);
          }
        }
      }
      ldap_controls_free(returned);
    }
    if (cookieBytes.empty()) return out;
    haveCookie = true;
  }
}

}  // namespace vnex::ldap
