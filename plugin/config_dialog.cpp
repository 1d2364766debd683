// placeholder
#include "plugin/station_host.h"

extern "C" int32_t ReaderConfiguration(HWND) { return -1; }
