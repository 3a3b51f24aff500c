#pragma once

// A history export on a thread of its own, with a connection of its own to the database file, so
// the window never waits for it; progress and the result come back through the event loop.

#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "history/export_csv.h"

class QWidget;

namespace varnock {

class ExportJob : public QObject {
  Q_OBJECT
 public:
  // match_id: one match, nullopt for every match.
  ExportJob(std::filesystem::path database, std::filesystem::path file, std::optional<RowId> match_id,
            QObject* parent = nullptr);
  // Cancels a running export and waits for its thread.
  ~ExportJob() override;
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  void start();
  // The export stops at its next row and writes nothing.
  void cancel();
  bool running() const { return thread_.joinable() && !done_; }

 signals:
  void progress(qulonglong done, qulonglong total);
  // Once, on the thread that owns the job.
  void finished(int status, qulonglong rows, const QString& error);  // status: ExportResult::Status

 private:
  std::filesystem::path database_;
  std::filesystem::path file_;
  std::optional<RowId> match_id_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Below this many rows an export is quick enough to run without a progress dialog.
inline constexpr std::size_t EXPORT_PROGRESS_DIALOG_ROWS = 5000;

// Exports on an ExportJob and waits for it in a nested event loop; from `rows` (the count the
// caller read) of EXPORT_PROGRESS_DIALOG_ROWS on, a modal progress dialog with a Cancel button shows
// meanwhile.
ExportResult export_with_progress(QWidget* parent, const std::filesystem::path& database,
                                  const std::filesystem::path& file, std::optional<RowId> match_id,
                                  std::size_t rows);

}  // namespace varnock
