// link: varnock_history
// Exporting a history of 100 000 encounters (10 000 players, 20 000 look-up results) to CSV; the
// goal is under 2 s. Baselines in the same run: the same rows only read from the database, and
// the finished file's bytes only written (atomically, as the export writes them).

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench_data.h"
#include "history/export_csv.h"
#include "storage/json_text.h"

namespace {

using namespace varnock;
using namespace varnock::bench;

constexpr int PLAYERS = 10'000;
// The fixture puts 1000 encounters in each match, so this number is tied to the 100 matches
// inserted there; raising it would produce match ids that have no match row.
constexpr int ENCOUNTERS = 100'000;
constexpr int LOOKUPS = 20'000;

// Player and match ids are computed rather than read back, so the rows below count on a new
// database numbering players from 1 to 10 000 and matches from 1 to 100. The fixed seed gives the
// same random picks on every run.
struct ExportFixture {
  ExportFixture() : db(scratch().path() / "export.sqlite") {
    std::mt19937_64 rng(7);
    insert_players(db, PLAYERS, rng);
    // Opened only after insert_players has committed its own transaction. One transaction for all
    // the rows spares a commit for each insert.
    Transaction tx(db.conn());
    for (int m = 0; m < 100; ++m) db.conn().exec("INSERT INTO matches(game_name, started_at) VALUES ('Apex', 'x')");
    Statement encounter = db.conn().prepare(
        "INSERT INTO encounters(player_id, match_id, game_name, source_zone, raw_ocr_text, detected_name, "
        "confidence, seen_at) VALUES (?, ?, 'Apex Legends', ?, 'raw text', 'name', ?, ?)");
    // The comma in the third name is a character that CSV needs quoted, and about a third of the
    // encounters carry it.
    const char* zones[] = {"kill_feed", "squad_list", "scoreboard, top"};
    for (int i = 0; i < ENCOUNTERS; ++i) {
      encounter.reset();
      // Integer division fills the matches in order: i = 999 still gives match 1, i = 1000 gives
      // match 2 and i = 99 999 gives match 100. The time stamps advance 7.5 s a row, about 8.7
      // days in all.
      encounter.bind(1, static_cast<std::int64_t>(1 + rng() % PLAYERS))
          .bind(2, static_cast<std::int64_t>(1 + i / 1000))
          .bind(3, zones[rng() % 3])
          .bind(4, static_cast<std::int64_t>(rng() % 100))
          .bind(5, format_utc_seconds(1.7e9 + i * 7.5))
          .run();
    }
    // Players are picked at random, so they average two results each, but some get none and others
    // several.
    Statement lookup = db.conn().prepare(
        "INSERT INTO lookup_results(player_id, source_name, confidence, last_checked_at) VALUES (?, ?, ?, ?)");
    const char* sources[] = {"verified", "backend", "tracker"};
    for (int i = 0; i < LOOKUPS; ++i) {
      lookup.reset();
      lookup.bind(1, static_cast<std::int64_t>(1 + rng() % PLAYERS))
          .bind(2, sources[rng() % 3])
          .bind(3, static_cast<std::int64_t>(rng() % 100))
          .bind(4, format_utc_seconds(1.7e9 + i))
          .run();
    }
    tx.commit();
  }
  VarnockDB db;
};

// Built on the first call, which each benchmark makes before its timed loop. The constructor calls
// scratch(), so the directory object is finished first and destroyed last: the database is closed
// before its directory is deleted.
ExportFixture& fixture() {
  static ExportFixture f;
  return f;
}

void BM_ExportHundredThousandEncounters(benchmark::State& state) {
  auto& f = fixture();
  const auto file = scratch().path() / "history.csv";
  std::size_t rows = 0;
  for (auto _ : state) {
    const ExportResult r = export_history_csv(f.db, file);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    rows = r.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_ExportHundredThousandEncounters)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the rows alone, read and dropped.
void BM_ReadExportRowsOnly(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping the access to the row, the callback's only
    // work.
    rows = f.db.visit_export_rows(std::nullopt, [](const VarnockDB::ExportEncounterRow& row, std::size_t) {
      benchmark::DoNotOptimize(row.display_name.data());
      return true;
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadExportRowsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the finished file's bytes written again, temp file, flush and rename.
void BM_WriteExportBytesOnly(benchmark::State& state) {
  auto& f = fixture();
  const auto source = scratch().path() / "bytes.csv";
  export_history_csv(f.db, source);
  // Sized to the whole file beforehand, so one fread fills it and a short read counts as a
  // failure. Reading here keeps it out of the timed loop.
  std::string bytes(std::filesystem::file_size(source), '\0');
  {
    std::FILE* in = std::fopen(source.c_str(), "rb");
    if (in == nullptr || std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) state.SkipWithError("read");
    if (in) std::fclose(in);
  }
  const auto file = scratch().path() / "copy.csv";
  for (auto _ : state) {
    const std::string error = replace_file_atomically(file, bytes);
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_WriteExportBytesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
