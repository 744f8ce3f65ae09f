/*
 * Gives the quick info of a control loop as numbers, flags and text. The values come from
 * quick_info_, a second copy of the payload bytes that the constructors set: one copies it from a
 * received message, another takes a given record and also writes it into the payload. Getters read
 * quick_info_ and not data_, so a later SetData on the message does not change what they return.
 * The text getters use the same record or the plain getters, which keeps both forms in step.
 */
#include "domain/fieldbus/QuendoQuickInfoMessage.h"

#include <algorithm>

namespace domain {

namespace {

// 215 tenths give 21.5; the division is done in double and only its result is narrowed.
float Degrees(int tenths) { return static_cast<float>(tenths / 10.0); }

// A temperature as "%0.1f" writes it, from the whole tenths it is made of: the
// digits are exact, and the float formatting cost a third of a control loop's GET.
std::string FormatTenths(int tenths) {
  // The longest result, for the smallest 32-bit int, is "-214748364.8" with 12 characters, so 16
  // are enough.
  char buffer[16];
  // The text is filled from the end backwards, because the division yields the last digit first.
  char* const end = buffer + sizeof(buffer);
  char* p = end;
  // Negating as unsigned is defined for the smallest int too, whose positive value an int cannot
  // hold.
  unsigned magnitude = tenths < 0 ? 0u - static_cast<unsigned>(tenths) : static_cast<unsigned>(tenths);
  *--p = static_cast<char>('0' + magnitude % 10);
  *--p = '.';
  magnitude /= 10;
  // Runs at least once, so there is a digit before the point: 5 gives "0.5". For 215 the steps
  // write 5, the point, 1 and 2, which reads "21.5".
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // The sign comes last as it stands in front: -5 gives "-0.5".
  if (tenths < 0) {
    *--p = '-';
  }
  // The range p to end sets the length; the buffer has no terminating zero.
  return std::string(p, end);
}

std::string FlagText(bool flag) { return flag ? "1" : "0"; }

}  // namespace

QuendoQuickInfoMessage::QuendoQuickInfoMessage() = default;

QuendoQuickInfoMessage::QuendoQuickInfoMessage(const QuendoFieldBusMessage& message)
    : QuendoFieldBusMessage(message) {
  // A payload of another length is not copied in part: quick_info_ keeps its initial value, while
  // the message itself still holds the bytes received. Identifier and direction are not checked
  // here, so the caller has to know that the message is a quick info.
  if (data_.size() == quick_info_.bytes.size()) {
    std::copy(data_.begin(), data_.end(), quick_info_.bytes.begin());
  }
}

QuendoQuickInfoMessage::QuendoQuickInfoMessage(const QuickInfo& quick_info, unsigned char device_id,
                                               unsigned char control_loop)
    : quick_info_(quick_info) {
  SetIDType(PROCESS_DATA_OBJECT);
  // A loop above 3 or a device id above 127 is refused by its setter, and the field stays 0 as the
  // base constructor left it.
  SetControlLoop(control_loop);
  SetIdentifier(QUICK_INFO_IDENTIFIER);
  // As a REQUEST, the message built here does not count as IsQuickInfoResponse.
  SetDirection(REQUEST);
  SetDeviceID(device_id);
  SetData(std::vector<uint8_t>(quick_info_.bytes.begin(), quick_info_.bytes.end()));
}

// Returns a copy, so changing it affects neither this message nor its payload.
QuendoQuickInfoMessage::QuickInfo QuendoQuickInfoMessage::GetQuickInfoData() const { return quick_info_; }

float QuendoQuickInfoMessage::GetRTemp() const { return Degrees(quick_info_.RTempTenths()); }
float QuendoQuickInfoMessage::GetDTemp() const { return Degrees(quick_info_.DTempTenths()); }
// Counted in half degrees, unlike the two temperatures above: 43 gives 21.5.
float QuendoQuickInfoMessage::GetSollTemp() const { return static_cast<float>(quick_info_.SollTempHalves() * 0.5); }
unsigned int QuendoQuickInfoMessage::GetDVOut() const { return quick_info_.DVOut(); }
unsigned int QuendoQuickInfoMessage::GetHGOut() const { return quick_info_.HGOut(); }
unsigned int QuendoQuickInfoMessage::GetQInfo_OPMode() const { return quick_info_.OPMode(); }

// The flags are reported beside the values and not applied to them: GetRTemp returns a number even
// when GetRTempExist is false.
bool QuendoQuickInfoMessage::GetRTempExist() const { return quick_info_.RTempExist(); }
bool QuendoQuickInfoMessage::GetRTempErr() const { return quick_info_.RTempErr(); }
bool QuendoQuickInfoMessage::GetRTempInfo() const { return quick_info_.RTempInfo(); }
bool QuendoQuickInfoMessage::GetRegErr() const { return quick_info_.RegErr(); }
bool QuendoQuickInfoMessage::GetRegInfo() const { return quick_info_.RegInfo(); }
bool QuendoQuickInfoMessage::GetDTempExist() const { return quick_info_.DTempExist(); }
bool QuendoQuickInfoMessage::GetDTempErr() const { return quick_info_.DTempErr(); }
bool QuendoQuickInfoMessage::GetDTempInfo() const { return quick_info_.DTempInfo(); }
bool QuendoQuickInfoMessage::GetSVOut() const { return quick_info_.SVOut(); }
bool QuendoQuickInfoMessage::GetSVExist() const { return quick_info_.SVExist(); }
bool QuendoQuickInfoMessage::GetDVExist() const { return quick_info_.DVExist(); }
bool QuendoQuickInfoMessage::GetHGExist() const { return quick_info_.HGExist(); }
bool QuendoQuickInfoMessage::GetQInfo_DVErr() const { return quick_info_.DVErr(); }
bool QuendoQuickInfoMessage::GetQInfo_DVInfo() const { return quick_info_.DVInfo(); }
bool QuendoQuickInfoMessage::GetQInfo_HGErr() const { return quick_info_.HGErr(); }
bool QuendoQuickInfoMessage::GetQInfo_HGInfo() const { return quick_info_.HGInfo(); }
bool QuendoQuickInfoMessage::GetQInfo_SVErr() const { return quick_info_.SVErr(); }
bool QuendoQuickInfoMessage::GetQInfo_SVInfo() const { return quick_info_.SVInfo(); }

// Formats the whole tenths and not the float of GetRTemp, so no rounding enters the text.
std::string QuendoQuickInfoMessage::GetRTempStr() const { return FormatTenths(quick_info_.RTempTenths()); }
std::string QuendoQuickInfoMessage::GetDTempStr() const { return FormatTenths(quick_info_.DTempTenths()); }
std::string QuendoQuickInfoMessage::GetSollTempStr() const {
  // Half a degree is five tenths: 43 halves become 215 and read "21.5".
  return FormatTenths(static_cast<int>(quick_info_.SollTempHalves() * 5));
}
std::string QuendoQuickInfoMessage::GetDVOutStr() const { return std::to_string(GetDVOut()); }
std::string QuendoQuickInfoMessage::GetHGOutStr() const { return std::to_string(GetHGOut()); }
std::string QuendoQuickInfoMessage::GetQInfo_OPModeStr() const { return std::to_string(GetQInfo_OPMode()); }
// A flag written as "100" or "0", not as "1" or "0" like the flags below.
std::string QuendoQuickInfoMessage::GetSVOutStr() const { return GetSVOut() ? "100" : "0"; }
std::string QuendoQuickInfoMessage::GetRTempExistStr() const { return FlagText(GetRTempExist()); }
std::string QuendoQuickInfoMessage::GetRTempErrStr() const { return FlagText(GetRTempErr()); }
std::string QuendoQuickInfoMessage::GetRTempInfoStr() const { return FlagText(GetRTempInfo()); }
std::string QuendoQuickInfoMessage::GetRegErrStr() const { return FlagText(GetRegErr()); }
std::string QuendoQuickInfoMessage::GetRegInfoStr() const { return FlagText(GetRegInfo()); }
std::string QuendoQuickInfoMessage::GetDTempExistStr() const { return FlagText(GetDTempExist()); }
std::string QuendoQuickInfoMessage::GetDTempErrStr() const { return FlagText(GetDTempErr()); }
std::string QuendoQuickInfoMessage::GetDTempInfoStr() const { return FlagText(GetDTempInfo()); }
std::string QuendoQuickInfoMessage::GetSVExistStr() const { return FlagText(GetSVExist()); }
std::string QuendoQuickInfoMessage::GetDVExistStr() const { return FlagText(GetDVExist()); }
std::string QuendoQuickInfoMessage::GetHGExistStr() const { return FlagText(GetHGExist()); }
std::string QuendoQuickInfoMessage::GetQInfo_DVErrStr() const { return FlagText(GetQInfo_DVErr()); }
std::string QuendoQuickInfoMessage::GetQInfo_DVInfoStr() const { return FlagText(GetQInfo_DVInfo()); }
std::string QuendoQuickInfoMessage::GetQInfo_HGErrStr() const { return FlagText(GetQInfo_HGErr()); }
std::string QuendoQuickInfoMessage::GetQInfo_HGInfoStr() const { return FlagText(GetQInfo_HGInfo()); }
std::string QuendoQuickInfoMessage::GetQInfo_SVErrStr() const { return FlagText(GetQInfo_SVErr()); }
std::string QuendoQuickInfoMessage::GetQInfo_SVInfoStr() const { return FlagText(GetQInfo_SVInfo()); }

}  // namespace domain
