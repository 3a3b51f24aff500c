/*
 * Turns pictures, plain text and searched tags into stored detections and notification hits,
 * collected in a PipelineAnswer. Scans pass through a stabilizer kept per zone, while uploads and
 * plain text are parsed at once; both then meet in record(), which drops blocked names, stores the
 * others and hands them to identify() for look-up, scoring and the gate. A search stores its tag
 * itself, then scores the given link or joins identify(). These steps read the settings copy left
 * by apply_settings(), so that call must come before the job it is meant for.
 */
#include "detection/detection_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "identity/lookup.h"
#include "identity/scoring.h"
#include "recognition/parser.h"
#include "recognition/unicode_text.h"

namespace varnock {

namespace {

// Round half to even, as stored confidences are whole numbers.
std::int64_t rounded_percent(double fraction) {
  // nearbyint follows the current rounding mode, by default half to even: 0.125 gives 12 and 0.375
  // gives 38, where std::round would turn the first into 13.
  return static_cast<std::int64_t>(std::nearbyint(fraction * 100.0));
}

std::string joined_raw_texts(const std::vector<SharedText>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "\n---\n";
    joined += texts[i].str();
  }
  return joined;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Counts one item in or out of a queue figure for the length of a scope.
class Queued {
 public:
  // A null counter makes the whole object a no-op. Otherwise n_ holds what this scope still has to
  // give back.
  Queued(std::atomic<int>* counter, int n) : counter_(counter), n_(n) {
    if (counter_) counter_->fetch_add(n_);
  }
  // Gives back whatever done_one() has not, also on an early return or an exception: with 3 items
  // counted in and 1 done, it subtracts 2.
  ~Queued() {
    if (counter_) counter_->fetch_sub(n_);
  }
  void done_one() {
    if (counter_ && n_ > 0) {
      counter_->fetch_sub(1);
      --n_;
    }
  }
  Queued(const Queued&) = delete;
  Queued& operator=(const Queued&) = delete;

 private:
  std::atomic<int>* counter_;
  int n_;
};

// Runs a part of a job; a failure of the database or the settings becomes a status message named
// after the feature, and the rest of the job is given up, as a failed action of the window would.
template <class Action>
void guarded(const char* feature, PipelineAnswer& answer, Action&& action) {
  // The action writes straight into the answer, so what it added before the exception stays there
  // beside the message.
  try {
    action();
  } catch (const std::exception& e) {
    answer.statuses.push_back(std::string(feature) + ": " + e.what());
  } catch (...) {
    answer.statuses.push_back(std::string(feature) + ": unexpected failure");
  }
}

}  // namespace

std::set<std::string> blocked_names(const SettingsReader& settings) {
  std::set<std::string> lowered;
  const ordered_json blocklist = settings.get(keys::BLOCKLIST);
  // A setting that is not a list blocks nothing, and entries that are not text are skipped.
  if (!blocklist.is_array()) return lowered;
  for (const auto& entry : blocklist)
    if (entry.is_string()) lowered.insert(unicode::to_lower(entry.get<std::string>()));
  return lowered;
}

// gate_ must read options_, not the parameter, which has been moved from by then. This relies on
// options_ being declared before gate_ in the class. The gate runs on default settings until
// apply_settings() is called.
DetectionPipeline::DetectionPipeline(VarnockDB& db, OCREngine& ocr, Options options)
    : db_(db),
      ocr_(ocr),
      options_(std::move(options)),
      gate_(NotificationSettings{}, nullptr,
            options_.wall_clock ? options_.wall_clock : WallClock(utc_epoch_seconds)) {}

// Defined here because the header only forward-declares LookupEngine, and unique_ptr needs the
// full type to delete it.
DetectionPipeline::~DetectionPipeline() = default;

void DetectionPipeline::apply_settings(const PipelineSettings& settings) {
  settings_ = settings.values;
  // The gate's cooldowns stay; only its settings follow the window's.
  gate_.settings = settings.notifications;
  // Only drops the engine; lookup_engine() builds the new one when a look-up next needs it. With
  // an unchanged generation the engine and its session live on across jobs.
  if (settings.lookup_generation != lookup_generation_) {
    lookup_generation_ = settings.lookup_generation;
    lookup_engine_.reset();
  }
}

LookupEngine& DetectionPipeline::lookup_engine() {
  if (!lookup_engine_) {
    // A fresh engine brings a fresh HTTP session with the settings as they are now.
    session_ = std::make_shared<HttpClient>();
    if (!options_.ca_file.empty()) session_->set_ca_file(options_.ca_file);
    if (options_.cancel) session_->set_cancel_flag(options_.cancel);
    // The engine is given the addresses of settings_ and db_. apply_settings() assigns settings_
    // in place, so that address stays valid, and the declaration order destroys the engine before
    // the settings.
    lookup_engine_ = std::make_unique<LookupEngine>(&settings_, &db_, session_, options_.allow_network);
    if (!options_.verified_directory.empty())
      lookup_engine_->set_verified_directory(options_.verified_directory);
    if (options_.wall_clock) lookup_engine_->set_clock(options_.wall_clock);
  }
  return *lookup_engine_;
}

// The zone's name is used only when its stabilizer is created. A renamed zone keeps the old one
// until forget_zone() removes it.
MultiFrameNameStabilizer& DetectionPipeline::stabilizer_for(RowId zone_id, const std::string& zone_name) {
  auto it = stabilizers_.find(zone_id);
  if (it == stabilizers_.end()) {
    it = stabilizers_
             .emplace(zone_id, MultiFrameNameStabilizer(
                                   zone_name, 3, 2, 86, 20.0,
                                   options_.wall_clock ? options_.wall_clock : WallClock(system_wall_clock)))
             .first;
  }
  return it->second;
}

void DetectionPipeline::forget_zone(RowId zone_id) {
  // An id without a stabilizer is simply ignored. The zone's next scan starts with an empty one.
  stabilizers_.erase(zone_id);
}

PipelineAnswer DetectionPipeline::test_zone(const ZoneTestJob& job) {
  PipelineAnswer answer;
  answer.kind = JobKind::zone_test;
  Queued reading(options_.ocr_queue, 1);
  ZoneTestAnswer test;
  test.zone_name = job.zone_name;
  // The view borrows the job's pixels without copying them, so the picture must outlive the read.
  const ImageView view{job.picture.pixels.data(), job.picture.width, job.picture.height, 3, 0};
  OCRTrace trace;
  const OCRResult result = ocr_.ocr_image(view, &trace);
  if (auto notice = ocr_.take_notice()) answer.statuses.push_back(std::move(*notice));
  test.engine_input = std::move(trace.text_map);
  test.bands = std::move(trace.bands);
  test.second_reader = std::move(trace.second_reader);
  test.text = result.raw_text;
  test.confidence = result.confidence.value_or(0.0);
  test.error = result.error;
  for (const ParsedName& name : parse_text(result.raw_text, job.ignore_words)) test.tags.push_back(name.display_name);
  answer.zone_test = std::move(test);
  return answer;
}

PipelineAnswer DetectionPipeline::scan(const ScanJob& job) {
  PipelineAnswer answer;
  answer.kind = JobKind::scan;
  // Counts every frame in before the first is read, so the figure shows the whole backlog and
  // falls frame by frame.
  Queued waiting(options_.ocr_queue, static_cast<int>(job.frames.size()));
  // The guard surrounds the whole loop: an exception gives up the remaining zones too, whereas a
  // capture or OCR error reported as a value skips just its own zone.
  guarded("Scan", answer, [&] {
    for (const ZoneFrame& frame : job.frames) {
      if (frame.capture_error) {
        waiting.done_one();
        ++answer.dropped_scans;
        answer.statuses.push_back(*frame.capture_error);
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      const RgbImage& picture = frame.picture;
      const OCRResult result =
          ocr_.ocr_image(ImageView{picture.pixels.data(), picture.width, picture.height, 3, 0});
      // Released before the look-ups below, so slow network work does not show as frames waiting
      // for OCR.
      waiting.done_one();
      if (auto notice = ocr_.take_notice()) answer.statuses.push_back(std::move(*notice));
      // Recorded before the error check, so a reading that failed still counts in the timings.
      answer.scan_ms.push_back(frame.capture_ms + elapsed_ms(start));
      if (result.error) {
        answer.statuses.push_back(*result.error);
        continue;
      }
      answer.raw_text = result.raw_text;
      // The reading's overload: tags read with too little confidence never reach the stabilizer.
      const std::vector<StableName> stable =
          stabilizer_for(frame.zone_id, frame.zone_name).add_frame(result, job.context.ignore_words);
      if (stable.empty()) continue;
      std::vector<Candidate> candidates;
      for (const StableName& name : stable) {
        answer.stable_names.push_back(name);
        candidates.push_back({name.display_name, name.source_zone, joined_raw_texts(name.raw_texts),
                              rounded_percent(name.ocr_confidence)});
      }
      // Runs once per zone, so one zone's names are stored and identified before the next picture
      // is read.
      record(candidates, job.context, answer);
      // Even when every name was blocked: the window redraws after each batch.
      answer.refresh_dashboard = true;
    }
  });
  return answer;
}

PipelineAnswer DetectionPipeline::upload(const UploadJob& job) {
  PipelineAnswer answer;
  answer.kind = JobKind::upload;
  OCRResult result;
  {
    // The inner block ends the OCR count before parsing and look-ups begin.
    Queued waiting(options_.ocr_queue, 1);
    result = ocr_.ocr_image(job.path);
  }
  if (auto notice = ocr_.take_notice()) answer.statuses.push_back(std::move(*notice));
  if (result.error) {
    // A failed reading returns here: nothing is parsed or stored, and no dashboard refresh is
    // asked for.
    answer.ocr_warning = *result.error;
    return answer;
  }
  answer.raw_text = result.raw_text;
  guarded("Upload Screenshot", answer, [&] {
    // The confidence is cut, not rounded: 87.9 is passed on as 87, and a missing one as 0.
    parse_and_record(result.raw_text, "uploaded_screenshot",
                     static_cast<int>(std::trunc(result.confidence.value_or(0.0))), job.context, answer);
  });
  return answer;
}

PipelineAnswer DetectionPipeline::text(const TextJob& job) {
  PipelineAnswer answer;
  answer.kind = JobKind::text;
  guarded("Scan", answer,
          [&] { parse_and_record(job.raw_text, job.source_zone, job.ocr_confidence, job.context, answer); });
  return answer;
}

void DetectionPipeline::parse_and_record(const std::string& raw_text, const std::string& source_zone,
                                         int ocr_confidence, const DetectionContext& context,
                                         PipelineAnswer& answer) {
  std::vector<Candidate> candidates;
  // Every name found shares the full text and one confidence, capped at 100.
  for (const ParsedName& name : parse_text(raw_text, context.ignore_words))
    candidates.push_back({name.display_name, source_zone, raw_text, std::min(ocr_confidence, 100)});
  record(candidates, context, answer);
  // Also when no name was found.
  answer.refresh_dashboard = true;
}

void DetectionPipeline::record(const std::vector<Candidate>& candidates, const DetectionContext& context,
                               PipelineAnswer& answer) {
  const std::set<std::string> blocked = blocked_names(settings_);
  Queued waiting(options_.lookup_queue, static_cast<int>(candidates.size()));
  for (const Candidate& name : candidates) {
    // Both sides are lower-cased, so an entry "Foo" also blocks "FOO". A blocked name is neither
    // stored nor looked up.
    if (blocked.count(unicode::to_lower(name.display_name))) {
      waiting.done_one();
      continue;
    }
    const RowId player_id = db_.save_detection(name.display_name, context.stored_game, name.source_zone,
                                               name.raw_text, name.confidence, context.match_id);
    // Closing: the sighting is kept, the look-up is left for the next one.
    if (!cancelled()) identify(player_id, name.display_name, context, answer);
    // Asked again because the flag may be set during identify(). The loop goes on, so the
    // remaining names are still stored, without look-ups.
    if (cancelled()) answer.cancelled = true;
    waiting.done_one();
  }
}

void DetectionPipeline::identify(RowId player_id, const std::string& username,
                                 const DetectionContext& context, PipelineAnswer& answer) {
  std::vector<LookupResult> results = lookup_engine().lookup_username(username, player_id, context.game, "");
  // A request stopped because the program is closing is no answer: store no score from it.
  for (const LookupResult& result : results)
    if (result.error_status == HTTP_CANCELLED) return;

  const std::optional<PlayerRow> player = db_.player(player_id);
  // The caller stored the present sighting first, so it is taken off: a total of 5 scores as 4
  // earlier ones. A missing player gives -1, which is raised to 0 below.
  const int previous = static_cast<int>(player ? player->total_detections - 1 : -1);
  const Score score = score_lookup(username, results, std::max(previous, 0));

  // All results get the joint score, but cached ones are not saved again. This comes before the
  // minimum check, so low-scoring results are stored as well and only their hit is withheld.
  for (LookupResult& result : results) {
    result.confidence = score.confidence;
    if (!result.cached) db_.save_lookup_result(player_id, result);
  }

  if (score.confidence < settings_.get(keys::MINIMUM_CONFIDENCE)) return;

  // Sources "B", "A", "B" become "A + B". The type instead comes from the first error-free result
  // in look-up order, and the flag lets an empty type count as found.
  std::set<std::string> names;  // distinct, code-point order
  std::string source_type;
  bool have_type = false;
  for (const LookupResult& result : results) {
    if (result.has_error()) continue;
    names.insert(result.source_name);
    if (!have_type) {
      source_type = result.source_type;
      have_type = true;
    }
  }
  std::string summary;
  bool first = true;
  for (const std::string& name : names) {
    if (!first) summary += " + ";
    summary += name;
    first = false;
  }
  // An empty join (no source, or one without a name) reads as a public source.
  if (summary.empty()) summary = "public source";
  MatchInputs inputs;
  inputs.source_type = source_type;
  inputs.verification_status = score.label;
  MatchDecision decision = gate_.decide_match(username, score.confidence, summary, inputs);
  if (decision.passed) answer.hits.push_back(std::move(decision));
}

PipelineAnswer DetectionPipeline::search(const SearchJob& job) {
  PipelineAnswer answer;
  answer.kind = JobKind::search;
  guarded("Search", answer, [&] {
    const std::string& tag = job.tag;
    if (tag.empty()) return;
    RowId player_id = 0;
    // Caught here so that an unusable tag ends the search quietly; other exceptions reach
    // guarded() and become a status message.
    try {
      player_id = db_.save_detection(tag, job.context.game, "manual_search", "manual_search", 0,
                                     job.context.match_id);
    } catch (const std::invalid_argument&) {
      return;  // the tag cleans to nothing: nothing to store or look up
    }
    Queued waiting(options_.lookup_queue, 1);
    // With a link, this one result is scored and stored in place of a username look-up.
    if (!job.profile_url.empty()) {
      LookupResult result = lookup_engine().manual_profile_result(tag, "manual", job.profile_url,
                                                                  std::nullopt, job.context.game);
      const Score score = score_lookup(tag, {result});
      result.confidence = score.confidence;
      db_.save_lookup_result(player_id, result);
      // No minimum before this gate: a link the user gave is always worth asking about.
      MatchDecision decision = gate_.decide_match(tag, score.confidence, "manual profile", MatchInputs{});
      if (decision.passed) answer.hits.push_back(std::move(decision));
    } else if (!cancelled()) {
      identify(player_id, tag, job.context, answer);
    }
    answer.refresh_dashboard = true;
  });
  return answer;
}

}  // namespace varnock
