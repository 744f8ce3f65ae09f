/*
 * Packs and unpacks the fields of one frame in a single 32-bit word, with the payload held beside
 * it. The field setters check their range and then replace only their own bits, so they can be
 * called in any order. SetIdentifierRaw takes a whole word from the bus, and GetIdentifierRaw adds
 * the frame flag again on the way out; the stored word never carries it.
 */
#include "domain/fieldbus/QuendoFieldBusMessage.h"

#include <algorithm>
#include <cstdio>

namespace domain {

namespace {

constexpr uint32_t kIdentifierWordMask = 0x1FFFFFFF;
constexpr uint32_t kExtendedFrameFlag = 0x80000000;

// One less than the field could hold: SetIdentifier refuses 0x3FFF, although a word stored by
// SetIdentifierRaw may contain it.
constexpr unsigned short kMaxIdentifier = 0x3FFE;

// Clears the field, then sets it, leaving the other bits alone. For the control loop (shift 22,
// mask 3), value 2 clears bits 22 and 23 and sets bit 23. Masking value keeps it from spilling
// into the next field.
uint32_t WithField(uint32_t word, uint32_t shift, uint32_t mask, uint32_t value) {
  return (word & ~(mask << shift)) | ((value & mask) << shift);
}

// Indexed by IdType, so the order must follow the enum. GetIDType turns the raw values 8..31 into
// INVALID, which picks the last entry.
const char* const kIdTypeTexts[] = {
    "notification",
    "busy",
    "extended communication",
    "error",
    "process data object",
    "list (process data object)",
    "information (process data object)",
    "clear text",
    "invalid identifier type",
};

}  // namespace

QuendoFieldBusMessage::QuendoFieldBusMessage() : identifier_(0) {
  const uint8_t zeros[MAX_DATA_LENGTH] = {};
  data_.assign(zeros, zeros + MAX_DATA_LENGTH);
}

QuendoFieldBusMessage::QuendoFieldBusMessage(unsigned int identifier_raw, const unsigned char* data,
                                             unsigned char length)
    : identifier_(0) {
  SetIdentifierRaw(identifier_raw);
  // Without data the payload stays empty (size 0), unlike the default constructor's eight zero
  // bytes.
  if (data != nullptr) {
    data_.assign(data, data + std::min<std::size_t>(length, MAX_DATA_LENGTH));
  }
}

QuendoFieldBusMessage::~QuendoFieldBusMessage() = default;

bool QuendoFieldBusMessage::SetIDType(IdType id_type) {
  // The cast turns a negative value into a large one, so a single comparison refuses it; INVALID
  // is refused too.
  if (static_cast<unsigned>(id_type) > CLEAR_TEXT) {
    return false;
  }
  identifier_ = WithField(identifier_, kIdTypeShift, kIdTypeMask, static_cast<uint32_t>(id_type));
  return true;
}

std::string QuendoFieldBusMessage::GetIDTypeStr() const { return kIdTypeTexts[GetIDType()]; }

bool QuendoFieldBusMessage::SetControlLoop(unsigned char control_loop) {
  if (control_loop > kControlLoopMask) {
    return false;
  }
  identifier_ = WithField(identifier_, kControlLoopShift, kControlLoopMask, control_loop);
  return true;
}

bool QuendoFieldBusMessage::SetIdentifier(unsigned short identifier) {
  if (identifier > kMaxIdentifier) {
    return false;
  }
  identifier_ = WithField(identifier_, kIdentifierShift, kIdentifierMask, identifier);
  return true;
}

bool QuendoFieldBusMessage::SetDirection(Direction direction) {
  switch (direction) {
    case REQUEST:
      identifier_ |= kDirectionBit;
      return true;
    case RESPONSE:
      identifier_ &= ~kDirectionBit;
      return true;
  }
  // Reached only by a value cast to Direction that is neither enumerator.
  return false;
}

bool QuendoFieldBusMessage::SetDeviceID(unsigned char device_id) {
  if (device_id > kDeviceIdMask) {
    return false;
  }
  identifier_ = WithField(identifier_, kDeviceIdShift, kDeviceIdMask, device_id);
  return true;
}

std::vector<uint8_t> QuendoFieldBusMessage::GetData() const { return std::vector<uint8_t>(data_.begin(), data_.end()); }

bool QuendoFieldBusMessage::SetData(std::vector<uint8_t> data) {
  if (data.size() > MAX_DATA_LENGTH) {
    return false;
  }
  data_.assign(data.data(), data.data() + data.size());
  return true;
}

unsigned int QuendoFieldBusMessage::GetIdentifierRaw() const {
  // The stored word 0x047ff085 (id type 4, loop 1, identifier 0x3FF0, REQUEST, device 5) goes out
  // as 0x847ff085.
  return (identifier_ & kIdentifierWordMask) | kExtendedFrameFlag;
}

bool QuendoFieldBusMessage::SetIdentifierRaw(unsigned int identifier_raw) {
  identifier_ = identifier_raw & kIdentifierWordMask;
  return true;
}

void QuendoFieldBusMessage::SetTimestamp(boost::posix_time::ptime timestamp) { timestamp_ = timestamp; }

boost::posix_time::ptime QuendoFieldBusMessage::GetTimestamp() const { return timestamp_; }

bool QuendoFieldBusMessage::IsValid() const { return identifier_ != 0; }

bool QuendoFieldBusMessage::operator==(const QuendoFieldBusMessage& other) const {
  // The payload length counts: an empty payload differs from eight zero bytes.
  return identifier_ == other.identifier_ && data_ == other.data_;
}

std::string QuendoFieldBusMessage::PrintShort() const {
  // Built by hand: this runs for every logged frame.
  char buffer[64];
  // The text is 22 characters long and fits the buffer, so n is the number of characters really
  // written.
  int n = std::snprintf(buffer, sizeof(buffer), "ID: 0x%08x, DATA: ", static_cast<unsigned>(identifier_));
  std::string text(buffer, static_cast<std::size_t>(n));
  for (uint8_t byte : data_) {
    n = std::snprintf(buffer, sizeof(buffer), "[%02x]", static_cast<unsigned>(byte));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace domain
