/*
 * Checks the tray image of each state by its size, one pixel inside the dot and a comparison with
 * a badge drawn directly.
 */
#include "kestrunetray/icons.h"

#include <gtest/gtest.h>

#include "kestrunetray/logo/logo.h"

namespace kestrune::app {
namespace {

TEST(StateImage, BadgeInTheStateColour) {
  const logo::Rgba red{215, 58, 73, 255}, amber{240, 162, 2, 255}, green{46, 160, 67, 255};
  struct Case {
    int state;
    logo::Rgba colour;
  };
  // States are given as plain integers so that 9 and -1 can be cast too and shown to fall back to
  // red.
  for (const Case c : {Case{0, red}, Case{1, amber}, Case{2, green}, Case{3, amber}, Case{4, red}, Case{9, red},
                       Case{-1, red}}) {
    const logo::Image img = stateImage(static_cast<State>(c.state));
    ASSERT_EQ(img.width(), 32) << c.state;
    ASSERT_EQ(img.height(), 32) << c.state;
    EXPECT_EQ(img.at(25, 25), c.colour) << c.state << ": the dot";
    EXPECT_EQ(img, logo::Badge(32, c.colour)) << c.state;
  }
  EXPECT_EQ(stateImage(State::Disconnected), stateImage(State::Failed));
  EXPECT_NE(stateImage(State::Connecting), stateImage(State::Connected));
}

}  // namespace
}  // namespace kestrune::app
