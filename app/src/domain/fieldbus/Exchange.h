#pragma once
// How one synchronous exchange on the field bus ended.

#include <chrono>

#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

// A caller must tell "the device did not answer" from "the request never went
// out": the first may be the device's fault, the second is the bus's, and only a
// request that never went out is safe to repeat as it is (it has no effect on the
// device yet). A plain value: nothing to define, so a header alone.
struct Exchange {
  enum class Outcome {
    ANSWERED,   // the device answered; answer holds it
    NO_ANSWER,  // the request went out and no answer came within the exchange's timeout
    BUSY,       // the bus was not free in time: the request was not sent, and never will be
    STOPPED,    // the bus service stopped before an answer came
    NOT_SENT,   // the port refused the request
  };

  Outcome outcome = Outcome::NOT_SENT;
  QuendoFieldBusMessage answer;  // IsValid() only for ANSWERED
  // For BUSY and NOT_SENT: whole seconds after which a retry has a fair chance.
  std::chrono::seconds retry_after{0};
};

}  // namespace domain
