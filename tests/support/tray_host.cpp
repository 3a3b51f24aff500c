/*
 * Runs the tray program as a child process, silenced through /dev/null, and ends it with SIGTERM,
 * waiting so that no zombie remains.
 */
#include "support/tray_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnock::test {

TrayHost::TrayHost() {
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
           static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit skips the exit handlers copied from the test process.
    _exit(127);
  }
}

void TrayHost::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a second stop, such as the destructor's, do nothing.
  pid_ = -1;
}

}  // namespace varnock::test
