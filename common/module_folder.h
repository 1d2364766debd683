// Where a module's file lies, so that a tool loads its DLLs and finds its
// companions there by full path, never through the search path.
#pragma once

#include "common/win32_handles.h"

#include <array>
#include <string>
#include <string_view>

namespace common {

// The folder of module's file (null: the running program), its last
// backslash included; empty when the name does not fit in MAX_PATH.
inline std::string ModuleFolder(HMODULE module = nullptr) {
  std::array<char, MAX_PATH> file{};
  const DWORD length = GetModuleFileNameA(module, file.data(), static_cast<DWORD>(file.size()));
  if (length == 0 || length >= file.size()) return {};
  const std::string name(file.data(), length);
  const std::size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// fileName loaded from the running program's folder by full path, as the
// plug-in loads ktnlink.dll: never one that the search path would find
// elsewhere. Empty when it is not there or the folder is unknown.
inline platform::UniqueModule LoadBesideProgram(std::string_view fileName) {
  const std::string folder = ModuleFolder();
  if (folder.empty()) return platform::UniqueModule();
  return platform::UniqueModule(LoadLibraryA((folder + std::string(fileName)).c_str()));
}

}  // namespace common
