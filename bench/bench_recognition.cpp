// link: varnock_recognition
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "recognition/multiframe.h"
#include "recognition/normalizer.h"
#include "recognition/parser.h"

namespace {

using varnock::MultiFrameNameStabilizer;

void BM_ComparisonKey(benchmark::State& state) {
  const std::string tag = "Sn1per_X77";
  for (auto _ : state) benchmark::DoNotOptimize(varnock::comparison_key_for(tag));
}
BENCHMARK(BM_ComparisonKey);

// Small capitals and Greek and Cyrillic look-alikes stand among ASCII letters here, so the key is
// built from multi-byte UTF-8, unlike the pure ASCII tag of BM_ComparisonKey.
void BM_ComparisonKeyNonAscii(benchmark::State& state) {
  const std::string tag = "\u1D0D\u1D00x_\u03A1l\u0430y\u0435r";
  for (auto _ : state) benchmark::DoNotOptimize(varnock::comparison_key_for(tag));
}
BENCHMARK(BM_ComparisonKeyNonAscii);

// The two spellings differ at 1/I, at _/- and by one trailing 7, so neither equality nor equal
// length can settle the comparison.
void BM_Similarity(benchmark::State& state) {
  const std::string a = "Sn1per_X77";
  const std::string b = "SnIper-X7";
  for (auto _ : state) benchmark::DoNotOptimize(varnock::similarity(a, b));
}
BENCHMARK(BM_Similarity);

void BM_ParseKillFeed(benchmark::State& state) {
  const std::string text =
      "PlayerOne eliminated Sn1per_X\n[KNX] Alpha knocked down Bravo_7 with Sniper\nGhost#4821 joined";
  for (auto _ : state) benchmark::DoNotOptimize(varnock::parse_text(text));
}
BENCHMARK(BM_ParseKillFeed);

std::vector<std::string> random_names(std::mt19937& rng, int count) {
  static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // The first 52 entries of the alphabet are the letters, so no name starts with a digit or
    // underscore. With 5 to 13 more characters a name is 6 to 14 long.
    std::string n(1, letters[rng() % 52]);
    for (std::size_t j = 0, len = 5 + rng() % 9; j < len; ++j) n.push_back(letters[rng() % letters.size()]);
    names.push_back(n);
  }
  return names;
}

// Frames of `per_frame` names drawn from a pool, so names recur across frames like a real scoreboard.
std::vector<std::string> frames_of(int per_frame, int count) {
  std::mt19937 rng(42);
  // The pool is a third larger than a frame: 8 names for 6, 266 for 200. Draws are with
  // replacement, so a frame can repeat a name and miss others. The fixed seed gives every run the
  // same frames.
  const auto pool = random_names(rng, per_frame + per_frame / 3);
  std::vector<std::string> frames;
  for (int f = 0; f < count; ++f) {
    std::string text;
    // Every sixth name ends its line: a 6-name frame ends in a newline, a 200-name frame in a
    // space after two names on its 34th line.
    for (int i = 0; i < per_frame; ++i) text += pool[rng() % pool.size()] + (i % 6 == 5 ? "\n" : " ");
    frames.push_back(text);
  }
  return frames;
}

void run_stabilizer(benchmark::State& state, int per_frame) {
  const auto frames = frames_of(per_frame, 16);
  double now = 1'700'000'000.0;
  // The stabilizer reads time through a reference to now, so now has to outlive it. It is built
  // once, outside the loop, and keeps its state while the 16 frames repeat, one simulated second
  // apart.
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, [&now] { return now; });
  std::size_t i = 0;
  for (auto _ : state) {
    now += 1.0;
    benchmark::DoNotOptimize(stabilizer.add_frame(frames[i++ % frames.size()], 85));
  }
}

void BM_AddFrameSixNames(benchmark::State& state) {
  run_stabilizer(state, 6);
}
BENCHMARK(BM_AddFrameSixNames);

void BM_AddFrame200Names(benchmark::State& state) {
  run_stabilizer(state, 200);
}
BENCHMARK(BM_AddFrame200Names)->Unit(benchmark::kMillisecond);

// Frames through the reading overload: the confidence gate's share of a frame, and over a
// cluttered background the rules that weigh a tag against the other frames' readings.
void run_gated_stabilizer(benchmark::State& state, int per_frame, bool cluttered) {
  const auto frames = frames_of(per_frame, 16);
  std::vector<varnock::OCRResult> results;
  for (const std::string& text : frames) {
    varnock::OCRResult r;
    r.raw_text = text;
    r.confidence = 85;
    r.busy_background = cluttered;
    std::size_t start = 0;
    // The <= lets a text ending in a newline yield one last, empty row, so a 6-name frame gets a
    // row of six confidences and an empty one.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      // Without this, npos + 1 would wrap start to 0 and the loop would never end.
      if (end == std::string::npos) end = text.size();
      std::vector<double> line;
      for (std::size_t i = start; i < end; ++i) {
        // One confidence per word, taken where the word starts. It depends on the offset in the
        // whole text and stays within 40 to 99: offset 0 gives 40, offset 10 gives 40 + 70 % 60 =
        // 50.
        if (i == start || text[i - 1] == ' ') line.push_back(40.0 + static_cast<double>((i * 7) % 60));
      }
      r.word_confidences.push_back(line);
      start = end + 1;
    }
    results.push_back(r);
  }
  double now = 1'700'000'000.0;
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, [&now] { return now; });
  std::size_t i = 0;
  for (auto _ : state) {
    now += 1.0;
    benchmark::DoNotOptimize(stabilizer.add_frame(results[i++ % results.size()], {}));
  }
}

void BM_AddFrameSixNamesGated(benchmark::State& state) {
  run_gated_stabilizer(state, 6, false);
}
BENCHMARK(BM_AddFrameSixNamesGated);

void BM_AddFrameSixNamesCluttered(benchmark::State& state) {
  run_gated_stabilizer(state, 6, true);
}
BENCHMARK(BM_AddFrameSixNamesCluttered);

void BM_AddFrame200NamesCluttered(benchmark::State& state) {
  run_gated_stabilizer(state, 200, true);
}
BENCHMARK(BM_AddFrame200NamesCluttered)->Unit(benchmark::kMillisecond);

void BM_ParseMegabyteNoise(benchmark::State& state) {
  std::mt19937 rng(7);
  // Bytes are drawn singly, so the multi-byte characters mostly arrive as broken UTF-8 and
  // "killed" appears only by chance.
  const std::string alphabet = "abcdeXYZ019 _.-#[]|:\n\xE2\x80\xA2\xC3\xA9 killed ";
  std::string noise;
  while (noise.size() < (1u << 20)) noise.push_back(alphabet[rng() % alphabet.size()]);
  for (auto _ : state) benchmark::DoNotOptimize(varnock::parse_text(noise));
}
BENCHMARK(BM_ParseMegabyteNoise)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
