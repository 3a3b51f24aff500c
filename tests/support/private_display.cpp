/*
 * Starts an X server as a child process and learns its display number through a pipe. Both ways of
 * starting share start(), which blocks until the server reports a number or closes the pipe. The
 * object owns the process: moving hands it over, and destruction ends it.
 */
#include "support/private_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <utility>

namespace varnock::test {

PrivateDisplay::PrivateDisplay(const std::string& screen) {
  start({"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
}

PrivateDisplay PrivateDisplay::xorg_dummy(int width, int height, const std::string& work_dir) {
  // The modeline uses the smallest blanking, one pixel per step: width 1920 gives 1920 1921 1922
  // 1923. The stream is a temporary, so the file is flushed and closed before the server reads it.
  const std::string mode = std::to_string(width) + "x" + std::to_string(height);
  // No input devices and no VT: the server must run inside a container or CI job without either.
  std::ofstream(work_dir + "/xorg.conf") << R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline ")" << mode << "\" 100.0 " << width
                                         << ' ' << width + 1 << ' ' << width + 2 << ' ' << width + 3 << ' '
                                         << height << ' ' << height + 1 << ' ' << height + 2 << ' '
                                         << height + 3 << R"(
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes ")" << mode << R"("
    Virtual )" << width << ' ' << height << R"(
  EndSubSection
EndSection
)";
  PrivateDisplay display{NotStarted{}};
  display.start({"Xorg", "-displayfd", "{fd}", "-config", work_dir + "/xorg.conf", "-configdir",
                 work_dir + "/xorg.conf.d", "-logfile", work_dir + "/xorg.log", "-nolisten", "tcp",
                 "-noreset", "-novtswitch", "-sharevts"});
  return display;
}

// The source is left with pid -1, so its destructor does not kill the server it gave away.
PrivateDisplay::PrivateDisplay(PrivateDisplay&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

void PrivateDisplay::start(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0) return;
  for (std::string& arg : argv)
    if (arg == "{fd}") arg = std::to_string(fds[1]);
  std::vector<char*> args;
  // The pointers refer into argv's strings, so they are collected after "{fd}" has been replaced.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // -displayfd: the server picks a free display itself and writes its number once it listens.
    execvp(args[0], args.data());
    // Reached only if exec fails; _exit skips the parent's exit handlers and buffered output.
    _exit(127);
  }
  // Without closing this copy of the write end, the read below would never see end of file if the
  // server died.
  close(fds[1]);
  std::string number;
  char c;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace varnock::test
