#pragma once
// Until every file includes util/Log.h itself.
#include "util/Log.h"
