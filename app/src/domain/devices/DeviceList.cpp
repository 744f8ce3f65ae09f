#include "domain/devices/DeviceList.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <log4cpp/Category.hh>
#include <string>
#include <utility>
#include <vector>

#include "domain/devices/Device.h"
#include "domain/devices/ListChanges.h"
#include "remoteitf/JsonWriter.h"
#include "util/Log.h"
#include "util/Util.h"

namespace domain {

namespace {

constexpr uint8_t kTemperatureVendorID = 5;
constexpr uint8_t kTemperatureDeviceType = 1;

// Truncated toward zero; the alive message carries an unsigned 16-bit value, so only
// a value that never came from the bus can be out of range.
std::string TruncatedTemperature(float temperature) {
  if (!std::isfinite(temperature) || std::fabs(temperature) > 1.0e9f) {
    throw std::out_of_range("temperature out of range");
  }
  return std::to_string(static_cast<long long>(std::trunc(temperature)));
}

bool SameInfo(const Device::Info& a, const Device::Info& b) {
  return a.state == b.state && a.device_id == b.device_id && a.vendor_id == b.vendor_id &&
         a.device_type == b.device_type && a.sw_version_major == b.sw_version_major &&
         a.sw_version_minor == b.sw_version_minor && a.num_control_loops == b.num_control_loops &&
         a.temperature == b.temperature && a.err_state == b.err_state;
}

// "major.minor" in decimal, in the caller's buffer (a stream or printf would cost
// more than the rest of the element).
std::string_view VersionText(uint8_t major, uint8_t minor, char (&text)[8]) {
  char* out = text;
  auto put = [&out](unsigned value) {
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
  };
  put(major);
  *out++ = '.';
  put(minor);
  return std::string_view(text, static_cast<std::size_t>(out - text));
}

// A device's element up to its loops, without the closing brace (the loops, when
// shown, come after it). Throws for a value that cannot be shown.
std::string RenderHead(const std::string& id, const Device::Info& info, bool with_loops, std::size_t err_count) {
  char version[8];
  remoteitf::JsonWriter out;
  out.Reserve(256);
  out.BeginObject();
  out.Member("id", id);
  out.Member("state", Device::StateToString(info.state));
  out.Member("vendor-id", info.vendor_id);
  out.Member("device-type", info.device_type);
  out.Member("software-version", VersionText(info.sw_version_major, info.sw_version_minor, version));
  out.Member("num-control-loops", info.num_control_loops);
  if (info.vendor_id == kTemperatureVendorID && info.device_type == kTemperatureDeviceType) {
    out.Member("temperature", TruncatedTemperature(info.temperature));
  }
  out.Member("err-state", static_cast<unsigned long long>(info.err_state));  // 0 or 1
  if (with_loops) {
    out.Member("err-count", err_count);
  }
  return std::string(out.Text());
}

// Only the raw payload of a loop: the browser decodes it, and the element stays
// small enough for 127 devices x 4 loops in one answer. No loops at all is an
// empty string, as an empty tree node has always been written.
void AppendLoops(Device& device, std::string& text) {
  static constexpr std::string_view kKey = ",\"cloops\":";
  text.append(kKey);
  const std::size_t open = text.size();
  text += '[';
  if (device.AppendLoopElements(text) == 0) {
    text.replace(open, 1, "\"\"");
    return;
  }
  text += ']';
}

}  // namespace

DeviceList::DeviceList(std::string id)
    : remoteitf::Resource(std::move(id)), log_(log4cpp::Category::getInstance("DeviceList")) {
  // Two blanks in both lines: a ScopeTrace would write one.
  OSTREL_DEBUG(log_, "DeviceList:  ENTER");
  OSTREL_DEBUG(log_, "DeviceList:  EXIT");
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
  const ListChanges::Counted counted(ListChanges::kDevices);
  std::lock_guard<std::mutex> guard(mutex_);
  Resource::AddChild(std::move(child));
}

void DeviceList::RemoveAllChilds() {
  std::vector<IResource::Ptr> removed;  // released after the lock, see the class comment
  const ListChanges::Counted counted(ListChanges::kDevices);
  {
    std::lock_guard<std::mutex> guard(mutex_);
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
  const ListChanges::Counted counted(ListChanges::kDevices);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      removed = Resource::GetChildByID(id);
    } catch (const remoteitf::NotFound&) {
      return;
    }
    Resource::DeleteChild(std::move(id));
  }
}

void DeviceList::Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
  const PTreePtr request = remoteitf::FindRequestParameters(params);
  const bool with_loops = request && request->find("cloops") != request->not_found();
  remoteitf::SetJsonResult(p_out, RenderDevices(with_loops));
}

remoteitf::IResource::PTreePtr DeviceList::GetChildren(PTreePtr tree) {
  if (!tree) {
    return tree;
  }
  remoteitf::CallParameter into{remoteitf::CallParameter::PROPERTY_TREE, tree};
  remoteitf::SetJsonResult(&into, RenderDevices(false));
  return tree;
}

// With the loops (ListChanges::kLoops), all an element is rendered from: another device
// object that shows the same renders the same text.
struct DeviceList::Shown {
  std::string id;
  Device::Info info;
  std::size_t err_count;

  bool operator==(const Shown& other) const {
    return id == other.id && SameInfo(info, other.info) && err_count == other.err_count;
  }
};

struct DeviceList::Element {
  Shown shown;
  std::shared_ptr<const std::string> head;
};

std::string DeviceList::RenderDevices(bool with_loops) {
  // Read first: what changes from here on is counted after this, and the answer
  // rendered now is then not taken for the next request.
  const uint64_t device_changes = ListChanges::Now(ListChanges::kDevices);
  const uint64_t loop_changes = ListChanges::Now(ListChanges::kLoops);
  Rendered& last = rendered_[with_loops ? 1 : 0];
  {
    std::lock_guard<std::mutex> guard(rendered_mutex_);
    if (last.valid && last.device_changes == device_changes && last.loop_changes == loop_changes) {
      return last.text;
    }
  }
  const std::vector<IResource::Ptr> children = GetChildResources();
  // What every device shows besides its loops; a device that fails here or below is
  // logged on every request, so an answer without it is not kept.
  auto elements = std::make_shared<Elements>();
  std::vector<std::shared_ptr<Device>> devices;
  elements->reserve(children.size());
  devices.reserve(children.size());
  bool complete = true;
  for (const IResource::Ptr& child : children) {
    std::string id;
    try {
      id = child->GetID();
      auto device = std::dynamic_pointer_cast<Device>(child);
      if (!device) {
        throw std::invalid_argument("not a device");
      }
      const Device::Info info = device->GetInfo();
      const std::size_t err_count = with_loops ? device->GetErrorList()->Count() : 0;
      elements->push_back(Element{Shown{std::move(id), info, err_count}, nullptr});
      devices.push_back(std::move(device));
    } catch (...) {
      log_.error("Failed to publish resource '" + id);
      complete = false;
    }
  }
  std::shared_ptr<const Elements> previous;
  {
    // An alive message counts whether or not it brought anything new.
    std::lock_guard<std::mutex> guard(rendered_mutex_);
    if (last.valid) {
      previous = last.devices;
    }
    if (complete && previous && last.loop_changes == loop_changes && previous->size() == elements->size() &&
        std::equal(elements->begin(), elements->end(), previous->begin(),
                   [](const Element& a, const Element& b) { return a.shown == b.shown; })) {
      last.device_changes = device_changes;
      return last.text;
    }
  }

  std::string text;
  text.reserve(children.size() * (with_loops ? 640 : 168));
  text += '[';
  std::size_t kept = 0;  // elements of the answer
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Element& element = (*elements)[i];
    const std::size_t mark = text.size();
    try {
      // The same index nearly always holds the same device: the list is in id order
      // and devices come and go rarely.
      if (previous && i < previous->size() && (*previous)[i].shown == element.shown) {
        element.head = (*previous)[i].head;
      } else {
        element.head = std::make_shared<const std::string>(
            RenderHead(element.shown.id, element.shown.info, with_loops, element.shown.err_count));
      }
      if (kept > 0) {
        text += ',';
      }
      text.append(*element.head);
      if (with_loops) {
        AppendLoops(*devices[i], text);
      }
      text += '}';
      ++kept;
    } catch (...) {
      text.resize(mark);
      log_.error("Failed to publish resource '" + element.shown.id);
      complete = false;
    }
  }
  text += ']';
  if (complete) {
    std::lock_guard<std::mutex> guard(rendered_mutex_);
    last.valid = true;
    last.device_changes = device_changes;
    last.loop_changes = loop_changes;
    last.devices = std::move(elements);
    last.text = text;
  }
  return text;
}

void DeviceList::GetQuickInfos() {
  for (const IResource::Ptr& child : GetChildResources()) {
    try {
      const auto device = std::dynamic_pointer_cast<Device>(child);
      if (device) {
        device->RequestQuickInfos();
      }
    } catch (...) {
      OSTREL_DEBUG(log_, "GetQuickInfos: Exception while reading device " << child->GetID()
                                                                          << "; continuing with next device.");
    }
  }
}

std::vector<std::shared_ptr<Device>> DeviceList::GetDevices() {
  const std::vector<IResource::Ptr> children = GetChildResources();
  std::vector<std::shared_ptr<Device>> devices;
  devices.reserve(children.size());
  for (const IResource::Ptr& child : children) {
    if (auto device = std::dynamic_pointer_cast<Device>(child)) {
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

}  // namespace domain
