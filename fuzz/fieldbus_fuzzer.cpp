// The field bus: any node may send any frame. Each input is a sequence of events -
// raw frames as a port delivers them, quick-info polls, alive timeouts, saves and
// reads of the device resources - played through the real bus service into a device
// manager and the box's own bus node, on an event loop run on this thread.
//
// Properties: decoding a frame and encoding its fields again gives the same frame;
// every payload view stays within its documented ranges; whatever the box sends is a
// well-formed extended frame; the device tree renders as valid JSON; what the manager
// saves loads back into a manager that saves the same; nothing leaks (LeakSanitizer).

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeCanPort.h"
#include "FakeLogClient.h"
#include "FakeOptions.h"
#include "FuzzAnswer.h"
#include "FuzzSupport.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "domain/devices/ErrorList.h"
#include "domain/fieldbus/QuendoAliveMessage.h"
#include "domain/fieldbus/QuendoErrorMessage.h"
#include "domain/box/QuendoFieldBusDevice.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "restapi/RESTRequestHandler.h"

namespace {

using domain::QuendoFieldBusMessage;
using Raw = platform::ICanBusIO::CanMessageRaw;

constexpr uint32_t kExtendedFrame = 0x80000000u;
constexpr uint32_t kIdentifierMask = 0x1FFFFFFFu;

std::string Describe(const Raw& raw) {
  char text[64];
  std::snprintf(text, sizeof(text), "frame 0x%08x length %u", raw.identifier, raw.length);
  return text;
}

// Raw frame -> message -> fields -> message -> raw frame.
void CheckMessage(const Raw& raw, const QuendoFieldBusMessage& message) {
  const size_t length = std::min<size_t>(raw.length, 8);
  const std::vector<uint8_t> data = message.GetData();
  FUZZ_REQUIRE(data.size() == length && std::equal(data.begin(), data.end(), raw.data), Describe(raw));
  FUZZ_REQUIRE(message.GetIdentifierRaw() == ((raw.identifier & kIdentifierMask) | kExtendedFrame), Describe(raw));

  const Raw back = domain::CanBus::FieldBusMessageToRawCan(message);
  FUZZ_REQUIRE(back.identifier == message.GetIdentifierRaw() && back.length == length &&
                   std::memcmp(back.data, raw.data, length) == 0,
               Describe(raw));

  FUZZ_REQUIRE(message.GetDeviceID() <= 127 && message.GetControlLoop() <= 3, Describe(raw));
  QuendoFieldBusMessage rebuilt;
  rebuilt.SetIdentifierRaw(raw.identifier);  // id type bits beyond the named types have no setter
  FUZZ_REQUIRE(rebuilt.SetDeviceID(message.GetDeviceID()) && rebuilt.SetControlLoop(message.GetControlLoop()) &&
                   rebuilt.SetDirection(message.GetDirection()) && rebuilt.SetData(data),
               Describe(raw));
  if (message.GetIdentifier() <= 16382) {
    FUZZ_REQUIRE(rebuilt.SetIdentifier(message.GetIdentifier()), Describe(raw));
  }
  if (message.GetIDType() != QuendoFieldBusMessage::INVALID) {
    FUZZ_REQUIRE(rebuilt.SetIDType(message.GetIDType()), Describe(raw));
  }
  FUZZ_REQUIRE(rebuilt == message, Describe(raw) + " rebuilt as " + rebuilt.PrintShort());
  FUZZ_REQUIRE(!message.PrintShort().empty() && !message.GetIDTypeStr().empty(), Describe(raw));
}

void CheckPayloadViews(const Raw& raw, const QuendoFieldBusMessage& message) {
  const domain::QuendoAliveMessage alive(message);
  FUZZ_REQUIRE(alive.GetNumControlLoops() <= 4, Describe(raw));
  const float temperature = alive.GetTemperature();
  FUZZ_REQUIRE(temperature >= 0 && temperature <= 65535, Describe(raw));
  (void)alive.GetVendorID();
  (void)alive.GetDeviceType();
  (void)alive.GetSoftwareVersionMajor();
  (void)alive.GetSoftwareVersionMinor();
  (void)alive.HasError();

  const domain::QuendoErrorMessage error(message);
  FUZZ_REQUIRE(error.HasData() == (message.GetData().size() == 8), Describe(raw));
  (void)error.GetLatestErrorIndex();
  (void)error.GetErrorMsgID();
  (void)error.GetTextID();
  (void)error.GetErrorAddr();
  const boost::posix_time::ptime now(boost::gregorian::date(2026, 3, 1), boost::posix_time::hours(12));
  try {
    const boost::posix_time::ptime when = error.GetErrorTimestamp(now);
    FUZZ_REQUIRE(when.is_not_a_date_time() != error.HasData(), Describe(raw));
    if (!when.is_special()) {
      // The year nearest to now: within half a year of it, but 29 February, which goes
      // to the nearest leap year (2024 from here). The stamp's hour field reaches 31, so
      // an entry of 29 February may show as up to two days later.
      const boost::posix_time::time_duration distance = when > now ? when - now : now - when;
      bool leap_day = false;
      for (int back = 0; back <= 2; ++back) {
        const boost::gregorian::date day = when.date() - boost::gregorian::days(back);
        leap_day = leap_day || (day.month() == 2 && day.day() == 29);
      }
      FUZZ_REQUIRE(distance <= boost::posix_time::hours(24 * (leap_day ? 2 * 366 + 1 : 184)), Describe(raw));
    }
  } catch (const std::out_of_range&) {
    // Documented: a month or day that no calendar has.
  }

  const domain::QuendoQuickInfoMessage info(message);
  const auto bytes = info.GetQuickInfoData().bytes;
  if (message.GetData().size() == 8) {
    FUZZ_REQUIRE(std::equal(bytes.begin(), bytes.end(), raw.data), Describe(raw));
  }
  FUZZ_REQUIRE(std::fabs(info.GetRTemp()) <= 102.4f && std::fabs(info.GetDTemp()) <= 102.4f, Describe(raw));
  FUZZ_REQUIRE(info.GetSollTemp() >= 0 && info.GetSollTemp() <= 127.5f, Describe(raw));
  FUZZ_REQUIRE(info.GetDVOut() <= 127 && info.GetHGOut() <= 127 && info.GetQInfo_OPMode() <= 3, Describe(raw));
  const std::string texts[] = {
      info.GetRTempStr(),        info.GetDTempStr(),         info.GetSollTempStr(),      info.GetDVOutStr(),
      info.GetHGOutStr(),        info.GetQInfo_OPModeStr(),  info.GetSVOutStr(),         info.GetRTempExistStr(),
      info.GetRTempErrStr(),     info.GetRTempInfoStr(),     info.GetRegErrStr(),        info.GetRegInfoStr(),
      info.GetDTempExistStr(),   info.GetDTempErrStr(),      info.GetDTempInfoStr(),     info.GetSVExistStr(),
      info.GetDVExistStr(),      info.GetHGExistStr(),       info.GetQInfo_DVErrStr(),   info.GetQInfo_DVInfoStr(),
      info.GetQInfo_HGErrStr(),  info.GetQInfo_HGInfoStr(),  info.GetQInfo_SVErrStr(),   info.GetQInfo_SVInfoStr()};
  for (const std::string& text : texts) {
    FUZZ_REQUIRE(!text.empty() && text.size() < 16, Describe(raw) + " renders '" + text + "'");
  }
}

// Everything the box puts on the bus must be a frame a CAN controller takes.
void CheckWritten(const std::vector<Raw>& written) {
  for (const Raw& raw : written) {
    FUZZ_REQUIRE((raw.identifier & kExtendedFrame) != 0 && (raw.identifier & 0x60000000u) == 0 && raw.length <= 8,
                 "sent " + Describe(raw));
  }
}

void RenderDevices(const domain::DeviceManager::Ptr& manager) {
  auto fields = std::make_shared<fuzz::PTree>();
  fields->put("cloops", "");
  remoteitf::CallParameter out;
  manager->GetDeviceList()->Get(fuzz::RequestParams(fields), &out);
  FUZZ_REQUIRE(fuzz::RequireValidAnswer(out), "the device list gave no JSON answer");
  for (const auto& device : manager->GetDeviceList()->GetDevices()) {
    remoteitf::CallParameter list;
    device->GetErrorList()->Get(fuzz::RequestParams(std::make_shared<fuzz::PTree>()), &list);
    FUZZ_REQUIRE(fuzz::RequireValidAnswer(list), "an error list gave no JSON answer");
    FUZZ_REQUIRE(device->GetErrorList()->Count() <= domain::ErrorList::kMaxEntries, device->GetID());
  }
}

// What the manager saves must come back as the same devices after a restart.
void CheckSaveLoadsBack(const domain::DeviceManager::Ptr& manager, boost::asio::io_service& io,
                        const domain::IQuendoFieldBus::Ptr& bus, const std::string& errlist_dir) {
  fuzz::PTree store;
  store.put_child("devicemanager", manager->Save());
  const auto reloaded = domain::DeviceManager::CreateFromPropertyTree(
      store, [] {}, bus, io, std::make_shared<testsupport::FakeLogClient>(), errlist_dir);
  FUZZ_REQUIRE(reloaded->Save() == store.get_child("devicemanager"), "the saved devices load back differently");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogging();
  return 0;
}

// The input is read front to back so that seeds are plain recordings: per event one
// byte, and for a frame (event below 200) the identifier (4 bytes, little-endian as in
// struct can_frame) and event % 9 payload bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDir errlists("errlist");
  boost::asio::io_service io;
  auto port = std::make_shared<testsupport::FakeCanPort>(io);
  auto bus = domain::CanBus::Create(std::make_shared<testsupport::FakeOptions>(), port);
  FUZZ_REQUIRE(bus->Start(), "the bus service did not start on the fake port");
  auto manager = domain::DeviceManager::Create("devicemanager", [] {}, bus, io,
                                               std::make_shared<testsupport::FakeLogClient>(), errlists.Path().string());
  auto box = domain::QuendoFieldBusDevice::Create(
      io, bus, 5, 1, QuendoFieldBusMessage::BOX_DEVICE_ID, 1, 0, 0,
      [](unsigned short, unsigned char, std::vector<uint8_t> payload) { return payload; }, [] {});

  auto run_ready = [&io] {
    io.restart();
    io.poll();
  };

  size_t pos = 0;
  while (pos < size) {
    const uint8_t event = data[pos++];
    if (event < 200) {
      if (size - pos < 4) {
        break;
      }
      Raw raw;
      std::memcpy(&raw.identifier, data + pos, 4);
      pos += 4;
      raw.identifier &= kIdentifierMask;  // as the ports deliver it
      raw.length = static_cast<uint8_t>(std::min<size_t>(event % 9, size - pos));
      std::memcpy(raw.data, data + pos, raw.length);
      pos += raw.length;
      const QuendoFieldBusMessage message = domain::CanBus::RawCanToFieldBusMessage(raw);
      CheckMessage(raw, message);
      CheckPayloadViews(raw, message);
      port->Deliver(raw);
      run_ready();
    } else if (event < 215) {
      manager->OnReadQuickinfo(boost::system::error_code());
      run_ready();
    } else if (event < 230) {
      const auto devices = manager->GetDeviceList()->GetDevices();
      if (!devices.empty() && pos < size) {
        devices[data[pos++] % devices.size()]->OnDeadlineTimeout(boost::system::error_code());
        run_ready();
      }
    } else if (event < 240) {
      RenderDevices(manager);
    } else {
      CheckSaveLoadsBack(manager, io, bus, errlists.Path().string());
    }
  }
  RenderDevices(manager);
  CheckSaveLoadsBack(manager, io, bus, errlists.Path().string());
  CheckWritten(port->Written());

  box.reset();
  manager.reset();
  bus->Stop();
  run_ready();
  return 0;
}
