#pragma once
// Answers GET and HEAD of the metrics path (outside the API) with the box's
// metrics in the Prometheus text exposition format 0.0.4.
//
// Access as for the API's reads: refused when a browser marks the request as
// coming from another origin; with login on, any user with a role (read or full)
// may scrape, since a scrape changes nothing.
//
// Threads: civetweb calls it on its worker threads, several at once; the writer
// must be safe for that. The handler only reads its members after construction.

#include <CivetServer.h>

#include <functional>
#include <memory>
#include <string>

#include "restapi/AccessPolicy.h"

namespace restapi {

class MetricsHandler : public CivetHandler {
 public:
  // Appends one scrape to its argument.
  using Writer = std::function<void(std::string&)>;

  MetricsHandler(Writer writer, std::shared_ptr<const AccessPolicy> access);

  using CivetHandler::handleGet;
  using CivetHandler::handleHead;
  bool handleGet(CivetServer* server, struct mg_connection* conn) override;
  bool handleHead(CivetServer* server, struct mg_connection* conn) override;

  static const char* const kContentType;

 private:
  bool Answer(struct mg_connection* conn, bool with_body);

  const Writer writer_;
  const std::shared_ptr<const AccessPolicy> access_;
};

}  // namespace restapi
