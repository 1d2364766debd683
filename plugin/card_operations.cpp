// placeholder
#include "plugin/station_host.h"

extern "C" int32_t ReadCardInfo(CardInfo*) { return 99; }
extern "C" int32_t DoCardTransaction(CardInfo*, int32_t) { return 99; }
extern "C" int32_t SetReaderDisplayText(...) { return 0; }
extern "C" int32_t EjectCard(...) { return 0; }
