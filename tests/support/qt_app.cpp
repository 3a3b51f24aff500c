#include "support/qt_app.h"

#include <QApplication>

namespace varnock::test {

QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "varnock-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);  // lives until exit, as Qt expects
  return *app;
}

}  // namespace varnock::test
