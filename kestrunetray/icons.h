// The tray's status images: the logo's badge in the colour of a connection state.
#pragma once

#include "kestrunetray/logo/image.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {

// Amber while connecting or reconnecting, green when connected, red for every other
// value (Disconnected, Failed and numbers outside the enum alike).
logo::Rgba stateColour(State state);

// The 32-pixel badge for the state.
logo::Image stateImage(State state);

}  // namespace kestrune::app
