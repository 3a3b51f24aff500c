#pragma once

// Captures what the process writes to file descriptor 1 between construction and finish(), so a test can
// check the one line the program may print. Output is small; the pipe's buffer holds it.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace varnock::test {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    saved_ = ::dup(1);
    ::dup2(fds_[1], 1);
    ::close(fds_[1]);
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores standard output and returns everything written meanwhile.
  std::string finish() {
    if (saved_ < 0) return captured_;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) captured_.append(buffer, static_cast<size_t>(n));
    ::close(fds_[0]);
    return captured_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string captured_;
};

}  // namespace varnock::test
