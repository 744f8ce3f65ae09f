#pragma once
// Answers GET and HEAD of the metrics path (outside the API) with the box's
// metrics in the Prometheus text exposition format 0.0.4.
//
// Access as for the API's reads: refused when a browser marks the request as
// coming from another origin; with login on, any user with a role (read or full)
// may scrape, since a scrape changes nothing.
//
// Threads: civetweb calls it on its worker threads, several at once; the writer
// must be safe for that. The handler only reads its members after construction,
// but for the size of the last answer, an atomic that any worker updates.

#include <CivetServer.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "restapi/AccessPolicy.h"
#include "util/PrometheusText.h"

namespace restapi {

class MetricsHandler : public CivetHandler {
 public:
  // Writes one scrape; the answer is sent from the writer's own buffer.
  using Writer = std::function<void(util::PrometheusText&)>;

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
  // Bytes of the last scrape: the next one's buffer starts that large and is
  // seldom grown. Relaxed: only a size hint, whichever worker wrote it.
  std::atomic<std::size_t> last_bytes_{0};
};

}  // namespace restapi
