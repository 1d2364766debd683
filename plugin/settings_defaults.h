// The defaults of the plug-in's settings that a tool offers too, free of the
// Windows headers and of the settings record.
#pragma once

#include <cstdint>

namespace velmora {

// The bill type of a station whose Velmora.ini has none, or an empty one.
inline constexpr int32_t kDefaultBillType = 6;

}  // namespace velmora
