#pragma once
// Test doubles for the device manager: a scratch directory and the application's save
// operation in small (the bus service is the shared FakeFieldBus, made with an
// io_service, and the log client the shared FakeLogClient).

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeFieldBus.h"
#include "FakeLogClient.h"
#include "domain/devices/DeviceManager.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoAliveMessage.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "persistency/PropertyStore.h"

namespace mgrtest {

using domain::QuendoFieldBusMessage;

// An alive message from address with the payload a temperature controller sends.
inline QuendoFieldBusMessage Alive(unsigned char address, unsigned char loops, unsigned char vendor = 5,
                                   unsigned char type = 1, uint16_t temperature = 0, unsigned char major = 2,
                                   unsigned char minor = 13) {
  domain::QuendoAliveMessage alive(vendor, type, address, major, minor, loops);
  alive.SetData({vendor, type, major, minor, loops, 0, static_cast<uint8_t>(temperature & 0xFF),
                 static_cast<uint8_t>(temperature >> 8)});
  return alive;
}

// A message that is not an alive message (an error-list response) from address.
inline QuendoFieldBusMessage NotAlive(unsigned char address) {
  QuendoFieldBusMessage message;
  message.SetIDType(QuendoFieldBusMessage::ERROR);
  message.SetDirection(QuendoFieldBusMessage::RESPONSE);
  message.SetDeviceID(address);
  message.SetIdentifier(5);
  return message;
}

// A quick-info response of one loop; value is the low byte of RTemp (present).
inline QuendoFieldBusMessage QuickInfoResponse(unsigned char address, unsigned char loop, uint8_t value) {
  domain::QuendoQuickInfoMessage::QuickInfo info;
  info.bytes = {value, 0x08, 0, 0, 0x85, 0, 0, 40};
  domain::QuendoQuickInfoMessage message(info, address, loop);
  message.SetDirection(QuendoFieldBusMessage::RESPONSE);
  return message;
}

inline bool IsQuickInfoRequest(const QuendoFieldBusMessage& m) {
  return m.GetDirection() == QuendoFieldBusMessage::REQUEST &&
         m.GetIDType() == QuendoFieldBusMessage::PROCESS_DATA_OBJECT &&
         m.GetIdentifier() == QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER;
}

class ScratchDir {
 public:
  ScratchDir() {
    path_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("devmgr-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name = "") const { return name.empty() ? path_.string() : (path_ / name).string(); }

 private:
  boost::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The application's save operation: under one recursive lock, the manager's subtree
// goes into the store under "devicemanager" and the store is written.
class Saver {
 public:
  explicit Saver(const std::string& store_path) : store_(persistency::PropertyStore::Create(store_path)) {}

  persistency::Persistable::SaveTrigger Trigger() {
    return [this] {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      ++saves_;
      if (const auto manager = manager_.lock()) {
        store_->Data().put_child("devicemanager", manager->Save());
        store_->Write();
      }
    };
  }
  void Attach(const domain::DeviceManager::Ptr& manager) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    manager_ = manager;
  }
  int Saves() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return saves_;
  }

 private:
  std::recursive_mutex mutex_;
  persistency::PropertyStore::Ptr store_;
  std::weak_ptr<domain::DeviceManager> manager_;
  int saves_ = 0;
};

// Runs the io_service on the calling thread until done() holds; the limit only
// guards against a hang.
inline bool RunUntil(boost::asio::io_service& io, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs every handler that is ready now.
inline void Drain(boost::asio::io_service& io) {
  io.restart();
  io.poll();
}

}  // namespace mgrtest
