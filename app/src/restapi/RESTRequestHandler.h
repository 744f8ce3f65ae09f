#pragma once
// Maps the HTTP requests below the API's base URL onto the resource tree and
// answers them with JSON, a file or a status.
//
// Threads: civetweb calls the handle* members on its worker threads, several
// at once. The handler only reads its members after construction, but for the
// kept gzip answers (GzipAnswers, behind its own lock); every request builds its
// own trees, parameters and temporary file.

#include <CivetServer.h>

#include <boost/property_tree/ptree_fwd.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remoteitf/IResource.h"
#include "restapi/AccessPolicy.h"
#include "restapi/RequestsInFlight.h"
#include "restapi/GzipAnswers.h"

namespace log4cpp {
class Category;
}

namespace restapi {

enum RequestType : int { GET = 0, POST = 1, PUT = 2, DELETE = 3, OPTIONS = 4 };

// "GET", "POST", "PUT", "DELETE", "OPTIONS"; "unknown" for any other value.
std::string RequestTypeString(RequestType type);

class RESTRequestHandler : public CivetHandler {
 public:
  using Ptr = std::shared_ptr<RESTRequestHandler>;
  using Headers = std::map<std::string, std::string>;

  // base_url is the URL the root node answers, e.g. "/api/"; the handler is
  // registered with CivetServer::addHandler("/api$|/api/**", handler.get()) and
  // must outlive the server (or be removed from it) before it is destroyed.
  // Every request passes the access policy first; without one, a policy
  // without login guards the base URL. A null root throws std::invalid_argument.
  RESTRequestHandler(const std::string& base_url, remoteitf::IResource::Ptr root,
                     std::shared_ptr<const AccessPolicy> access = nullptr);
  static Ptr Create(const std::string& base_url, remoteitf::IResource::Ptr root,
                    std::shared_ptr<const AccessPolicy> access = nullptr);
  ~RESTRequestHandler() override;

  RESTRequestHandler(const RESTRequestHandler&) = delete;
  RESTRequestHandler& operator=(const RESTRequestHandler&) = delete;

  // Keep the status-code overloads of CivetHandler visible.
  using CivetHandler::handleDelete;
  using CivetHandler::handleGet;
  using CivetHandler::handlePost;
  using CivetHandler::handlePut;

  bool handleGet(CivetServer* server, struct mg_connection* conn) override;
  bool handlePost(CivetServer* server, struct mg_connection* conn) override;
  bool handlePut(CivetServer* server, struct mg_connection* conn) override;
  bool handleDelete(CivetServer* server, struct mg_connection* conn) override;

  // Answers one request; always true (the request was answered).
  bool HandleAllRequests(RequestType type, CivetServer* server, struct mg_connection* conn);

  // Before the web server stops: later requests are answered 503 (the box restarts),
  // and the answers being made get at most limit to go out. True when all went out.
  bool Drain(std::chrono::milliseconds limit) { return in_flight_.Drain(limit); }

  // One child per request header, in request order, at the path its name gives;
  // a name with an empty segment ("X.") is left out (util::IsDottedKey). Values of
  // credential headers are kept in the tree but not written to the log.
  void ReadHttpHeader(boost::property_tree::ptree& tree, const struct mg_request_info* info);

  // Splits text at any of the separators and stores every "key=value" piece
  // (as given, no percent-decoding); other pieces are ignored.
  static void TokeniseRequestParams(boost::property_tree::ptree& tree, const char* text,
                                    const char* separators);

  // Writes a complete HTTP/1.1 response with one write call: status line, the
  // headers in the map's order, then Date and (with a body) Content-Length unless
  // given. Throws std::runtime_error when the connection cannot take it.
  void SendResponse(struct mg_connection* conn, int code, const Headers& headers,
                    const std::string& body);
  void SendDataResponse(struct mg_connection* conn, const boost::property_tree::ptree& tree);
  // 200 with a result already rendered as JSON.
  void SendJsonResponse(struct mg_connection* conn, const std::string& json);
  void SendFileResponse(struct mg_connection* conn, const std::string& path);
  void SendCreatedResponse(struct mg_connection* conn);
  void SendDeletedResponse(struct mg_connection* conn);
  void SendBadRequestResponse(struct mg_connection* conn);
  void SendExecutionFailedResponse(struct mg_connection* conn);
  void SendNotFoundResponse(struct mg_connection* conn);
  void SendInternalServerErrorResponse(struct mg_connection* conn);
  void SendNotImplementedResponse(struct mg_connection* conn);
  void SendGatewayTimeoutResponse(struct mg_connection* conn);
  // 503: the field bus was busy and the request was not sent; the client may repeat
  // it after retry_after (the Retry-After header).
  void SendBusBusyResponse(struct mg_connection* conn, std::chrono::seconds retry_after);
  // 503 while the application stops or restarts.
  void SendRestartingResponse(struct mg_connection* conn);

 private:
  struct RequestLine;
  struct Call;
  // A Send...Response member, or a call that passes a value of the failure on (Retry-After).
  using Sender = std::function<void(RESTRequestHandler&, struct mg_connection*)>;

  // 200 with the JSON answer of a GET, as gzip when the client accepts it and the
  // answer is large enough to gain from it (GzipAnswers).
  void SendGetAnswer(struct mg_connection* conn, std::string json);
  // 507 when error (an errno) says there was no room (a full disk, a quota), else 500.
  void SendStorageFailure(struct mg_connection* conn, int error);
  // A fixed answer: "Connection: close", a plain-text type and body.
  void SendStatus(struct mg_connection* conn, int code, std::string_view body);

  // The resource the request path names below the base URL; null (logged) when a
  // segment names no child.
  remoteitf::IResource::Ptr ResolveTarget(const char* uri);
  // The headers and query fields of a request, as every operation takes them.
  Call BuildCall(const struct mg_request_info* info);
  // One per method; each answers the request unless it throws.
  void HandleGet(struct mg_connection* conn, remoteitf::IResource& target, const Call& call);
  void HandlePost(struct mg_connection* conn, const struct mg_request_info* info, remoteitf::IResource& target,
                  const Call& call);
  void HandleDelete(struct mg_connection* conn, remoteitf::IResource& target, const Call& call);
  // Called inside a catch block: logs what was thrown and answers with the status its
  // class maps to.
  void AnswerFailure(struct mg_connection* conn, const RequestLine& line);
  // Sends a response whose failure is logged, never thrown.
  void SendQuietly(struct mg_connection* conn, const RequestLine& line, Sender send);
  // Adds the fields of the whole form body to request_params; false (nothing added)
  // when the body is larger than a form may be or ended before it was complete.
  bool ReadFormBody(struct mg_connection* conn, const struct mg_request_info* info,
                    boost::property_tree::ptree& request_params);
  // PUT: receives the body into a temporary file and hands it to the target's Add
  // only when it arrived whole; answers the request unless it throws.
  void HandleUpload(struct mg_connection* conn, const struct mg_request_info* info, remoteitf::IResource& target,
                    std::vector<remoteitf::CallParameter>& params);

  log4cpp::Category& logger_;
  remoteitf::IResource::Ptr root_;
  std::vector<std::string> base_segments_;
  std::shared_ptr<const AccessPolicy> access_;
  RequestsInFlight in_flight_;
  GzipAnswers gzip_;
};

}  // namespace restapi
