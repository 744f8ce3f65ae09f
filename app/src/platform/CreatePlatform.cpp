/*
 * Binds the general platform factory to the Allwinner implementation, handing it the exit
 * callback.
 */
#include "platform/IPlatform.h"
#include "platform/allwinner/PlatformAllwinner.h"

namespace platform {

IPlatform::Ptr CreatePlatform(IPlatform::ExitCallback exit_callback) {
  return allwinner::PlatformAllwinner::Create(std::move(exit_callback));
}

}  // namespace platform
