#pragma once

// Start-up after the Qt application exists: settings, the first-launch agreement, the database,
// the main window and the event loop.

#include <filesystem>

#include "storage/settings.h"

class QApplication;

namespace varnock {

class SecretStore;

bool agreement_required(const AppSettings& settings);
SettingsStatus accept_agreement(AppSettings& settings);

// Returns the exit status: 0 when the agreement is declined (before any database or window
// exists), 1 when the settings or the database cannot be opened, else the event loop's status.
int start_varnock(QApplication& app, SecretStore& secrets, const std::filesystem::path& root);

}  // namespace varnock
