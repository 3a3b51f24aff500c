/*
 * Runs detection jobs one at a time on a single background thread. A posted job goes into a queue
 * under mutex_ with its settings and a fresh id; the thread takes the front entry, applies its
 * settings, runs the pipeline call that fits the job's type and hands over the answer stamped with
 * the id. A failure to open the database or OCR engine, or an exception from a job, becomes a
 * status text in the answer instead of ending the thread. Stopping raises a flag shared with the
 * pipeline, empties the queue and joins the thread.
 */
#include "detection/detection_worker.h"

#include <exception>
#include <type_traits>

namespace varnock {

namespace {

// Frames a job adds to ocr_queue_: a scan of three frames counts 3, an upload or zone test 1, the
// rest 0. Adding and subtracting must both use this figure, or the counter drifts.
int frames_of(const DetectionWorker::Job& job) {
  if (const auto* scan = std::get_if<ScanJob>(&job)) return static_cast<int>(scan->frames.size());
  if (std::holds_alternative<UploadJob>(job) || std::holds_alternative<ZoneTestJob>(job)) return 1;
  return 0;
}

JobKind kind_of(const DetectionWorker::Job& job) {
  return std::visit(
      [](const auto& j) {
        using T = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<T, ScanJob>) {
          return JobKind::scan;
        } else if constexpr (std::is_same_v<T, UploadJob>) {
          return JobKind::upload;
        } else if constexpr (std::is_same_v<T, TextJob>) {
          return JobKind::text;
        } else if constexpr (std::is_same_v<T, SearchJob>) {
          return JobKind::search;
        } else if constexpr (std::is_same_v<T, ZoneTestJob>) {
          return JobKind::zone_test;
        } else {
          return JobKind::forget_zone;
        }
      },
      job);
}

// Text and forget-zone jobs have no name of their own here and report as "Scan".
const char* feature_of(JobKind kind) {
  switch (kind) {
    case JobKind::upload:
      return "Upload Screenshot";
    case JobKind::search:
      return "Search";
    case JobKind::zone_test:
      return "Test Zone";
    default:
      return "Scan";
  }
}

}  // namespace

DetectionWorker::DetectionWorker(Setup setup, Deliver deliver)
    : setup_(std::move(setup)), deliver_(std::move(deliver)) {
  // These must be set before the thread starts, because run builds the pipeline from
  // setup_.pipeline. The counters are passed as pointers into this object.
  setup_.pipeline.cancel = cancel_;
  setup_.pipeline.ocr_queue = &ocr_queue_;
  setup_.pipeline.lookup_queue = &lookup_queue_;
  thread_ = std::thread([this] { run(); });
}

DetectionWorker::~DetectionWorker() {
  stop();
}

std::uint64_t DetectionWorker::post(std::shared_ptr<const PipelineSettings> settings, Job job) {
  const int frames = frames_of(job);
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = next_id_++;
  // A job posted after stop is dropped, yet still uses up an id; no answer will carry it.
  if (stopping_) return id;
  // Added under the lock that guards the queue, so the worker cannot take the entry and subtract
  // its frames first.
  ocr_queue_.fetch_add(frames);
  queue_.push_back(Entry{id, std::move(settings), std::move(job)});
  ++unfinished_;
  wake_.notify_one();
  return id;
}

std::size_t DetectionWorker::unfinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unfinished_;
}

void DetectionWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    cancel_->store(true);
    // Only waiting entries are subtracted here; the running job's frames were taken off when it
    // left the queue.
    for (const Entry& entry : queue_) ocr_queue_.fetch_sub(frames_of(entry.job));
    unfinished_ -= queue_.size();
    queue_.clear();
    wake_.notify_all();
  }
  // Joined without holding mutex_, which run needs in order to finish. A call from the worker's
  // own thread skips the join, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

PipelineAnswer DetectionWorker::perform(DetectionPipeline* pipeline, const std::string& open_error,
                                        const Entry& entry) {
  const JobKind kind = kind_of(entry.job);
  if (pipeline == nullptr) {
    PipelineAnswer answer;
    answer.kind = kind;
    answer.statuses.push_back(std::string(feature_of(kind)) + ": " + open_error);
    return answer;
  }
  // Without settings the job runs with whatever the pipeline was last given.
  if (entry.settings) pipeline->apply_settings(*entry.settings);
  return std::visit(
      [&](const auto& job) -> PipelineAnswer {
        using T = std::decay_t<decltype(job)>;
        if constexpr (std::is_same_v<T, ScanJob>) {
          return pipeline->scan(job);
        } else if constexpr (std::is_same_v<T, UploadJob>) {
          return pipeline->upload(job);
        } else if constexpr (std::is_same_v<T, TextJob>) {
          return pipeline->text(job);
        } else if constexpr (std::is_same_v<T, SearchJob>) {
          return pipeline->search(job);
        } else if constexpr (std::is_same_v<T, ZoneTestJob>) {
          return pipeline->test_zone(job);
        } else {
          pipeline->forget_zone(job.zone_id);
          PipelineAnswer answer;
          answer.kind = JobKind::forget_zone;
          return answer;
        }
      },
      entry.job);
}

void DetectionWorker::run() {
  // Everything the jobs touch is made on this thread and ends with it.
  std::unique_ptr<VarnockDB> db;
  std::unique_ptr<OCREngine> ocr;
  std::unique_ptr<DetectionPipeline> pipeline;
  std::string open_error;
  try {
    db = std::make_unique<VarnockDB>(setup_.database, setup_.database_clock, setup_.vfs);
    ocr = std::make_unique<OCREngine>(setup_.ocr_threshold);
    pipeline = std::make_unique<DetectionPipeline>(*db, *ocr, setup_.pipeline);
  } catch (const std::exception& e) {
    // The thread carries on without a pipeline, so that each job it takes is answered with this
    // reason.
    open_error = e.what();
    pipeline.reset();
  }

  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, nothing left
      entry = std::move(queue_.front());
      queue_.pop_front();
      // From waiting to being read: the pipeline counts the frames it reads.
      ocr_queue_.fetch_sub(frames_of(entry.job));
    }
    PipelineAnswer answer;
    try {
      answer = perform(pipeline.get(), open_error, entry);
    } catch (const std::exception& e) {
      answer.kind = kind_of(entry.job);
      answer.statuses.push_back(std::string(feature_of(answer.kind)) + ": " + e.what());
    }
    answer.job_id = entry.id;
    // The decision is made under the lock but the callback runs outside it, so the callback may
    // itself call post or unfinished without deadlocking.
    bool deliver = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deliver = !stopping_;
    }
    if (deliver && deliver_) deliver_(std::move(answer));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Lowered after delivery, so a job still counts as unfinished while its callback runs.
      if (unfinished_ > 0) --unfinished_;
    }
  }
  // The pipeline was given references to the engine and the database, so it goes first and the
  // database is closed last.
  pipeline.reset();
  ocr.reset();
  if (db) {
    try {
      db->close();
    } catch (const std::exception&) {
      // Closing must not fail; SQLite finishes the file when the process ends.
    }
  }
}

}  // namespace varnock
