#include "restapi/RESTRequestHandler.h"

#include <civetweb.h>
#include <log4cpp/Category.hh>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "remoteitf/Document.h"
#include "remoteitf/Exceptions.h"
#include "remoteitf/IUploadCheck.h"
#include "restapi/FileAnswer.h"
#include "restapi/NotReadyHandler.h"
#include "restapi/RequestBody.h"
#include "restapi/RequestPath.h"
#include "restapi/Responses.h"
#include "restapi/TempFile.h"
#include "util/BoxCounters.h"
#include "util/DottedKey.h"
#include "util/Log.h"

namespace restapi {

namespace {

using boost::property_tree::ptree;
using remoteitf::CallParameter;
using PTreePtr = std::shared_ptr<ptree>;

const char* const kTextPlain = "text/plain; charset=UTF-8";
// Forms carry a few settings; anything larger is not a form of this API.
constexpr size_t kFormBodyLimit = 64 * 1024;
// How often a body of unknown length is judged while it grows: a refused body
// stops within this many bytes of its limit.
constexpr unsigned long long kUploadCheckStep = 64 * 1024;

// Values of these headers are credentials: they reach the resources but never the log.
bool IsCredentialHeader(const char* name) {
  static const char* const kNames[] = {"Authorization", "Proxy-Authorization", "Cookie"};
  for (const char* credential : kNames) {
    if (boost::algorithm::iequals(name, credential)) {
      return true;
    }
  }
  return false;
}

// Name of the dynamic type of a caught exception, as the type information reports it.
template <typename T>
const char* TypeName(const T& object) {
  const char* name = typeid(object).name();
  return (name[0] == '*') ? name + 1 : name;
}

// A POST carries its fields as a form, announced exactly so.
bool IsFormRequest(const struct mg_request_info* info) {
  for (int i = 0; i < info->num_headers; ++i) {
    if (info->http_headers[i].name != nullptr && std::strcmp(info->http_headers[i].name, "Content-Type") == 0) {
      const char* content_type = info->http_headers[i].value;
      return content_type != nullptr && std::strcmp(content_type, "application/x-www-form-urlencoded") == 0;
    }
  }
  return false;
}

// A result tree, or a failure when an operation claims one but holds none.
const ptree& ResultTree(const CallParameter& result) {
  const auto& tree = boost::any_cast<const PTreePtr&>(result.data);
  if (!tree) {
    throw std::logic_error("Result holds no property tree");
  }
  return *tree;
}

// An empty child: a copy of it costs less than a copy of one that holds a value.
const ptree& EmptyTree() {
  static const ptree empty;
  return empty;
}

}  // namespace

std::string RequestTypeString(RequestType type) {
  switch (static_cast<int>(type)) {
    case GET:
      return "GET";
    case POST:
      return "POST";
    case PUT:
      return "PUT";
    case DELETE:
      return "DELETE";
    case OPTIONS:
      return "OPTIONS";
    default:
      return "unknown";
  }
}

RESTRequestHandler::RESTRequestHandler(const std::string& base_url, remoteitf::IResource::Ptr root,
                                       std::shared_ptr<const AccessPolicy> access)
    : logger_(log4cpp::Category::getInstance("RESTRequestHandler")),
      root_(std::move(root)),
      base_segments_(SplitPath(base_url)),
      access_(std::move(access)) {
  if (!root_) {
    throw std::invalid_argument("RESTRequestHandler needs a root resource");
  }
  if (!access_) {
    std::string prefix;
    for (const auto& segment : base_segments_) {
      prefix += "/" + segment;
    }
    access_ = std::make_shared<AccessPolicy>(prefix);
  }
}

RESTRequestHandler::Ptr RESTRequestHandler::Create(const std::string& base_url, remoteitf::IResource::Ptr root,
                                                   std::shared_ptr<const AccessPolicy> access) {
  return std::make_shared<RESTRequestHandler>(base_url, std::move(root), std::move(access));
}

RESTRequestHandler::~RESTRequestHandler() = default;

bool RESTRequestHandler::handleGet(CivetServer* server, struct mg_connection* conn) {
  return HandleAllRequests(GET, server, conn);
}

bool RESTRequestHandler::handlePost(CivetServer* server, struct mg_connection* conn) {
  return HandleAllRequests(POST, server, conn);
}

bool RESTRequestHandler::handlePut(CivetServer* server, struct mg_connection* conn) {
  return HandleAllRequests(PUT, server, conn);
}

bool RESTRequestHandler::handleDelete(CivetServer* server, struct mg_connection* conn) {
  return HandleAllRequests(DELETE, server, conn);
}

void RESTRequestHandler::ReadHttpHeader(ptree& tree, const struct mg_request_info* info) {
  // One check for all the headers, not one each: every request passes here.
  const bool log_headers = logger_.isInfoEnabled();
  for (int i = 0; i < info->num_headers; ++i) {
    const char* name = info->http_headers[i].name ? info->http_headers[i].name : "";
    const char* value = info->http_headers[i].value ? info->http_headers[i].value : "";
    if (log_headers) {
      logger_.info(std::string("Found http header ") + name + " : " +
                   (IsCredentialHeader(name) ? "<hidden>" : value));
    }
    if (*name != '\0' && std::strchr(name, '.') == nullptr) {
      // A plain name is one child; what add() does for it, without parsing a path.
      tree.push_back(ptree::value_type(name, EmptyTree()))->second.data() = value;
    } else if (util::IsDottedKey(name)) {  // civetweb passes names such as "X." on
      tree.add(ptree::path_type(name, '.'), std::string(value));
    }
  }
}

void RESTRequestHandler::TokeniseRequestParams(ptree& tree, const char* text, const char* separators) {
  if (text == nullptr || separators == nullptr || *text == '\0' || *separators == '\0') {
    return;
  }
  std::vector<std::string> pieces;
  boost::split(pieces, text, boost::is_any_of(separators), boost::token_compress_on);
  std::vector<std::string> parts;
  for (const auto& piece : pieces) {
    boost::split(parts, piece, boost::is_any_of("="), boost::token_compress_on);
    // A piece without a key ("=x", "a.=x") names nothing a resource could ask for.
    if (parts.size() == 2 && util::IsDottedKey(parts[0])) {
      tree.put(ptree::path_type(parts[0], '.'), parts[1]);
    }
  }
}

bool RESTRequestHandler::ReadFormBody(struct mg_connection* conn, const struct mg_request_info* info,
                                      ptree& request_params) {
  RequestBody request_body(conn, info);
  std::string body;
  bool too_large = !request_body.Chunked() && request_body.Length() > kFormBodyLimit;
  const RequestBody::End end =
      too_large ? RequestBody::End::kStopped : request_body.Read([&](const char* data, size_t size) {
        too_large = body.size() + size > kFormBodyLimit;
        if (!too_large) {
          body.append(data, size);
        }
        return !too_large;
      });
  if (too_large) {
    logger_.warn("Form body refused: larger than %zu bytes", kFormBodyLimit);
    return false;
  }
  if (end != RequestBody::End::kWhole) {
    logger_.warn("Form body refused: it ended after %zu bytes, before it was complete", body.size());
    return false;
  }
  TokeniseRequestParams(request_params, body.c_str(), "&");
  return true;
}

void RESTRequestHandler::HandleUpload(struct mg_connection* conn, const struct mg_request_info* info,
                                      remoteitf::IResource& target, std::vector<CallParameter>& params) {
  logger_.info("Executing PUT");
  TempFile file;
  if (!file.IsOpen()) {
    logger_.error("Could not create temporary file: %s", file.Error().c_str());
    SendStorageFailure(conn, file.ErrorNumber());
    return;
  }
  OSTREL_DEBUG(logger_, "Temporary file is " << file.Path());
  // A body the target would refuse is refused before it is read (announced length)
  // or as soon as it has grown past what the target takes (chunked); the refusal
  // is thrown and the temporary file goes with this frame.
  auto* check = dynamic_cast<remoteitf::IUploadCheck*>(&target);
  RequestBody body(conn, info);
  if (check != nullptr && !body.Chunked()) {
    check->CheckUploadSize(params, body.Length());
  }
  unsigned long long copied = 0;
  unsigned long long next_check = kUploadCheckStep;
  const RequestBody::End end = body.Read([&](const char* data, size_t size) {
    const unsigned long long grown = copied + size;
    if (check != nullptr && body.Chunked() && grown >= next_check) {
      check->CheckUploadSize(params, grown);
      next_check = grown + kUploadCheckStep;
    }
    if (!file.Write(data, size)) {
      return false;
    }
    copied = grown;
    return true;
  });
  OSTREL_LOG(logger_, log4cpp::Priority::INFO, "PUT has file of size " << copied);
  file.Close();
  // Only a whole body reaches the target: a partial one must not replace a file.
  if (end == RequestBody::End::kStopped) {
    logger_.error("Could not write temporary file: %s", file.Error().c_str());
    SendStorageFailure(conn, file.ErrorNumber());
    return;
  }
  if (end == RequestBody::End::kCutShort) {
    // A bad chunk, or a client that went away or stalled: the client's fault either way.
    logger_.warn("PUT body ended after %llu bytes, before it was complete; nothing stored", copied);
    SendBadRequestResponse(conn);
    return;
  }
  if (check != nullptr && body.Chunked()) {
    check->CheckUploadSize(params, copied);
  }
  params.push_back(CallParameter{CallParameter::FILE_PATH, file.Path()});
  CallParameter out;
  target.Add(params, &out);
  SendCreatedResponse(conn);
}

// The log prefix every line about one request starts with: "REST API [addr:port] <-- METHOD uri".
struct RESTRequestHandler::RequestLine {
  explicit RequestLine(const struct mg_request_info* info)
      : addr(info->remote_addr),
        port(info->remote_port),
        method(info->request_method ? info->request_method : ""),
        uri(info->local_uri ? info->local_uri : "") {}

  const char* addr;
  int port;
  const char* method;
  const char* uri;
};

// What every operation is called with: the request's headers, then its fields (the
// query's; a POST adds its form's to the same tree).
struct RESTRequestHandler::Call {
  std::vector<CallParameter> params;
  std::shared_ptr<ptree> fields;
};

bool RESTRequestHandler::HandleAllRequests(RequestType type, CivetServer* /*server*/,
                                           struct mg_connection* conn) {
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr) {
    return true;
  }
  const RequestLine line(info);
  OSTREL_DEBUG(logger_, "REST API [" << line.addr << ":" << line.port << "] <-- " << line.method << " " << line.uri);
  if (!access_->AdmitApiRequest(conn)) {
    return true;
  }
  const RequestsInFlight::Stay stay = in_flight_.Enter();
  if (!stay) {
    SendQuietly(conn, line, &RESTRequestHandler::SendRestartingResponse);
    return true;
  }

  try {
    const remoteitf::IResource::Ptr target = ResolveTarget(line.uri);
    if (!target) {
      SendQuietly(conn, line, &RESTRequestHandler::SendNotFoundResponse);
      return true;
    }
    Call call = BuildCall(info);
    if (const char* user = AccessPolicy::UserOf(conn)) {
      call.params.push_back(CallParameter{CallParameter::LOGIN_USER, std::string(user)});
    }
    switch (type) {
      case GET:
        HandleGet(conn, *target, call);
        break;
      case POST:
        HandlePost(conn, info, *target, call);
        break;
      case PUT:
        HandleUpload(conn, info, *target, call.params);
        break;
      case DELETE:
        HandleDelete(conn, *target, call);
        break;
      default:
        SendNotImplementedResponse(conn);
        break;
    }
  } catch (...) {
    AnswerFailure(conn, line);
  }
  return true;
}

remoteitf::IResource::Ptr RESTRequestHandler::ResolveTarget(const char* uri) {
  // One check for every line of the walk: every request walks here, a segment at a time.
  const bool info = logger_.isInfoEnabled();
  if (info) {
    logger_.info(std::string("Handling request for url '") + uri + "'");
  }
  const std::string_view path(uri);
  remoteitf::IResource::Ptr target = root_;
  if (CountSegments(path) == base_segments_.size()) {
    if (info) {
      logger_.info("Handling request for docroot");
    }
    return target;
  }
  if (info) {
    logger_.info("Handling request for a child.");
  }
  // The leading segments that match the base name the root; the rest name the walk.
  bool in_base = true;
  std::size_t pos = 0;
  for (std::size_t index = 0;; ++index) {
    const std::string_view segment = NextSegment(path, pos);
    if (segment.empty()) {
      return target;
    }
    in_base = in_base && index < base_segments_.size() && segment == base_segments_[index];
    if (in_base) {
      continue;
    }
    const std::string id(segment);
    if (info) {
      logger_.info("Checking child '" + id + "'");
    }
    // A missing child is the client's 404 here; a NotFound from an operation later is
    // answered as a failure of that operation.
    try {
      target = target->GetChildByID(id);
      if (!target) {
        OSTREL_THROW(remoteitf::NotFound, "Child with id '" + id + "' does not exist.");
      }
    } catch (const remoteitf::NotFound& e) {
      if (info) {
        logger_.info("Element '" + id + "' not found: " + e.WhatAndWhere());
      }
      return nullptr;
    }
  }
}

RESTRequestHandler::Call RESTRequestHandler::BuildCall(const struct mg_request_info* info) {
  Call call;
  auto headers = std::make_shared<ptree>();
  ReadHttpHeader(*headers, info);
  call.fields = std::make_shared<ptree>();
  TokeniseRequestParams(*call.fields, info->query_string, "&");
  call.params.reserve(3);  // and the file of a PUT
  call.params.push_back(CallParameter{CallParameter::HTTP_HEADERS, std::move(headers)});
  call.params.push_back(CallParameter{CallParameter::REQUEST_PARAMETERS, call.fields});
  return call;
}

void RESTRequestHandler::HandleGet(struct mg_connection* conn, remoteitf::IResource& target, const Call& call) {
  logger_.info("Executing GET");
  CallParameter out;
  target.Get(call.params, &out);
  if (out.type == CallParameter::PROPERTY_TREE) {
    SendGetAnswer(conn, PTreeToJSON(ResultTree(out)));
  } else if (out.type == CallParameter::JSON_TEXT) {
    SendGetAnswer(conn, std::move(boost::any_cast<std::string&>(out.data)));
  } else if (out.type == CallParameter::FILE_PATH) {
    SendFileResponse(conn, boost::any_cast<std::string>(out.data));
  } else if (out.type == CallParameter::DOCUMENT) {
    const auto& document = boost::any_cast<const remoteitf::Document&>(out.data);
    const std::string disposition = "attachment; filename=\"" + document.file_name + "\"";
    const HeaderField headers[] = {{"Content-Disposition", disposition.c_str()},
                                   {"Content-Type", document.content_type.c_str()}};
    WriteResponse(logger_, conn, 200, std::begin(headers), std::end(headers), document.body);
  } else {
    SendInternalServerErrorResponse(conn);
  }
}

void RESTRequestHandler::HandlePost(struct mg_connection* conn, const struct mg_request_info* info,
                                    remoteitf::IResource& target, const Call& call) {
  logger_.info("Executing POST");
  if (!IsFormRequest(info) || !ReadFormBody(conn, info, *call.fields)) {
    SendBadRequestResponse(conn);
    return;
  }
  CallParameter out;
  target.Set(call.params, &out);
  if (out.type == CallParameter::PROPERTY_TREE) {
    SendDataResponse(conn, ResultTree(out));
  } else if (out.type == CallParameter::JSON_TEXT) {
    SendJsonResponse(conn, boost::any_cast<const std::string&>(out.data));
  } else {
    SendInternalServerErrorResponse(conn);
  }
}

void RESTRequestHandler::HandleDelete(struct mg_connection* conn, remoteitf::IResource& target, const Call& call) {
  logger_.info("Executing DELETE");
  CallParameter out;
  target.Delete(call.params, &out);
  SendDeletedResponse(conn);
}

void RESTRequestHandler::AnswerFailure(struct mg_connection* conn, const RequestLine& line) {
  // One line per failure: the dynamic type of what was thrown and its message.
  const auto log_failure = [&](const char* type, const char* message) {
    logger_.error("REST API [%s:%d] <-- %s %s EXCEPTION: %s %s", line.addr, line.port, line.method, line.uri, type,
                  message);
  };
  Sender answer = &RESTRequestHandler::SendInternalServerErrorResponse;
  try {
    throw;
  } catch (const remoteitf::InvalidArgument& e) {
    log_failure(TypeName(e), e.What().c_str());
    answer = &RESTRequestHandler::SendBadRequestResponse;
  } catch (const remoteitf::ExecutionFailed& e) {
    log_failure(TypeName(e), e.What().c_str());
    answer = &RESTRequestHandler::SendExecutionFailedResponse;
  } catch (const remoteitf::NoAnswer& e) {
    log_failure(TypeName(e), e.What().c_str());
    answer = &RESTRequestHandler::SendGatewayTimeoutResponse;
  } catch (const remoteitf::BusBusy& e) {
    log_failure(TypeName(e), e.What().c_str());
    const std::chrono::seconds retry_after = e.RetryAfter();
    answer = [retry_after](RESTRequestHandler& handler, struct mg_connection* c) {
      handler.SendBusBusyResponse(c, retry_after);
    };
  } catch (const std::invalid_argument& e) {
    log_failure(TypeName(e), e.what());
    answer = &RESTRequestHandler::SendBadRequestResponse;
  } catch (const remoteitf::UnknownItem& e) {
    logger_.info("REST API [%s:%d] <-- %s %s not found: %s", line.addr, line.port, line.method, line.uri,
                 e.What().c_str());
    answer = &RESTRequestHandler::SendNotFoundResponse;
  } catch (const remoteitf::NotFound& e) {
    // Something the request names does not exist: the client's business, not a fault.
    logger_.info("REST API [%s:%d] <-- %s %s not found: %s", line.addr, line.port, line.method, line.uri,
                 e.What().c_str());
  } catch (const remoteitf::Exception& e) {
    log_failure(TypeName(e), e.WhatAndWhere().c_str());
  } catch (const boost::system::system_error& e) {
    // What the file nodes throw when a file cannot be stored (boost::filesystem). The
    // category by its name: each shared library may hold its own instance of it.
    log_failure(TypeName(e), e.what());
    const char* category = e.code().category().name();
    const int error =
        std::strcmp(category, "system") == 0 || std::strcmp(category, "generic") == 0 ? e.code().value() : 0;
    answer = [error](RESTRequestHandler& handler, struct mg_connection* c) { handler.SendStorageFailure(c, error); };
  } catch (const std::exception& e) {
    log_failure(TypeName(e), e.what());
  } catch (...) {
    logger_.error("REST API [%s:%d] <-- %s %s UNKNOWN EXCEPTION", line.addr, line.port, line.method, line.uri);
  }
  SendQuietly(conn, line, answer);
}

void RESTRequestHandler::SendQuietly(struct mg_connection* conn, const RequestLine& line, Sender send) {
  // The client may be gone, and nothing may unwind into the web server.
  try {
    send(*this, conn);
  } catch (const std::exception& e) {
    logger_.error("REST API [%s:%d] <-- %s %s response not sent: %s", line.addr, line.port, line.method, line.uri,
                  e.what());
  } catch (...) {
    logger_.error("REST API [%s:%d] <-- %s %s response not sent", line.addr, line.port, line.method, line.uri);
  }
}

void RESTRequestHandler::SendResponse(struct mg_connection* conn, int code, const Headers& headers,
                                      const std::string& body) {
  std::vector<HeaderField> fields;
  fields.reserve(headers.size());
  for (const auto& header : headers) {
    fields.push_back({header.first.c_str(), header.second.c_str()});
  }
  WriteResponse(logger_, conn, code, fields.data(), fields.data() + fields.size(), body);
}

void RESTRequestHandler::SendDataResponse(struct mg_connection* conn,
                                          const boost::property_tree::ptree& tree) {
  SendJsonResponse(conn, PTreeToJSON(tree));
}

void RESTRequestHandler::SendJsonResponse(struct mg_connection* conn, const std::string& json) {
  static const HeaderField kHeaders[] = {{"Content-Type", "application/json; charset=UTF-8"}};
  WriteResponse(logger_, conn, 200, std::begin(kHeaders), std::end(kHeaders), json);
}

void RESTRequestHandler::SendGetAnswer(struct mg_connection* conn, std::string json) {
  if (json.size() < GzipAnswers::kSmallest || !GzipAnswers::Accepted(mg_get_header(conn, "Accept-Encoding"))) {
    SendJsonResponse(conn, json);
    return;
  }
  // Only a compressed answer names the header it depends on: a client that does not
  // ask for gzip gets the answer it always got.
  static const HeaderField kHeaders[] = {{"Content-Encoding", "gzip"},
                                         {"Content-Type", "application/json; charset=UTF-8"},
                                         {"Vary", "Accept-Encoding"}};
  const struct mg_request_info* info = mg_get_request_info(conn);
  std::string key = info->local_uri ? info->local_uri : "";
  if (info->query_string != nullptr) {
    key.append(1, '?').append(info->query_string);
  }
  const std::shared_ptr<const std::string> gzip = gzip_.Compressed(key, std::move(json));
  WriteResponse(logger_, conn, 200, std::begin(kHeaders), std::end(kHeaders), *gzip);
}

void RESTRequestHandler::SendFileResponse(struct mg_connection* conn, const std::string& path) {
  if (FileAnswer::Send(logger_, conn, path) == 0) {
    SendNotFoundResponse(conn);  // gone since the operation named it, or not a file
  }
}

// The status answers: a text that closes the connection.
void RESTRequestHandler::SendStatus(struct mg_connection* conn, int code, std::string_view body) {
  static const HeaderField kHeaders[] = {{"Connection", "close"}, {"Content-Type", kTextPlain}};
  WriteResponse(logger_, conn, code, std::begin(kHeaders), std::end(kHeaders), body);
}

void RESTRequestHandler::SendCreatedResponse(struct mg_connection* conn) { SendStatus(conn, 201, ""); }

void RESTRequestHandler::SendDeletedResponse(struct mg_connection* conn) { SendStatus(conn, 204, ""); }

void RESTRequestHandler::SendBadRequestResponse(struct mg_connection* conn) { SendStatus(conn, 400, "Bad Request"); }

void RESTRequestHandler::SendExecutionFailedResponse(struct mg_connection* conn) {
  SendStatus(conn, 400, "Bad Request");
}

void RESTRequestHandler::SendNotFoundResponse(struct mg_connection* conn) { SendStatus(conn, 404, "Not Found"); }

void RESTRequestHandler::SendInternalServerErrorResponse(struct mg_connection* conn) {
  SendStatus(conn, 500, "Internal Server Error");
}

void RESTRequestHandler::SendStorageFailure(struct mg_connection* conn, int error) {
  // A full disk (or quota) is the box's condition, not a fault of the server: 507 says
  // that the request may work once there is room.
  if (error == ENOSPC || error == EDQUOT) {
    SendStatus(conn, 507, "Insufficient Storage");
  } else {
    SendInternalServerErrorResponse(conn);
  }
}

void RESTRequestHandler::SendNotImplementedResponse(struct mg_connection* conn) {
  SendStatus(conn, 501, "Not Implemented");
}

void RESTRequestHandler::SendGatewayTimeoutResponse(struct mg_connection* conn) {
  SendStatus(conn, 504, "Gateway Time-out");
}

void RESTRequestHandler::SendBusBusyResponse(struct mg_connection* conn, std::chrono::seconds retry_after) {
  const std::string seconds = std::to_string(retry_after.count());
  const HeaderField headers[] = {
      {"Connection", "close"}, {"Content-Type", kTextPlain}, {"Retry-After", seconds.c_str()}};
  WriteResponse(logger_, conn, 503, std::begin(headers), std::end(headers), "The field bus is busy; try again later.");
}

void RESTRequestHandler::SendRestartingResponse(struct mg_connection* conn) { NotReadyHandler::Answer(logger_, conn); }

}  // namespace restapi
