/*
 * Builds an alive message from its single values and reads such values back from the payload by
 * position. Each getter checks the payload length first, because a message copied from a received
 * frame may be shorter than the layout.
 */
#include "domain/fieldbus/QuendoAliveMessage.h"

namespace domain {

namespace {
constexpr unsigned char kVendorWithLongAlive = 5;
constexpr unsigned char kDeviceTypeWithLongAlive = 1;
}  // namespace

QuendoAliveMessage::QuendoAliveMessage(const QuendoFieldBusMessage& message) : QuendoFieldBusMessage(message) {}

QuendoAliveMessage::QuendoAliveMessage(unsigned char vendor_id, unsigned char device_type, unsigned char device_id,
                                       unsigned char sw_version_major, unsigned char sw_version_minor,
                                       unsigned char status) {
  SetIDType(NOTIFICATION);
  SetControlLoop(0);
  SetIdentifier(0);
  SetDirection(RESPONSE);
  SetDeviceID(device_id);
  std::vector<uint8_t> payload{vendor_id, device_type, sw_version_major, sw_version_minor, status};
  // Five bytes grow to eight here, so GetTemperature finds its two bytes and reads 0 from them.
  if (vendor_id == kVendorWithLongAlive && device_type == kDeviceTypeWithLongAlive) {
    payload.resize(MAX_DATA_LENGTH, 0);
  }
  SetData(std::move(payload));
}

unsigned char QuendoAliveMessage::GetVendorID() const { return data_.size() >= 1 ? data_[0] : 0; }

unsigned char QuendoAliveMessage::GetDeviceType() const { return data_.size() >= 2 ? data_[1] : 0; }

unsigned char QuendoAliveMessage::GetSoftwareVersionMajor() const { return data_.size() >= 3 ? data_[2] : 0; }

unsigned char QuendoAliveMessage::GetSoftwareVersionMinor() const { return data_.size() >= 4 ? data_[3] : 0; }

unsigned char QuendoAliveMessage::GetNumControlLoops() const {
  if (data_.size() < 5) {
    return 0;
  }
  // Status 0x0B gives 3 loops, and HasError finds bit 3 set; status 0x05 would give 5 and so reads
  // as 0.
  const unsigned char loops = data_[4] & 0x07;
  return loops <= 4 ? loops : 0;
}

bool QuendoAliveMessage::HasError() const { return data_.size() >= 5 && (data_[4] & 0x08) != 0; }

float QuendoAliveMessage::GetTemperature() const {
  if (data_.size() < 8) {
    return 0.0f;
  }
  // The low byte comes first: 0x2C, 0x01 gives 0x012C, that is 300.0.
  return static_cast<float>(static_cast<uint16_t>(data_[6] | (data_[7] << 8)));
}

}  // namespace domain
