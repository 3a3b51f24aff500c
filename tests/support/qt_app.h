#pragma once

#include <functional>

class QApplication;
class QWidget;

namespace varnock::test {

// The one QApplication of a test process, created on first use (needs the private X display).
QApplication& qt_app();

// Runs step every 20 ms on the event loop (also inside a modal dialog's loop) until it answers
// true: the way a test acts on a dialog that a function under test opens and waits for.
void when(std::function<bool()> step);

// Saves a picture of the widget as build/artifacts/<name> for reviewers.
void save_artifact(QWidget& widget, const char* name);

}  // namespace varnock::test
