/*
 * Runs a CSV export of the history on a worker thread and brings its outcome back as Qt signals.
 * start() opens a database connection inside the thread, runs the export and emits finished() on
 * success and on failure alike. The atomic cancel_ and done_ flags are the state both threads
 * share. export_with_progress() wraps a job in a nested event loop, so its caller gets a plain
 * return value while the window keeps handling events.
 */
#include "app/export_job.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <exception>
#include <memory>

namespace varnock {

ExportJob::ExportJob(std::filesystem::path database, std::filesystem::path file, std::optional<RowId> match_id,
                     QObject* parent)
    : QObject(parent), database_(std::move(database)), file_(std::move(file)), match_id_(match_id) {}

ExportJob::~ExportJob() {
  // Cancelling first keeps the join short; destroying a std::thread that is still joinable would
  // end the program.
  cancel();
  if (thread_.joinable()) thread_.join();
}

void ExportJob::cancel() {
  cancel_ = true;
}

void ExportJob::start() {
  // The thread stays joinable after its work is done, so a job runs once and a later start() does
  // nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    ExportResult result;
    try {
      // A connection belongs to the thread that opened it.
      VarnockDB db(database_);
      ExportOptions options;
      options.match_id = match_id_;
      options.cancel = &cancel_;
      options.progress = [this](std::size_t done, std::size_t total) { emit progress(done, total); };
      result = export_history_csv(db, file_, options);
    } catch (const std::exception& e) {
      // An exception leaving the thread function would terminate the program, so it becomes a
      // Failed result.
      result.status = ExportResult::Status::Failed;
      result.error = e.what();
    }
    // Set before the signal, so running() is already false when a finished() handler asks.
    done_ = true;
    // Emitted from this thread: the connection queues it to the job's own thread.
    emit finished(static_cast<int>(result.status), result.rows, QString::fromStdString(result.error));
  });
}

ExportResult export_with_progress(QWidget* parent, const std::filesystem::path& database,
                                  const std::filesystem::path& file, std::optional<RowId> match_id,
                                  std::size_t rows) {
  // Declared first and so destroyed last, after the dialog and the loop its signals reach.
  ExportJob job(database, file, match_id);
  ExportResult result;
  QEventLoop loop;
  QObject::connect(&job, &ExportJob::finished, &loop, [&](int status, qulonglong written, const QString& error) {
    result.status = static_cast<ExportResult::Status>(status);
    result.rows = written;
    result.error = error.toStdString();
    loop.quit();
  });
  std::unique_ptr<QProgressDialog> dialog;
  if (rows >= EXPORT_PROGRESS_DIALOG_ROWS) {
    dialog = std::make_unique<QProgressDialog>("Exporting history…", "Cancel", 0, 100, parent);
    dialog->setObjectName("export_progress");
    dialog->setWindowTitle("Export History");
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    QObject::connect(&job, &ExportJob::progress, dialog.get(), [&](qulonglong done, qulonglong total) {
      // 1500 of 6000 rows show as 25; a total of 0 counts as complete and avoids the division.
      dialog->setValue(total == 0 ? 100 : static_cast<int>(done * 100 / total));
    });
    QObject::connect(dialog.get(), &QProgressDialog::canceled, &job, &ExportJob::cancel);
    dialog->setValue(0);
  }
  job.start();
  loop.exec();
  return result;
}

}  // namespace varnock
