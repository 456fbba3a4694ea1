/*
 * Maps a connection state to a fixed opaque colour and has logo::Badge draw the 32-pixel tray
 * image in that colour.
 */
#include "kestrunetray/icons.h"

#include "kestrunetray/logo/logo.h"

namespace kestrune::app {

logo::Rgba stateColour(State state) {
  switch (state) {
    case State::Connecting:
    case State::Reconnecting: return {240, 162, 2, 255};
    case State::Connected: return {46, 160, 67, 255};
    default: return {215, 58, 73, 255};
  }
}

logo::Image stateImage(State state) { return logo::Badge(32, stateColour(state)); }

}  // namespace kestrune::app
