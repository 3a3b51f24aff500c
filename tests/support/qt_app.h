#pragma once

class QApplication;

namespace varnock::test {

// The one QApplication of a test process, created on first use (needs the private X display).
QApplication& qt_app();

}  // namespace varnock::test
