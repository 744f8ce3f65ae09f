#include "domain/devices/RawMessageOperation.h"

#include <boost/algorithm/hex.hpp>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <log4cpp/Category.hh>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "domain/devices/ControlLoop.h"
#include "remoteitf/Exceptions.h"
#include "util/Decimal.h"
#include "util/KeyedLimit.h"
#include "util/Log.h"

namespace domain {

namespace ptree_ns = boost::property_tree;

namespace {

std::string ToUpperHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Raw requests that may wait for one bus at once, over all its devices. The bus
// serves one exchange at a time and a request waits up to the exchange timeout (5 s)
// for its turn, so of many waiting requests most end "busy" anyway, and meanwhile
// each holds a web-server worker: 300 requests to a silent device held all 128 for
// about 9 s. Beyond these, a request is answered busy at once.
constexpr std::size_t kWaitingPerBus = 8;
// As the bus's own "busy": by then the exchanges waiting now have ended.
constexpr std::chrono::seconds kWaitingRetryAfter{5};

util::KeyedLimit& WaitingRequests() {
  static util::KeyedLimit limit(kWaitingPerBus);
  return limit;
}

}  // namespace

RawMessageOperation::RawMessageOperation(log4cpp::Category& log, IQuendoFieldBus::Ptr field_bus,
                                         remoteitf::IResource::Ptr cloops, uint32_t device_id)
    : log_(log), field_bus_(std::move(field_bus)), cloops_(std::move(cloops)), device_id_(device_id) {}

void RawMessageOperation::Send(const Params& params, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "SendFieldBusMessage");
  remoteitf::PrepareTreeResult(p_out);
  remoteitf::IResource::PTreePtr request_tree;
  try {
    request_tree = remoteitf::FindRequestParameters(params);
  } catch (const boost::bad_any_cast&) {
    request_tree = nullptr;
  }
  if (!request_tree) {
    OSTREL_THROW(remoteitf::InvalidArgument, "One or more parameters invalid or missing");
  }
  OSTREL_DEBUG(log_, "SendFieldBusMessage: Creating fieldbus message from parameter");
  QuendoFieldBusMessage request;
  if (!PTreeToFieldBusMessage(*request_tree, &request)) {
    OSTREL_THROW(remoteitf::InvalidArgument, "One or more parameters invalid or missing");
  }

  const std::string loop = std::to_string(request.GetControlLoop());
  QuendoFieldBusMessage response;
  if (request.GetIDType() == QuendoFieldBusMessage::PROCESS_DATA_OBJECT &&
      request.GetDirection() == QuendoFieldBusMessage::REQUEST &&
      request.GetIdentifier() == QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER) {
    // The device manager polls the quick infos anyway: answer from the loop's cache.
    OSTREL_DEBUG(log_, "SendFieldBusMessage: Returning cached quickinfo-request for control-loop " << loop);
    remoteitf::IResource::Ptr child;
    try {
      child = cloops_->GetChildByID(loop);
    } catch (const remoteitf::NotFound&) {
      child = nullptr;
    }
    if (!child) {
      log_.error("SendFieldBusMessage: Control-loop " + loop + " not found");
    } else if (const auto control_loop = std::dynamic_pointer_cast<ControlLoop>(child)) {
      response = control_loop->GetData();
    } else {
      log_.error("SendFieldBusMessage: Invalid control-loop " + loop);
    }
  } else {
    OSTREL_DEBUG(log_, "SendFieldBusMessage: Sending request id-type:" << std::to_string(request.GetIDType())
                                                                        << ", id: " << request.GetIdentifier()
                                                                        << ", cloop: " << loop);
    const std::string bus_key = std::to_string(reinterpret_cast<std::uintptr_t>(field_bus_.get()));
    const util::KeyedLimit::Slot waiting(WaitingRequests(), bus_key);
    if (!waiting) {
      throw remoteitf::BusBusy(0, "The field bus is busy; try again later.",
                               ::generic::SourceInfo(__FILE__, __LINE__, __PRETTY_FUNCTION__), kWaitingRetryAfter);
    }
    const Exchange exchange = field_bus_->RunExchange(request);
    // An empty result would read as success: the client must learn that the device
    // did not answer (in time, or because the bus could not ask it), or that the bus
    // was too busy to send the request at all, which it may then simply repeat.
    // 504 is kept for a request that went out: one that never left the box is safe
    // to repeat, and says so with 503.
    if (exchange.outcome == Exchange::Outcome::BUSY) {
      throw remoteitf::BusBusy(0, "The field bus is busy; try again later.",
                               ::generic::SourceInfo(__FILE__, __LINE__, __PRETTY_FUNCTION__), exchange.retry_after);
    }
    if (exchange.outcome == Exchange::Outcome::NOT_SENT) {
      throw remoteitf::BusBusy(0, "The field bus is not available; try again later.",
                               ::generic::SourceInfo(__FILE__, __LINE__, __PRETTY_FUNCTION__), exchange.retry_after);
    }
    if (!exchange.answer.IsValid()) {
      OSTREL_THROW(remoteitf::NoAnswer, "The device did not answer.");
    }
    response = exchange.answer;
  }

  if (response.IsValid()) {
    OSTREL_DEBUG(log_, "SendFieldBusMessage: Creating response parameters from fieldbus message");
    p_out->type = remoteitf::CallParameter::PROPERTY_TREE;
    p_out->data = std::make_shared<ptree_ns::ptree>(FieldBusMessageToPTree(&response));
  }
}

bool RawMessageOperation::PTreeToFieldBusMessage(const boost::property_tree::ptree& tree,
                                                 QuendoFieldBusMessage* message) const {
  util::ScopeTrace trace(log_, "PTreeToFieldBusMessage");
  if (message == nullptr) {
    throw std::invalid_argument("message == nullptr");
  }
  const std::string payload = tree.get<std::string>("payload", "");
  const unsigned int payload_length = tree.get_optional<unsigned int>("payload_length").value_or(0u);

  std::string decoded;
  try {
    boost::algorithm::unhex(payload, std::back_inserter(decoded));
  } catch (const boost::algorithm::hex_decode_error&) {
    log_.error("PTreeToFieldBusMessage: Payload data incorrect or in invalid format!");
    return false;
  }
  if (decoded.size() > QuendoFieldBusMessage::MAX_DATA_LENGTH || (payload_length % 256u) != decoded.size()) {
    log_.error("PTreeToFieldBusMessage: Invalid payload length!");
    return false;
  }

  // Range checks come before the narrowing: 256 must not become control loop 0, nor
  // "-4294967295" id type 1.
  const auto id_type = util::ParseDecimal(tree.get<std::string>("id_type"));
  if (!id_type || *id_type > QuendoFieldBusMessage::CLEAR_TEXT ||
      !message->SetIDType(static_cast<QuendoFieldBusMessage::IdType>(*id_type))) {
    log_.error("PTreeToFieldBusMessage: Bad or missing 'id type'!");
    return false;
  }
  const auto control_loop = util::ParseDecimal(tree.get<std::string>("control_loop"));
  if (!control_loop || *control_loop > 0xFFu || !message->SetControlLoop(static_cast<unsigned char>(*control_loop))) {
    log_.error("PTreeToFieldBusMessage: Bad or missing 'control loop'!");
    return false;
  }
  const auto identifier = util::ParseDecimal(tree.get<std::string>("id"));
  if (!identifier || *identifier > 0xFFFFu || !message->SetIdentifier(static_cast<unsigned short>(*identifier))) {
    log_.error("PTreeToFieldBusMessage: Bad or missing 'identifier'!");
    return false;
  }
  if (!message->SetDirection(QuendoFieldBusMessage::REQUEST)) {
    log_.error("PTreeToFieldBusMessage: Could not set 'transmission direction'!");
    return false;
  }
  if (device_id_ > 0xFFu || !message->SetDeviceID(static_cast<unsigned char>(device_id_))) {
    log_.error("PTreeToFieldBusMessage: Could not set 'device id'!");
    return false;
  }
  if (!message->SetData(std::vector<uint8_t>(decoded.begin(), decoded.end()))) {
    log_.error("PTreeToFieldBusMessage: Could not set 'payload'!");
    return false;
  }
  return true;
}

boost::property_tree::ptree RawMessageOperation::FieldBusMessageToPTree(QuendoFieldBusMessage* message) {
  if (message == nullptr) {
    throw std::invalid_argument("message == nullptr");
  }
  const std::vector<uint8_t> data = message->GetData();
  ptree_ns::ptree tree;
  tree.put("id_type", message->GetIDTypeStr());
  tree.put("control_loop", std::to_string(message->GetControlLoop()));
  tree.put("id", std::to_string(message->GetIdentifier()));
  tree.put("direction", std::string("RESPONSE"));
  tree.put("device_id", std::to_string(message->GetDeviceID()));
  tree.put("payload", ToUpperHex(data));
  tree.put("payload_length", std::to_string(data.size()));
  return tree;
}

}  // namespace domain
