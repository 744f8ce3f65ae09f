#pragma once
// Who may do what over HTTP.
//
// Always: a request whose Host names another site is refused (see OwnHosts.h),
// an API request that a browser marks as coming from another origin is refused
// (a page of another site must not change the box through the operator's
// browser), and the document root answers only GET and HEAD (its Range requests
// through FileAnswer, which civetweb gets wrong past a file's end). With HTTPS and
// plain ports that redirect: every plain request is sent to the same host and
// path on the HTTPS port.
// With a credentials file (htdigest format): every request needs a valid digest
// login (see DigestLogin.h: an answer counts once, for its own method and URI), and
// a user may change something only with the full role. The user a request logged in
// as is kept as its connection's user data for the handlers behind; every check sets
// it anew (civetweb reuses a worker's connection and does not clear it).
//
// Threads: built before the web server starts and only read afterwards, but for
// the digest login's table of nonces, which has its own lock; civetweb calls it on
// its worker threads, several at once. The credentials file is read at every check,
// so a changed file applies without a restart.

#include <CivetServer.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "restapi/DigestLogin.h"
#include "restapi/OwnHosts.h"

namespace log4cpp {
class Category;
}

namespace restapi {

class AccessPolicy : public CivetAuthHandler {
 public:
  struct Login {
    std::string credentials_file;  // empty: no login
    std::string realm;
    std::set<std::string> full_users;  // may also change settings, files, error lists, reboot
    std::set<std::string> read_users;  // may only read
  };
  // Where the box answers.
  struct Site {
    std::vector<std::string> host_names;  // besides IP literals and localhost ("server.hosts")
    int https_redirect_port = 0;          // plain requests go there; 0: the plain ports serve
    // The document root; its files' Range requests are answered here (FileAnswer), not by
    // civetweb. Empty: civetweb answers them.
    std::string document_root;
  };
  enum class Role { kNone, kRead, kFull };

  // api_prefix is the path the API answers below, e.g. "/api".
  explicit AccessPolicy(std::string api_prefix, Login login = Login());
  AccessPolicy(std::string api_prefix, Login login, Site site);

  AccessPolicy(const AccessPolicy&) = delete;
  AccessPolicy& operator=(const AccessPolicy&) = delete;

  // Callbacks for the CivetServer that this policy guards; the server must be
  // created with this policy as its user context, then Install() is called.
  static const CivetCallbacks& Callbacks();
  void Install(CivetServer& server);

  bool LoginEnabled() const { return !login_.credentials_file.empty(); }
  Role RoleOf(const char* user) const;

  // The user the request logged in as (nullptr without login).
  static const char* UserOf(struct mg_connection* conn);
  // Logout: the nonce of this Authorization header is no longer taken (without
  // login, nothing to do).
  void Retire(const char* authorization) const;

  // For every API request, before anything is done: false when the request was
  // refused (answered 403 and logged).
  bool AdmitApiRequest(struct mg_connection* conn) const;

  // Digest login for every request (registered only when login is enabled);
  // false when it answered 401 or 403.
  bool authorize(CivetServer* server, struct mg_connection* conn) override;

  // Why a browser's request must not reach the API ("" when it may): the
  // request comes from a page of another origin.
  static std::string CrossOriginReason(const char* fetch_site, const char* origin, const char* host,
                                       bool tls);
  // Whether an API request may change something on the box (a read-only user
  // may not send it).
  static bool ChangesSomething(const char* method, const char* path, const char* query);
  // Where a plain request goes with HTTPS on port: the host of its Host header (see
  // OwnHosts::HostOf), its path (civetweb has decoded it: encoded again) and its
  // query as sent; the port is left out when it is 443.
  static std::string HttpsLocation(const std::string& host, int port, const char* path, const char* query);

 private:
  static int BeginRequest(struct mg_connection* conn);
  // The 401 that asks for a login, with a new nonce.
  void AskForLogin(struct mg_connection* conn, bool stale);
  // A GET or HEAD of the document root with a Range header: the status sent, or 0 when
  // civetweb answers it (no such file, no Range, a path FileAnswer leaves alone).
  int AnswerFileRange(struct mg_connection* conn) const;
  // The answer of a plain port that redirects: 308, or 400 without a Host to name.
  int RedirectToHttps(struct mg_connection* conn, const char* host) const;
  bool IsApiPath(const char* path) const;
  void LogRefusal(struct mg_connection* conn, int status, const std::string& why) const;
  // Logs and answers status with a short text.
  void Refuse(struct mg_connection* conn, int status, const std::string& why) const;

  log4cpp::Category& logger_;
  const std::string api_prefix_;
  const Login login_;
  const Site site_;
  const OwnHosts own_hosts_;
  // Only with login on.
  const std::unique_ptr<DigestLogin> digest_;
};

}  // namespace restapi
