#pragma once
// The child "devices" of the device manager: the parent of every field-bus device,
// with an aggregated view of all devices and the quick-info poll of all of them.

#include <boost/noncopyable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remoteitf/Resource.h"

namespace log4cpp {
class Category;
}

namespace domain {

class Device;

// Threads: web-server workers walk and read the list (GetChildByID, Get,
// GetChildren); the event loop adds devices (discovery), removes them (a silent NEW
// device deletes itself) and polls them. The children map is guarded by the list's
// own mutex, and the mutex is never held while a device is called or released: a
// device takes its own lock and, when destroyed, the bus service's registry lock,
// which the event loop holds while it calls into the list. The last answers and
// what they show are guarded by rendered_mutex_, which is held only to compare and
// copy them; no lock is taken inside either mutex.
class DeviceList : public remoteitf::Resource,
                   public boost::noncopyable,
                   public std::enable_shared_from_this<DeviceList> {
 public:
  using Ptr = std::shared_ptr<DeviceList>;

  explicit DeviceList(std::string id);
  ~DeviceList() override;

  static Ptr Create(std::string id);

  // Child operations of the resource base, made safe against concurrent use.
  IResource::Ptr GetChildByID(std::string id) override;
  void AddChild(IResource::Ptr child) override;
  void RemoveAllChilds() override;
  std::vector<IResource::Ptr> GetChildResources() override;
  void DeleteChild(std::string id) override;

  // Appends one element per device ("id", "state", "vendor-id", "device-type",
  // "software-version", "num-control-loops", "temperature" for vendor 5 type 1 only,
  // "err-state"); a device that cannot be shown is logged and skipped.
  PTreePtr GetChildren(PTreePtr tree) override;

  // GET: the elements of GetChildren; with the request parameter "cloops" each element
  // also carries "err-count" (stored errors) and "cloops", one entry per control loop with its "id", the cached quick
  // info's "payload" (hex) and "timestamp", so that a client sees every loop of every
  // device in one request instead of one per loop.
  void Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;

  // RequestQuickInfos() of every device; a device that fails does not stop the others.
  void GetQuickInfos();

  // The devices in id order (children that are not devices are left out).
  std::vector<std::shared_ptr<Device>> GetDevices();

 private:
  // What an element shows of its device besides the loops: an answer is the same
  // text as long as every device shows the same and no loop changed.
  struct Shown;
  // One device of an answer: what it shows and its element's text without the
  // loops and the closing brace, kept for the next answer (shared by answers, never
  // changed once made).
  struct Element;
  using Elements = std::vector<Element>;
  // The last answer of one kind (with or without the loops), its devices and the
  // counts of ListChanges read before anything of it was.
  struct Rendered {
    bool valid = false;
    uint64_t device_changes = 0;
    uint64_t loop_changes = 0;
    std::shared_ptr<const Elements> devices;
    std::string text;
  };

  // The elements as one JSON array; the last answer again when nothing it shows has
  // changed since (ListChanges). An answer anew takes each device's part from the
  // last one while the device shows the same, and each loop's from the loop.
  std::string RenderDevices(bool with_loops);

  log4cpp::Category& log_;
  std::mutex mutex_;  // guards the children of the resource base
  std::mutex rendered_mutex_;
  Rendered rendered_[2];  // without and with the loops; guarded by rendered_mutex_
};

}  // namespace domain
