// Web-server workers read a device (props, control loops, error list, send_message)
// and change its deadline while the event loop feeds it messages that change its
// state, its loops and its error list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DeviceTestSupport.h"
#include "domain/devices/Device.h"

using boost::property_tree::ptree;
using domain::Device;
using domain::QuendoFieldBusMessage;
using remoteitf::CallParameter;
using remoteitf::IResource;

namespace {

// Wraps the keys as the single request parameter that the operations expect. boost::any gives data
// back only under the exact type it was stored as, so the pointer is converted to PTreePtr before
// it is stored.
std::vector<CallParameter> RequestParams(const std::map<std::string, std::string>& keys) {
  auto tree = std::make_shared<ptree>();
  for (const auto& key : keys) {
    tree->put(key.first, key.second);
  }
  CallParameter param;
  param.type = CallParameter::REQUEST_PARAMETERS;
  param.data = IResource::PTreePtr(tree);
  return {param};
}

}  // namespace

TEST(DeviceConcurrencyTest, WorkersReadWhileTheEventLoopFeedsMessages) {
  devtest::EventLoop loop;
  auto bus = std::make_shared<testsupport::FakeFieldBus>(loop.io);
  devtest::TempDir dir;
  auto log_client = std::make_shared<testsupport::FakeLogClient>();
  auto parent = remoteitf::Resource::Create("devices");
  auto device = Device::Create("5", 5, 1, 1, 0, 2, 20.0f, [] {}, bus, loop.io, parent, 30, log_client, dir.Str(),
                               Device::CONNECTED);
  // Every raw request is answered at once with an error entry of the same id, so the worker that
  // sends messages also feeds the error list.
  bus->SetResponder([](const QuendoFieldBusMessage& request) -> std::optional<QuendoFieldBusMessage> {
    return devtest::ErrorResponse(5, request.GetIdentifier(), 1, 500 + request.GetIdentifier());
  });

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  // Repeats a body until done is set and counts its complete runs. The body is captured by copy
  // because the parameter is gone once this lambda returns. Nothing may escape the thread
  // function, as that would end the whole process.
  auto guarded = [&](auto body) {
    return [&, body] {
      while (!done) {
        try {
          body();
          ++reads;
        } catch (const remoteitf::NotFound&) {
          // a loop removed between listing and reading it
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        } catch (const generic::Exception& e) {
          ADD_FAILURE() << e.WhatAndWhere();
          ++failures;
        }
      }
    };
  };

  std::vector<std::thread> workers;
  workers.emplace_back(guarded([&] {
    CallParameter out;
    device->GetChildByID("props")->Get({}, &out);
    const auto info = device->GetInfo();
    // The alive messages below report i % 5 loops, so 4 is the highest count a reader may ever
    // see.
    if (info.num_control_loops > 4) {
      ++failures;
    }
    (void)Device::StateToString(device->GetState());
  }));
  workers.emplace_back(guarded([&] {
    const auto cloops = device->GetChildByID("cloops");
    CallParameter list;
    cloops->Get({}, &list);
    // The event loop may remove a loop after the list was rendered. GetChildByID then throws
    // NotFound, which the wrapper accepts.
    for (const auto& element : *boost::any_cast<IResource::PTreePtr>(list.data)) {
      CallParameter out;
      cloops->GetChildByID(element.second.get<std::string>("id"))->Get({}, &out);
    }
    for (const auto& child : cloops->GetChildResources()) {
      CallParameter out;
      child->Get({}, &out);
    }
  }));
  workers.emplace_back(guarded([&] {
    CallParameter out;
    device->GetChildByID("errlist")->Get({}, &out);
    const auto op = device->GetChildByID("ops")->GetChildByID("send_message");
    // These ask for quick infos, which come from the loops' caches. Ids up to 3 are used even
    // while fewer loops exist; a missing one gives an empty result.
    for (int loop_id = 0; loop_id < 4; ++loop_id) {
      CallParameter cached;
      op->Get(RequestParams({{"id_type", "4"}, {"control_loop", std::to_string(loop_id)}, {"id", "16368"}}),
              &cached);
    }
  }));
  // The writing side of the workers: a raw request, a new deadline, a save and a reset of the
  // error list, all against the state the event loop is changing.
  workers.emplace_back(guarded([&] {
    CallParameter out;
    device->GetChildByID("ops")->GetChildByID("send_message")
        ->Set(RequestParams({{"id_type", "3"}, {"control_loop", "0"}, {"id", "7"}}), &out);
    device->ResetDeadlineInSeconds(30);
    device->Save();
    CallParameter reset;
    device->GetChildByID("ops")->GetChildByID("errlist_reset")->Set({}, &reset);
  }));

  // The loop count runs through 0 to 4, so loops are added and removed all the time. Some quick
  // infos miss: at i = 6 the device has one loop, and the message is for loop 2.
  for (int i = 0; i < 600; ++i) {
    devtest::AliveValues alive;
    alive.loops = static_cast<uint8_t>(i % 5);
    alive.error = i % 7 == 0;
    bus->Deliver(devtest::Alive(5, alive));
    bus->Deliver(devtest::QuickInfo(5, static_cast<unsigned>(i % 4), 100 + i % 200));
    bus->Deliver(devtest::ErrorResponse(5, static_cast<unsigned>(i % 64), 1, static_cast<unsigned>(i % 50), i % 60));
    if (i % 25 == 0) {
      // Posted so that the deadline handler runs on the event loop's thread. It disconnects the
      // device, and the next alive message connects it again.
      loop.io.post([&] {
        device->RequestQuickInfos();
        device->OnDeadlineTimeout(boost::system::error_code());
      });
      loop.Sync();
      bus->ClearSent();
    }
  }
  // The workers keep reading until the last message has been handled; only then are they told to
  // stop.
  loop.Sync();
  done = true;
  for (auto& worker : workers) {
    worker.join();
  }
  // A worker's raw request may have posted the answer's delivery after the Sync above;
  // it must run before the bus goes at the end of the test.
  loop.Sync();
  EXPECT_EQ(0, failures.load());
  // Without a completed read, the absence of failures would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_LE(device->GetErrorList()->Entries().size(), domain::ErrorList::kMaxEntries);
}
