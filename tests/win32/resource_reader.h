// The plug-in's resources as bytes, and a bounds-checked reader of the
// little-endian records they hold (dialog templates, bitmaps), for the
// dialog tests' checks of the templates.
#pragma once

#include "common/win32_handles.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dialog_test {

struct ResourceBytes {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
};

inline ResourceBytes ModuleResource(HMODULE module, const char* name, LPCSTR type) {
  HRSRC found = FindResourceA(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  return {static_cast<const uint8_t*>(LockResource(loaded)), SizeofResource(module, found)};
}

// Little-endian reads from a resource, bounds checked.
class ResourceReader {
 public:
  explicit ResourceReader(ResourceBytes bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::size_t offset() const { return offset_; }
  void AlignTo4() { offset_ = (offset_ + 3) & ~std::size_t{3}; }
  void Skip(std::size_t count) { Take(count); }
  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? p[0] : 0;
  }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return p ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p ? static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24)
             : 0;
  }
  int16_t S16() { return static_cast<int16_t>(U16()); }
  // A template string (UTF-16, ASCII expected here) or "#n" for an ordinal.
  std::string SzOrOrd() {
    uint16_t first = U16();
    if (first == 0xFFFF) {
      std::string ordinal(1, '#');
      ordinal += std::to_string(U16());
      return ordinal;
    }
    std::string text;
    for (; first != 0 && ok_; first = U16()) text += first < 0x80 ? static_cast<char>(first) : '?';
    return text;
  }

 private:
  const uint8_t* Take(std::size_t count) {
    if (!ok_ || bytes_.data == nullptr || count > bytes_.size - std::min(offset_, bytes_.size)) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = bytes_.data + offset_;
    offset_ += count;
    return p;
  }
  ResourceBytes bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};
}  // namespace dialog_test
