// Clearing memory that held key material or card data, in a way the
// compiler may not drop as a dead store. Portable: the codecs use it too.
#pragma once

#include <cstddef>

namespace ktn {

inline void Wipe(void* bytes, std::size_t count) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  while (count-- > 0) *p++ = 0;
}

}  // namespace ktn
