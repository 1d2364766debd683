// One entry of a loaded module's import address table pointed at another
// function for the life of an object: a test's fake of a platform function
// as that module, and only that module, calls it.
#pragma once

#include <windows.h>

#include <bit>
#include <string_view>

namespace ktn::test {

// The slot of module's import address table through which it calls
// function of dll (compared without regard to case), or null. Only imports
// by name, as the linker records them, are looked at.
inline void** FindImportSlot(HMODULE module, std::string_view dll, std::string_view function) {
  auto* const base = reinterpret_cast<uint8_t*>(module);
  if (base == nullptr) return nullptr;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return nullptr;
  const auto sameName = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
  };
  for (const auto* d =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       d->Name != 0; ++d) {
    // Without the names' table the slots hold addresses only.
    if (d->OriginalFirstThunk == 0 ||
        !sameName(reinterpret_cast<const char*>(base + d->Name), dll)) {
      continue;
    }
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (function == reinterpret_cast<const char*>(byName->Name)) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

// Points module's import of dll!function at replacement until destroyed,
// then back at what it held. patched() is false when the import was not
// found or its slot could not be written; nothing changed then.
class ScopedImportPatch {
 public:
  template <typename Fn>
  ScopedImportPatch(HMODULE module, std::string_view dll, std::string_view function, Fn replacement)
      : slot_(FindImportSlot(module, dll, function)) {
    if (slot_ == nullptr) return;
    original_ = *slot_;
    if (!Write(std::bit_cast<void*>(replacement))) slot_ = nullptr;
  }
  ~ScopedImportPatch() {
    if (slot_ != nullptr) Write(original_);
  }
  ScopedImportPatch(const ScopedImportPatch&) = delete;
  ScopedImportPatch& operator=(const ScopedImportPatch&) = delete;

  bool patched() const { return slot_ != nullptr; }

  // What the slot held before: the platform's function.
  template <typename Fn>
  Fn original() const {
    return std::bit_cast<Fn>(original_);
  }

 private:
  bool Write(void* value) {
    DWORD old = 0;
    if (!VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old)) return false;
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
    return true;
  }

  void** slot_;
  void* original_ = nullptr;
};

}  // namespace ktn::test
