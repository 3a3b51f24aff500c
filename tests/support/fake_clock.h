#pragma once

#include <functional>

namespace varnock::test {

// A settable clock in seconds; clock() hands out a callable for code that takes an injectable clock.
class FakeClock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const { return now_; }
  void set(double t) { now_ = t; }
  void advance(double seconds) { now_ += seconds; }
  std::function<double()> clock() {
    return [this] { return now_; };
  }

 private:
  double now_;
};

}  // namespace varnock::test
