#pragma once

// An X server of the test's own on a display it picks itself, for tests whose windows must not meet
// the windows of tests running in parallel on the session's display. Xvfb by default; Xorg with the
// dummy video driver where the test needs RandR monitors (several screens, a primary one placed
// anywhere in the virtual desktop), which Xvfb refuses.

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnock::test {

class PrivateDisplay {
 public:
  explicit PrivateDisplay(const std::string& screen = "1920x1080x24");
  // Xorg with the dummy driver and one virtual screen of width x height; `work_dir` keeps its
  // configuration and log.
  static PrivateDisplay xorg_dummy(int width, int height, const std::string& work_dir);
  PrivateDisplay(PrivateDisplay&& other) noexcept;
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }
  // The server's process, for a test that stops it to see a client give up on it.
  pid_t pid() const { return pid_; }

 private:
  struct NotStarted {};
  explicit PrivateDisplay(NotStarted) {}
  // Forks `argv` with a pipe for -displayfd (its descriptor replaces "{fd}") and waits for the number.
  void start(std::vector<std::string> argv);

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace varnock::test
