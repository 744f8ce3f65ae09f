#include "application/PropertyStoreFile.h"

#include <log4cpp/Category.hh>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <stdexcept>

#include "domain/devices/DeviceManager.h"
#include "persistency/FileAside.h"
#include "persistency/PropertyStore.h"
#include "util/Log.h"

namespace fs = boost::filesystem;

namespace {

const char* const kDefaultStorePath = "/ostrelserver";
const char* const kDefaultStoreFile = "ostrel_pstore.xml";

}  // namespace

PropertyStoreFile::PropertyStoreFile(log4cpp::Category& log) : log_(log) {}

PropertyStoreFile::~PropertyStoreFile() = default;

bool PropertyStoreFile::Open(platform::IProgramOptions& options) {
  const fs::path directory =
      fs::absolute(options.GetOptionValue<std::string>("propertystore.filepath", kDefaultStorePath));
  const std::string file_name = options.GetOptionValue<std::string>("propertystore.filename", kDefaultStoreFile);
  try {
    if (!fs::exists(directory)) {
      log_.info("SetupPropertyStore: Creating storage-path '" + directory.string() + "'");
      boost::system::error_code ec;
      fs::create_directories(directory, ec);
      if (ec) {
        log_.error("SetupPropertyStore: Failed to create storage-path '" + directory.string() + "'");
        return false;
      }
    } else {
      OSTREL_DEBUG(log_, "SetupPropertyStore: Storage-path '" << directory.string() << "' already exists.");
    }
  } catch (...) {
    log_.fatal("Property store save location invalid or inaccessible!");
    return false;
  }

  const std::string path = (directory / file_name).string();
  try {
    store_ = persistency::PropertyStore::Create(path);
  } catch (const boost::property_tree::xml_parser_error& e) {
    // A damaged store must not keep the box from coming up: it starts without stored
    // devices (they are found again on the bus) and the file is kept for diagnosis.
    log_.error("SetupPropertyStore: Cannot read property store '" + path + "': " + e.what());
    SetAside(path);
    store_ = persistency::PropertyStore::CreateEmpty(path);
  }
  path_ = path;
  return store_ != nullptr;
}

boost::property_tree::ptree& PropertyStoreFile::Data() { return store_->Data(); }

void PropertyStoreFile::SetDamagedAside() { SetAside(path_); }

void PropertyStoreFile::SetAside(const std::string& path) {
  try {
    const std::string aside = persistency::MoveAside(path, "damaged");
    log_.error("SetupPropertyStore: Kept the damaged property store as '" + aside +
               "'; starting without stored devices");
  } catch (const std::exception& e) {
    log_.error(std::string("SetupPropertyStore: Cannot keep the damaged property store aside: ") + e.what());
  }
}

void PropertyStoreFile::Save(domain::DeviceManager* devices) {
  std::lock_guard<std::recursive_mutex> lock(save_lock_);
  log_.debug("Saving application data...");
  if (store_ && devices) {
    log_.info("Saving devicemanager");
    const boost::property_tree::ptree saved = devices->Save();
    store_->Data().put_child("devicemanager", saved);
    if (!store_->Write()) {
      // The file still holds what was saved before; the request that asked for this
      // save must not report success.
      log_.error("OnSave: Failed to write the property store '" + path_ + "'");
      throw std::runtime_error("Failed to write the property store");
    }
  }
}

void PropertyStoreFile::Close() {
  // Web-server workers may still be saving until the web server stops.
  std::lock_guard<std::recursive_mutex> lock(save_lock_);
  store_.reset();
}
