#pragma once
// One extended CAN frame of the field bus in decoded form.

#include <algorithm>
#include <array>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace domain {

// A value type: copied freely, passed by value to callbacks and send operations.
// The 29-bit identifier is a packed record (LSB first):
//   bits 0..6 device id, bit 7 direction (set = REQUEST), bits 8..21 identifier,
//   bits 22..23 control loop, bits 24..28 id type.
// While held here, bits 29..31 of the identifier word are always zero.
class QuendoFieldBusMessage {
 public:
  // Note the inversion on the wire: REQUEST is bit 7 set, RESPONSE bit 7 clear.
  enum Direction { REQUEST = 0, RESPONSE = 1 };

  enum IdType {
    NOTIFICATION = 0,
    BUSY = 1,
    EXTENDED_COMMUNICATION = 2,
    ERROR = 3,
    PROCESS_DATA_OBJECT = 4,
    PROCESS_DATA_OBJECT_LIST = 5,
    PROCESS_DATA_OBJECT_INFORMATION = 6,
    CLEAR_TEXT = 7,
    INVALID = 8,
  };

  // The object number of the quick info of a control loop.
  static constexpr unsigned short QUICK_INFO_IDENTIFIER = 16368;  // 0x3FF0
  static constexpr std::size_t MAX_DATA_LENGTH = 8;
  // The box's own node on the field bus; never a device.
  static constexpr unsigned char BOX_DEVICE_ID = 127;

  // Identifier word 0 (so not valid), eight zero payload bytes, no timestamp.
  QuendoFieldBusMessage();
  // The identifier is stored as by SetIdentifierRaw; at most 8 bytes of data are
  // taken (a classic CAN frame carries no more), a null pointer gives no data.
  QuendoFieldBusMessage(unsigned int identifier_raw, const unsigned char* data, unsigned char length);
  QuendoFieldBusMessage(const QuendoFieldBusMessage&) = default;
  QuendoFieldBusMessage& operator=(const QuendoFieldBusMessage&) = default;
  virtual ~QuendoFieldBusMessage();

  // Setters return false and leave the message unchanged for out-of-range values.
  IdType GetIDType() const {
    const uint32_t value = (identifier_ >> kIdTypeShift) & kIdTypeMask;
    return value < INVALID ? static_cast<IdType>(value) : INVALID;
  }
  bool SetIDType(IdType id_type);
  std::string GetIDTypeStr() const;

  unsigned char GetControlLoop() const {
    return static_cast<unsigned char>((identifier_ >> kControlLoopShift) & kControlLoopMask);
  }
  bool SetControlLoop(unsigned char control_loop);  // 0..3

  unsigned short GetIdentifier() const {
    return static_cast<unsigned short>((identifier_ >> kIdentifierShift) & kIdentifierMask);
  }
  bool SetIdentifier(unsigned short identifier);  // 0..16382

  Direction GetDirection() const { return (identifier_ & kDirectionBit) != 0 ? REQUEST : RESPONSE; }
  bool SetDirection(Direction direction);

  unsigned char GetDeviceID() const {
    return static_cast<unsigned char>((identifier_ >> kDeviceIdShift) & kDeviceIdMask);
  }
  bool SetDeviceID(unsigned char device_id);  // 0..127

  std::vector<uint8_t> GetData() const;
  bool SetData(std::vector<uint8_t> data);  // 0..8 bytes
  // The payload in place, without the vector's allocation (the device list reads
  // every loop's); valid while the message lives.
  const uint8_t* DataBytes() const { return data_.begin(); }
  std::size_t DataSize() const { return data_.size(); }

  // The identifier as it goes into a CAN frame: extended-frame flag (bit 31) set,
  // remote and error flags (bits 29, 30) clear.
  unsigned int GetIdentifierRaw() const;
  // Keeps bits 0..28; always true.
  bool SetIdentifierRaw(unsigned int identifier_raw);

  void SetTimestamp(boost::posix_time::ptime timestamp);
  boost::posix_time::ptime GetTimestamp() const;

  // Inline, as the getters above: every received frame is asked these several
  // times on its way, and each out-of-line call cost about 10 instructions.
  bool IsAlive() const { return GetIDType() == NOTIFICATION && GetDirection() == RESPONSE; }
  bool IsErrorListResponse() const { return GetIDType() == ERROR && GetDirection() == RESPONSE; }
  bool IsQuickInfoResponse() const { return GetIdentifier() == QUICK_INFO_IDENTIFIER && GetDirection() == RESPONSE; }
  bool IsValid() const;

  // Identifier words and payloads; the timestamp is not compared.
  bool operator==(const QuendoFieldBusMessage& other) const;
  bool operator!=(const QuendoFieldBusMessage& other) const { return !(*this == other); }

  // "ID: 0x047ff085, DATA: [01][0a]"
  std::string PrintShort() const;

 protected:
  // The fields of the identifier word (see the head of the class).
  static constexpr uint32_t kDeviceIdShift = 0;
  static constexpr uint32_t kDeviceIdMask = 0x7F;
  static constexpr uint32_t kDirectionBit = 1u << 7;
  static constexpr uint32_t kIdentifierShift = 8;
  static constexpr uint32_t kIdentifierMask = 0x3FFF;
  static constexpr uint32_t kControlLoopShift = 22;
  static constexpr uint32_t kControlLoopMask = 0x3;
  static constexpr uint32_t kIdTypeShift = 24;
  static constexpr uint32_t kIdTypeMask = 0x1F;

  // The payload, held inline: a received message is copied for every callback
  // it reaches, and each copy of a vector was an allocation.
  class Payload {
   public:
    Payload() = default;
    Payload(const uint8_t* first, std::size_t length) { assign(first, first + length); }
    std::size_t size() const { return size_; }
    uint8_t operator[](std::size_t index) const { return bytes_[index]; }
    const uint8_t* begin() const { return bytes_.data(); }
    const uint8_t* end() const { return bytes_.data() + size_; }
    // At most MAX_DATA_LENGTH bytes; callers check the length first.
    void assign(const uint8_t* first, const uint8_t* last) {
      size_ = static_cast<uint8_t>(std::min<std::size_t>(last - first, MAX_DATA_LENGTH));
      std::copy(first, first + size_, bytes_.begin());
      std::fill(bytes_.begin() + size_, bytes_.end(), 0);
    }
    bool operator==(const Payload& other) const {
      return size_ == other.size_ && std::equal(begin(), end(), other.begin());
    }

   private:
    std::array<uint8_t, MAX_DATA_LENGTH> bytes_{};
    uint8_t size_ = 0;
  };

  Payload data_;
  uint32_t identifier_;
  boost::posix_time::ptime timestamp_;
};

}  // namespace domain
