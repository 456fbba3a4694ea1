/*
 * Hands the arguments, program name first, to entry and returns its result.
 */
#include "kestrunetray/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kestrune::app::entry(args);
}
