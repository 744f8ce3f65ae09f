#pragma once
// The live state of one control loop (quick info), or the request for it.

#include <array>
#include <cstdint>
#include <string>

#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

// Payload (8 bytes, little-endian words):
//   bytes 0..1: RTemp (signed 11-bit, tenths of a degree) in bits 0..10, then the
//               flags RTemp_Exist (11), RTemp_Err (12), RTemp_Info (13), Reg_Err (14),
//               Reg_Info (15);
//   bytes 2..3: DTemp (signed 11-bit, tenths) in bits 0..10, then DTemp_Exist (11),
//               DTemp_Err (12), DTemp_Info (13), SV_Out (14), SV_Exist (15);
//   byte 4: DV_Out level 0..127 in bits 0..6, DV_Exist in bit 7;
//   byte 5: HG_Out level 0..127 in bits 0..6, HG_Exist in bit 7;
//   byte 6: DV_Err (0), DV_Info (1), HG_Err (2), HG_Info (3), SV_Err (4), SV_Info (5),
//           operating mode 0..3 in bits 6..7;
//   byte 7: SollTemp, unsigned, in half degrees.
class QuendoQuickInfoMessage : public QuendoFieldBusMessage {
 public:
  // The packed 8-byte record, byte 0 first as on the wire.
  // Its values are read here, so that a reader holding only the record (the
  // metrics scrape) needs no message.
  struct QuickInfo {
    std::array<uint8_t, 8> bytes{};
    bool operator==(const QuickInfo& other) const { return bytes == other.bytes; }
    bool operator!=(const QuickInfo& other) const { return bytes != other.bytes; }

    int RTempTenths() const { return SignedTenths(0); }
    int DTempTenths() const { return SignedTenths(2); }
    unsigned SollTempHalves() const { return bytes[7]; }
    unsigned DVOut() const { return bytes[4] & 0x7Fu; }
    unsigned HGOut() const { return bytes[5] & 0x7Fu; }
    bool Bit(std::size_t byte, unsigned bit) const { return ((bytes[byte] >> bit) & 1u) != 0; }
    unsigned OPMode() const { return (bytes[6] >> 6) & 0x3u; }
    bool RTempExist() const { return Bit(1, 3); }
    bool RTempErr() const { return Bit(1, 4); }
    bool RTempInfo() const { return Bit(1, 5); }
    bool RegErr() const { return Bit(1, 6); }
    bool RegInfo() const { return Bit(1, 7); }
    bool DTempExist() const { return Bit(3, 3); }
    bool DTempErr() const { return Bit(3, 4); }
    bool DTempInfo() const { return Bit(3, 5); }
    bool SVOut() const { return Bit(3, 6); }
    bool SVExist() const { return Bit(3, 7); }
    bool DVExist() const { return Bit(4, 7); }
    bool HGExist() const { return Bit(5, 7); }
    bool DVErr() const { return Bit(6, 0); }
    bool DVInfo() const { return Bit(6, 1); }
    bool HGErr() const { return Bit(6, 2); }
    bool HGInfo() const { return Bit(6, 3); }
    bool SVErr() const { return Bit(6, 4); }
    bool SVInfo() const { return Bit(6, 5); }

   private:
    // Sign-extends the 11-bit value in bits 0..10 of the little-endian word at bytes lo, lo+1.
    int SignedTenths(std::size_t lo) const {
      const int value = (bytes[lo] | (bytes[lo + 1] << 8)) & 0x7FF;
      return (value & 0x400) != 0 ? value - 0x800 : value;
    }
  };

  QuendoQuickInfoMessage();
  // Takes the payload as the record when it has 8 bytes, else a zero record.
  explicit QuendoQuickInfoMessage(const QuendoFieldBusMessage& message);
  // A quick-info request: id type PROCESS_DATA_OBJECT, identifier 16368, REQUEST,
  // to device_id for control_loop, payload the 8 bytes of quick_info.
  QuendoQuickInfoMessage(const QuickInfo& quick_info, unsigned char device_id, unsigned char control_loop);

  QuickInfo GetQuickInfoData() const;

  float GetRTemp() const;
  float GetDTemp() const;
  float GetSollTemp() const;
  unsigned int GetDVOut() const;
  unsigned int GetHGOut() const;
  unsigned int GetQInfo_OPMode() const;

  bool GetRTempExist() const;
  bool GetRTempErr() const;
  bool GetRTempInfo() const;
  bool GetRegErr() const;
  bool GetRegInfo() const;
  bool GetDTempExist() const;
  bool GetDTempErr() const;
  bool GetDTempInfo() const;
  bool GetSVOut() const;
  bool GetSVExist() const;
  bool GetDVExist() const;
  bool GetHGExist() const;
  bool GetQInfo_DVErr() const;
  bool GetQInfo_DVInfo() const;
  bool GetQInfo_HGErr() const;
  bool GetQInfo_HGInfo() const;
  bool GetQInfo_SVErr() const;
  bool GetQInfo_SVInfo() const;

  // Temperatures with one decimal ("%0.1f"), levels and mode as integers ("%d"),
  // SV_Out as "100" or "0", flags as "1" or "0".
  std::string GetRTempStr() const;
  std::string GetDTempStr() const;
  std::string GetSollTempStr() const;
  std::string GetDVOutStr() const;
  std::string GetHGOutStr() const;
  std::string GetQInfo_OPModeStr() const;
  std::string GetSVOutStr() const;
  std::string GetRTempExistStr() const;
  std::string GetRTempErrStr() const;
  std::string GetRTempInfoStr() const;
  std::string GetRegErrStr() const;
  std::string GetRegInfoStr() const;
  std::string GetDTempExistStr() const;
  std::string GetDTempErrStr() const;
  std::string GetDTempInfoStr() const;
  std::string GetSVExistStr() const;
  std::string GetDVExistStr() const;
  std::string GetHGExistStr() const;
  std::string GetQInfo_DVErrStr() const;
  std::string GetQInfo_DVInfoStr() const;
  std::string GetQInfo_HGErrStr() const;
  std::string GetQInfo_HGInfoStr() const;
  std::string GetQInfo_SVErrStr() const;
  std::string GetQInfo_SVInfoStr() const;

 private:
  QuickInfo quick_info_;
};

}  // namespace domain
