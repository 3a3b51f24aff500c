#pragma once

// How the accuracy benchmarks score a reading against the tags drawn in a picture: by comparison
// key, one picture at a time, summed per group of pictures.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "recognition/normalizer.h"

namespace varnock::bench {

struct Tally {
  int images = 0;
  int truth = 0;
  int found = 0;
  int near = 0;  // not found, but a reported key is at least 86 similar (the system's "same name")
  int false_tags = 0;

  void add(const Tally& o) {
    images += o.images;
    truth += o.truth;
    found += o.found;
    near += o.near;
    false_tags += o.false_tags;
  }
  double recall() const { return truth == 0 ? 0.0 : static_cast<double>(found) / truth; }
  double near_recall() const { return truth == 0 ? 0.0 : static_cast<double>(found + near) / truth; }
  double false_per_image() const { return images == 0 ? 0.0 : static_cast<double>(false_tags) / images; }
};

// One picture: the drawn tags against the keys reported; the missed and invented keys are added to
// the lists given.
inline Tally score(const std::vector<std::string>& truth, const std::set<std::string>& reported_keys,
                   std::vector<std::string>* missed = nullptr, std::vector<std::string>* invented = nullptr) {
  std::set<std::string> truth_keys;
  for (const std::string& t : truth) truth_keys.insert(comparison_key_for(t));
  Tally t;
  t.images = 1;
  t.truth = static_cast<int>(truth_keys.size());
  for (const std::string& k : truth_keys) {
    if (reported_keys.count(k) != 0) {
      ++t.found;
    } else {
      if (std::any_of(reported_keys.begin(), reported_keys.end(),
                      [&](const std::string& r) { return similarity_of_keys(k, r) >= 86; })) {
        ++t.near;
      }
      if (missed != nullptr) missed->push_back(k);
    }
  }
  for (const std::string& k : reported_keys) {
    if (truth_keys.count(k) == 0) {
      ++t.false_tags;
      if (invented != nullptr) invented->push_back(k);
    }
  }
  return t;
}

// A group's name as a benchmark counter: spaces become underscores, ">=" becomes "ge".
inline std::string counter_name(const std::string& group) {
  std::string out;
  for (char c : group) {
    if (c == ' ') {
      out += '_';
    } else if (c == '>' || c == '=') {
      out += c == '>' ? "ge" : "";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace varnock::bench
