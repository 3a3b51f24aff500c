#pragma once

// A real tray host (trayer) on the current display, for as long as the object lives.

#include <sys/types.h>

namespace varnock::test {

class TrayHost {
 public:
  TrayHost();
  ~TrayHost() { stop(); }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace varnock::test
