#include "plugin/module_directory.h"

#include <array>

namespace velmora {

std::string ModuleDirectory(HMODULE module) {
  std::array<char, MAX_PATH> file{};
  const DWORD length = GetModuleFileNameA(module, file.data(), file.size());
  // A name that fills the buffer may have been cut short.
  if (length == 0 || length >= file.size()) return {};
  const std::string name(file.data(), length);
  const std::size_t slash = name.rfind('\\');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

}  // namespace velmora
