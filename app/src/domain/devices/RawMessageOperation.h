#pragma once
// The raw message operation of a device (ops/send_message): a REST client sends any
// request to the device and sees the device's answer.

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <vector>

#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"
#include "remoteitf/Resource.h"

namespace log4cpp {
class Category;
}

namespace domain {

// Threads: web-server workers. Send blocks on the bus until the device answers or
// the exchange times out, so it takes no lock of the device: it reads only what the
// constructor set and the device's "cloops" node, which guards its own children.
// At most 8 requests wait for one bus at once, over all its devices (a process-wide
// util::KeyedLimit keyed by the bus): a silent device must not hold every worker.
class RawMessageOperation {
 public:
  using Params = std::vector<remoteitf::CallParameter>;

  // log: the device's category; cloops: the device's control-loop node, whose loops
  // answer a quick-info request from their cache.
  RawMessageOperation(log4cpp::Category& log, IQuendoFieldBus::Ptr field_bus, remoteitf::IResource::Ptr cloops,
                      uint32_t device_id);

  // GET or POST: the request keys as request parameters, the response keys as the
  // result; remoteitf::InvalidArgument for a refused request, remoteitf::BusBusy when
  // the bus was not free in time, or 8 requests wait for it already, and the request
  // was not sent, remoteitf::NoAnswer when the device does not answer (or the request
  // could not go out otherwise).
  void Send(const Params& params, remoteitf::CallParameter* p_out);

  // Request keys ("id_type", "control_loop", "id", "payload", "payload_length") to a
  // request for this device (false and an error line when a value is refused, also a
  // number that is not plain decimal digits; ptree errors for a missing "id_type",
  // "control_loop" or "id"), and a message to the response keys.
  bool PTreeToFieldBusMessage(const boost::property_tree::ptree& tree, QuendoFieldBusMessage* message) const;
  static boost::property_tree::ptree FieldBusMessageToPTree(QuendoFieldBusMessage* message);

 private:
  log4cpp::Category& log_;
  const IQuendoFieldBus::Ptr field_bus_;
  const remoteitf::IResource::Ptr cloops_;
  const uint32_t device_id_;
};

}  // namespace domain
