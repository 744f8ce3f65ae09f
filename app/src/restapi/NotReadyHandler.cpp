/*
 * Turns every overridden method into the same 503: each passes its connection to AnswerQuietly,
 * which calls the static Answer with the handler's own log and keeps its exceptions in.
 * RESTRequestHandler calls Answer directly with its own log and does its own catching.
 */
#include "restapi/NotReadyHandler.h"

#include <log4cpp/Category.hh>

#include <iterator>
#include <stdexcept>

#include "restapi/Responses.h"

namespace restapi {

// The same category name as in RESTRequestHandler, so both write to one log; log4cpp owns the
// category, so the reference needs no cleanup.
NotReadyHandler::NotReadyHandler() : logger_(log4cpp::Category::getInstance("RESTRequestHandler")) {}

void NotReadyHandler::Answer(log4cpp::Category& log, struct mg_connection* conn) {
  // A restart takes about a second on the board; the client's second try finds the API.
  static const HeaderField kHeaders[] = {
      {"Connection", "close"}, {"Content-Type", "text/plain; charset=UTF-8"}, {"Retry-After", "2"}};
  WriteResponse(log, conn, 503, std::begin(kHeaders), std::end(kHeaders),
                "The box is restarting; try again in a moment.");
}

bool NotReadyHandler::AnswerQuietly(struct mg_connection* conn) {
  try {
    Answer(logger_, conn);
  } catch (const std::exception& e) {
    // Caught here because the caller is the web server's worker, which must not see an exception.
    logger_.warn("API not ready; the answer was not sent: %s", e.what());
  }
  // True even when sending failed: false would have civetweb go on to its own handling of the
  // path.
  return true;
}

bool NotReadyHandler::handleGet(CivetServer*, struct mg_connection* conn) { return AnswerQuietly(conn); }
bool NotReadyHandler::handleHead(CivetServer*, struct mg_connection* conn) { return AnswerQuietly(conn); }
bool NotReadyHandler::handlePost(CivetServer*, struct mg_connection* conn) { return AnswerQuietly(conn); }
bool NotReadyHandler::handlePut(CivetServer*, struct mg_connection* conn) { return AnswerQuietly(conn); }
bool NotReadyHandler::handleDelete(CivetServer*, struct mg_connection* conn) { return AnswerQuietly(conn); }
bool NotReadyHandler::handleOptions(CivetServer*, struct mg_connection* conn) { return AnswerQuietly(conn); }
bool NotReadyHandler::handlePatch(CivetServer*, struct mg_connection* conn) { return AnswerQuietly(conn); }

}  // namespace restapi
