/*
 * Holds the devices as child resources and publishes them as a list, with their control loops on
 * request. The child methods wrap those of the base class in mutex_. Work on the devices
 * themselves runs on a copy of the child list taken by GetChildResources(), so the mutex is not
 * held while a device is asked. Get() and GetChildren() share AppendDevices(), which turns devices
 * into tree elements and leaves out one that fails.
 */
#include "domain/DeviceList.h"

#include <boost/algorithm/hex.hpp>
#include <cmath>
#include <iterator>
#include <log4cpp/Category.hh>

#include "domain/Device.h"
#include "util/Util.h"

namespace domain {

namespace {

constexpr uint8_t kTemperatureVendorID = 5;
constexpr uint8_t kTemperatureDeviceType = 1;

// Truncated toward zero; the alive message carries an unsigned 16-bit value, so only
// a value that never came from the bus can be out of range.
std::string TruncatedTemperature(float temperature) {
  // Checked before the cast, because converting NaN, infinity or a value too large for long long
  // is undefined. 21.9 gives "21" and -3.7 gives "-3". The exception ends in AppendDevices(),
  // which then omits the whole device, not just its temperature.
  if (!std::isfinite(temperature) || std::fabs(temperature) > 1.0e9f) {
    throw std::out_of_range("temperature out of range");
  }
  return std::to_string(static_cast<long long>(std::trunc(temperature)));
}

boost::property_tree::ptree DeviceElement(const std::string& id, Device& device) {
  const Device::Info info = device.GetInfo();
  boost::property_tree::ptree element;
  element.put("id", id);
  element.put("state", Device::StateToString(info.state));
  element.put("vendor-id", std::to_string(info.vendor_id));
  element.put("device-type", std::to_string(info.device_type));
  element.put("software-version",
              std::to_string(info.sw_version_major) + "." + std::to_string(info.sw_version_minor));
  element.put("num-control-loops", std::to_string(info.num_control_loops));
  // Other devices get no temperature key at all, so a reader must expect it to be absent.
  if (info.vendor_id == kTemperatureVendorID && info.device_type == kTemperatureDeviceType) {
    element.put("temperature", TruncatedTemperature(info.temperature));
  }
  element.put("err-state", std::to_string(info.err_state));
  return element;
}

// Only the raw payload: the browser decodes it, and the element stays small enough
// for 127 devices x 4 loops in one answer.
boost::property_tree::ptree LoopElements(Device& device) {
  boost::property_tree::ptree loops;
  for (const auto& loop : device.GetLoopData()) {
    boost::property_tree::ptree element;
    element.put("id", std::to_string(loop.first));
    // Held in a local so that begin() and end() below come from the same vector. The bytes 0x0A
    // 0xFF become "0AFF".
    const std::vector<uint8_t> payload = loop.second.GetData();
    std::string hex;
    boost::algorithm::hex(payload.begin(), payload.end(), std::back_inserter(hex));
    element.put("payload", hex);
    element.put("timestamp", util::PTimeToString(loop.second.GetTimestamp()));
    // An empty key makes the element an array entry in Boost's JSON form.
    loops.push_back(std::make_pair(std::string(), element));
  }
  return loops;
}

}  // namespace

DeviceList::DeviceList(std::string id)
    : remoteitf::Resource(std::move(id)), log_(log4cpp::Category::getInstance("DeviceList")) {
  if (log_.isDebugEnabled()) {
    log_.debug("DeviceList:  ENTER");
    log_.debug("DeviceList:  EXIT");
  }
}

DeviceList::~DeviceList() = default;

DeviceList::Ptr DeviceList::Create(std::string id) { return std::make_shared<DeviceList>(std::move(id)); }

remoteitf::IResource::Ptr DeviceList::GetChildByID(std::string id) {
  std::lock_guard<std::mutex> guard(mutex_);
  return Resource::GetChildByID(std::move(id));
}

void DeviceList::AddChild(IResource::Ptr child) {
  // A refused child is released after the lock, see the class comment.
  const IResource::Ptr keep = child;
  // Taken after keep is declared: locals are destroyed in reverse order, so the mutex is free
  // before keep lets go of the child.
  std::lock_guard<std::mutex> guard(mutex_);
  Resource::AddChild(std::move(child));
}

void DeviceList::RemoveAllChilds() {
  std::vector<IResource::Ptr> removed;  // released after the lock, see the class comment
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Copied before the base class clears its list, so the last references are not dropped under
    // the lock. The calls name Resource explicitly because this class's own versions would lock
    // the non-recursive mutex_ a second time.
    removed = Resource::GetChildResources();
    Resource::RemoveAllChilds();
  }
}

std::vector<remoteitf::IResource::Ptr> DeviceList::GetChildResources() {
  std::lock_guard<std::mutex> guard(mutex_);
  return Resource::GetChildResources();
}

void DeviceList::DeleteChild(std::string id) {
  IResource::Ptr removed;  // released after the lock, see the class comment
  {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      removed = Resource::GetChildByID(id);
    } catch (const remoteitf::NotFound&) {
      // Deleting an unknown id is not an error and changes nothing.
      return;
    }
    Resource::DeleteChild(std::move(id));
  }
}

void DeviceList::Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
  const PTreePtr request = remoteitf::FindRequestParameters(params);
  // The presence of the key is enough, its value is not looked at. Without request parameters the
  // loops are left out.
  const bool with_loops = request && request->find("cloops") != request->not_found();
  AppendDevices(remoteitf::PrepareTreeResult(p_out), with_loops);
}

remoteitf::IResource::PTreePtr DeviceList::GetChildren(PTreePtr tree) { return AppendDevices(std::move(tree), false); }

remoteitf::IResource::PTreePtr DeviceList::AppendDevices(PTreePtr tree, bool with_loops) {
  if (!tree) {
    return tree;
  }
  // A device removed from the list during this loop stays alive through the copied pointer and
  // still appears in the answer.
  for (const IResource::Ptr& child : GetChildResources()) {
    // Declared outside the try block so that the error line can name the device; it is empty there
    // if GetID() itself threw.
    std::string id;
    try {
      id = child->GetID();
      const auto device = std::dynamic_pointer_cast<Device>(child);
      if (!device) {
        throw std::invalid_argument("not a device");
      }
      boost::property_tree::ptree element = DeviceElement(id, *device);
      if (with_loops) {
        element.put("err-count", std::to_string(device->GetErrorList()->Count()));
        element.add_child("cloops", LoopElements(*device));
      }
      // The element is added once it is complete, so a failure halfway leaves no partial device in
      // the answer.
      tree->push_back(std::make_pair(std::string(), std::move(element)));
    } catch (...) {
      log_.error("Failed to publish resource '" + id);
    }
  }
  return tree;
}

void DeviceList::GetQuickInfos() {
  for (const IResource::Ptr& child : GetChildResources()) {
    try {
      const auto device = std::dynamic_pointer_cast<Device>(child);
      if (device) {
        device->RequestQuickInfos();
      }
    } catch (...) {
      // A failing device does not keep the remaining ones from being asked; the failure shows up
      // at debug level only. Children that are not devices are skipped silently.
      if (log_.isDebugEnabled()) {
        log_.debug("GetQuickInfos: Exception while reading device " + child->GetID() +
                   "; continuing with next device.");
      }
    }
  }
}

// The returned pointers share ownership, so a device outlives its removal from the list for as
// long as the caller holds one.
std::vector<std::shared_ptr<Device>> DeviceList::GetDevices() {
  std::vector<std::shared_ptr<Device>> devices;
  for (const IResource::Ptr& child : GetChildResources()) {
    if (auto device = std::dynamic_pointer_cast<Device>(child)) {
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

}  // namespace domain
