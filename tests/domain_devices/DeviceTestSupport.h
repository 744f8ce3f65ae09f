#pragma once
// Test doubles for the device resource: the event-loop thread, message builders and a
// temporary directory (the field bus and the log client are the shared FakeFieldBus and
// FakeLogClient).

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "FakeFieldBus.h"
#include "FakeLogClient.h"
#include "TempDir.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace devtest {

using testsupport::TempDir;

using domain::QuendoFieldBusMessage;

// Runs an io_service on its own thread, as the application's main thread does.
class EventLoop {
 public:
  EventLoop() : work_(std::make_unique<boost::asio::io_service::work>(io)), thread_([this] { io.run(); }) {}
  ~EventLoop() {
    work_.reset();
    io.stop();
    thread_.join();
  }

  // Runs f on the loop thread after everything posted before it; the wait is only a
  // guard against a hung loop.
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    using R = decltype(f());
    std::promise<R> done;
    auto future = done.get_future();
    io.post([&] {
      try {
        if constexpr (std::is_void<R>::value) {
          f();
          done.set_value();
        } else {
          done.set_value(f());
        }
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "event loop did not answer";
      std::abort();
    }
    return future.get();
  }
  // Waits until the loop has handled everything posted so far.
  void Sync() {
    Run([] {});
  }

  boost::asio::io_service io;

 private:
  std::unique_ptr<boost::asio::io_service::work> work_;
  std::thread thread_;
};

// Identifier word: bits 0..6 device, bit 7 REQUEST, 8..21 identifier, 22..23 loop, 24..28 id type.
inline uint32_t Ident(unsigned id_type, unsigned loop, unsigned identifier, bool request, unsigned address) {
  return (id_type << 24) | (loop << 22) | (identifier << 8) | (request ? 0x80u : 0u) | address;
}

inline QuendoFieldBusMessage Msg(uint32_t ident, std::vector<uint8_t> data = {}) {
  QuendoFieldBusMessage message(ident, data.data(), static_cast<unsigned char>(data.size()));
  message.SetTimestamp(boost::posix_time::microsec_clock::local_time());
  return message;
}

struct AliveValues {
  uint8_t vendor = 5, type = 1, major = 2, minor = 13;
  uint8_t loops = 2;
  bool error = false;
  uint16_t temperature = 21;
};

inline QuendoFieldBusMessage Alive(unsigned address, const AliveValues& v = {}) {
  const uint8_t status = static_cast<uint8_t>((v.loops & 0x07) | (v.error ? 0x08 : 0));
  return Msg(Ident(0, 0, 0, false, address),
             {v.vendor, v.type, v.major, v.minor, status, 0, static_cast<uint8_t>(v.temperature & 0xFF),
              static_cast<uint8_t>(v.temperature >> 8)});
}

// An error-list response; month 0 or above 12 gives a date the calendar rejects.
inline QuendoFieldBusMessage ErrorResponse(unsigned address, unsigned message_id, unsigned latest,
                                           unsigned text_id = 7, unsigned minute = 10, unsigned month = 3) {
  const unsigned stamp = minute | (12u << 6) | (15u << 11) | (month << 16) | (2u << 20);
  return Msg(Ident(3, 0, message_id, false, address),
             {static_cast<uint8_t>(latest & 0xFF), static_cast<uint8_t>(latest >> 8),
              static_cast<uint8_t>(stamp & 0xFF), static_cast<uint8_t>((stamp >> 8) & 0xFF),
              static_cast<uint8_t>(stamp >> 16), 0x21, static_cast<uint8_t>(text_id & 0xFF),
              static_cast<uint8_t>(text_id >> 8)});
}

inline QuendoFieldBusMessage ErrorResponseWithoutData(unsigned address, unsigned message_id) {
  return Msg(Ident(3, 0, message_id, false, address));
}

// Quick-info response with RTemp in tenths (exists, no error) and an HG output.
inline QuendoFieldBusMessage QuickInfo(unsigned address, unsigned loop, int rtemp_tenths, unsigned id_type = 4) {
  const unsigned w0 = (static_cast<unsigned>(rtemp_tenths) & 0x7FF) | (1u << 11);
  auto message = Msg(Ident(id_type, loop, QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER, false, address),
                     {static_cast<uint8_t>(w0 & 0xFF), static_cast<uint8_t>(w0 >> 8), 0, 0, 0, 0x80 | 40, 0, 44});
  return message;
}

}  // namespace devtest
