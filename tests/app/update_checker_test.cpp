/*
 * Checks how versions are ordered and how update metadata is read from a file or over HTTP. Both
 * sources go through check_for_update, which reports failures as a short name in the result's
 * error field. The lower-level loader returns either the metadata or that name.
 */
#include "app/update_checker.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

TEST(VersionKey, PiecesAreNumbersOfAnyLength) {
  using Key = std::vector<std::string>;
  // The expected keys show the rule: text is split at dots and hyphens, digits are kept and
  // leading zeros dropped, so 0 and beta both become an empty piece.
  EXPECT_EQ(_version_tuple("0.1.0"), (Key{"", "1", ""}));
  EXPECT_EQ(_version_tuple("0.1.0-rc1"), (Key{"", "1", "", "1"}));
  EXPECT_EQ(_version_tuple("1.0.0-beta"), (Key{"1", "", "", ""}));
  EXPECT_EQ(_version_tuple("r7"), (Key{"7"}));
  EXPECT_EQ(_version_tuple("2.05"), (Key{"2", "5"}));

  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Pieces compare as numbers held in text, the one with more digits being greater. When all
  // shared pieces are equal the shorter key is less, as with 0.1.0 and 0.1.0.0.
  const Case cases[] = {
      {"0.1.0", "0.2.0", true},
      {"0.2.0", "0.1.0", false},
      {"0.1.0", "0.1.0", false},
      {"0.1.0", "0.1.0-rc1", true},
      {"0.1.0", "0.1.0.0", true},
      {"2.05", "2.5", false},
      {"1.99999999999999999999999", "1.100000000000000000000000", true},  // beyond 64 bits
      {"0.1.0", "r7", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

class UpdateFile : public ::testing::Test {
 protected:
  UpdateInfo check(const std::string& text) {
    test::write_file(dir / "update_metadata.json", text);
    return check_for_update("0.1.0", (dir / "update_metadata.json").string());
  }
  test::TempDir dir;
};

TEST_F(UpdateFile, ReadsTheMetadataAndComparesVersions) {
  UpdateInfo info = check(
      R"({"latest_version": "0.2.0", "download_url": "https://x.invalid/v", "release_notes": "Faster"})");
  EXPECT_TRUE(info.update_available);
  EXPECT_EQ(info.latest_version, "0.2.0");
  EXPECT_EQ(info.download_url, "https://x.invalid/v");
  EXPECT_EQ(info.release_notes, "Faster");
  EXPECT_EQ(info.error, "");

  // Without latest_version the caller's own version stands in, so nothing newer is reported.
  info = check(R"({"download_url": "x"})");
  EXPECT_FALSE(info.update_available);
  EXPECT_EQ(info.latest_version, "0.1.0");

  // Values that are not strings are taken as their JSON text. The number 2 gives the key {2},
  // which beats the empty first piece of 0.1.0.
  info = check(R"({"latest_version": 2, "release_notes": ["a"]})");
  EXPECT_TRUE(info.update_available);
  EXPECT_EQ(info.latest_version, "2");
  EXPECT_EQ(info.release_notes, R"(["a"])");
}

TEST_F(UpdateFile, FailuresHaveShortNames) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{not json", "JSONDecodeError"},
      {"[1, 2]", "NotAnObject"},
      {"\xff\xfe{}", "UnicodeDecodeError"},
  };
  for (const auto& c : cases) {
    const UpdateInfo info = check(c.text);
    EXPECT_EQ(info.error, c.error) << c.text;
    EXPECT_FALSE(info.update_available);
    EXPECT_EQ(info.latest_version, "0.1.0");
  }
  EXPECT_EQ(check_for_update("0.1.0", (dir / "missing.json").string()).error, "FileNotFoundError");
  EXPECT_EQ(check_for_update("0.1.0", dir.path().string()).error, "IsADirectoryError");
  // A device would be read for ever; a file is read whole, so it has the fetched feed's cap.
  EXPECT_EQ(check_for_update("0.1.0", "/dev/zero").error, "OSError");
  // Padding of the cap less 2 bytes plus the two braces lands exactly on the cap. Leading spaces
  // are valid JSON, so this still parses, and one more byte is refused.
  const std::string at_cap = std::string(DEFAULT_MAX_RESPONSE_BYTES - 2, ' ') + "{}";
  EXPECT_EQ(check(at_cap).error, "");
  EXPECT_EQ(check(at_cap + " ").error, "ResponseTooLarge");
  EXPECT_EQ(DEFAULT_UPDATE_FEED("/opt/varnock"),
            std::filesystem::path("/opt/varnock/desktop/update_metadata.json"));
}

TEST(UpdateFeed, FetchesOverHttpWithItsUserAgent) {
  test::HttpTestServer server;
  server.on_get("/feed.json", test::HttpTestServer::reply(200, R"({"latest_version": "0.3.1"})"));
  server.on_get("/gone.json", test::HttpTestServer::reply(404, "missing"));
  server.on_get("/bad.json", test::HttpTestServer::reply(200, "<html>"));
  server.on_get("/slow.json", server.stall(30));
  server.start();

  const UpdateInfo fresh = check_for_update("0.1.0", server.base_url() + "/feed.json");
  EXPECT_TRUE(fresh.update_available);
  EXPECT_EQ(fresh.latest_version, "0.3.1");
  // Checked before the next fetches, so request 0 is certain to be the one just made.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Varnock/0.1 update-check");

  EXPECT_EQ(check_for_update("0.1.0", server.base_url() + "/gone.json").error, "HTTPError");
  EXPECT_EQ(check_for_update("0.1.0", server.base_url() + "/bad.json").error, "JSONDecodeError");

  HttpClient client;
  auto stalled = load_update_metadata(server.base_url() + "/slow.json", &client);
  // Asserted first, because std::get throws when the variant holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<std::string>(stalled));
  EXPECT_EQ(std::get<std::string>(stalled), "Timeout");
}

}  // namespace
}  // namespace varnock
