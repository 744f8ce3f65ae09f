#pragma once
// The property store of a run as a file: where it lies, a damaged one kept aside, and
// the saves of the device manager into it.

#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "platform/IProgramOptions.h"

namespace log4cpp {
class Category;
}
namespace persistency {
class PropertyStore;
}
namespace domain {
class DeviceManager;
}

// Opened and closed once per run. A store file that cannot be read must not keep the
// box from coming up: the run starts without stored devices (they are found again on
// the bus) and the file is kept for diagnosis.
//
// Threads: the main thread opens and closes the store and reads Data() during set-up,
// before the web server serves the API. Saves come from the main thread and from
// web-server workers (the device manager's save trigger), one at a time.
// Lock order: save lock -> whatever the device manager's Save() locks (it is read
// under the save lock).
class PropertyStoreFile : private boost::noncopyable {
 public:
  // log: the category the lines go to (the application's).
  explicit PropertyStoreFile(log4cpp::Category& log);
  ~PropertyStoreFile();

  // Reads the store at "propertystore.filepath"/"propertystore.filename", creating the
  // directory when missing; a damaged file is set aside and the store starts empty.
  // False (logged) when the directory cannot be made or used.
  bool Open(platform::IProgramOptions& options);
  // The tree of the open store; main thread, during set-up only.
  boost::property_tree::ptree& Data();
  // Renames the store file to a name that says it is damaged; logs the outcome.
  void SetDamagedAside();
  // Writes devices into the store; nothing without an open store or without devices.
  // Throws std::runtime_error when the file could not be written (it then keeps its
  // previous content).
  void Save(domain::DeviceManager* devices);
  // Releases the store once a save in progress has ended; nothing to do when not open.
  void Close();

 private:
  void SetAside(const std::string& path);

  log4cpp::Category& log_;
  // Serialises saves of the property store (main thread and web server workers).
  std::recursive_mutex save_lock_;
  std::shared_ptr<persistency::PropertyStore> store_;
  std::string path_;  // set during set-up, read-only afterwards
};
