#pragma once

#include <boost/noncopyable.hpp>
#include <map>
#include <mutex>
#include <string>

#include "platform/IPlatform.h"

namespace platform {

// The board-independent part of the platform: the option store and reading
// the Ethernet settings back from the system.
class PlatformCommon : public IPlatform, private boost::noncopyable {
 public:
  IProgramOptions::Ptr GetProgramOptions() override;
  bool GetEthernetSettings(std::string device, std::map<std::string, std::string>& settings) override;

 protected:
  explicit PlatformCommon(ExitCallback exit_callback);

  // Asks the application to end its run; a platform built without a callback ignores it.
  void RequestExit(generic::ExitStatus status) const;

 private:
  const ExitCallback exit_callback_;
  // Guards only the lazy creation of the store (first call may come from any thread).
  std::mutex options_mutex_;
  IProgramOptions::Ptr program_options_;
};

}  // namespace platform
