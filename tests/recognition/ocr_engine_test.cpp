#include "recognition/ocr_engine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "recognition/normalizer.h"
#include "recognition/parser.h"
#include "support/feed_painter.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::FeedStyle;
using test::TempDir;

GreyImage grey(int width, int height, std::vector<std::uint8_t> levels) {
  return GreyImage{width, height, std::move(levels)};
}

ImageView view_of(const QImage& rgb888) {
  return ImageView{rgb888.constBits(), rgb888.width(), rgb888.height(), 3,
                   static_cast<std::size_t>(rgb888.bytesPerLine())};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Word by word, by comparison key: OCR may swap look-alikes such as 1 and l, which the keys absorb.
std::vector<std::string> word_keys(const std::string& text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(" \n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) keys.push_back(comparison_key_for(text.substr(start, end - start)));
    start = end + 1;
  }
  return keys;
}

std::set<std::string> keys_of(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const auto& name : names) keys.insert(comparison_key_for(name));
  return keys;
}

// ---- preprocessing, level by level -------------------------------------------------------------

TEST(OcrPreprocessing, GreyLevelsUseTheItuWeightsRoundedToTheNearestLevel) {
  struct Case {
    std::uint8_t r, g, b, expected;
  };
  const Case cases[] = {
      {255, 0, 0, 76},                                       // 76.245
      {0, 255, 0, 150},                                      // 149.685
      {0, 0, 255, 29},                                       // 29.07
      {255, 255, 255, 255}, {0, 0, 0, 0}, {10, 20, 30, 18},  // 17.15 + ... = 18.15
      {200, 100, 50, 124},                                   // 59.8 + 58.7 + 5.7 = 124.2
      {3, 3, 2, 3},                                          // 2.886
  };
  for (const Case& c : cases) {
    EXPECT_EQ(luma_601(c.r, c.g, c.b), c.expected) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(OcrPreprocessing, ContrastIsExactAroundTheRoundedMean) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in, out;
  };
  const Case cases[] = {
      {"mean 105, whole results", {100, 110}, {96, 114}},
      {"fractions are truncated, not rounded", {97, 103}, {94, 105}},
      {"a mean of x.5 goes to the even level (100)", {100, 101}, {100, 101}},
      {"a mean of x.5 goes to the even level (102)", {101, 102}, {100, 102}},
      {"results are clamped to 0-255", {0, 255}, {0, 255}},
      {"one level stays as it is", {77, 77, 77}, {77, 77, 77}},
  };
  for (const Case& c : cases) {
    GreyImage image = grey(static_cast<int>(c.in.size()), 1, c.in);
    enhance_contrast(image);
    EXPECT_EQ(image.pixels, c.out) << c.what;
  }
}

TEST(OcrPreprocessing, ThresholdSplitsBetween160And161) {
  GreyImage image = grey(6, 1, {0, 159, 160, 161, 162, 255});
  apply_threshold(image);
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
}

TEST(OcrPreprocessing, StretchMapsDarkestTo0AndBrightestTo255Truncating) {
  GreyImage image = grey(4, 1, {50, 100, 150, 51});
  stretch_levels(image);
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{0, 127, 255, 2}));  // 127.5 and 2.55 truncated

  GreyImage flat = grey(2, 2, {90, 90, 90, 90});
  stretch_levels(flat);
  EXPECT_EQ(flat.pixels, (std::vector<std::uint8_t>(4, 90)));
}

TEST(OcrPreprocessing, EnlargementDoublesBothSidesWhateverTheSize) {
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {3, 5}, {600, 220}, {1001, 3}};
  for (const auto& [w, h] : sizes) {
    const GreyImage big =
        enlarge_twice(grey(w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, 77)));
    EXPECT_EQ(big.width, 2 * w);
    EXPECT_EQ(big.height, 2 * h);
    ASSERT_EQ(big.pixels.size(), static_cast<std::size_t>(4 * w * h));
    // Bicubic weights sum to one: a flat picture stays flat.
    EXPECT_TRUE(std::all_of(big.pixels.begin(), big.pixels.end(), [](std::uint8_t p) { return p == 77; }));
  }
}

TEST(OcrPreprocessing, WholeChainOnASmallPicture) {
  // Two columns: dark blue and light yellow.
  const std::vector<std::uint8_t> rgb = {20, 20, 120, 230, 230, 100, 20, 20, 120, 230, 230, 100};
  const OCREngine engine;
  const GreyImage out = engine.preprocess(ImageView{rgb.data(), 2, 2, 3, 0});
  EXPECT_EQ(out.width, 4);
  EXPECT_EQ(out.height, 4);
  const auto [lo, hi] = std::minmax_element(out.pixels.begin(), out.pixels.end());
  EXPECT_EQ(*lo, 0);  // the final stretch uses the full range
  EXPECT_EQ(*hi, 255);
  EXPECT_LT(out.at(0, 0), out.at(3, 0));  // dark stays left, light right
}

TEST(OcrPreprocessing, ThresholdSettingLeavesOnlyBlackAndWhite) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 64; ++i) rgb.insert(rgb.end(), 3, static_cast<std::uint8_t>(i * 4));
  const GreyImage plain = OCREngine(false).preprocess(ImageView{rgb.data(), 8, 8, 3, 0});
  const GreyImage split = OCREngine(true).preprocess(ImageView{rgb.data(), 8, 8, 3, 0});
  EXPECT_GT(std::set<std::uint8_t>(plain.pixels.begin(), plain.pixels.end()).size(), 2U);
  EXPECT_EQ(std::set<std::uint8_t>(split.pixels.begin(), split.pixels.end()),
            (std::set<std::uint8_t>{0, 255}));
}

TEST(OcrPreprocessing, PaddedRowsAndAFourthChannelAreIgnored) {
  // The same 3x2 picture packed as RGB, and as RGBX rows padded to 16 bytes.
  const std::uint8_t packed[] = {10, 200, 30, 90, 90, 90, 250, 0, 7, 0, 0, 0, 255, 255, 255, 128, 64, 32};
  std::vector<std::uint8_t> padded(32, 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int c = 0; c < 3; ++c)
        padded[static_cast<std::size_t>(y * 16 + x * 4 + c)] = packed[y * 9 + x * 3 + c];
    }
  }
  const OCREngine engine;
  EXPECT_EQ(engine.preprocess(ImageView{packed, 3, 2, 3, 0}).pixels,
            engine.preprocess(ImageView{padded.data(), 3, 2, 4, 16}).pixels);
}

// Tesseract is given dark text on light: a picture darker than the middle level goes over inverted,
// anything else as it is.
TEST(OcrPreprocessing, MostlyDarkPicturesReachTesseractInverted) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> levels;
    std::vector<std::uint8_t> handed_over;
  };
  const Case cases[] = {
      {"black", {0, 0, 0, 0}, {255, 255, 255, 255}},
      {"light text on dark", {10, 10, 10, 240}, {245, 245, 245, 15}},
      {"just below the middle", {127, 127}, {128, 128}},
      {"exactly the middle", {0, 255}, {0, 255}},
      {"dark text on light", {240, 240, 240, 10}, {240, 240, 240, 10}},
  };
  for (const Case& c : cases) {
    const GreyImage picture{static_cast<int>(c.levels.size()), 1, c.levels};
    const GreyImage input = tesseract_input(picture);
    EXPECT_EQ(input.pixels, c.handed_over) << c.what;
    EXPECT_EQ(input.width, picture.width) << c.what;
    EXPECT_EQ(input.height, picture.height) << c.what;
  }
}

TEST(OcrPreprocessing, LinesAreCleanedNotGlued) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  Alpha   eliminated\tBravo ", "Alpha eliminated Bravo"},
      {"one\ntwo\r\nthree\rfour", "one\ntwo\nthree\nfour"},
      {"same\n\n  \nsame\nother\n", "same\nother"},
      {"a\u2028b\u00a0\u00a0c\u0085d", "a\nb c\nd"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_ocr_lines(c.in), c.out) << c.in;
}

// ---- recognition with the real engine ----------------------------------------------------------

class OcrRecognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }
  static OCREngine& engine() {
    static OCREngine* shared = new OCREngine();  // one engine for the suite, as in the program
    return *shared;
  }
};

// Action words that are no ignore words by default; a game profile lists them.
const std::vector<std::string> kProfileIgnoreWords = {"down", "revived"};

const QStringList kFeed = {
    QStringLiteral("PixelRogue eliminated VellumTundra6"),
    QStringLiteral("Echo_Viper89 knocked down NightOwl"),
    QStringLiteral("BrassMaple revived ShadowFox77"),
};

TEST_F(OcrRecognition, WordsComeBackFromGameLikeRenders) {
  struct Case {
    const char* what;
    FeedStyle style;
  };
  FeedStyle light = test::light_style();
  light.family = QStringLiteral("Liberation Sans");
  const Case cases[] = {{"white on dark", test::kill_feed_style()}, {"dark on light", light}};
  for (const Case& c : cases) {
    const QImage picture =
        test::paint_feed({QStringLiteral("RavenStorm eliminated MapleLeaf")}, {520, 60}, c.style);
    const OCRResult result = engine().ocr_image(view_of(picture));
    EXPECT_FALSE(result.error) << c.what;
    EXPECT_EQ(word_keys(result.raw_text), word_keys("RavenStorm eliminated MapleLeaf"))
        << c.what << ": " << result.raw_text;
    ASSERT_TRUE(result.confidence) << c.what;
    EXPECT_GT(*result.confidence, 50.0) << c.what;
    EXPECT_LE(*result.confidence, 100.0) << c.what;
  }
}

TEST_F(OcrRecognition, AThreeLineFeedKeepsItsLinesAndGivesEveryTag) {
  const QImage picture = test::paint_feed(kFeed, {600, 220}, test::kill_feed_style());
  const OCRResult result = engine().ocr_image(view_of(picture));
  ASSERT_FALSE(result.error);
  const std::vector<std::string> lines = lines_of(result.raw_text);
  ASSERT_EQ(lines.size(), 3U) << result.raw_text;
  EXPECT_NE(lines[0].find("eliminated"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("knocked down"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("revived"), std::string::npos) << lines[2];

  std::vector<std::string> found;
  for (const ParsedName& name : parse_text(result.raw_text, kProfileIgnoreWords))
    found.push_back(name.display_name);
  // Compared by comparison key, which absorbs the look-alike characters OCR may swap.
  EXPECT_EQ(keys_of(found),
            keys_of({"PixelRogue", "VellumTundra6", "Echo_Viper89", "NightOwl", "BrassMaple", "ShadowFox77"}))
      << result.raw_text;
  // Names from different lines are never glued into one player: every name lies within one line.
  for (const std::string& name : found) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(name) != std::string::npos; }))
        << name << "\n"
        << result.raw_text;
  }
}

TEST_F(OcrRecognition, ABlankPictureGivesNoTextNoConfidenceAndNoError) {
  for (const QColor colour : {QColor(0, 0, 0), QColor(24, 28, 40), QColor(255, 255, 255)}) {
    QImage blank(300, 120, QImage::Format_RGB888);
    blank.fill(colour);
    EXPECT_EQ(engine().ocr_image(view_of(blank)), OCRResult{}) << colour.name().toStdString();
  }
}

TEST_F(OcrRecognition, FilesAreOpenedByContentNotByName) {
  const QImage picture = test::paint_feed({QStringLiteral("RavenStorm eliminated MapleLeaf")}, {520, 60},
                                          test::kill_feed_style());
  TempDir dir;
  struct Case {
    const char* format;
    const char* file_name;  // deliberately misleading extensions
  };
  const Case cases[] = {{"PNG", "feed.jpg"}, {"JPEG", "feed.png"}, {"BMP", "feed.webp"}, {"WEBP", "feed"}};
  for (const Case& c : cases) {
    const auto path = dir / c.file_name;
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), c.format, 100)) << c.format;
    const OCRResult result = engine().ocr_image(path);
    EXPECT_FALSE(result.error) << c.format << ": " << result.error.value_or("");
    EXPECT_EQ(word_keys(result.raw_text), word_keys("RavenStorm eliminated MapleLeaf")) << c.format;
  }
  // A path given as text works the same way.
  EXPECT_EQ(word_keys(engine().ocr_image((dir / "feed.jpg").string()).raw_text),
            word_keys("RavenStorm eliminated MapleLeaf"));
}

TEST_F(OcrRecognition, EveryFailureIsAnErrorNameNeverAnException) {
  TempDir dir;
  test::write_file(dir / "notes.png", "these are words, not pixels\n");
  test::write_file(dir / "empty.png", "");
  std::filesystem::create_directory(dir / "folder.png");
  {
    QImage picture(64, 32, QImage::Format_RGB888);
    picture.fill(Qt::gray);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    test::write_file(dir / "cut.png", bytes.left(bytes.size() / 2).toStdString());
  }
  {
    // 10000 x 4001 pixels: over the limit, yet a small file; refused before decoding.
    QImage huge(10000, 4001, QImage::Format_Mono);
    huge.fill(0);
    ASSERT_TRUE(huge.save(QString::fromStdString((dir / "huge.png").string()), "PNG"));
  }
  // A sparse file: far too big to read, yet it takes no space.
  test::write_file(dir / "vast.bmp", "BM");
  std::filesystem::resize_file(dir / "vast.bmp", MAX_OCR_FILE_BYTES + 1);
  struct Case {
    std::string file;
    const char* error;
  };
  const Case cases[] = {
      {"missing.png", ocr_errors::FILE_NOT_FOUND}, {"notes.png", ocr_errors::NOT_AN_IMAGE},
      {"empty.png", ocr_errors::NOT_AN_IMAGE},     {"folder.png", ocr_errors::UNREADABLE_FILE},
      {"cut.png", ocr_errors::NOT_AN_IMAGE},       {"huge.png", ocr_errors::IMAGE_TOO_LARGE},
      {"vast.bmp", ocr_errors::IMAGE_TOO_LARGE},
  };
  for (const Case& c : cases) {
    const OCRResult result = engine().ocr_image(dir / c.file);
    EXPECT_EQ(result, (OCRResult{"", std::nullopt, std::string(c.error)})) << c.file;
  }

  const std::uint8_t pixel[4] = {};
  const std::pair<ImageView, const char*> views[] = {
      {ImageView{nullptr, 10, 10, 3, 0}, ocr_errors::INVALID_IMAGE},
      {ImageView{pixel, 0, 1, 3, 0}, ocr_errors::INVALID_IMAGE},
      {ImageView{pixel, 1, 1, 2, 0}, ocr_errors::INVALID_IMAGE},
      {ImageView{pixel, 4, 1, 3, 5}, ocr_errors::INVALID_IMAGE},  // stride shorter than a row
      {ImageView{pixel, 8000, 5001, 1, 0}, ocr_errors::IMAGE_TOO_LARGE},
  };
  for (const auto& [view, error] : views) {
    EXPECT_EQ(engine().ocr_image(view).error, std::optional<std::string>(error));
  }
}

TEST_F(OcrRecognition, MissingLanguageDataIsAnErrorNameAndTheEngineRecoversOnceItIsThere) {
  QImage feed = test::paint_feed({QStringLiteral("RavenStorm eliminated MapleLeaf")}, {520, 60},
                                 test::kill_feed_style());
  OCREngine local;
  {
    TempDir empty;
    const test::ScopedEnv no_data("TESSDATA_PREFIX", empty.path().string());
    EXPECT_EQ(local.ocr_image(view_of(feed)), (OCRResult{"", std::nullopt, ocr_errors::NO_LANGUAGE_DATA}));
    EXPECT_FALSE(local.is_cached(view_of(feed)));
  }
  const OCRResult result = local.ocr_image(view_of(feed));
  EXPECT_FALSE(result.error);
  EXPECT_EQ(word_keys(result.raw_text), word_keys("RavenStorm eliminated MapleLeaf"));
}

TEST_F(OcrRecognition, AnUnchangedPictureIsAnsweredFromTheCache) {
  OCREngine local;
  const QImage feed = test::paint_feed(kFeed, {600, 220}, test::kill_feed_style());
  const OCRResult first = local.ocr_image(view_of(feed));
  ASSERT_TRUE(local.is_cached(view_of(feed)));
  EXPECT_EQ(local.ocr_image(view_of(feed)), first);
  EXPECT_EQ(local.cache_size(), 1U);

  // Every byte counts: the last pixel changed is a different picture.
  QImage changed = feed.copy();
  changed.setPixelColor(599, 219, QColor(25, 28, 40));
  EXPECT_FALSE(local.is_cached(view_of(changed)));

  // Failures are not remembered.
  const std::uint8_t pixel[3] = {};
  local.ocr_image(ImageView{pixel, 1, 1, 3, 2});
  EXPECT_EQ(local.cache_size(), 1U);
}

TEST_F(OcrRecognition, TheCacheKeepsTheLast32DistinctPicturesLeastRecentlyUsedOut) {
  OCREngine local;
  std::vector<QImage> pictures;
  for (int i = 0; i < 34; ++i) {
    QImage blank(40, 20, QImage::Format_RGB888);
    blank.fill(QColor(i, 2 * i, 3 * i));
    pictures.push_back(blank);
  }
  for (int i = 0; i < 32; ++i) local.ocr_image(view_of(pictures[static_cast<std::size_t>(i)]));
  EXPECT_EQ(local.cache_size(), OCR_CACHE_ENTRIES);
  local.ocr_image(view_of(pictures[0]));   // a hit makes picture 0 the most recent
  local.ocr_image(view_of(pictures[32]));  // so picture 1 goes
  EXPECT_TRUE(local.is_cached(view_of(pictures[0])));
  EXPECT_FALSE(local.is_cached(view_of(pictures[1])));
  EXPECT_TRUE(local.is_cached(view_of(pictures[2])));
  EXPECT_EQ(local.cache_size(), OCR_CACHE_ENTRIES);
}

// ---- single-threaded OpenMP --------------------------------------------------------------------

// Runs ensure_single_threaded_ocr in a child whose "program" is a shell that writes down the limit
// it sees; returns what it wrote, or "returned" when the function came back without re-executing.
std::string limit_seen_by_reexec(const char* initial) {
  TempDir dir;
  const std::string out = (dir / "limit").string();
  const std::string script = "printf %s \"$OMP_THREAD_LIMIT\" > '" + out + "'";
  const pid_t child = fork();
  if (child == 0) {
    if (initial)
      setenv("OMP_THREAD_LIMIT", initial, 1);
    else
      unsetenv("OMP_THREAD_LIMIT");
    const char* args[] = {"sh", "-c", script.c_str(), nullptr};
    ensure_single_threaded_ocr(const_cast<char**>(args), "/bin/sh");
    _exit(42);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 42) return "returned";
  return test::read_file(out);
}

TEST(SingleThreadedOcr, TheProcessRestartsWithALimitOfOneOnlyWhenTheLimitIsMissing) {
  EXPECT_EQ(limit_seen_by_reexec(nullptr), "1");
  EXPECT_EQ(limit_seen_by_reexec(""), "1");
  EXPECT_EQ(limit_seen_by_reexec("2"), "returned");
}

}  // namespace
}  // namespace varnock
