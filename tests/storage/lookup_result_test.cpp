/*
 * Checks the JSON text that evidence_json makes from a LookupResult, and when has_error counts a
 * status as an error. The results come from make_result, and tests that need other values then
 * assign the fields directly. One test pins the whole text with its key order and spacing; the
 * others search the text for a fragment or parse it with nlohmann::json and compare values. The
 * escaping tests need both ways, since parsing alone would hide whether a character was escaped.
 */
#include "storage/lookup_result.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace varnock {
namespace {

// A result built from its four leading fields only, the others at their defaults.
LookupResult make_result(std::string source_name, std::string source_type, std::string source_url,
                         std::string matched_username) {
  LookupResult result;
  result.source_name = std::move(source_name);
  result.source_type = std::move(source_type);
  result.source_url = std::move(source_url);
  result.matched_username = std::move(matched_username);
  return result;
}

bool is_ascii(const std::string& text) {
  // Read as unsigned char, because with a signed char a byte such as 0xC3 is negative and would
  // pass as ASCII.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

TEST(LookupResultJson, DefaultsAreWrittenWithSortedKeysAndNullErrorStatus) {
  LookupResult result = make_result("Varnock API", "backend", "", "Sn1per_X");
  EXPECT_EQ(result.platform, "");
  EXPECT_EQ(result.confidence, 0);
  EXPECT_FALSE(result.error_status.has_value());
  EXPECT_FALSE(result.cached);
  EXPECT_EQ(result.evidence_json(),
            R"({"api_response_summary": "", "cached": false, "confidence": 0, "error_status": null, )"
            R"("evidence_text": "", "last_checked_at": "", "matched_username": "Sn1per_X", "platform": "", )"
            R"("source_name": "Varnock API", "source_type": "backend", "source_url": ""})");
}

TEST(LookupResultJson, EveryFieldReachesTheJson) {
  LookupResult result =
      make_result("Varnock Verified", "verified_profile", "https://example.test/p?a=1&b=\"2\"", "Ghost");
  // The values differ from the defaults, so a field that is left out or written as a constant
  // shows up. The quotes, line break, tab and backslash also have to survive escaping and parsing.
  result.platform = "pc";
  result.evidence_text = "line1\nline2\ttab \\ slash";
  result.confidence = 96;
  result.last_checked_at = "2024-05-01T12:34:56+00:00";
  result.api_response_summary = "verified_profile_directory";
  result.error_status = "rate_limited";
  result.cached = true;
  const auto parsed = nlohmann::json::parse(result.evidence_json());
  // Four members come from make_result and seven are set above. A new field in the JSON breaks
  // this count and should get its own check here.
  EXPECT_EQ(parsed.size(), 11u);
  EXPECT_EQ(parsed["source_url"], result.source_url);
  EXPECT_EQ(parsed["evidence_text"], result.evidence_text);
  EXPECT_EQ(parsed["confidence"], 96);
  EXPECT_EQ(parsed["error_status"], "rate_limited");
  EXPECT_EQ(parsed["cached"], true);
  EXPECT_EQ(parsed["platform"], "pc");
  EXPECT_EQ(parsed["api_response_summary"], "verified_profile_directory");
  EXPECT_EQ(parsed["last_checked_at"], result.last_checked_at);
}

TEST(LookupResultJson, TextOutsideAsciiIsEscaped) {
  struct Case {
    const char* name;
    const char* escaped;
  };
  const Case cases[] = {
      {"Jos\xc3\xa9", "Jos\\u00e9"},               // é
      {"\xce\xa1la", "\\u03a1la"},                 // Greek capital rho
      {"x\xf0\x9f\x98\x80y", "x\\ud83d\\ude00y"},  // U+1F600 as a surrogate pair
      {"\xef\xbc\xa1", "\\uff21"},                 // full-width A
  };
  for (const auto& c : cases) {
    LookupResult result = make_result(c.name, "local", "", c.name);
    const std::string json = result.evidence_json();
    EXPECT_TRUE(is_ascii(json)) << json;
    // The closing quote belongs to the pattern, so extra characters after the escaped name would
    // make the search fail.
    EXPECT_NE(json.find(std::string("\"source_name\": \"") + c.escaped + "\""), std::string::npos) << json;
    EXPECT_EQ(nlohmann::json::parse(json)["source_name"], c.name);
  }
}

TEST(LookupResultJson, BytesThatAreNotUtf8StillGiveValidAsciiJson) {
  // The name is split so that 'b' is not read as a further digit of \xff. The username is a lone
  // 0xC3, which starts a two-byte sequence that never gets its second byte.
  LookupResult result = make_result(
      "a\xff"
      "b",
      "local", "", "\xc3");
  const std::string json = result.evidence_json();
  EXPECT_TRUE(is_ascii(json)) << json;
  EXPECT_NE(json.find("\"source_name\": \"a\\ufffdb\""), std::string::npos) << json;
  // U+FFFD is EF BF BD in UTF-8, so the parsed username is exactly one replacement character.
  EXPECT_EQ(nlohmann::json::parse(json)["matched_username"], "\xef\xbf\xbd");
}

TEST(LookupResultJson, ReflectsChangesMadeAfterConstruction) {
  LookupResult result = make_result("manual", "creator", "https://example.test/u", "u");
  const std::string before = result.evidence_json();
  // The JSON must follow the fields at the time of each call, so a text kept from the first call
  // would fail here.
  result.confidence = 88;
  const std::string after = result.evidence_json();
  EXPECT_NE(before, after);
  // The comma ends the number, so 880 would not match.
  EXPECT_NE(after.find("\"confidence\": 88,"), std::string::npos) << after;
}

TEST(LookupResultJson, EmptyErrorStatusIsNoError) {
  LookupResult result = make_result("a", "b", "", "d");
  // The optional holds a value here, yet has_error must be false; testing has_value() alone would
  // not be enough.
  result.error_status = "";
  EXPECT_FALSE(result.has_error());
  result.error_status = "lookups_disabled";
  EXPECT_TRUE(result.has_error());
}

}  // namespace
}  // namespace varnock
