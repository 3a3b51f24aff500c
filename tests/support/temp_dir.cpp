/*
 * Provides scratch directories, temporary environment changes and whole-file reading and writing
 * for tests. Both classes do their work in the constructor and undo it in the destructor, so scope
 * decides how long a change lasts.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
namespace {
// The C runtime's environment: an empty value removes the variable.
int setenv(const char* name, const char* value, int) {
  // The third argument is ignored because _putenv_s always overwrites.
  return _putenv_s(name, value);
}
int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
}  // namespace
#endif

namespace varnock::test {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, created only when nothing has it yet.
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const auto candidate =
        std::filesystem::temp_directory_path() / ("varnock-test-" + std::to_string(random()));
    std::error_code ec;
    // create_directory answers false for a name already taken, so path_ stays empty and another
    // number is tried.
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary directory");
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "varnock-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, hence the modifiable string.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal without throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // The flag tells an unset variable from an empty one. The value is copied before setenv, which
    // may invalidate getenv's pointer.
    had_old_ = true;
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings unchanged on Windows.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << bytes;
}

}  // namespace varnock::test
