// Where a module's file lies: the plug-in's own folder holds its settings
// file, its journal and the preferred ktnlink.dll.
#pragma once

#include <windows.h>

#include <string>

namespace velmora {

// The directory part of module's full file name (null: the process's
// executable), its last backslash included; empty when the name could not
// be had in full within MAX_PATH characters.
std::string ModuleDirectory(HMODULE module);

}  // namespace velmora
