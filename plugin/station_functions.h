// The station program's optional functions, looked up once at start-up in
// the process's main module.
#pragma once

namespace velmora {

// Fills g_module.StationFunctions through the station program's
// GetStationFunctions; without it, or when it leaves the dialog slot empty,
// the dialog slot gets the platform's DialogBoxParamA. Keeps the station
// program's CreateOKToolbar, or null.
void BindStationFunctions();

}  // namespace velmora
