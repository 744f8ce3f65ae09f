// Web-server workers read the device tree while the event loop discovers devices,
// feeds them, times them out and removes them. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <thread>

#include "ManagerTestSupport.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "domain/fieldbus/QuendoErrorMessage.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "remoteitf/Exceptions.h"

namespace {

using boost::property_tree::ptree;
using domain::Device;
using domain::DeviceManager;
using domain::QuendoFieldBusMessage;
using remoteitf::CallParameter;
using remoteitf::IResource;

constexpr unsigned char kFirstAddress = 1;
constexpr unsigned char kLastAddress = 40;
// Addresses up to this one keep sending; the others fall silent after the first phase.
constexpr unsigned char kLastSteadyAddress = 10;

ptree Call(const IResource::Ptr& node, bool post = false, const ptree& query = ptree()) {
  std::vector<CallParameter> params(1);
  params[0].type = CallParameter::REQUEST_PARAMETERS;
  params[0].data = std::make_shared<ptree>(query);
  CallParameter out;
  if (post) {
    node->Set(params, &out);
  } else {
    node->Get(params, &out);
  }
  return remoteitf::TreeOfResult(out);
}

QuendoFieldBusMessage ErrorListResponse(unsigned char address, unsigned short id, uint8_t text) {
  domain::QuendoErrorMessage message(address, id, false);
  message.SetDirection(QuendoFieldBusMessage::RESPONSE);
  // latest index, 1 January at a time taken from text, error address, text id
  const uint32_t stamp = (text % 60u) | ((text % 24u) << 6) | (1u << 11) | (1u << 16);
  message.SetData({2, 0, static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
                   static_cast<uint8_t>(stamp >> 16), 7, text, 0});
  return message;
}

TEST(DeviceManagerStressTest, ReadersAndTheEventLoopDoNotRace) {
  boost::asio::io_service io;
  auto work = boost::asio::make_work_guard(io);
  mgrtest::ScratchDir dir;
  auto bus = std::make_shared<testsupport::FakeFieldBus>(io);
  mgrtest::Saver saver(dir.Path("ostrel_pstore.xml"));
  auto manager = DeviceManager::Create("devicemanager", saver.Trigger(), bus, io,
                                       std::make_shared<testsupport::FakeLogClient>(), dir.Path("errlist"));
  saver.Attach(manager);
  Call(manager->GetChildByID("props"), true, [] {
    ptree query;
    query.put("device_connection_timeout_in_seconds", "6");
    return query;
  }());
  std::thread event_loop([&io] { io.run(); });

  std::atomic<bool> stop{false};
  std::atomic<bool> first_phase{true};
  std::atomic<int> unexpected{0};
  std::atomic<long> reads{0};

  // The bus: alive messages with changing loop counts and error flags, quick-info and
  // error-list responses. After the first phase only the steady addresses go on.
  std::thread driver([&] {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned round = 0; !stop; ++round) {
      first_phase = std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
      const unsigned char last = first_phase ? kLastAddress : kLastSteadyAddress;
      for (unsigned char address = kFirstAddress; address <= last; ++address) {
        const unsigned char loops = static_cast<unsigned char>((address + round / 10) % 5);
        const unsigned char error_flag = (round % 7 == 0) ? 0x08 : 0x00;
        bus->Deliver(mgrtest::Alive(address, static_cast<unsigned char>(loops | error_flag), 5, 1,
                                    static_cast<uint16_t>(200 + round % 50)));
        for (unsigned char l = 0; l < 4; ++l) {
          bus->Deliver(mgrtest::QuickInfoResponse(address, l, static_cast<uint8_t>(round)));
        }
        bus->Deliver(ErrorListResponse(address, static_cast<unsigned short>(round % 3), static_cast<uint8_t>(round)));
      }
      // Paced by the event loop (slow under a sanitizer): a round waits for the last.
      auto drained = std::make_shared<std::promise<void>>();
      std::future<void> done = drained->get_future();
      io.post([drained] { drained->set_value(); });
      done.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  auto reader = [&](int seed) {
    const IResource::Ptr devices = manager->GetChildByID("devices");
    const IResource::Ptr props = manager->GetChildByID("props");
    const IResource::Ptr save = manager->GetChildByID("ops")->GetChildByID("save_devices");
    for (unsigned i = 0; !stop; ++i) {
      try {
        for (const auto& element : Call(devices)) {
          const std::string id = element.second.get<std::string>("id");
          try {
            const IResource::Ptr device = devices->GetChildByID(id);
            Call(device->GetChildByID("props"));
            const IResource::Ptr cloops = device->GetChildByID("cloops");
            for (const auto& loop : Call(cloops)) {
              try {
                Call(cloops->GetChildByID(loop.second.get<std::string>("id")));
              } catch (const remoteitf::NotFound&) {
                // The loops were replaced in between.
              }
            }
            Call(device->GetChildByID("errlist"));
          } catch (const remoteitf::NotFound&) {
            // The device was removed in between.
          }
        }
        Call(props);
        if ((i + static_cast<unsigned>(seed)) % 50 == 0) {
          Call(save);
        }
        // Setting the timeout restarts every alive deadline: only while all addresses send.
        if (first_phase && (i + static_cast<unsigned>(seed)) % 97 == 0) {
          ptree query;
          query.put("device_connection_timeout_in_seconds", "6");
          Call(props, false, query);
        }
        ++reads;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++unexpected;
      } catch (const generic::Exception& e) {
        ADD_FAILURE() << e.What();
        ++unexpected;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back(reader, r);
  }

  // The silent addresses stop after 2 s and time out 6 s later; stop once they are gone.
  auto silent_gone = [&] {
    for (const auto& device : manager->GetDeviceList()->GetDevices()) {
      const auto id = std::stoul(device->GetID());
      if (id > kLastSteadyAddress && device->GetState() != Device::DISCONNECTED) {
        return false;
      }
    }
    return true;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen_many = false;
  while (std::chrono::steady_clock::now() < limit) {
    seen_many = seen_many || manager->GetDeviceList()->GetDevices().size() > kLastSteadyAddress + 1u;
    if (seen_many && silent_gone()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  driver.join();
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_TRUE(seen_many);
  EXPECT_TRUE(silent_gone());
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(reads.load(), 0);

  // Teardown as the application does it: the event loop stops, then the services go.
  work.reset();
  io.stop();
  event_loop.join();
  std::weak_ptr<domain::DeviceList> list = manager->GetDeviceList();
  manager.reset();
  EXPECT_TRUE(list.expired());
  EXPECT_EQ(bus->AllRegistrations(), 0u);
  EXPECT_EQ(bus->DeviceRegistrations(), 0u);
}

}  // namespace
