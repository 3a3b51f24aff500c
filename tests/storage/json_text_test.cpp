/*
 * Pins the exact bytes of the JSON writers, what parse_json accepts and rejects, and how
 * replace_file_atomically behaves when it succeeds and when it fails. Writer output is compared
 * with fixture files and inline literals, and finite numbers are also read back, so writer and
 * reader check each other. The file tests each work in their own TempDir and look at what the
 * directory holds afterwards. The size limit in the last test is set in a forked child, because it
 * would otherwise stay in force for the whole test process.
 */
#include "storage/json_text.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>

#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::storage_fixture;

namespace fs = std::filesystem;

// The values of the fixtures, built member by member in an order the sorted writer must undo.
ordered_json scrambled_value() {
  ordered_json value = ordered_json::object();
  // The key is split because a hex escape takes in every hex digit after it, and both 'b' and 'e'
  // are hex digits. Unsplit, \xBC would run on into "be".
  value
      ["\xC3\xBC"
       "ber"] = "quote \" backslash \\ tab \t";
  value["interval"] = 2.0;
  value["b\xC3\xA9ta"] = "caf\xC3\xA9 \xF0\x9F\x8E\xAE";
  value["count"] = 42;
  value["beta"] = -2.5;
  // A braced list whose elements are all pairs starting with a text becomes an object, so {{"k",
  // nullptr}} is {"k": null}. Empty containers need the explicit object() and array() calls.
  value["alpha"] = {
      {"nested", ordered_json::array({1, ordered_json::array({true, false}), {{"k", nullptr}}})},
      {"empty_object", ordered_json::object()},
      {"empty_list", ordered_json::array()}};
  value["Zeta"] = 1;
  return value;
}

TEST(JsonWriters, IndentedSortedMatchesFixtureBytes) {
  EXPECT_EQ(to_indented_json(scrambled_value(), /*sort_keys=*/true), storage_fixture("indented_sorted.json"));
}

TEST(JsonWriters, IndentedKeepsMemberOrderAndRoundTripsThroughTheReader) {
  const std::string text = storage_fixture("indented_ordered.json");
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  // The first key is checked apart from the bytes, so a reader that loses the member order is told
  // from a writer that does.
  EXPECT_EQ(parsed->begin().key(), "game_name");
  EXPECT_EQ(to_indented_json(*parsed, /*sort_keys=*/false), text);
}

TEST(JsonWriters, CompactMatchesFixtureBytesAndKeepsOrder) {
  const std::string text = storage_fixture("compact.json");
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_compact_json(*parsed), text);
  // Sorting must reach objects inside arrays: {"d": 3, "c": 4} comes out with "c" first, while the
  // array itself keeps 2 ahead of the object.
  EXPECT_EQ(to_compact_json(ordered_json::parse(R"({"b": 1, "a": [2, {"d": 3, "c": 4}]})"), true),
            R"({"a": [2, {"c": 4, "d": 3}], "b": 1})");
}

TEST(JsonWriters, ScalarsAtTopLevelAndEmptyContainers) {
  const struct {
    ordered_json value;
    std::string indented;
    std::string compact;
  } cases[] = {
      {ordered_json::object(), "{}", "{}"},
      {ordered_json::array(), "[]", "[]"},
      {nullptr, "null", "null"},
      {true, "true", "true"},
      {"x", "\"x\"", "\"x\""},
      {ordered_json::array({ordered_json::array(), ordered_json::object()}), "[\n  [],\n  {}\n]", "[[], {}]"},
  };
  // Scalars have the same text in both forms. An empty container stays on one line even when it is
  // nested in an indented array.
  for (const auto& c : cases) {
    EXPECT_EQ(to_indented_json(c.value, true), c.indented) << c.compact;
    EXPECT_EQ(to_compact_json(c.value), c.compact);
  }
}

TEST(JsonWriters, EscapesEverythingOutsideAsciiAndEveryControlCharacter) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain /slash", R"("plain /slash")"},
      {"\xC3\xA9", R"("\u00e9")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},            // three-byte sequence, lower-case hex
      {"\xEF\xBF\xBF", R"("\uffff")"},            // last code point without a surrogate pair
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: a surrogate pair
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},  // U+10FFFF
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},  // DEL is ASCII and stays as it is
      {"\b\f\n\r\t\"\\", R"("\b\f\n\r\t\"\\")"},
      {"bad \xFF byte", R"("bad \ufffd byte")"},    // stray bytes cannot be written as JSON text
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // an overlong slash is not a slash
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // cut short at the end
  };
  for (const auto& c : cases) {
    const std::string written = to_compact_json(ordered_json(c.text));
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(to_indented_json(ordered_json(c.text), false), c.written);
    // The loop variable is unsigned because a signed char would hold bytes from 0x80 up as
    // negative numbers, which pass any "less than 0x80" test.
    for (unsigned char ch : written) EXPECT_LT(ch, 0x80) << c.written;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(to_compact_json(ordered_json{{"\xF0\x9F\x8E\xAE", 1}}), R"({"\ud83c\udfae": 1})");
}

TEST(JsonWriters, NumbersInShortestRoundTripFormKeepingAPointOnWholeReals) {
  // The rows sit on both sides of the switch to exponents: 0.0001 and 1234567890123456.0 are
  // written out, 0.00001 and 1e16 are not. An exponent has at least two digits, as in 1e-05. NaN
  // and infinity have no JSON form and become null.
  const struct {
    double value;
    std::string written;
  } reals[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.9, "-2.9"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : reals) {
    EXPECT_EQ(to_compact_json(ordered_json(c.value)), c.written);
    // Values written as null cannot be read back as numbers, so they skip the round trip. For -0.0
    // only the text comparison above checks the sign, since -0.0 == 0.0 holds.
    if (std::isfinite(c.value)) {
      const auto back = parse_json(c.written);
      ASSERT_TRUE(back.has_value()) << c.written;
      EXPECT_EQ(back->get<double>(), c.value) << c.written;
    }
  }
  EXPECT_EQ(to_compact_json(ordered_json(75)), "75");
  EXPECT_EQ(to_compact_json(ordered_json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // The largest unsigned value must not pass through a double on its way out: it would round up to
  // 18446744073709551616.
  EXPECT_EQ(to_compact_json(ordered_json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonReader, AcceptsJsonAndRejectsEverythingElseWithoutThrowing) {
  const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
  // The brackets balance, so nothing but the depth can make the reader refuse this text. The limit
  // itself is not pinned; it lies somewhere from 100 levels up to below 100000.
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"  {\"a\": 1}\n", true},
      {"[1, 2.5, \"x\", null]", true},
      {"\"\\u00e9\"", true},
      {"\"\xC3\xA9\"", true},
      {deep_ok, true},
      {"\"[[[[\" ", true},  // brackets inside a text do not count as nesting
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark
      {"{\"a\": \"\xFF\"}", false},
      {"{\"a\": \"\xC0\xAF\"}", false},
      {"{\"a\": 1} x", false},
      {"{\"a\": 1,}", false},
      {"{'a': 1}", false},
      {"nul", false},
      {"[1, 2", false},
      {too_deep, false},
  };
  for (const auto& c : cases) {
    // Declared outside the macro because EXPECT_NO_THROW runs its statement in a block of its own,
    // and the result is needed after it.
    std::optional<ordered_json> parsed;
    EXPECT_NO_THROW(parsed = parse_json(c.text));
    // Only the first 40 characters go into the message, as the deepest case is 200000 characters
    // long.
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text.substr(0, 40);
  }
}

TEST(JsonReader, KeepsMemberOrderOfTheText) {
  const auto parsed = parse_json(R"({"z": 1, "a": 2, "m": 3})");
  ASSERT_TRUE(parsed.has_value());
  std::string keys;
  for (const auto& item : parsed->items()) keys += item.key();
  EXPECT_EQ(keys, "zam");
}

TEST(AtomicReplace, WritesAndReplacesWithoutLeavingTemporaryFiles) {
  test::TempDir dir;
  const fs::path target = dir / "settings.json";
  // An empty string means success; any other text is the error.
  EXPECT_EQ(replace_file_atomically(target, "first"), "");
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_EQ(replace_file_atomically(target, "second, longer"), "");
  EXPECT_EQ(test::read_file(target), "second, longer");
  // One entry in the directory means that only the target is left after two replacements.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicReplace, ReportsAMissingDirectoryAndADirectoryInTheWay) {
  test::TempDir dir;
  EXPECT_NE(replace_file_atomically(dir / "missing/settings.json", "x"), "");
  fs::create_directory(dir / "taken");
  test::write_file(dir / "taken/inside", "keep");
  // The directory in the way has an entry in it, so the call must neither replace it nor clear it
  // out.
  EXPECT_NE(replace_file_atomically(dir / "taken", "x"), "");
  EXPECT_EQ(test::read_file(dir / "taken/inside"), "keep");
}

TEST(AtomicReplace, FullDiskLeavesThePreviousFileIntact) {
  test::TempDir dir;
  const fs::path target = dir / "profile.json";
  test::write_file(target, "old contents");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ ends a process by default, so it has to be ignored for the error to come back from
  // write(). The limit of 100 bytes is far below the 4096 that are written.
  if (child == 0) {
    // A file-size limit makes write() fail with EFBIG, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = replace_file_atomically(target, std::string(4096, 'n'));
    // The child reports through its exit code, 0 when the failure was noticed, because a failed
    // expectation there would not reach the parent's results. _exit also skips destructors and
    // exit handlers, so the child does not tear down its copy of dir while the parent still needs
    // the directory.
    _exit(error.empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(test::read_file(target), "old contents");
  // The part written before the failure must be removed as well, leaving the old file as the only
  // entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace varnock
