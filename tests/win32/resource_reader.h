// The plug-in's resources as bytes, a bounds-checked reader of the
// little-endian records they hold (dialog templates, bitmaps), and the one
// walker of an extended dialog template, for the dialog tests.
#pragma once

#include "common/win32_handles.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// A control as the template or the live dialog has it: rectangle in dialog
// units (template) or pixels of the client area (live).
struct DialogControl {
  int id = 0;
  std::string className;  // "Button", "Edit", "Static" for the predefined ones
  std::string text;
  DWORD style = 0;
  RECT rect{};
};

struct DialogTemplate {
  bool ok = false;  // an extended template, read to its end
  DWORD style = 0;
  int x = 0, y = 0, width = 0, height = 0;  // dialog units
  std::string caption;
  int fontPoints = 0;
  std::string font;
  std::vector<DialogControl> controls;  // in template (= tab) order
};

// The predefined classes by the ordinals the template stores.
inline std::string PredefinedClass(const std::string& name) {
  if (name == "#128") return "Button";
  if (name == "#129") return "Edit";
  if (name == "#130") return "Static";
  return name;
}

// An extended dialog template (DLGTEMPLATEEX): little-endian words,
// strings of UTF-16 units, items aligned on four bytes.
inline DialogTemplate ReadDialogTemplate(ResourceBytes bytes) {
  DialogTemplate dialog;
  ResourceReader in(bytes);
  if (in.U16() != 1 || in.U16() != 0xFFFF) return dialog;
  in.U32();  // help id
  in.U32();  // extended style
  dialog.style = in.U32();
  const uint16_t count = in.U16();
  dialog.x = in.S16();
  dialog.y = in.S16();
  dialog.width = in.S16();
  dialog.height = in.S16();
  in.SzOrOrd();  // menu
  in.SzOrOrd();  // class
  dialog.caption = in.SzOrOrd();
  if ((dialog.style & DS_SETFONT) != 0) {
    dialog.fontPoints = in.U16();
    in.U16();  // weight
    in.U8();   // italic
    in.U8();   // character set
    dialog.font = in.SzOrOrd();
  }
  for (uint16_t i = 0; i < count && in.ok(); ++i) {
    in.AlignTo4();
    in.U32();  // help id
    in.U32();  // extended style
    DialogControl control;
    control.style = in.U32();
    const int x = in.S16(), y = in.S16(), width = in.S16(), height = in.S16();
    control.rect = {x, y, x + width, y + height};
    control.id = static_cast<int32_t>(in.U32());
    control.className = PredefinedClass(in.SzOrOrd());
    control.text = in.SzOrOrd();
    in.Skip(in.U16());  // creation data
    dialog.controls.push_back(control);
  }
  dialog.ok = in.ok();
  return dialog;
}

}  // namespace dialog_test
