/*
 * Turns identifiers, payload bytes and error words into log text, written straight to the caller's
 * stream or returned as a string.
 */
#include "platform/can/FrameText.h"

#include <linux/can/error.h>

#include <iomanip>

namespace platform {
namespace canio {

std::ostream& operator<<(std::ostream& os, Hex8 hex) {
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  os << std::hex << std::nouppercase << std::setw(8) << std::setfill('0') << hex.value;
  // The width lapses after one value, but base and fill would stick and turn later numbers on this
  // stream to hex.
  os.flags(flags);
  os.fill(fill);
  return os;
}

std::ostream& operator<<(std::ostream& os, PayloadBytes payload) {
  for (unsigned i = 0; i < payload.length; ++i) {
    // Without the cast a uint8_t prints as a character, so 10 would come out as a line break.
    os << '[' << static_cast<unsigned>(payload.data[i]) << ']';
  }
  return os;
}

std::string CanErrorText(uint32_t error_id) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kClasses[] = {
      {CAN_ERR_TX_TIMEOUT, "CAN_ERR_TX_TIMEOUT | "}, {CAN_ERR_LOSTARB, "CAN_ERR_LOSTARB | "},
      {CAN_ERR_CRTL, "CAN_ERR_CRTL | "},             {CAN_ERR_PROT, "CAN_ERR_PROT | "},
      {CAN_ERR_TRX, "CAN_ERR_TRX | "},               {CAN_ERR_ACK, "CAN_ERR_ACK | "},
      {CAN_ERR_BUSOFF, "CAN_ERR_BUSOFF | "},         {CAN_ERR_BUSERROR, "CAN_ERR_BUSERROR | "},
      {CAN_ERR_RESTARTED, "CAN_ERR_RESTARTED | "},
  };
  std::string text;
  // Bits without a table entry, such as CAN_ERR_FLAG, add nothing.
  for (const auto& error_class : kClasses) {
    if ((error_id & error_class.bit) != 0) {
      text += error_class.text;
    }
  }
  return text;
}

}  // namespace canio
}  // namespace platform
