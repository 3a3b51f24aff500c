#pragma once

// Real input events for tests: xdotool sends them through the X server's XTEST extension, as a
// user's keyboard and mouse would arrive, to whatever window they reach.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace varnock::test {

inline void xdotool(const std::string& args) {
  const std::string command = "xdotool " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace varnock::test
