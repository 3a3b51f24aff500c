/*
 * Gives tests one shared QApplication, a polling helper that runs inside the event loop, and a way
 * to save a widget's picture.
 */
#include "support/qt_app.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <filesystem>

namespace varnock::test {

QApplication& qt_app() {
  // QApplication keeps references to argc and argv, so they must be static.
  static int argc = 1;
  static char name[] = "varnock-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);  // lives until exit, as Qt expects
  return *app;
}

void when(std::function<bool()> step) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, step = std::move(step)] {
    if (step()) {
      timer->stop();
      // Deletion is deferred because this runs inside the timer's own signal.
      timer->deleteLater();
    }
  });
  timer->start(20);
}

void save_artifact(QWidget& widget, const char* name) {
  widget.show();
  if (!QTest::qWaitForWindowExposed(&widget)) return;
  QTest::qWait(50);
  const std::filesystem::path artifacts = std::filesystem::path(VARNOCK_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  widget.grab().save(QString::fromStdString((artifacts / name).string()));
}

}  // namespace varnock::test
