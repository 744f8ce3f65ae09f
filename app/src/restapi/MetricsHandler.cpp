#include "restapi/MetricsHandler.h"

#include <civetweb.h>

#include <utility>

#include "restapi/Responses.h"

namespace restapi {

const char* const MetricsHandler::kContentType = "text/plain; version=0.0.4; charset=utf-8";

MetricsHandler::MetricsHandler(Writer writer, std::shared_ptr<const AccessPolicy> access)
    : writer_(std::move(writer)), access_(std::move(access)) {}

bool MetricsHandler::handleGet(CivetServer* /*server*/, struct mg_connection* conn) { return Answer(conn, true); }

bool MetricsHandler::handleHead(CivetServer* /*server*/, struct mg_connection* conn) {
  return Answer(conn, false);
}

bool MetricsHandler::Answer(struct mg_connection* conn, bool with_body) {
  if (access_ && !access_->AdmitApiRequest(conn)) {
    return true;  // refused and answered
  }
  // A little more than last time: a scrape grows when loops start to report.
  util::PrometheusText body(last_bytes_.load(std::memory_order_relaxed) * 9 / 8 + 4096);
  writer_(body);
  last_bytes_.store(body.size(), std::memory_order_relaxed);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head.append(kContentType)
      .append("\r\nCache-Control: no-store\r\nDate: ")
      .append(HTTPDate())
      .append("\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n\r\n");
  // A client that left early only costs this scrape.
  if (mg_write(conn, head.data(), head.size()) > 0 && with_body) {
    mg_write(conn, body.data(), body.size());
  }
  return true;
}

}  // namespace restapi
