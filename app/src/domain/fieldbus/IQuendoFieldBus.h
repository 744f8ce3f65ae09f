#pragma once
// The field-bus service as the device resources see it.

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "domain/fieldbus/Exchange.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

class IQuendoFieldBus {
 public:
  using Ptr = std::shared_ptr<IQuendoFieldBus>;
  // Runs on the io_service thread, one call per received message. By reference:
  // the bus hands one message to every callback of a frame, and a callable that
  // wants its own copy may still take it by value.
  using Callback = std::function<void(const QuendoFieldBusMessage&)>;

  virtual ~IQuendoFieldBus() = default;

  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  // 0 when the most recent operation succeeded, 1 when it failed.
  virtual int GetStatus() const = 0;
  // Registers for every received message; the uuid identifies the registration.
  virtual boost::uuids::uuid AsyncReceiveAll(Callback callback) = 0;
  // Registers for the messages whose device-id field equals device_id.
  virtual boost::uuids::uuid AsyncReceiveByID(unsigned char device_id, Callback callback) = 0;
  // Removes a registration; an unknown uuid is ignored.
  virtual void DisconnectCb(boost::uuids::uuid id) = 0;
  // True when the frame was handed to the port.
  virtual bool AsyncSend(QuendoFieldBusMessage message) = 0;
  // Sends the request and waits for the response of the same device with the same id
  // type and identifier, and tells how that went. Never call it on the io_service
  // thread: the response arrives there.
  // The bus service says whether the request went out at all; this default, for buses
  // that cannot tell, reads every missing answer as NO_ANSWER.
  virtual Exchange RunExchange(QuendoFieldBusMessage request) {
    Exchange exchange;
    exchange.answer = SyncSendAndReceive(std::move(request));
    exchange.outcome = exchange.answer.IsValid() ? Exchange::Outcome::ANSWERED : Exchange::Outcome::NO_ANSWER;
    return exchange;
  }
  // RunExchange's answer alone: a message that is not IsValid() when there is none.
  virtual QuendoFieldBusMessage SyncSendAndReceive(QuendoFieldBusMessage request) = 0;
};

}  // namespace domain
