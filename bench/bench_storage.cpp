// link: varnock_storage
// The encounter database at the size years of play give it: detections against 100 000 players,
// the dashboard of a 200-player match in a history of 20 000 players, 500 000 encounters and
// 100 000 lookup results, and a player's lookup results among 100 000 rows. Each big database is
// built once per process in a temporary directory. Baselines: the plain forms of the same
// questions (every stored name keyed afresh; encounters joined with lookup results).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "recognition/normalizer.h"
#include "storage/database.h"

namespace {

using namespace varnock;
namespace fs = std::filesystem;

using namespace varnock::bench;

// --- save_detection against 100 000 players

struct DetectionFixture {
  DetectionFixture() : db(scratch().path() / "detections.sqlite") {
    std::mt19937_64 rng(1);
    insert_players(db, 100'000, rng);
  }
  VarnockDB db;
};

DetectionFixture& detection_fixture() {
  static DetectionFixture fixture;
  return fixture;
}

void BM_SaveDetectionOfANewName(benchmark::State& state) {
  auto& f = detection_fixture();
  std::mt19937_64 rng(99);
  int n = 0;
  RowId highest = 0;
  double created = 0;
  for (auto _ : state) {
    // Names of the stored kind, made unique; the counter shows how many became new players.
    const std::string name = make_name(rng) + "_q" + std::to_string(n++);
    const RowId id = f.db.save_detection(name, "Apex", "kill_feed", name, 80);
    if (id > highest) {
      highest = id;
      created += 1;
    }
  }
  state.counters["new_player_share"] = n > 0 ? created / n : 0.0;
}
BENCHMARK(BM_SaveDetectionOfANewName)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The search alone, for a name that matches nobody: the part of a new detection that grows
// with the history.
void BM_FindSimilarPlayerMiss(benchmark::State& state) {
  auto& f = detection_fixture();
  std::mt19937_64 rng(5);
  int n = 0;
  for (auto _ : state) {
    const std::string name = make_name(rng) + "_m" + std::to_string(n++);
    benchmark::DoNotOptimize(f.db.find_similar_player(name));
  }
}
BENCHMARK(BM_FindSimilarPlayerMiss)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The two halves of that search: reading the names from the file, and grading the keys.
void BM_ReadEveryPlayerName(benchmark::State& state) {
  auto& f = detection_fixture();
  for (auto _ : state) {
    Statement s = f.db.conn().prepare(
        "SELECT id, display_name, canonical_name, normalized_name FROM players ORDER BY id");
    std::size_t bytes = 0;
    while (s.step()) bytes += s.get_text_view(1).size() + s.get_text_view(3).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadEveryPlayerName)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_GradeEveryStoredKey(benchmark::State& state) {
  auto& f = detection_fixture();
  std::vector<std::string> keys;
  {
    Statement s = f.db.conn().prepare("SELECT normalized_name FROM players ORDER BY id");
    while (s.step()) keys.push_back(s.get_text(0));
  }
  const std::string query = comparison_key_for("Nobody_Like_Us_42");
  for (auto _ : state) {
    int best = 0;
    for (const auto& k : keys) best = std::max(best, similarity_of_keys(query, k));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_GradeEveryStoredKey)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The floor of every write: one small transaction and its synchronous flush to the file.
void BM_OneCommitFloor(benchmark::State& state) {
  auto& f = detection_fixture();
  std::int64_t n = 0;
  for (auto _ : state) f.db.set_setting("bench.counter", n++);
}
BENCHMARK(BM_OneCommitFloor)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The first new name after opening the file also keys the renamed players' display names once.
void BM_SaveDetectionFirstAfterOpening(benchmark::State& state) {
  detection_fixture();
  std::mt19937_64 rng(7);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<VarnockDB>(scratch().path() / "detections.sqlite");
    const std::string name = make_name(rng) + "_first" + std::to_string(n++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(db->save_detection(name, "Apex", "kill_feed", name, 80));
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveDetectionFirstAfterOpening)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Baseline: the fuzzy search as plainly defined, every stored display name keyed afresh.
void BM_FuzzySearchKeyingEveryName(benchmark::State& state) {
  auto& f = detection_fixture();
  std::vector<std::string> displays;
  {
    Statement s = f.db.conn().prepare("SELECT display_name FROM players ORDER BY id");
    while (s.step()) displays.push_back(s.get_text(0));
  }
  int n = 0;
  for (auto _ : state) {
    const std::string name = "Nobody_Like_Us_" + std::to_string(n++);
    int hits = 0;
    for (const auto& d : displays) {
      if (are_likely_duplicates(name, d, 90)) {
        ++hits;
        break;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_FuzzySearchKeyingEveryName)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// --- dashboard of a 200-player match

struct DashboardFixture {
  DashboardFixture() : db(scratch().path() / "dashboard.sqlite") {
    constexpr int PLAYERS = 20'000;
    constexpr int ENCOUNTERS = 500'000;
    constexpr int LOOKUPS = 100'000;
    constexpr int MATCHES = 2'500;
    std::mt19937_64 rng(3);
    Transaction tx(db.conn());
    Statement player = db.conn().prepare(
        "INSERT INTO players(canonical_name, display_name, normalized_name, first_seen_at, last_seen_at, "
        "created_at, updated_at, total_detections, total_matches_seen, highest_confidence) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 25, 1, 50)");
    for (int i = 0; i < PLAYERS; ++i) {
      const std::string name = "player" + std::to_string(i);
      const std::string stamp = format_utc_seconds(1.7e9 + static_cast<double>(rng() % 10'000'000));
      player.reset();
      player.bind(1, name).bind(2, name).bind(3, name).bind(4, stamp).bind(5, stamp).bind(6, stamp).bind(
          7, stamp);
      player.run();
    }
    Statement match = db.conn().prepare("INSERT INTO matches(game_name, started_at) VALUES ('Apex', ?)");
    for (int i = 0; i < MATCHES; ++i) {
      match.reset();
      match.bind(1, format_utc_seconds(1.7e9 + i * 1800.0));
      match.run();
    }
    // The target match: 200 distinct players with a few encounters each; the rest spread at random.
    target_match = MATCHES;
    Statement encounter = db.conn().prepare(
        "INSERT INTO encounters(player_id, match_id, game_name, source_zone, raw_ocr_text, detected_name, "
        "confidence, seen_at) VALUES (?, ?, 'Apex', 'kill_feed', 'raw text of the zone', ?, ?, ?)");
    int written = 0;
    for (int p = 0; p < 200; ++p) {
      for (int k = 0; k < 3; ++k, ++written) {
        encounter.reset();
        const auto player_id = static_cast<std::int64_t>(1 + (p * 97) % PLAYERS);
        encounter.bind(1, player_id).bind(2, target_match).bind(3, "player" + std::to_string(player_id - 1));
        encounter.bind(4, static_cast<std::int64_t>(rng() % 101))
            .bind(5, format_utc_seconds(1.8e9 + written));
        encounter.run();
      }
    }
    for (; written < ENCOUNTERS; ++written) {
      encounter.reset();
      const auto player_id = static_cast<std::int64_t>(1 + rng() % PLAYERS);
      encounter.bind(1, player_id).bind(2, static_cast<std::int64_t>(1 + rng() % (MATCHES - 1)));
      encounter.bind(3, "player" + std::to_string(player_id - 1))
          .bind(4, static_cast<std::int64_t>(rng() % 101));
      encounter.bind(5, format_utc_seconds(1.7e9 + written));
      encounter.run();
    }
    static const char* const SOURCES[] = {"local", "manual", "Varnock API", "Varnock Verified",
                                          "tracker.example"};
    Statement lookup = db.conn().prepare(
        "INSERT INTO lookup_results(player_id, source_name, source_type, source_url, matched_username, "
        "confidence, "
        "evidence_json, evidence_text, last_checked_at) VALUES (?, ?, 'backend', ?, 'someone', ?, '{}', '', "
        "?)");
    for (int i = 0; i < LOOKUPS; ++i) {
      lookup.reset();
      lookup.bind(1, static_cast<std::int64_t>(1 + rng() % PLAYERS))
          .bind(2, SOURCES[rng() % std::size(SOURCES)]);
      lookup.bind(3, "https://profiles.example/" + std::to_string(rng() % 100'000));
      lookup.bind(4, static_cast<std::int64_t>(rng() % 101)).bind(5, format_utc_seconds(1.7e9 + i * 60.0));
      lookup.run();
    }
    tx.commit();
    lookup_player = 1 + static_cast<std::int64_t>(rng() % PLAYERS);
  }
  VarnockDB db;
  RowId target_match = 0;
  RowId lookup_player = 0;
};

DashboardFixture& dashboard_fixture() {
  static DashboardFixture fixture;
  return fixture;
}

void BM_DashboardOfA200PlayerMatch(benchmark::State& state) {
  auto& f = dashboard_fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = f.db.dashboard_players(f.target_match);
    rows = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DashboardOfA200PlayerMatch)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Baseline: the dashboard as one join of encounters with lookup results, grouped afterwards.
void BM_DashboardAsOneJoin(benchmark::State& state) {
  auto& f = dashboard_fixture();
  for (auto _ : state) {
    Statement s = f.db.conn().prepare(
        "SELECT p.*, MAX(e.confidence), MAX(l.source_name), MAX(l.source_url) FROM players p "
        "LEFT JOIN encounters e ON e.player_id = p.id LEFT JOIN lookup_results l ON l.player_id = p.id "
        "WHERE e.match_id = ? GROUP BY p.id ORDER BY p.last_seen_at DESC");
    s.bind(1, f.target_match);
    int rows = 0;
    while (s.step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DashboardAsOneJoin)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_DashboardOfEveryPlayer(benchmark::State& state) {
  auto& f = dashboard_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db.dashboard_players());
}
BENCHMARK(BM_DashboardOfEveryPlayer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// --- a player's lookup results among 100 000 rows

void BM_LookupResultsForPlayer(benchmark::State& state) {
  auto& f = dashboard_fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = f.db.lookup_results_for_player(f.lookup_player);
    rows = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LookupResultsForPlayer)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
