// The box's own node on the field bus, as any node may address it: frames through the
// real bus service (on a fake port) into the box node and its network requests (quick
// info 0x3FF0, IPConfig1 0x100, IPConfig2 0x110) on a fake board, whose Ethernet
// settings follow what it was made to apply. Each input is a sequence of events: a
// request to the box (object, header flags, payload), a change of the board (no IPv4
// address, a refusing or throwing apply, the address mode), time passing for the
// limit of changes, and raw frames of any identifier.
//
// Properties: whatever the box sends is a well-formed extended frame from its own id,
// an answer to the request before it (same object and loop, direction response); a
// set reaches the board only when it changes the active settings, with the payload's
// address, gateway and mask, and at most NetworkChangeLimit::kBusChanges applied
// changes in any window of the limit; the answers show the settings read back;
// nothing leaks.

#include <boost/asio/io_service.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeCanPort.h"
#include "FakeOptions.h"
#include "FakePlatform.h"
#include "FuzzSupport.h"
#include "application/BoxNetworkRequests.h"
#include "application/NetworkChangeLimit.h"
#include "domain/box/QuendoFieldBusDevice.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/settings/NetworkDevice.h"

namespace {

using domain::QuendoFieldBusMessage;
using Raw = platform::ICanBusIO::CanMessageRaw;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kExtendedFrame = 0x80000000u;
constexpr uint32_t kIdentifierMask = 0x1FFFFFFFu;
constexpr unsigned short kObjects[] = {QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER,
                                       domain::QuendoFieldBusDevice::NETWORK_CONFIG_1_IDENTIFIER,
                                       domain::QuendoFieldBusDevice::NETWORK_CONFIG_2_IDENTIFIER};

std::string Dotted(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

// The bytes of a dotted quad the fake board holds (always written by Dotted).
Bytes Quad(const std::string& text) {
  Bytes bytes;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t dot = text.find('.', start);
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(start, dot - start))));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return bytes;
}

// The settings of the board as the box would configure them (0.0.0.0 is no gateway).
struct Settings {
  std::string mode, ip, mask, gateway;
  static Settings Of(const std::map<std::string, std::string>& board) {
    return {board.at("mode"), board.at("ip"), board.at("subnet_mask"), board.at("gateway")};
  }
  bool Same(const Settings& other) const {
    const auto configured = [](const std::string& g) { return g == "0.0.0.0" ? std::string() : g; };
    return mode == other.mode && (mode == "dhcp" || (ip == other.ip && mask == other.mask &&
                                                     configured(gateway) == configured(other.gateway)));
  }
};

struct Node {
  explicit Node(boost::asio::io_service& io)
      : port(std::make_shared<testsupport::FakeCanPort>(io)),
        bus(domain::CanBus::Create(std::make_shared<testsupport::FakeOptions>(), port)),
        platform(std::make_shared<testsupport::FakePlatform>()),
        eth0(domain::NetworkDevice::Create("eth0", platform)),
        limit(NetworkChangeLimit::kBusChanges, NetworkChangeLimit::kBusWindow, [this] { return now; }),
        requests(log4cpp::Category::getInstance("Application"), limit) {
    FUZZ_REQUIRE(bus->Start(), "the bus service did not start on the fake port");
    node = domain::QuendoFieldBusDevice::Create(
        io, bus, 5, 2, QuendoFieldBusMessage::BOX_DEVICE_ID, 1, 5, 0,
        [this](unsigned short identifier, unsigned char loop, Bytes payload) {
          return requests.Answer(eth0.get(), identifier, loop, payload);
        },
        [] {});
  }
  std::shared_ptr<testsupport::FakeCanPort> port;
  std::shared_ptr<domain::CanBus> bus;
  std::shared_ptr<testsupport::FakePlatform> platform;
  std::shared_ptr<domain::NetworkDevice> eth0;
  NetworkChangeLimit::Clock::time_point now{};
  NetworkChangeLimit limit;
  BoxNetworkRequests requests;
  domain::QuendoFieldBusDevice::Ptr node;
  // Times of the changes the board took.
  std::vector<NetworkChangeLimit::Clock::time_point> taken;
};

std::string Describe(const QuendoFieldBusMessage& message) { return message.PrintShort(); }

// What a set with this request must have written, when it wrote anything.
void CheckApplied(const Settings& before, const std::vector<std::string>& applied,
                  unsigned short object, const Bytes& payload) {
  const Settings wrote{applied[0], applied[1], applied[2], applied[3]};
  FUZZ_REQUIRE(!wrote.Same(before), "a set that changes nothing reached the board: " + applied[0] + " " +
                                        applied[1] + "/" + applied[2] + " via " + applied[3]);
  FUZZ_REQUIRE(applied[4].empty(), "a broadcast address was written");
  if (object == domain::QuendoFieldBusDevice::NETWORK_CONFIG_2_IDENTIFIER) {
    FUZZ_REQUIRE(payload.size() == 8 && before.mode == "static" && wrote.mode == "static" && wrote.ip == before.ip &&
                     wrote.gateway == Dotted(payload[3], payload[2], payload[1], payload[0]) &&
                     wrote.mask == Dotted(payload[4], payload[5], payload[6], payload[7]),
                 "IPConfig2 wrote " + wrote.ip + "/" + wrote.mask + " via " + wrote.gateway);
  } else {
    FUZZ_REQUIRE(object == domain::QuendoFieldBusDevice::NETWORK_CONFIG_1_IDENTIFIER && payload.size() >= 4,
                 "a request of object " + std::to_string(object) + " changed the settings");
    FUZZ_REQUIRE(wrote.mask == before.mask && wrote.gateway == before.gateway,
                 "IPConfig1 changed the mask or the gateway");
    if (payload.size() >= 5 && payload[4] == 1) {
      FUZZ_REQUIRE(wrote.mode == "static" && wrote.ip == Dotted(payload[3], payload[2], payload[1], payload[0]),
                   "IPConfig1 wrote " + wrote.mode + " " + wrote.ip);
    } else {
      FUZZ_REQUIRE(wrote.ip == before.ip, "IPConfig1 changed the address without one in its request");
    }
  }
}

// The answer shows the settings read back after the request.
void CheckAnswer(const Node& box, const QuendoFieldBusMessage& request, const QuendoFieldBusMessage& answer) {
  FUZZ_REQUIRE(answer.GetDeviceID() == QuendoFieldBusMessage::BOX_DEVICE_ID &&
                   answer.GetDirection() == QuendoFieldBusMessage::RESPONSE &&
                   answer.GetIDType() == QuendoFieldBusMessage::PROCESS_DATA_OBJECT &&
                   answer.GetIdentifier() == request.GetIdentifier() &&
                   answer.GetControlLoop() == request.GetControlLoop(),
               Describe(request) + " answered with " + Describe(answer));
  const Bytes data = answer.GetData();
  if (!box.platform->has_address || box.platform->ethernet_throws || data.empty() || request.GetControlLoop() != 0) {
    return;
  }
  const Settings now = Settings::Of(box.platform->ethernet);
  const Bytes ip = Quad(now.ip);
  if (ip.size() != 4) {
    return;
  }
  if (request.GetIdentifier() == domain::QuendoFieldBusDevice::NETWORK_CONFIG_1_IDENTIFIER) {
    FUZZ_REQUIRE(data == (Bytes{ip[3], ip[2], ip[1], ip[0], static_cast<uint8_t>(now.mode == "dhcp" ? 0 : 1)}),
                 Describe(request) + " answered with " + Describe(answer) + " on " + now.mode + " " + now.ip);
  } else if (request.GetIdentifier() == domain::QuendoFieldBusDevice::NETWORK_CONFIG_2_IDENTIFIER) {
    const Bytes gateway = Quad(now.gateway);
    const Bytes mask = Quad(now.mask);
    FUZZ_REQUIRE(data == (Bytes{gateway[3], gateway[2], gateway[1], gateway[0], mask[0], mask[1], mask[2], mask[3]}),
                 Describe(request) + " answered with " + Describe(answer));
  }
}

// A request to the box: the answer it sends, the change it makes.
void Request(Node& box, boost::asio::io_service& io, unsigned short object, uint8_t header, const Bytes& payload) {
  QuendoFieldBusMessage request;
  const auto id_type = (header & 8) != 0 ? static_cast<QuendoFieldBusMessage::IdType>((header >> 4) % 8)
                                         : QuendoFieldBusMessage::PROCESS_DATA_OBJECT;
  request.SetIDType(id_type);
  request.SetDeviceID(QuendoFieldBusMessage::BOX_DEVICE_ID);
  request.SetControlLoop(header & 3);
  request.SetDirection((header & 4) != 0 ? QuendoFieldBusMessage::RESPONSE : QuendoFieldBusMessage::REQUEST);
  request.SetIdentifier(object);
  request.SetData(payload);

  // What the box reads: without an IPv4 address no settings at all, which it takes for
  // a static configuration (the platform refuses to write one without an address).
  const Settings before =
      box.platform->has_address ? Settings::Of(box.platform->ethernet) : Settings{"static", "", "", ""};
  const size_t applied_before = box.platform->applied.size();
  const bool takes = box.platform->apply_result && !box.platform->apply_throws;
  box.port->ClearWritten();
  box.port->Deliver(domain::CanBus::FieldBusMessageToRawCan(request));
  io.restart();
  io.poll();

  // The answer shows the active settings: a change applies with the restart it asks for.
  for (const Raw& raw : box.port->Written()) {
    const QuendoFieldBusMessage answer = domain::CanBus::RawCanToFieldBusMessage(raw);
    FUZZ_REQUIRE((raw.identifier & kExtendedFrame) != 0 && raw.length <= 8, "sent " + Describe(answer));
    CheckAnswer(box, request, answer);
  }
  const auto& applied = box.platform->applied;
  FUZZ_REQUIRE(applied.size() <= applied_before + 1, "one request wrote the settings twice");
  if (applied.size() > applied_before) {
    CheckApplied(before, applied.back(), object, payload);
    if (takes) {
      // The application restarts and the board comes up with the new settings.
      box.taken.push_back(box.now);
      auto& board = box.platform->ethernet;
      board["mode"] = applied.back()[0];
      board["ip"] = applied.back()[1];
      board["subnet_mask"] = applied.back()[2];
      board["gateway"] = applied.back()[3];
    }
  }
  size_t recent = 0;
  for (const auto& when : box.taken) {
    recent += box.now - when < NetworkChangeLimit::kBusWindow ? 1 : 0;
  }
  FUZZ_REQUIRE(recent <= NetworkChangeLimit::kBusChanges,
               std::to_string(recent) + " changes taken within the limit's window");

}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::ShippedLogLevels();
  return 0;
}

// Read front to back, so that seeds are plain recordings. Per event one byte e:
//   e < 192  a request: object kObjects[e % 4] (3: the next two bytes, any object),
//            a header byte (bits 0-1 loop, bit 2 response, bit 3 another id type in
//            bits 4-6), then (e / 4) % 9 payload bytes;
//   192..207 the board: no address, refusing, throwing (each toggled), static, dhcp;
//   208..239 (e - 208) * 4 seconds pass;
//   240..255 a raw frame: the identifier (4 bytes, little-endian), (e - 240) % 9 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_service io;
  Node box(io);
  box.platform->ethernet = {{"name", "eth0"},          {"ip", "192.168.1.50"}, {"subnet_mask", "255.255.255.0"},
                            {"broadcast", "192.168.1.255"}, {"mode", "static"},     {"gateway", "192.168.1.1"}};
  size_t pos = 0;
  while (pos < size) {
    const uint8_t event = data[pos++];
    if (event < 192) {
      unsigned short object = kObjects[event % 4 == 3 ? 0 : event % 4];
      if (event % 4 == 3) {
        if (size - pos < 2) break;
        object = static_cast<unsigned short>((data[pos] | data[pos + 1] << 8) & 0x3FFF);
        pos += 2;
      }
      if (pos >= size) break;
      const uint8_t header = data[pos++];
      const size_t length = std::min<size_t>((event / 4) % 9, size - pos);
      const Bytes payload(data + pos, data + pos + length);
      pos += length;
      Request(box, io, object, header, payload);
    } else if (event < 208) {
      switch (event - 192) {
        case 0: box.platform->has_address = !box.platform->has_address; break;
        case 1: box.platform->apply_result = !box.platform->apply_result; break;
        case 2: box.platform->apply_throws = !box.platform->apply_throws; break;
        case 3: box.platform->ethernet["mode"] = "static"; break;
        case 4: box.platform->ethernet["mode"] = "dhcp"; break;
        default: break;
      }
    } else if (event < 240) {
      box.now += std::chrono::seconds((event - 208) * 4);
    } else {
      if (size - pos < 4) break;
      Raw raw;
      std::memcpy(&raw.identifier, data + pos, 4);
      pos += 4;
      raw.identifier &= kIdentifierMask;
      // Requests to the box go as requests above, where their effect is followed.
      if ((raw.identifier & 0x7F) == QuendoFieldBusMessage::BOX_DEVICE_ID) {
        raw.identifier -= 1;
      }
      raw.length = static_cast<uint8_t>(std::min<size_t>((event - 240) % 9, size - pos));
      std::memcpy(raw.data, data + pos, raw.length);
      pos += raw.length;
      box.port->Deliver(raw);
      io.restart();
      io.poll();
    }
  }
  box.node.reset();
  box.bus->Stop();
  io.restart();
  io.poll();
  return 0;
}
