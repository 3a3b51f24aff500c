/*
 * Checks how a mode name picks a policy text, a set of allowed fields and a filtered payload, with
 * the near-miss names tried here falling back to post-match.
 */
#include "app/modes.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

TEST(Modes, OnlyTheExactLiveNameIsLive) {
  EXPECT_TRUE(is_live_mode("Live Mode"));
  for (const char* other : {"live mode", "Live  Mode", "Live Mode ", "Post-Match Mode", ""}) {
    EXPECT_FALSE(is_live_mode(other)) << other;
    EXPECT_EQ(mode_policy_text(other), mode_policy_text("Post-Match Mode")) << other;
    // Compares addresses, so the fallback has to return the shared post-match set itself; a copy
    // with equal contents would fail.
    EXPECT_EQ(&allowed_fields_for_mode(other), &POST_MATCH_ALLOWED_FIELDS) << other;
  }
  EXPECT_EQ(mode_policy_text("Live Mode").rfind("Live Mode shows identification", 0), 0u);
  EXPECT_EQ(mode_policy_text("x").rfind("Post-Match Mode may show public stats", 0), 0u);
}

TEST(Modes, FieldSets) {
  EXPECT_EQ(LIVE_ALLOWED_FIELDS.size(), 7u);
  EXPECT_EQ(LIVE_PROHIBITED_FIELDS.size(), 7u);
  EXPECT_EQ(POST_MATCH_ALLOWED_FIELDS.size(), 17u);
  for (const auto& field : LIVE_ALLOWED_FIELDS) EXPECT_TRUE(POST_MATCH_ALLOWED_FIELDS.count(field)) << field;
  for (const auto& field : LIVE_PROHIBITED_FIELDS)
    EXPECT_FALSE(POST_MATCH_ALLOWED_FIELDS.count(field)) << field;
}

TEST(Modes, FilterKeepsAllowedEntriesInPayloadOrder) {
  const std::vector<std::pair<std::string, int>> payload = {
      {"public_kd", 1}, {"weaknesses", 2}, {"seen_before", 3}, {"user_notes", 4}};
  using Kept = std::vector<std::pair<std::string, int>>;
  // Live mode keeps one entry of the four. "weaknesses" is dropped in both modes, while
  // "public_kd" and "user_notes" come back after the match.
  EXPECT_EQ(filter_display_payload(payload, "Live Mode"), (Kept{{"seen_before", 3}}));
  EXPECT_EQ(filter_display_payload(payload, "Post-Match Mode"),
            (Kept{{"public_kd", 1}, {"seen_before", 3}, {"user_notes", 4}}));
}

}  // namespace
}  // namespace varnock
