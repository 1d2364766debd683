// Clearing memory that held key material or card data, in a way the
// compiler may not drop as a dead store. Portable: the codecs use it too.
#pragma once

#include <cstddef>
#include <cstring>

namespace ktn {

// A plain memset, at memory speed, and then a barrier that tells the
// compiler the cleared bytes may be read through the pointer, so the stores
// stay.
inline void Wipe(void* bytes, std::size_t count) noexcept {
  std::memset(bytes, 0, count);
#if defined(__GNUC__)
  asm volatile("" : : "r"(bytes) : "memory");
#else
  // Without the barrier: read every byte back through a volatile pointer.
  volatile unsigned char sink = 0;
  for (std::size_t i = 0; i < count; ++i) sink |= static_cast<volatile unsigned char*>(bytes)[i];
  (void)sink;
#endif
}

// Wipes count bytes at bytes when it goes out of scope, whichever way the
// scope ends: for a buffer that a call fills with card data.
class WipeOnExit {
 public:
  WipeOnExit(void* bytes, std::size_t count) noexcept : bytes_(bytes), count_(count) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(bytes_, count_); }

 private:
  void* bytes_;
  std::size_t count_;
};

}  // namespace ktn
