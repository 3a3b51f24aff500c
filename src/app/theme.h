#pragma once

#include <QString>

namespace varnock {

// The main window's dark theme with its green accent; dialogs without a parent keep the
// platform look.
QString _app_stylesheet();

}  // namespace varnock
