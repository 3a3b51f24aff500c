#pragma once

// Data the benchmarks share: a scratch directory per process and a history of gamer-tag-like
// players inserted in one transaction.

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "recognition/normalizer.h"
#include "storage/database.h"
#include "storage/time_stamps.h"

namespace varnock::bench {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "varnock-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

// Gamer-tag-like names: syllables, sometimes a separator, a number or a capital I.
inline std::string make_name(std::mt19937_64& rng) {
  static const char* const SYLLABLES[] = {
      "sha", "dow", "fox", "ni", "ght", "owl", "sn", "iper", "ghost", "ri", "der", "zed", "ka", "lyx", "mo",
      "rph", "vex", "tor", "qu", "in",  "bla", "ze", "cro",  "wn",    "xX", "Xx",  "py",  "ro", "lu",  "na"};
  std::string name;
  const int parts = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < parts; ++i) {
    std::string s = SYLLABLES[rng() % std::size(SYLLABLES)];
    if (rng() % 3 == 0) s[0] = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 32 : s[0]);
    name += s;
    if (rng() % 5 == 0) name += '_';
  }
  if (rng() % 2 == 0) name += std::to_string(rng() % 1000);
  return name;
}

// Inserts players with their keys in one transaction; every fifth has been seen since in
// another written form of the same key, so its display name differs from its canonical one.
inline void insert_players(VarnockDB& db, int count, std::mt19937_64& rng) {
  Transaction tx(db.conn());
  Statement insert = db.conn().prepare(
      "INSERT OR IGNORE INTO players(canonical_name, display_name, normalized_name, first_seen_at, "
      "last_seen_at, "
      "created_at, updated_at, total_detections, total_matches_seen, highest_confidence) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 1, 1, 50)");
  int inserted = 0;
  while (inserted < count) {
    std::string name = make_name(rng) + std::to_string(inserted);
    std::string display = name;
    if (inserted % 5 == 0) {
      for (char& c : display) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
    }
    const std::string stamp = format_utc_seconds(1.7e9 + inserted);
    insert.reset();
    insert.bind(1, name).bind(2, display).bind(3, comparison_key_for(name)).bind(4, stamp).bind(5, stamp);
    insert.bind(6, stamp).bind(7, stamp);
    insert.run();
    inserted += db.conn().changes();
  }
  tx.commit();
}

}  // namespace varnock::bench
