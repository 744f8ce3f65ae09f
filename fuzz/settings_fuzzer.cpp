// The settings resources' props nodes with fuzzed form fields, on a fake board that records what
// it was asked to apply: Ethernet addresses, the CAN bitrate, date and time, the alive
// timeout of the device manager and the fields of a raw bus request (send_message);
// then the board's own format checks on what reached it.
//
// Properties: a value reaches the board (or the bus) only as given, a number only when
// its text is that number in decimal (a minus sign never wraps around); the alive
// timeout stays within what every device accepts; what the board's checks take is a
// well-formed address, date or time; a request put on the bus is one the fields
// describe; nothing leaks.

#include <boost/algorithm/hex.hpp>
#include <boost/asio/io_service.hpp>
#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <memory>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "FuzzAnswer.h"
#include "FuzzSupport.h"
#include "domain/settings/CanDevice.h"
#include "domain/settings/DateTime.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "domain/settings/NetworkDevice.h"
#include "domain_manager/ManagerTestSupport.h"
#include "domain_settings/SettingsTestSupport.h"
#include "platform/allwinner/ClockFormat.h"
#include "platform/allwinner/Ipv4Config.h"
#include "remoteitf/Exceptions.h"
#include "restapi/RESTRequestHandler.h"

namespace {

using domain::QuendoFieldBusMessage;
using fuzz::PTree;

// Answers every exchange at once with the request turned round, and remembers it.
class EchoBus : public testsupport::FakeFieldBus {
 public:
  using FakeFieldBus::FakeFieldBus;
  QuendoFieldBusMessage SyncSendAndReceive(QuendoFieldBusMessage request) override {
    requests.push_back(request);
    request.SetDirection(QuendoFieldBusMessage::RESPONSE);
    return request;
  }
  std::vector<QuendoFieldBusMessage> requests;
};

// The value of text as a plain decimal number (surrounding white space and one '+'
// allowed, as a stream reads it); false for anything else. Up to 19 digits, leading
// zeros included: every such number fits in 64 bits, and the box takes them all.
bool PlainNumber(const std::string& text, unsigned long long& value) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return false;
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string digits = text.substr(first, last - first + 1);
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoull(digits);
  return true;
}

struct Board {
  Board() : errlists("settings"), bus(std::make_shared<EchoBus>(io)) {
    platform = std::make_shared<testsupport::FakePlatform>();
    // The nodes refuse every Set themselves: the settings are written through their
    // "props" children, as the API's POSTs reach them; those reach their owner through
    // a weak link, so the owners are kept.
    owners = {domain::NetworkDevice::Create("eth0", platform), domain::CanDevice::Create("can0", platform),
              domain::DateTime::Create("datetime", platform)};
    eth0 = owners[0]->GetChildByID("props");
    can0 = owners[1]->GetChildByID("props");
    clock = owners[2]->GetChildByID("props");
  }
  fuzz::ScratchDir errlists;
  boost::asio::io_service io;
  std::shared_ptr<EchoBus> bus;
  std::shared_ptr<testsupport::FakePlatform> platform;
  std::vector<remoteitf::IResource::Ptr> owners;
  remoteitf::IResource::Ptr eth0;
  remoteitf::IResource::Ptr can0;
  remoteitf::IResource::Ptr clock;
};

Board* board = nullptr;

// POST of fields to node; true when it was accepted.
bool Post(const remoteitf::IResource::Ptr& node, const std::shared_ptr<PTree>& fields) {
  remoteitf::CallParameter out;
  try {
    node->Set(fuzz::RequestParams(fields), &out);
    return true;
  } catch (const remoteitf::Exception&) {
  } catch (const std::invalid_argument&) {
  } catch (const boost::property_tree::ptree_error&) {
  }
  return false;
}

void CheckAddress(const std::string& text) {
  if (platform::allwinner::IsIpv4Address(text)) {
    FUZZ_REQUIRE(text.find_first_not_of("0123456789.") == std::string::npos &&
                     std::count(text.begin(), text.end(), '.') == 3,
                 "address '" + text + "'");
  }
}

void CheckEthernet(FuzzedDataProvider& input) {
  auto fields = std::make_shared<PTree>();
  for (const char* key : {"type", "ip", "subnet_mask", "gateway", "broadcast"}) {
    if (input.ConsumeBool()) {
      fields->put(key, input.ConsumeRandomLengthString(24).c_str());
    }
  }
  board->platform->applied.clear();
  Post(board->eth0, fields);
  for (const auto& applied : board->platform->applied) {
    FUZZ_REQUIRE(applied[0] == fields->get<std::string>("type") && applied[1] == fields->get("ip", "") &&
                     applied[2] == fields->get("subnet_mask", "") && applied[3] == fields->get("gateway", "") &&
                     applied[4] == fields->get("broadcast", ""),
                 "Ethernet fields altered on their way to the board");
    for (const std::string& address : {applied[1], applied[2], applied[3], applied[4]}) {
      CheckAddress(address);
    }
    const std::string problem = platform::allwinner::StaticConfigProblem(applied[1], applied[2], applied[3]);
    if (problem.empty()) {
      FUZZ_REQUIRE(platform::allwinner::IsIpv4Address(applied[1]) && platform::allwinner::IsIpv4Address(applied[2]) &&
                       !platform::allwinner::IsUnspecifiedAddress(applied[1]),
                   "static configuration " + applied[1] + "/" + applied[2] + " taken");
    }
  }
}

void CheckBitrate(FuzzedDataProvider& input) {
  auto fields = std::make_shared<PTree>();
  const std::string text = input.ConsumeRandomLengthString(16).c_str();
  fields->put("bitrate", text);
  board->platform->bitrates.clear();
  Post(board->can0, fields);
  for (unsigned int bitrate : board->platform->bitrates) {
    unsigned long long value = 0;
    FUZZ_REQUIRE(bitrate == 0 || (PlainNumber(text, value) && value == bitrate),
                 "bitrate '" + text + "' reached the board as " + std::to_string(bitrate));
  }
}

void CheckClock(FuzzedDataProvider& input) {
  auto fields = std::make_shared<PTree>();
  const std::string date = input.ConsumeRandomLengthString(16).c_str();
  const std::string time = input.ConsumeRandomLengthString(12).c_str();
  fields->put("date", date);
  fields->put("time", time);
  board->platform->clock_settings.clear();
  Post(board->clock, fields);
  for (const auto& setting : board->platform->clock_settings) {
    FUZZ_REQUIRE(setting.first == date && setting.second == time, "date or time altered on the way to the board");
  }
  if (platform::allwinner::IsValidDate(date)) {
    FUZZ_REQUIRE(date.size() == 10, "date '" + date + "'");
    const int year = std::stoi(date.substr(0, 4));
    const int month = std::stoi(date.substr(5, 2));
    const int day = std::stoi(date.substr(8, 2));
    // Any year the pattern allows; the calendar rules do not change with it.
    const boost::gregorian::date probe(2000 + year % 400, month, 1);
    FUZZ_REQUIRE(day >= 1 && day <= probe.end_of_month().day(), "date '" + date + "'");
  }
  if (platform::allwinner::IsValidTime(time)) {
    FUZZ_REQUIRE(time.size() == 8 && time[2] == ':' && time[5] == ':' && std::stoi(time.substr(0, 2)) < 24 &&
                     std::stoi(time.substr(3, 2)) < 60 && std::stoi(time.substr(6, 2)) < 60,
                 "time '" + time + "'");
  }
}

void CheckAliveTimeout(FuzzedDataProvider& input, const domain::DeviceManager::Ptr& manager) {
  auto fields = std::make_shared<PTree>();
  const std::string text = input.ConsumeRandomLengthString(16).c_str();
  fields->put("device_connection_timeout_in_seconds", text);
  const bool accepted = Post(manager->GetChildByID("props"), fields);
  const uint32_t timeout = manager->GetDeviceTimeout();
  FUZZ_REQUIRE(timeout >= domain::DeviceManager::kMinDeviceTimeout &&
                   timeout <= domain::DeviceManager::kMaxDeviceTimeout,
               "timeout '" + text + "' gives " + std::to_string(timeout));
  unsigned long long value = 0;
  if (accepted) {
    FUZZ_REQUIRE(PlainNumber(text, value) && value == timeout, "timeout '" + text + "' taken as " +
                                                                    std::to_string(timeout));
  }
}

void CheckSendMessage(FuzzedDataProvider& input, const domain::DeviceManager::Ptr& manager) {
  auto fields = std::make_shared<PTree>();
  const char* keys[] = {"id_type", "control_loop", "id", "payload", "payload_length"};
  for (const char* key : keys) {
    if (input.ConsumeIntegralInRange<int>(0, 7) != 0) {
      fields->put(key, input.ConsumeRandomLengthString(20).c_str());
    }
  }
  const auto device = manager->GetDeviceList()->GetChildByID("1");
  const auto send = device->GetChildByID("ops")->GetChildByID("send_message");
  board->bus->requests.clear();
  remoteitf::CallParameter out;
  try {
    send->Get(fuzz::RequestParams(fields), &out);
  } catch (const remoteitf::Exception&) {
  } catch (const std::invalid_argument&) {
  } catch (const boost::property_tree::ptree_error&) {
  }
  for (const QuendoFieldBusMessage& request : board->bus->requests) {
    unsigned long long id_type = 0;
    unsigned long long loop = 0;
    unsigned long long id = 0;
    FUZZ_REQUIRE(PlainNumber(fields->get("id_type", ""), id_type) && id_type == request.GetIDType(),
                 "id_type '" + fields->get("id_type", "") + "' sent as " + request.PrintShort());
    FUZZ_REQUIRE(PlainNumber(fields->get("control_loop", ""), loop) && loop == request.GetControlLoop(),
                 "control_loop '" + fields->get("control_loop", "") + "' sent as " + request.PrintShort());
    FUZZ_REQUIRE(PlainNumber(fields->get("id", ""), id) && id == request.GetIdentifier(),
                 "id '" + fields->get("id", "") + "' sent as " + request.PrintShort());
    std::string payload;
    boost::algorithm::unhex(fields->get("payload", ""), std::back_inserter(payload));
    const std::vector<uint8_t> data = request.GetData();
    FUZZ_REQUIRE(request.IsValid() && request.GetDirection() == QuendoFieldBusMessage::REQUEST &&
                     request.GetDeviceID() == 1 && std::string(data.begin(), data.end()) == payload,
                 "sent " + request.PrintShort());
  }
  fuzz::RequireValidAnswer(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogging();
  board = new Board();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // A manager per input with one device of two loops: the timeout it keeps is state.
  auto manager = domain::DeviceManager::Create("devicemanager", [] {}, board->bus, board->io,
                                               std::make_shared<testsupport::FakeLogClient>(),
                                               board->errlists.Path().string());
  board->bus->Deliver(mgrtest::Alive(1, 2));
  board->io.restart();
  board->io.poll();
  switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      CheckEthernet(input);
      break;
    case 1:
      CheckBitrate(input);
      break;
    case 2:
      CheckClock(input);
      break;
    case 3:
      CheckAliveTimeout(input, manager);
      break;
    default:
      CheckSendMessage(input, manager);
      break;
  }
  manager.reset();
  board->io.restart();
  board->io.poll();
  return 0;
}
