#pragma once
// Until bench/InProcessServer.h includes platform/can/ReadCallbacks.h and
// platform/can/FrameDelivery.h itself; nothing else includes this.
#include "platform/can/FrameDelivery.h"
#include "platform/can/ReadCallbacks.h"
