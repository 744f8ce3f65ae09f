#pragma once
// The alive message with which a device (and the box itself) announces its identity.

#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

// Payload: vendor id, device type, software version major and minor, status byte
// (bits 0..2 number of control loops, bit 3 error flag), one byte not interpreted,
// device temperature (unsigned 16-bit little-endian). Every getter decodes the
// payload on each call and reads 0 / false for bytes the payload does not have.
class QuendoAliveMessage : public QuendoFieldBusMessage {
 public:
  explicit QuendoAliveMessage(const QuendoFieldBusMessage& message);
  // An alive message as the box sends it: id type NOTIFICATION, control loop 0,
  // identifier 0, RESPONSE, from device_id. Payload: vendor id, device type, major,
  // minor, status (stored unchanged); vendor 5 with device type 1 gets three zero
  // bytes more (8 in all).
  QuendoAliveMessage(unsigned char vendor_id, unsigned char device_type, unsigned char device_id,
                     unsigned char sw_version_major, unsigned char sw_version_minor, unsigned char status);

  unsigned char GetVendorID() const;
  unsigned char GetDeviceType() const;
  unsigned char GetSoftwareVersionMajor() const;
  unsigned char GetSoftwareVersionMinor() const;
  unsigned char GetNumControlLoops() const;  // 0..4; 5..7 read as 0
  bool HasError() const;
  float GetTemperature() const;  // raw value, not scaled
};

}  // namespace domain
