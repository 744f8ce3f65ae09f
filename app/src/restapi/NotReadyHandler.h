#pragma once
// The API's answer while the application is not ready for it.

#include <CivetServer.h>

namespace log4cpp {
class Category;
}

namespace restapi {

// Registered at the API's URLs as soon as the web server starts and replaced there by
// the REST handler once the resource tree is built (civetweb swaps the handler of a
// pattern in place). In between, every method is answered 503 with Retry-After, as
// during the drain of a restart: without it the web server took the API's paths for
// files of the document root and answered 404 (GET) or 401 (PUT, DELETE).
//
// Threads: civetweb's workers call it, several at once; it holds nothing but the log.
class NotReadyHandler : public CivetHandler {
 public:
  NotReadyHandler();

  using CivetHandler::handleDelete;
  using CivetHandler::handleGet;
  using CivetHandler::handleHead;
  using CivetHandler::handleOptions;
  using CivetHandler::handlePatch;
  using CivetHandler::handlePost;
  using CivetHandler::handlePut;

  bool handleGet(CivetServer* server, struct mg_connection* conn) override;
  bool handleHead(CivetServer* server, struct mg_connection* conn) override;
  bool handlePost(CivetServer* server, struct mg_connection* conn) override;
  bool handlePut(CivetServer* server, struct mg_connection* conn) override;
  bool handleDelete(CivetServer* server, struct mg_connection* conn) override;
  bool handleOptions(CivetServer* server, struct mg_connection* conn) override;
  bool handlePatch(CivetServer* server, struct mg_connection* conn) override;

  // 503, "Retry-After: 2" and a short text, then the connection closes: the answer of
  // every API request while the box starts, stops or restarts. Throws
  // std::runtime_error when the connection cannot take it (see WriteResponse).
  static void Answer(log4cpp::Category& log, struct mg_connection* conn);

 private:
  bool AnswerQuietly(struct mg_connection* conn);

  log4cpp::Category& logger_;
};

}  // namespace restapi
