// What the journal says of the settings in force: the start line
// "settings ..." (and "pin-malformed ..." when the pin refuses every
// transaction), written at load and again whenever the settings read
// before a transaction differ from those in force, so that the journal
// always shows what a transaction ran under. Never the pin's value.
#pragma once

namespace velmora {

void JournalSettingsInForce();

}  // namespace velmora
