// The station program's side of the boundary: its optional functions,
// looked up once at start-up in the process's main module.
#include "plugin/station_functions.h"

#include "plugin/module_state.h"

namespace velmora {

void BindStationFunctions() {
  using platform::FindExport;
  HMODULE station = GetModuleHandleA(nullptr);
  const auto getStationFunctions =
      FindExport<GetStationFunctionsFn>(station, "GetStationFunctions");
  if (getStationFunctions != nullptr) {
    getStationFunctions(&g_module.StationFunctions, sizeof g_module.StationFunctions);
  }
  // A station program that offers the table but leaves slot 4 empty gets
  // the platform's dialog function, like one that offers no table.
  if (g_module.StationFunctions.dialogBox == nullptr) {
    SetDialogBoxSlot(g_module.StationFunctions, DialogBoxParamA);
  }
  g_module.OKToolbarFunction = FindExport<CreateOKToolbarFn>(station, "CreateOKToolbar");
}

}  // namespace velmora
