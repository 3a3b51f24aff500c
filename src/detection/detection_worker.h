#pragma once

// The thread that reads and identifies, so the window never waits for OCR, a database write or the
// verification service.
//
// One worker, not one per kind of work: scans, uploads and searches share the OCR engine (about
// 150 ms to start, and not to be shared between threads), the database connection and the
// stabilizers; taken one after another they are stored in the order the window handed them over,
// which is the order the history has always recorded. The window keeps capture (it owns the X
// connection, and a capture costs about a millisecond) and everything it shows.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "detection/detection_pipeline.h"

namespace varnock {

class DetectionWorker {
 public:
  struct Setup {
    std::filesystem::path database;  // opened by the worker: a connection belongs to its thread
    std::string vfs;
    WallClock database_clock;
    bool ocr_threshold = false;
    // The worker fills in cancel and the queue counters.
    DetectionPipeline::Options pipeline;
  };
  using Job = std::variant<ScanJob, UploadJob, TextJob, SearchJob, ForgetZoneJob, ZoneTestJob>;
  // Called on the worker's thread with each job's answer, in the order the jobs were posted.
  using Deliver = std::function<void(PipelineAnswer)>;

  DetectionWorker(Setup setup, Deliver deliver);
  ~DetectionWorker();
  DetectionWorker(const DetectionWorker&) = delete;
  DetectionWorker& operator=(const DetectionWorker&) = delete;

  // Queues a job with the settings it is to run with; returns its id (as its answer carries it).
  std::uint64_t post(std::shared_ptr<const PipelineSettings> settings, Job job);

  // For closing: a service request in progress is aborted, queued jobs are dropped, the running
  // job stores what it has read without identifying more, and no answer is delivered any more.
  // Returns once the thread has ended. Calling it again does nothing.
  void stop();

  // Frames waiting for OCR or being read; names waiting to be identified or being identified.
  int ocr_queue() const { return ocr_queue_.load(); }
  int lookup_queue() const { return lookup_queue_.load(); }
  // Jobs posted whose answers have not been delivered yet.
  std::size_t unfinished() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::shared_ptr<const PipelineSettings> settings;
    Job job;
  };
  void run();
  PipelineAnswer perform(DetectionPipeline* pipeline, const std::string& open_error, const Entry& entry);

  Setup setup_;
  Deliver deliver_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> ocr_queue_{0};
  std::atomic<int> lookup_queue_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  std::size_t unfinished_ = 0;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varnock
