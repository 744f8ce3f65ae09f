/*
 * Declares an interface that takes a name, a value and its time, with one overload for each value
 * type; what becomes of them is up to the implementation.
 */
#pragma once
// Sink for named, time-stamped values (the control loops' temperatures and outputs).

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <string>

namespace domain {

class ILogClient {
 public:
  using Ptr = std::shared_ptr<ILogClient>;

  virtual ~ILogClient() = default;

  virtual void SendData(const std::string& name, const std::string& value,
                        const boost::posix_time::ptime& time) = 0;
  // Smaller integers such as unsigned char promote to this overload; a double matches int,
  // unsigned int and float equally well and needs a cast to compile.
  virtual void SendData(const std::string& name, int value, const boost::posix_time::ptime& time) = 0;
  virtual void SendData(const std::string& name, unsigned int value,
                        const boost::posix_time::ptime& time) = 0;
  virtual void SendData(const std::string& name, const float& value,
                        const boost::posix_time::ptime& time) = 0;
};

}  // namespace domain
