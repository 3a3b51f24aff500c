#pragma once

// An X server of the test's own (Xvfb on a display it picks itself), for tests whose windows must
// not meet the windows of tests running in parallel on the session's display.

#include <sys/types.h>

#include <string>

namespace varnock::test {

class PrivateDisplay {
 public:
  explicit PrivateDisplay(const std::string& screen = "1920x1080x24");
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace varnock::test
