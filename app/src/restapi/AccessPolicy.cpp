#include "restapi/AccessPolicy.h"

#include <civetweb.h>
#include <log4cpp/Category.hh>

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "restapi/FileAnswer.h"
#include "restapi/RequestFraming.h"
#include "restapi/RequestPath.h"
#include "restapi/Responses.h"
#include "util/BoxCounters.h"
#include "util/Log.h"

namespace restapi {

namespace {

// Header values are the client's; a log line shows only this much of them.
constexpr size_t kLoggedValueLength = 80;

std::string Clip(const char* text) {
  std::string value(text ? text : "");
  if (value.size() > kLoggedValueLength) {
    value.resize(kLoggedValueLength);
    value += "...";
  }
  return value;
}

bool IsReadMethod(const char* method) {
  return std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
}

// Percent-encodes every byte of text that kept() does not keep.
template <typename Keep>
std::string Encoded(const char* text, Keep kept) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kept(c)) {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += kHex[c >> 4];
      result += kHex[c & 0xF];
    }
  }
  return result;
}

}  // namespace

AccessPolicy::AccessPolicy(std::string api_prefix, Login login)
    : AccessPolicy(std::move(api_prefix), std::move(login), Site()) {}

AccessPolicy::AccessPolicy(std::string api_prefix, Login login, Site site)
    : logger_(log4cpp::Category::getInstance("RESTRequestHandler")),
      api_prefix_(std::move(api_prefix)),
      login_(std::move(login)),
      site_(std::move(site)),
      own_hosts_(site_.host_names),
      digest_(login_.credentials_file.empty()
                  ? nullptr
                  : std::make_unique<DigestLogin>(login_.realm, login_.credentials_file)) {}

const CivetCallbacks& AccessPolicy::Callbacks() {
  static const CivetCallbacks callbacks = [] {
    CivetCallbacks result;
    result.begin_request = &AccessPolicy::BeginRequest;
    return result;
  }();
  return callbacks;
}

void AccessPolicy::Install(CivetServer& server) {
  if (LoginEnabled()) {
    server.addAuthHandler("**", this);
  }
}

AccessPolicy::Role AccessPolicy::RoleOf(const char* user) const {
  if (user == nullptr) {
    return Role::kNone;
  }
  if (login_.full_users.count(user) != 0) {
    return Role::kFull;
  }
  return login_.read_users.count(user) != 0 ? Role::kRead : Role::kNone;
}

std::string AccessPolicy::CrossOriginReason(const char* fetch_site, const char* origin, const char* host,
                                            bool tls) {
  // Browsers that send fetch metadata say where the request comes from; "none"
  // is the operator's own navigation (address bar, bookmark).
  if (fetch_site != nullptr) {
    if (boost::algorithm::iequals(fetch_site, "same-origin") || boost::algorithm::iequals(fetch_site, "none")) {
      return "";
    }
    return "cross-origin request (Sec-Fetch-Site: " + Clip(fetch_site) + ")";
  }
  // Older browsers send at least the Origin of scripted and form requests.
  // Programs send neither header and are not affected.
  if (origin != nullptr) {
    const std::string own = std::string(tls ? "https://" : "http://") + (host ? host : "");
    if (host == nullptr || !boost::algorithm::iequals(origin, own)) {
      return "cross-origin request (Origin: " + Clip(origin) + ")";
    }
  }
  return "";
}

bool AccessPolicy::ChangesSomething(const char* method, const char* path, const char* query) {
  if (!IsReadMethod(method)) {
    return true;
  }
  // Some reads have effects: the nodes below an "ops" node are operations
  // (reboot, error-list reset, raw bus requests), and a "props" node takes
  // query parameters as settings.
  const std::vector<std::string> segments = SplitPath(path);
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "ops") {
      return true;
    }
  }
  return !segments.empty() && segments.back() == "props" && query != nullptr && *query != '\0';
}

std::string AccessPolicy::HttpsLocation(const std::string& host, int port, const char* path, const char* query) {
  std::string location = "https://" + host + (port == 443 ? std::string() : ":" + std::to_string(port));
  // The characters of a path that mean the same decoded or not; a decoded '%', '?' or
  // '#' was sent encoded.
  location += Encoded(path, [](unsigned char c) {
    return std::isalnum(c) || (c != '\0' && std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr);
  });
  if (query != nullptr) {
    // As sent, but nothing that could end the header or the URL.
    location += "?" + Encoded(query, [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '#'; });
  }
  return location;
}

bool AccessPolicy::AdmitApiRequest(struct mg_connection* conn) const {
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr) {
    return false;
  }
  const std::string cross_origin =
      CrossOriginReason(mg_get_header(conn, "Sec-Fetch-Site"), mg_get_header(conn, "Origin"),
                        mg_get_header(conn, "Host"), info->is_ssl != 0);
  if (!cross_origin.empty()) {
    Refuse(conn, 403, cross_origin);
    return false;
  }
  const char* user = UserOf(conn);
  // Logging out changes nothing on the box: a read-only user may do it too.
  const bool logout = api_prefix_ + "/v1/session/ops/logout" == (info->local_uri ? info->local_uri : "");
  if (LoginEnabled() && !logout && RoleOf(user) != Role::kFull &&
      ChangesSomething(info->request_method ? info->request_method : "", info->local_uri ? info->local_uri : "",
                       info->query_string)) {
    Refuse(conn, 403, "user '" + Clip(user) + "' may only read");
    return false;
  }
  return true;
}

const char* AccessPolicy::UserOf(struct mg_connection* conn) {
  const auto* user = static_cast<const std::string*>(mg_get_user_connection_data(conn));
  return user != nullptr ? user->c_str() : nullptr;
}

void AccessPolicy::Retire(const char* authorization) const {
  if (digest_ && authorization != nullptr) {
    digest_->Retire(authorization);
  }
}

bool AccessPolicy::authorize(CivetServer* /*server*/, struct mg_connection* conn) {
  // Nobody is logged in until the check says so.
  mg_set_user_connection_data(conn, nullptr);
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr) {
    return false;
  }
  const DigestLogin::Result checked =
      digest_->Check({info->request_method ? info->request_method : "", info->request_uri ? info->request_uri : "",
                      info->query_string, mg_get_header(conn, "Authorization")});
  if (checked.verdict == DigestLogin::Verdict::kGranted) {
    // The name as the role lists hold it: it lives as long as this policy.
    for (const std::set<std::string>* users : {&login_.full_users, &login_.read_users}) {
      const auto found = users->find(checked.user);
      if (found != users->end()) {
        mg_set_user_connection_data(conn, const_cast<std::string*>(&*found));
        return true;
      }
    }
    Refuse(conn, 403, "user '" + Clip(checked.user.c_str()) + "' has no role");
    return false;
  }
  if (checked.verdict == DigestLogin::Verdict::kFileUnreadable) {
    // Nobody gets in while the file cannot be read; the owner sees why.
    OSTREL_LOG(logger_, log4cpp::Priority::ERROR,
               "Login: credentials file '" << login_.credentials_file << "' cannot be read");
  }
  // The user name a client claims is no secret; the rest of its credentials stay out of the log.
  const bool stale = checked.verdict == DigestLogin::Verdict::kStale;
  LogRefusal(conn, 401,
             checked.verdict == DigestLogin::Verdict::kNoCredentials
                 ? std::string("no credentials")
                 : (stale ? "expired or used nonce for user '" : "invalid credentials for user '") +
                       Clip(checked.user.c_str()) + "'");
  AskForLogin(conn, stale);
  return false;
}

void AccessPolicy::AskForLogin(struct mg_connection* conn, bool stale) {
  mg_printf(conn,
            "HTTP/1.1 401 Unauthorized\r\nDate: %s\r\nConnection: close\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\nPragma: no-cache\r\n"
            "Expires: 0\r\nContent-Length: 0\r\nWWW-Authenticate: %s\r\n\r\n",
            HTTPDate().c_str(), digest_->Challenge(stale).c_str());
}

int AccessPolicy::BeginRequest(struct mg_connection* conn) {
  const struct mg_request_info* info = mg_get_request_info(conn);
  const auto* server = static_cast<const CivetServer*>(mg_get_user_data(mg_get_context(conn)));
  const auto* policy = server ? static_cast<const AccessPolicy*>(server->getUserContext()) : nullptr;
  if (info == nullptr || policy == nullptr) {
    return 0;
  }
  // A body whose end is in doubt is never read, wherever the request goes.
  const FramingFault framing = JudgeFraming(*info);
  if (framing.status != 0) {
    policy->Refuse(conn, framing.status, framing.why);
    return framing.status;
  }
  // The Host next: a request meant for another site gets nothing else.
  const char* host = mg_get_header(conn, "Host");
  if (host != nullptr && !policy->own_hosts_.Admits(host)) {
    policy->Refuse(conn, 403, "foreign host (Host: " + Clip(host) + "; see server.hosts)");
    return 403;
  }
  if (policy->site_.https_redirect_port != 0 && info->is_ssl == 0) {
    return policy->RedirectToHttps(conn, host);
  }
  const char* method = info->request_method ? info->request_method : "";
  if (policy->IsApiPath(info->local_uri)) {
    return 0;
  }
  if (IsReadMethod(method)) {
    return policy->AnswerFileRange(conn);
  }
  // civetweb would offer the document root to PUT, DELETE, MKCOL and PROPFIND.
  policy->Refuse(conn, 405, "the document root answers only GET and HEAD");
  return 405;
}

int AccessPolicy::AnswerFileRange(struct mg_connection* conn) const {
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (site_.document_root.empty() || mg_get_header(conn, "Range") == nullptr) {
    return 0;
  }
  const std::string path = FileAnswer::DocumentFile(site_.document_root, info->local_uri);
  if (path.empty()) {
    return 0;
  }
  try {
    return FileAnswer::Send(logger_, conn, path);
  } catch (const std::exception& e) {
    logger_.warn("Range answer of '%s' not sent: %s", path.c_str(), e.what());
    return 500;  // answered as far as the client let it
  }
}

int AccessPolicy::RedirectToHttps(struct mg_connection* conn, const char* host) const {
  if (host == nullptr) {
    // Without it the name the client used is unknown, and with it the certificate.
    Refuse(conn, 400, "no Host header to redirect to HTTPS with");
    return 400;
  }
  const struct mg_request_info* info = mg_get_request_info(conn);
  const std::string location =
      HttpsLocation(OwnHosts::HostOf(host), site_.https_redirect_port, info->local_uri, info->query_string);
  mg_send_http_redirect(conn, location.c_str(), 308);
  return 308;
}

bool AccessPolicy::IsApiPath(const char* path) const {
  // Asked of every request the web server receives: no copy of the path.
  const std::string_view text(path ? path : "");
  const size_t length = api_prefix_.size();
  return text.compare(0, length, api_prefix_) == 0 && (text.size() == length || text[length] == '/');
}

void AccessPolicy::LogRefusal(struct mg_connection* conn, int status, const std::string& why) const {
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (info != nullptr && IsApiPath(info->local_uri)) {
    // Refused API requests count with the answered ones.
    util::Counters().CountRequest(info->request_method, status);
  }
  if (info != nullptr) {
    logger_.warn("Refused [%s:%d] %s %s with %d: %s", info->remote_addr, info->remote_port,
                 info->request_method ? info->request_method : "", info->local_uri ? info->local_uri : "",
                 status, why.c_str());
  }
}

void AccessPolicy::Refuse(struct mg_connection* conn, int status, const std::string& why) const {
  LogRefusal(conn, status, why);
  const std::string phrase = HTTPResponseCodeString(status);
  const std::string body = phrase + ": " + why + "\n";
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "%sContent-Length: %u\r\n\r\n%s",
            status, phrase.c_str(), HTTPDate().c_str(), status == 405 ? "Allow: GET, HEAD\r\n" : "",
            static_cast<unsigned>(body.size()), body.c_str());
}

}  // namespace restapi
