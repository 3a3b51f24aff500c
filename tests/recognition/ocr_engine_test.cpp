#include "recognition/ocr_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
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

// The kill feed most tests read: three lines, six tags.
const QStringList kFeed = {
    QStringLiteral("PixelRogue eliminated VellumTundra6"),
    QStringLiteral("Echo_Viper89 knocked down NightOwl"),
    QStringLiteral("BrassMaple revived ShadowFox77"),
};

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

// ---- text maps, bands and what Tesseract reads -------------------------------------------------

// A picture of one colour with painted rectangles, packed RGB.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  Canvas(int w, int h, QColor background) : width(w), height(h), rgb(static_cast<std::size_t>(w * h * 3)) {
    fill(0, 0, w, h, background);
  }
  void fill(int x0, int y0, int w, int h, QColor c) {
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
        std::uint8_t* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
        p[0] = static_cast<std::uint8_t>(c.red());
        p[1] = static_cast<std::uint8_t>(c.green());
        p[2] = static_cast<std::uint8_t>(c.blue());
      }
    }
  }
  ImageView view() const { return ImageView{rgb.data(), width, height, 3, 0}; }
};

// A stroke of a glyph as games draw it: a black outline of one pixel around it and a black drop
// shadow three pixels down and right, under it.
Canvas outlined_stroke(QColor background, QColor ink) {
  Canvas c(60, 44, background);
  c.fill(23, 13, 4, 22, Qt::black);  // shadow
  c.fill(19, 9, 6, 24, Qt::black);   // outline
  c.fill(20, 10, 4, 22, ink);        // the stroke
  return c;
}

TEST(OcrTextMaps, LightTextKeepsItsStrokeAndLosesItsOutlineAndShadow) {
  const QColor backgrounds[] = {QColor(60, 120, 90), QColor(200, 60, 160), QColor(20, 24, 40)};
  for (const QColor& background : backgrounds) {
    const Canvas c = outlined_stroke(background, QColor(250, 250, 245));
    const TextMaps maps = text_maps(c.view());
    ASSERT_EQ(maps.light.width, c.width);
    ASSERT_EQ(maps.light.height, c.height);
    const std::string what = background.name().toStdString();
    EXPECT_GT(maps.light.at(21, 20), 100) << what << ": the stroke";
    EXPECT_EQ(maps.light.at(19, 20), 0) << what << ": the outline";
    EXPECT_EQ(maps.light.at(21, 32), 0) << what << ": the outline below";
    EXPECT_EQ(maps.light.at(25, 25), 0) << what << ": the shadow";
    EXPECT_EQ(maps.light.at(26, 34), 0) << what << ": the shadow below";
    EXPECT_EQ(maps.light.at(45, 20), 0) << what << ": the background";
    // No part of these backgrounds is light, so there is no dark-text map to make.
    if (background.value() < 128) {
      EXPECT_TRUE(maps.dark.pixels.empty()) << what;
    }
  }
}

TEST(OcrTextMaps, DarkTextOnALightPageIsInTheDarkMap) {
  Canvas c(60, 44, QColor(236, 236, 228));
  c.fill(20, 10, 4, 22, QColor(30, 30, 36));
  const TextMaps maps = text_maps(c.view());
  ASSERT_EQ(maps.dark.width, c.width);
  EXPECT_GT(maps.dark.at(21, 20), 100);
  EXPECT_EQ(maps.dark.at(45, 20), 0);
  EXPECT_EQ(maps.light.at(21, 20), 0);  // darker than its surround: no light text here
}

// A lobby row: a flat colour swatch (a player's colour, an avatar) and the name a glyph height
// beside it, over a dark grainy scene, stored losslessly or as JPEG.
QImage lobby_row(int swatch, QColor colour, bool jpeg) {
  QImage row(360, 64, QImage::Format_RGB888);
  std::mt19937 grain(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 0; y < row.height(); ++y) {
    for (int x = 0; x < row.width(); ++x) {
      const int n = noise(grain);
      row.setPixelColor(x, y, QColor(40 + n, 62 + n, 52 + n));
    }
  }
  {
    QPainter p(&row);
    p.fillRect(12, (64 - swatch) / 2, swatch, swatch, colour);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    p.setFont(font);
    p.setPen(QColor(235, 235, 235));
    p.drawText(12 + swatch + 20, 40, QStringLiteral("Oz0ne59"));
  }
  if (!jpeg) return row;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  row.save(&buffer, "JPEG", 62);
  return QImage::fromData(bytes, "JPEG").convertToFormat(QImage::Format_RGB888);
}

TEST(OcrTextMaps, AFlatSwatchLargerThanTheWindowLeavesNoRimAndTheNameBesideItStays) {
  test::qt_app();
  const QColor colours[] = {QColor(200, 90, 150), QColor(90, 200, 80), QColor(90, 90, 230),
                            QColor(230, 210, 200)};
  for (const int swatch : {20, 28, 40}) {
    for (const QColor& colour : colours) {
      for (const bool jpeg : {false, true}) {
        const QImage row = lobby_row(swatch, colour, jpeg);
        const TextMaps maps = text_maps(view_of(row));
        const std::string what =
            std::to_string(swatch) + " px " + colour.name().toStdString() + (jpeg ? ", JPEG" : "");
        const std::vector<TextBand> bands = find_text_bands(maps.light);
        ASSERT_EQ(bands.size(), 1U) << what;
        EXPECT_GE(bands[0].rect.x, 12 + swatch) << what << ": the swatch joined the name's band";
        int strongest = 0;
        for (int y = 16; y < 48; ++y) {
          for (int x = 12 + swatch + 20; x < 150 + swatch; ++x)
            strongest = std::max<int>(strongest, maps.light.at(x, y));
        }
        EXPECT_GT(strongest, 150) << what << ": the name";
      }
    }
  }
}

// Large glyphs keep their strokes, thick and flat inside as they are, and their holes: the flat
// shapes a map leaves out are those whose middle it leaves out and that enclose their own colour.
// (From about 50 px bold, strokes are half the background window thick and the map hollows them.)
TEST(OcrTextMaps, LargeGlyphsAroundTheirBackgroundStayInTheMap) {
  test::qt_app();
  for (const int size : {28, 40}) {
    QImage picture(480, 100, QImage::Format_RGB888);
    picture.fill(QColor(24, 28, 40));
    const QColor ink(240, 200, 60);
    {
      QPainter p(&picture);
      QFont font(QStringLiteral("DejaVu Sans"));
      font.setPixelSize(size);
      font.setBold(true);
      p.setFont(font);
      p.setPen(ink);
      p.drawText(10, 10 + size, QStringLiteral("O0@#BgM"));
    }
    const TextMaps maps = text_maps(view_of(picture));
    int strokes = 0;
    int kept = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        if (picture.pixelColor(x, y) != ink) continue;
        ++strokes;
        if (maps.light.at(x, y) >= 128) ++kept;
      }
    }
    ASSERT_GT(strokes, 0);
    EXPECT_GE(kept * 100, strokes * 80) << size << " px: " << kept << " of " << strokes << " stroke pixels";
  }
}

// The feed's lines painted with the suite's usual style, read back as bands.
TEST(OcrTextBands, OneBandPerLineTopToBottomEachHoldingItsLine) {
  test::qt_app();
  const QImage feed = test::paint_feed(kFeed, {600, 220}, test::kill_feed_style());
  const TextMaps maps = text_maps(view_of(feed));
  const std::vector<TextBand> bands = find_text_bands(maps.light);
  ASSERT_EQ(bands.size(), 3U);
  // paint_feed draws from y = 16, one line every 1.6 text heights (22 px DejaVu Sans: 26 px).
  const int line_step = 26 * 8 / 5;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const PixelRect& r = bands[i].rect;
    const int ascent_top = 16 + static_cast<int>(i) * line_step + 4;  // capitals start a little below the line top
    const int baseline = 16 + static_cast<int>(i) * line_step + 20;
    EXPECT_LE(r.y, ascent_top) << i;
    EXPECT_GE(r.y + r.height, baseline) << i;
    if (i + 1 < bands.size()) {
      EXPECT_LE(r.y + r.height, bands[i + 1].rect.y + 4) << i;
    }
    EXPECT_LE(r.x, 16) << i;
    EXPECT_GT(r.width, 300) << i;
    EXPECT_GE(bands[i].glyph_height, 14) << i;
    EXPECT_LE(bands[i].glyph_height, 20) << i;
  }
}

TEST(OcrTextBands, ColumnsApartAreBandsOfOneRowAndBlocksAndBarsAreNoText) {
  test::qt_app();
  QImage board(420, 60, QImage::Format_RGB888);
  board.fill(QColor(18, 20, 30));
  {
    QPainter p(&board);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(12, 30, QStringLiteral("RavenStorm"));
    p.drawText(300, 30, QStringLiteral("1250"));
    p.fillRect(200, 14, 20, 20, QColor(200, 200, 60));  // an avatar-like block
    p.fillRect(0, 50, 420, 4, Qt::white);               // a bar across the picture
  }
  std::vector<TextBand> bands = find_text_bands(text_maps(view_of(board)).light);
  ASSERT_EQ(bands.size(), 2U);
  std::sort(bands.begin(), bands.end(), [](const TextBand& a, const TextBand& b) { return a.rect.x < b.rect.x; });
  EXPECT_LT(bands[0].rect.x + bands[0].rect.width, 200);
  EXPECT_GT(bands[1].rect.x, 220);
  EXPECT_LT(std::abs(bands[0].rect.y - bands[1].rect.y), 4);
  for (const TextBand& b : bands) EXPECT_LT(b.rect.y + b.rect.height, 50);
}

// A small bold letter whose counter the threshold closed (an a at 15 px bold) is as solid as a
// window or an icon, but round; set close after the line's last glyph it ends the line, a square
// block there does not.
TEST(OcrTextBands, ASolidRoundLetterBesideTheLineIsTextAndASquareBlockIsNot) {
  // A map (text bright on black) of six hollow capitals 11 px high, 9 px apart, from x = 20.
  const auto map_with = [](bool round_end, bool square_end) {
    GreyImage map{200, 40, std::vector<std::uint8_t>(200 * 40, 0)};
    const auto fill = [&](int x0, int y0, int w, int h) {
      for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) map.pixels[static_cast<std::size_t>(y * map.width + x)] = 255;
    };
    for (int k = 0; k < 6; ++k) {
      const int x = 20 + 9 * k;
      fill(x, 12, 7, 2);
      fill(x, 21, 7, 2);
      fill(x, 12, 2, 11);
      fill(x + 5, 12, 2, 11);
    }
    // At x-height (8 px), a pixel after the last capital, 6 px wide.
    const int x = 20 + 9 * 6 - 1;
    if (round_end || square_end) fill(x, 15, 6, 8);
    if (round_end) {
      for (const auto& [cx, cy] : {std::pair{x, 15}, std::pair{x + 5, 15}, std::pair{x, 22}, std::pair{x + 5, 22}}) {
        map.pixels[static_cast<std::size_t>(cy * map.width + cx)] = 0;
      }
    }
    return map;
  };
  const auto ink = [](const GreyImage& input) {
    return std::count_if(input.pixels.begin(), input.pixels.end(), [](std::uint8_t v) { return v < 128; });
  };
  const int end_of_letter = 20 + 9 * 6 - 1 + 6;
  const GreyImage plain = map_with(false, false);
  const GreyImage round = map_with(true, false);
  const GreyImage square = map_with(false, true);
  const std::vector<TextBand> plain_bands = find_text_bands(plain);
  const std::vector<TextBand> round_bands = find_text_bands(round);
  const std::vector<TextBand> square_bands = find_text_bands(square);
  ASSERT_EQ(plain_bands.size(), 1U);
  ASSERT_EQ(round_bands.size(), 1U);
  ASSERT_EQ(square_bands.size(), 1U);
  EXPECT_GT(round_bands[0].rect.x + round_bands[0].rect.width, end_of_letter);
  EXPECT_EQ(square_bands[0].rect, plain_bands[0].rect);
  // Read in one band, the round letter is ink and the square block none.
  const TextBand band = round_bands[0];
  EXPECT_GT(ink(band_input(round, band)), ink(band_input(plain, band)));
  EXPECT_EQ(band_input(square, band), band_input(plain, band));
}

TEST(OcrTextBands, EnlargementAimsAtTheTargetGlyphHeightWithin1To4) {
  struct Case {
    int glyph_height;
    double scale;
  };
  const Case cases[] = {{0, 4.0}, {3, 4.0}, {5, 4.0}, {11, 2.0}, {22, 1.0}, {40, 1.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(band_scale(c.glyph_height), c.scale) << c.glyph_height;
}

TEST(OcrTextBands, WordsSplitAtADotAHashOrAJoinerAreJoinedAndSpacesAndColumnsStay) {
  struct Case {
    std::vector<std::string> words;
    std::vector<int> gaps;  // between neighbours, in a line 70 px high
    std::vector<std::string> joined;
  };
  const Case cases[] = {
      {{"karma.", "rift"}, {12}, {"karma.rift"}},            // a dot's side bearings at a space's width
      {{"Burner", "#8656"}, {14}, {"Burner#8656"}},          // a name's number
      {{"Mill1", "e#7043"}, {10}, {"Mill1e#7043"}},          // with the name's last letter
      {{"Wi1", "d#5617"}, {10}, {"Wi1d#5617"}},
      {{"Nova", "Ember#8656"}, {14}, {"Nova", "Ember#8656"}},  // a word of its own before it
      {{"Nova", "e#8656"}, {40}, {"Nova", "e#8656"}},          // a column apart
      {{"Moonman_", "Viper"}, {6}, {"Moonman_Viper"}},       // a joiner at a letter gap
      {{"dusk", ".pixel"}, {2}, {"dusk.pixel"}},
      {{"Moonman_", "killed"}, {13}, {"Moonman_", "killed"}},  // an ordinary space after a joiner
      {{"Nova", "killed", "Rift"}, {13, 14}, {"Nova", "killed", "Rift"}},
      {{"Nova.", "12"}, {33}, {"Nova.", "12"}},              // a column, not a letter gap
      {{"Burner", "#12"}, {14}, {"Burner", "#12"}},          // a rank, not a name's number
      {{"Nova", "#8656"}, {40}, {"Nova", "#8656"}},
      {{"...", "rift"}, {5}, {"...", "rift"}},               // dots alone are no word's end
      {{"a.", "b.", "c"}, {10, 10}, {"a.b.c"}},
  };
  for (const Case& c : cases) {
    std::vector<OCRWord> words;
    std::vector<std::pair<int, int>> boxes;
    int x = 10;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      words.push_back(OCRWord{c.words[i], 90.0 - static_cast<double>(i)});
      const int width = 12 * static_cast<int>(c.words[i].size());
      boxes.emplace_back(x, x + width);
      x += width + (i < c.gaps.size() ? c.gaps[i] : 0);
    }
    join_broken_words(words, boxes, 70);
    std::vector<std::string> texts;
    for (const OCRWord& w : words) texts.push_back(w.text);
    EXPECT_EQ(texts, c.joined) << c.words.front();
    ASSERT_EQ(boxes.size(), words.size());
    // A joined word is as sure as its least sure part and spans them all.
    if (words.size() == 1 && c.words.size() > 1) {
      EXPECT_DOUBLE_EQ(words.front().confidence, 90.0 - static_cast<double>(c.words.size() - 1));
      EXPECT_EQ(boxes.front(), std::make_pair(10, x));
    }
  }
}

TEST(OcrTextBands, WordsWithAnUnderscoreBetweenThemAreOneWord) {
  using Spans = std::vector<std::pair<int, int>>;
  struct Case {
    const char* what;
    std::vector<std::string> words;
    Spans boxes;
    Spans underscores;
    std::vector<std::string> joined;
  };
  const Case cases[] = {
      {"in the gap", {"Echo", "Viper89"}, {{10, 60}, {76, 160}}, {{62, 74}}, {"Echo_Viper89"}},
      // Tesseract's box of the word before reaches over most of the stroke (14 px Open Sans).
      {"reaching into the gap from under the word before",
       {"Lil_Bill", "Nimbus"},
       {{21, 118}, {127, 232}},
       {{49, 64}, {106, 122}},
       {"Lil_Bill_Nimbus"}},
      {"reaching into the gap from under the word after",
       {"Wild", "Cobalt"},
       {{10, 60}, {69, 150}},
       {{63, 80}},
       {"Wild_Cobalt"}},
      // Tesseract drew the box of the word after over the whole stroke, and read no underscore.
      {"beginning at the gap under the word after",
       {"Lil", "Bill#5149"},
       {{19, 46}, {48, 200}},
       {{48, 62}},
       {"Lil_Bill#5149"}},
      {"an underscore inside the word after joins nothing",
       {"Nova", "X_Ray"},
       {{10, 60}, {72, 150}},
       {{88, 100}},
       {"Nova", "X_Ray"}},
      {"read with the word before", {"Ollie_", "Umbra"}, {{10, 80}, {92, 160}}, {{66, 80}}, {"Ollie_Umbra"}},
      {"read with the word after", {"Gecko", "__Hydra"}, {{10, 70}, {82, 170}}, {{82, 100}}, {"Gecko__Hydra"}},
      {"an underscore inside a word joins nothing",
       {"Lil_Bill", "Nimbus"},
       {{21, 118}, {127, 232}},
       {{49, 64}},
       {"Lil_Bill", "Nimbus"}},
      {"a stroke poking a pixel into a wide gap is no joiner",
       {"Raven", "killed"},
       {{10, 80}, {100, 180}},
       {{50, 82}},
       {"Raven", "killed"}},
      {"no underscore: a space", {"Raven", "killed"}, {{10, 80}, {92, 160}}, {}, {"Raven", "killed"}},
  };
  for (const Case& c : cases) {
    std::vector<OCRWord> words;
    for (std::size_t i = 0; i < c.words.size(); ++i)
      words.push_back(OCRWord{c.words[i], 90.0 - static_cast<double>(i)});
    Spans boxes = c.boxes;
    join_underscored_words(words, boxes, c.underscores);
    std::vector<std::string> texts;
    for (const OCRWord& w : words) texts.push_back(w.text);
    EXPECT_EQ(texts, c.joined) << c.what;
    ASSERT_EQ(boxes.size(), words.size()) << c.what;
    if (words.size() == 1) {
      EXPECT_DOUBLE_EQ(words.front().confidence, 89.0) << c.what;
      EXPECT_EQ(boxes.front(), std::make_pair(c.boxes.front().first, c.boxes.back().second)) << c.what;
    }
  }
}

TEST(OcrTextBands, AClanTagsBracketReadAsALookAlikeIsMended) {
  struct Case {
    const char* read;
    const char* mended;
  };
  const Case cases[] = {
      {"{AXE]Tango84", "[AXE]Tango84"},  {"[TTV|Murk", "[TTV]Murk"},   {"(ZZ]vandal", "[ZZ]vandal"},
      {"[WOW}]Volt1", "[WOW]Volt1"},     {"[(Faz]Vandal", "[Faz]Vandal"}, {"[KNX]Lynx0", "[KNX]Lynx0"},
      // The closing bracket read as a stem or a J before the name's capital.
      {"[TTVIViper", "[TTV]Viper"},      {"[V1PJAtlas", "[V1P]Atlas"},  {"[AXEIVex", "[AXE]Vex"},
      {"[wowIvo18", "[wowIvo18"},        {"[AXEJOn", "[AXE]On"},        {"[IVy", "[IVy"},
      {"[ABCDEFGIName", "[ABCDEFGIName"},
      // Or read as nothing, between a tag in capitals and a name in capitals and small letters.
      {"[TTVPepper2", "[TTV]Pepper2"},   {"[TTVViper", "[TTV]Viper"},   {"[V1PAtlas", "[V1P]Atlas"},
      {"[AxEWreith", "[AxEWreith"},      {"[wowDusk", "[wowDusk"},      {"[ABCDEFGName", "[ABCDEFGName"},
      {"[TVlper", "[TVlper"},            {"[KNX", "[KNX"},
      // The opening bracket lost, or read as a stem or a small f or t.
      {"ZZ]Hydra40", "[ZZ]Hydra40"},     {"INRG]Xeno4", "[NRG]Xeno4"},  {"tQ8]Drifto", "[Q8]Drifto"},
      {"fwow]Gale7", "[wow]Gale7"},      {"knx]hy", "[knx]hy"},        {"FAZ]Orbit", "[FAZ]Orbit"},
      {"Z]Volt", "Z]Volt"},              {"ABCDEFG]Name", "ABCDEFG]Name"}, {"ZZ]", "ZZ]"},
      {"ZZ] Karma", "ZZ] Karma"},
      // Left alone: no square bracket, no name after the tag, a tag too long or empty, mid-word.
      {"(ok)x", "(ok)x"},                {"{AXE]", "{AXE]"},           {"[TTV|", "[TTV|"},
      {"[ABCDEFG|Name", "[ABCDEFG|Name"}, {"[]Name", "[]Name"},        {"Nova[ZZ|x", "Nova[ZZ|x"},
      {"[ZZ] Karma", "[ZZ] Karma"},      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mend_clan_brackets(c.read), c.mended) << c.read;
}

TEST(OcrTextBands, AStemReadAsAnLWhereNoLCanBeginAWordIsACapitalI) {
  struct Case {
    const char* read;
    const char* mended;
  };
  const Case cases[] = {
      {"lvy#2289", "Ivy#2289"},
      {"Talon_lvy", "Talon_Ivy"},
      {"ll1ya_Mako", "Il1ya_Mako"},
      {"lllidan", "Illidan"},
      {"[OG]lsla", "[OG]Isla"},
      {"xX.lggy", "xX.Iggy"},
      {"Fox-ll1", "Fox-Il1"},
      // Left alone: an l before a vowel, a y, a capital other than I or a digit, or within a word;
      // a lone l.
      {"left", "left"},
      {"lynx_7", "lynx_7"},
      {"lOrbit", "lOrbit"},
      {"l1ght", "l1ght"},
      {"Gl1tch", "Gl1tch"},
      {"Lil_Bill", "Lil_Bill"},
      {"l", "l"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mend_initial_stem(c.read), c.mended) << c.read;
}

TEST(OcrTextBands, AnIWhoseGlyphIsATallStemWithoutADotIsAnL) {
  // Glyphs 10 px apart in a word 22 px high: a capital or an ascender is 22 px, an x-height
  // letter 16, an i's stem 16 under a dot of 3.
  const auto tall = [](int k) { return PixelRect{10 * k, 0, 6, 22}; };
  const auto small = [](int k) { return PixelRect{10 * k, 6, 6, 16}; };
  const auto dot = [](int k) { return PixelRect{10 * k + 1, 0, 3, 3}; };
  const auto stem = [](int k) { return PixelRect{10 * k + 1, 6, 3, 16}; };
  const auto one = [](int k) { return PixelRect{10 * k + 1, 0, 4, 22}; };
  struct Case {
    const char* what;
    std::vector<std::string> symbols;
    std::vector<PixelRect> ink;
    const char* mended;
    std::vector<PixelRect> symbol_boxes = {};  // Tesseract's, where given
  };
  // An m whose thin joins the dark core lost: three stems side by side in its symbol's box.
  const std::vector<PixelRect> broken_m = {{0, 6, 2, 16}, {3, 6, 2, 16}, {6, 6, 2, 16}};
  const auto box = [](int k) { return PixelRect{10 * k, 0, 9, 22}; };
  const auto with = [](std::vector<PixelRect> ink, std::initializer_list<PixelRect> more) {
    ink.insert(ink.end(), more);
    return ink;
  };
  const Case cases[] = {
      {"a one read as i",
       {"G", "l", "i", "t", "c", "h"},
       {tall(0), tall(1), one(2), tall(3), small(4), tall(5)},
       "Glltch"},
      {"a true i keeps its dot",
       {"G", "l", "i", "t", "c", "h"},
       {tall(0), tall(1), dot(2), stem(2), tall(3), small(4), tall(5)},
       "Glitch"},
      {"between digits it is a one", {"a", "2", "i", "3"}, {small(0), tall(1), one(2), tall(3)}, "a213"},
      {"at the word's start it is a capital",
       {"i", "v", "y", "9"},
       {one(0), small(1), PixelRect{20, 6, 6, 22}, tall(3)},
       "Ivy9"},
      {"a dotless short stem is not told",
       {"K", "a", "i", "x"},
       {tall(0), small(1), stem(2), small(3)},
       "Kaix"},
      {"nothing beside it to measure by", {"i"}, {one(0)}, "i"},
      {"beside capitals alone the stem may be a capital I", {"K", "A", "i"}, {tall(0), tall(1), one(2)}, "KAi"},
      // No x-height letter to rise above: letters tall by what they are show the stem's height.
      {"a one beside an ascender and a dotted i", {"W", "i", "i", "d"}, {tall(0), dot(1), stem(1), one(2), tall(3)},
       "Wild"},
      {"an l between zeros read as o", {"P", "o", "i", "o"}, {tall(0), tall(1), one(2), tall(3)}, "Polo"},
      {"a dotless stem as high as x-height letters beside it is an i",
       {"s", "i", "n"},
       {small(0), stem(1), small(2)},
       "sin"},
      {"a full stop is no x-height letter",
       {"K", "A", ".", "i"},
       {tall(0), tall(1), PixelRect{20, 18, 4, 4}, one(3)},
       "KA.i"},
      // A glyph lost or two run together: symbols and glyphs cannot be paired.
      {"fewer glyphs than symbols", {"K", "a", "l", "i"}, {tall(0), small(1), one(3)}, "Kali"},
      {"more glyphs than symbols", {"K", "i"}, {tall(0), one(1), PixelRect{18, 10, 4, 4}}, "Ki"},
      {"specks are no glyphs", {"K", "a", "i"}, {tall(0), small(1), one(2), PixelRect{25, 2, 1, 2}}, "Kal"},
      {"ink beside the word is not its own", {"K", "a", "i"}, {tall(0), small(1), one(2), tall(6)}, "Kal"},
      // As many, yet out of step: the i is paired with another letter's glyph ("NoodleRift", whose d
      // broke in two, read "NoodleRlft").
      {"a glyph as wide as an R is no i's",
       {"K", "a", "i"},
       {tall(0), small(1), PixelRect{20, 0, 18, 22}},
       "Kai"},
      {"a descender is not a tall letter",
       {"x", "o", "i", "g"},
       {small(0), small(1), stem(2), PixelRect{30, 6, 6, 22}},
       "xoig"},
      {"no i: nothing to mend", {"K", "a", "l"}, {tall(0), small(1), one(2)}, "Kal"},
      // The symbols' boxes put a letter broken at its joins together again.
      {"a broken letter's pieces in its box are one glyph",
       {"m", "i", "4"},
       with(broken_m, {one(1), tall(2)}),
       "ml4",
       {PixelRect{0, 6, 9, 16}, box(1), box(2)}},
      {"without the boxes the pieces are glyphs of their own",
       {"m", "i", "4"},
       with(broken_m, {one(1), tall(2)}),
       "mi4"},
      {"pieces wider together than the box they are centred in are two letters",
       {"n", "i"},
       {small(0), small(1), one(2)},
       "ni",
       {PixelRect{0, 6, 14, 16}, PixelRect{20, 0, 6, 22}}},
      {"letters set close under one box stay two glyphs",
       {"v", "y", "i", "4"},
       {PixelRect{0, 6, 10, 16}, PixelRect{11, 6, 10, 16}, one(2), tall(3)},
       "vyl4",
       {PixelRect{0, 6, 21, 16}, PixelRect{10, 6, 11, 16}, box(2), box(3)}},
      {"pieces a gap apart are two glyphs",
       {"m", "i", "4"},
       {PixelRect{0, 6, 2, 16}, PixelRect{4, 6, 2, 16}, one(1), tall(2)},
       "mi4",
       {PixelRect{0, 6, 9, 16}, box(1), box(2)}},
      {"stems of two letters joined under one box leave a glyph too few: they stay apart",
       {"a", "l", "i", "4"},
       {small(0), PixelRect{10, 0, 3, 22}, PixelRect{14, 0, 4, 22}, tall(3)},
       "all4",
       {box(0), PixelRect{10, 0, 9, 22}, PixelRect{20, 0, 9, 22}, box(3)}},
      {"a true i keeps its dot beside a broken letter",
       {"m", "i", "4"},
       with(broken_m, {dot(1), stem(1), tall(2)}),
       "mi4",
       {PixelRect{0, 6, 9, 16}, box(1), box(2)}},
  };
  for (const Case& c : cases) {
    const int width = 10 * static_cast<int>(c.symbols.size());
    EXPECT_EQ(mend_dotless_i(c.symbols, PixelRect{0, 0, width, 28}, c.ink, c.symbol_boxes), c.mended)
        << c.what;
  }
}

// Dark glyphs on white standing on row 44, 12 px apart, words 12 px apart: each a stem 3 px wide
// from `top` (its first row grey in the share it covers, as anti-aliased type draws it), with a
// flag `flag_left` px out to the left of its top rows and `flag_right` to the right (a 1, a serif
// I). What mend_capital_i is given for them.
struct DrawnGlyph {
  const char* symbol;
  double top;
  int flag_left = 0;
  int flag_right = 0;
};
struct DrawnLine {
  GreyImage picture{240, 60, std::vector<std::uint8_t>(240 * 60, 255)};
  std::vector<PixelRect> ink, boxes;
  std::vector<std::vector<std::string>> words;
};
DrawnLine drawn_line(const std::vector<std::vector<DrawnGlyph>>& words) {
  DrawnLine line;
  const auto ink_at = [&](int x, int y) { line.picture.pixels[static_cast<std::size_t>(y * 240 + x)] = 0; };
  int x = 6;
  for (const std::vector<DrawnGlyph>& word : words) {
    const int x0 = x;
    line.words.emplace_back();
    for (const DrawnGlyph& g : word) {
      const int first = static_cast<int>(std::floor(g.top));
      const double covered = first + 1 - g.top;
      for (int y = first; y < 44; ++y) {
        for (int dx = 0; dx < 3; ++dx) {
          line.picture.pixels[static_cast<std::size_t>(y * 240 + x + dx)] =
              y == first ? static_cast<std::uint8_t>(std::lround(255 * (1 - covered))) : 0;
        }
      }
      for (int y = first + 1; y < first + 4; ++y) {
        for (int dx = 1; dx <= g.flag_left; ++dx) ink_at(x - dx, y);
        for (int dx = 0; dx < g.flag_right; ++dx) ink_at(x + 3 + dx, y);
      }
      line.ink.push_back(PixelRect{x - g.flag_left, first + 1, 3 + g.flag_left + g.flag_right, 43 - first});
      line.words.back().push_back(g.symbol);
      x += 12;
    }
    line.boxes.push_back(PixelRect{x0 - 4, 20, x - x0 - 2, 26});
    x += 12;
  }
  return line;
}

std::vector<std::string> spelt_words(const std::vector<std::vector<std::string>>& words) {
  std::vector<std::string> spelt;
  for (const auto& word : words) spelt.push_back(std::accumulate(word.begin(), word.end(), std::string{}));
  return spelt;
}

TEST(OcrTextBands, ACapitalIAndALowerCaseLAreToldApartByWhereTheirInkBegins) {
  // A capital 20 px high, a letter 1.2 px taller (an ascender, or an l), an x-height letter.
  constexpr double CAP = 24.0;
  constexpr double ASCENDER = 22.8;
  struct Case {
    const char* what;
    std::vector<std::vector<DrawnGlyph>> words;
    std::vector<std::string> mended;
  };
  const DrawnGlyph T{"T", CAP}, E{"E", CAP}, d{"d", ASCENDER}, o{"o", 30.0}, v{"v", 30.0},
      tall_I{"I", ASCENDER}, short_l{"l", CAP}, l{"l", ASCENDER}, I{"I", CAP};
  const Case cases[] = {
      {"an I as tall as the ascenders is an l, an l as short as the capitals an I",
       {{T, tall_I, d}, {short_l, v, o}},
       {"Tld", "Ivo"}},
      {"read right, they stand", {{T, l, d}, {I, v, o}}, {"Tld", "Ivo"}},
      {"another word's ascenders count", {{short_l, v, o}, {o, d, d}}, {"Ivo", "odd"}},
      {"without ascenders an l as short as the capitals stands: hinting draws some so",
       {{T, E, short_l, v}},
       {"TElv"}},
      {"an I rising over the capitals is an l with capitals only", {{T, E, tall_I, o}}, {"TElo"}},
      {"a stem rising over the capitals shows the ascenders",
       {{T, E, l, o}, {short_l, v, v}},
       {"TElo", "Ivv"}},
      {"nothing of known height beside them", {{tall_I, o}, {short_l, o}}, {"Io", "lo"}},
      {"an l where no l begins a word is an I where nothing measures it", {{l, v, o}}, {"Ivo"}},
      {"but the line's measure decides where it can", {{T, E}, {l, v, o}}, {"TE", "lvo"}},
      {"one glyph of known height is too few to measure by", {{T, tall_I, o}}, {"TIo"}},
      {"one flat capital measures with the round ones, which overshoot it a little",
       {{DrawnGlyph{"P", CAP}, DrawnGlyph{"O", CAP - 0.2}, tall_I, DrawnGlyph{"O", CAP - 0.2}}},
       {"POlO"}},
      {"capitals too far apart to measure by", {{T, DrawnGlyph{"E", CAP - 1.0}, d, short_l}}, {"TEdl"}},
      {"a font whose ascenders do not rise over its capitals",
       {{T, E, DrawnGlyph{"d", CAP - 0.3}, short_l}},
       {"TEdl"}},
  };
  for (const Case& c : cases) {
    DrawnLine line = drawn_line(c.words);
    mend_capital_i(line.words, line.boxes, line.ink, line.picture);
    EXPECT_EQ(spelt_words(line.words), c.mended) << c.what;
  }
}

TEST(OcrTextBands, AStemWithAFlagAtItsTopIsAOneAndAOneWithoutIsReadByItsHeight) {
  // As above; a 1 has a flag as wide as its stem or wider out to the left of its top.
  constexpr double CAP = 24.0;
  constexpr double ASCENDER = 22.8;
  struct Case {
    const char* what;
    std::vector<std::vector<DrawnGlyph>> words;
    std::vector<std::string> mended;
  };
  const DrawnGlyph T{"T", CAP}, E{"E", CAP}, d{"d", ASCENDER}, o{"o", 30.0}, four{"4", CAP};
  const DrawnGlyph flagged_l{"l", CAP, 4}, flagged_I{"I", CAP, 3}, one{"1", CAP, 4};
  const DrawnGlyph tall_plain_one{"1", ASCENDER}, short_plain_one{"1", CAP}, serif_I{"I", CAP, 2, 2};
  const Case cases[] = {
      {"an l or an I with a flag is a 1, with or without lines to measure",
       {{T, flagged_l, o}, {flagged_I, o}},
       {"T1o", "1o"}},
      {"a 1 with its flag stands", {{T, E, one, d}}, {"TE1d"}},
      {"a 1 without a flag is read by its height",
       {{T, E, tall_plain_one, o}, {short_plain_one, o, d}},
       {"TElo", "Iod"}},
      {"a 1 without a flag beside a digit stays a 1", {{T, E, four, short_plain_one, d}}, {"TE41d"}},
      {"an I with serifs both sides is no 1", {{T, serif_I, d}}, {"TId"}},
      {"a flag a pixel wide is too little to tell", {{T, E, DrawnGlyph{"I", CAP, 1}, d}}, {"TEId"}},
  };
  for (const Case& c : cases) {
    DrawnLine line = drawn_line(c.words);
    mend_capital_i(line.words, line.boxes, line.ink, line.picture);
    EXPECT_EQ(spelt_words(line.words), c.mended) << c.what;
  }
}

// A word's symbols as Tesseract read them, with their boxes, and the ink of its glyphs, 10 px
// apart in a word 22 px high; what a mend should spell from them.
struct SymbolCase {
  const char* what;
  std::vector<std::string> symbols;
  std::vector<PixelRect> boxes;  // empty: each over its own glyph
  std::vector<PixelRect> ink;
  const char* mended;
};
// A symbol's box from x; an x-height letter's glyph k.
PixelRect symbol_at(int x) {
  return PixelRect{x, 0, 4, 22};
}
PixelRect small_glyph(int k) {
  return PixelRect{10 * k, 6, 6, 16};
}
std::vector<PixelRect> boxes_of(const SymbolCase& c) {
  std::vector<PixelRect> boxes = c.boxes;
  if (boxes.empty()) {
    for (std::size_t k = 0; k < c.symbols.size(); ++k)
      boxes.push_back(symbol_at(10 * static_cast<int>(k) + 1));
  }
  return boxes;
}

TEST(OcrTextBands, ACrossReadTwiceOrInTheOtherCaseIsMendedByItsGlyph) {
  const auto tall = [](int k) { return PixelRect{10 * k, 0, 6, 22}; };
  const auto small = small_glyph;
  const auto at = symbol_at;
  const SymbolCase cases[] = {
      {"read twice, the second between the glyphs",
       {"x", "x", "X", "W", "a"},
       {at(1), at(6), at(11), at(21), at(31)},
       {small(0), tall(1), tall(2), small(3)},
       "xXWa"},
      {"read twice over one glyph",
       {"a", "x", "X", "x"},
       {at(1), at(12), at(11), at(21)},
       {small(0), tall(1), small(2)},
       "aXx"},
      {"read three times over two glyphs, one box over both",
       {"a", "X", "x", "x"},
       {at(1), at(11), at(14), PixelRect{10, 0, 16, 22}},
       {small(0), tall(1), small(2)},
       "aXx"},
      {"as many glyphs: the case is the glyph's",
       {"x", "x", "A", "l"},
       {},
       {small(0), tall(1), tall(2), tall(3)},
       "xXAl"},
      {"and an X of x height is an x", {"a", "X", "l"}, {}, {small(0), small(1), tall(2)}, "axl"},
      {"two x's each on a glyph stay",
       {"a", "x", "x", "l"},
       {},
       {small(0), small(1), small(2), tall(3)},
       "axxl"},
      {"all of one height: nothing to tell by", {"x", "X", "K"}, {}, {tall(0), tall(1), tall(2)}, "xXK"},
      {"a cross over another letter's glyph: symbols and glyphs out of step",
       {"a", "b", "x"},
       {at(1), at(11), at(12)},
       {small(0), tall(1), small(2)},
       "abx"},
      {"a glyph lost: they cannot be paired", {"K", "A", "x"}, {}, {tall(0), tall(1)}, "KAx"},
      {"a cross in a gap beside no other cross is no double: the word stands",
       {"K", "x", "a"},
       {at(1), at(6), at(21)},
       {tall(0), small(1), small(2)},
       "Kxa"},
      {"no cross: nothing to mend", {"K", "a", "l"}, {}, {tall(0), small(1), small(2)}, "Kal"},
  };
  for (const SymbolCase& c : cases) {
    const int width = 10 * static_cast<int>(c.symbols.size());
    std::string mended;
    for (const std::string& s : mend_crosses(c.symbols, boxes_of(c), PixelRect{0, 0, width, 28}, c.ink))
      mended += s;
    EXPECT_EQ(mended, c.mended) << c.what;
  }
}

TEST(OcrTextBands, AStemDroppedFromARunOfStemsIsPutBackWhereTheGlyphsShowIt) {
  // Stems 3 px wide beside the letters.
  const auto stem = [](int k) { return PixelRect{10 * k, 0, 3, 22}; };
  const auto small = small_glyph;
  const auto at = symbol_at;
  const PixelRect over_two{10, 0, 16, 22};  // one box over the second and third glyphs
  const SymbolCase cases[] = {
      {"Ill read Il: the third stem comes back",
       {"I", "l", "a"},
       {at(1), over_two, at(31)},
       {stem(0), stem(1), stem(2), small(3)},
       "Illa"},
      {"ll read l after a letter",
       {"a", "l", "e"},
       {at(1), over_two, at(31)},
       {small(0), stem(1), stem(2), small(3)},
       "alle"},
      {"a letter split in two before the run (a d's bowl and stem) shifts the count, not the place",
       {"d", "l", "e"},
       {PixelRect{0, 0, 11, 22}, at(21), at(31)},
       {small(0), PixelRect{8, 0, 3, 22}, stem(2), small(3)},
       "dle"},
      {"a d whose bowl and stem the dark core parted, under an l's box over both stems",
       {"d", "l", "e"},
       {at(1), PixelRect{6, 0, 18, 22}, at(31)},
       {small(0), PixelRect{7, 0, 3, 22}, stem(2), small(3)},
       "dle"},
      {"a stem before the run read as a wide letter: symbols and glyphs out of step",
       {"W", "l", "a"},
       {at(1), over_two, at(31)},
       {stem(0), stem(1), stem(2), small(3)},
       "Wla"},
      {"as many stems as symbols: nothing to add", {"I", "l", "a"}, {}, {stem(0), stem(1), small(2)}, "Ila"},
      {"a short stroke beside the stem is no stem",
       {"l", "a"},
       {at(1), at(11)},
       {stem(0), PixelRect{10, 8, 3, 14}, small(2)},
       "la"},
      {"a glyph as wide as a letter beside the stem is no stem",
       {"l", "a"},
       {PixelRect{0, 0, 18, 22}, at(21)},
       {stem(0), PixelRect{8, 0, 8, 22}, small(2)},
       "la"},
      {"two stems missing: the count is too far out to trust",
       {"l", "a"},
       {PixelRect{0, 0, 26, 22}, at(31)},
       {stem(0), stem(1), stem(2), small(3)},
       "la"},
      {"no I or l read: nothing to mend", {"a", "e"}, {at(1), at(21)}, {small(0), stem(1), small(2)}, "ae"},
  };
  for (const SymbolCase& c : cases) {
    std::vector<std::string> symbols = c.symbols;
    std::vector<PixelRect> boxes = boxes_of(c);
    const bool mended_any = mend_stem_count(symbols, boxes, PixelRect{0, 0, 40, 28}, c.ink);
    std::string mended;
    for (const std::string& s : symbols) mended += s;
    EXPECT_EQ(mended, c.mended) << c.what;
    EXPECT_EQ(mended_any, mended != std::accumulate(c.symbols.begin(), c.symbols.end(), std::string()))
        << c.what;
    EXPECT_EQ(boxes.size(), symbols.size()) << c.what;
  }
}

TEST(OcrTextBands, AnOAsNarrowAsTheLinesDigitsIsAZero) {
  // One word per string of symbols, glyphs 20 px apart and 22 px high unless drawn otherwise; an
  // H, N or U is as wide as a capital O in a narrow font, a 0 about 0.8 of it.
  struct Drawn {
    std::string symbol;
    int width;
    int height = 22;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Drawn>> words;
    const char* mended;  // the words joined by spaces
  };
  const Case cases[] = {
      {"zeros beside capitals", {{{"N", 16}, {"U", 16}, {"O", 13}, {"O", 13}}}, "NU00"},
      {"an O as wide as the capitals stays", {{{"N", 16}, {"U", 16}, {"O", 16}}}, "NUO"},
      {"the O and the zeros of one word", {{{"H", 16}, {"O", 17}, {"N", 16}, {"O", 13}, {"O", 13}}}, "HON00"},
      {"digits of another word measure too", {{{"K", 14}, {"O", 12}}, {{"2", 12}, {"5", 12}}}, "K0 25"},
      {"an O wider than the digits stays", {{{"K", 14}, {"O", 16}}, {{"2", 12}, {"5", 12}}}, "KO 25"},
      {"one measure is not enough", {{{"N", 16}, {"O", 12}}}, "NO"},
      {"Os alike measure nothing", {{{"K", 14}, {"O", 16}, {"O", 16}}}, "KOO"},
      {"nor does a wide O a shorter one", {{{"K", 14}, {"O", 17}, {"O", 12, 16}}}, "KOO"},
      {"an O not as tall as the measures is not theirs to judge",
       {{{"N", 16}, {"U", 16}, {"O", 12, 16}}},
       "NUO"},
      {"no O: nothing to mend", {{{"N", 16}, {"U", 16}, {"o", 12}}}, "NUo"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> words;
    std::vector<PixelRect> boxes, ink;
    int x = 0;
    for (const std::vector<Drawn>& word : c.words) {
      words.emplace_back();
      const int start = x;
      for (const Drawn& d : word) {
        words.back().push_back(d.symbol);
        ink.push_back(PixelRect{x, 22 - d.height, d.width, d.height});
        x += 20;
      }
      boxes.push_back(PixelRect{start, 0, x - start, 24});
      x += 20;
    }
    mend_narrow_o(words, boxes, ink);
    std::string mended;
    for (const std::vector<std::string>& word : words) {
      if (!mended.empty()) mended += ' ';
      for (const std::string& symbol : word) mended += symbol;
    }
    EXPECT_EQ(mended, c.mended) << c.what;
  }
}

// The dark rows of a band input: from the first to the last row holding a black pixel.
int ink_height(const GreyImage& input) {
  int first = -1, last = -1;
  for (int y = 0; y < input.height; ++y) {
    for (int x = 0; x < input.width; ++x) {
      if (input.at(x, y) < 96) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  return first < 0 ? 0 : last - first + 1;
}

TEST(OcrTextBands, ABandIsReadEnlargedToTheTargetHeightDarkOnWhiteInAWhiteBorder) {
  test::qt_app();
  struct Case {
    const char* what;
    FeedStyle style;
  };
  FeedStyle small = test::kill_feed_style();
  small.pixel_size = 14;
  FeedStyle light = test::light_style();
  light.pixel_size = 14;
  const Case cases[] = {{"light text on dark", small}, {"dark text on light", light}};
  for (const Case& c : cases) {
    // Capitals and digits only: every glyph is as high as the band's glyph height.
    const QImage picture = test::paint_feed({QStringLiteral("HOLT 4521 ZEN")}, {200, 40}, c.style, 10, 10);
    const TextMaps maps = text_maps(view_of(picture));
    const GreyImage& map = maps.dark.pixels.empty() ? maps.light : maps.dark;
    const std::vector<TextBand> bands = find_text_bands(map);
    ASSERT_EQ(bands.size(), 1U) << c.what;
    const TextBand& band = bands[0];
    const double scale = band_scale(band.glyph_height);
    EXPECT_GT(scale, 1.5) << c.what;
    const GreyImage input = band_input(map, band);
    EXPECT_EQ(input.height, static_cast<int>(std::lround(band.rect.height * scale)) + 2 * BAND_BORDER) << c.what;
    EXPECT_NEAR(ink_height(input), TARGET_GLYPH_HEIGHT, 2) << c.what;
    // White all round, and black text.
    for (int x = 0; x < input.width; ++x) {
      EXPECT_EQ(input.at(x, 0), 255);
      EXPECT_EQ(input.at(x, input.height - 1), 255);
    }
    EXPECT_EQ(*std::min_element(input.pixels.begin(), input.pixels.end()), 0) << c.what;
    // The threshold setting hands over black and white only.
    const GreyImage split = band_input(map, band, true);
    EXPECT_EQ(std::set<std::uint8_t>(split.pixels.begin(), split.pixels.end()), (std::set<std::uint8_t>{0, 255}))
        << c.what;
  }
}

TEST(OcrTextBands, TheMaskOfABandIsItsTextAloneAndChangesWithAnyGlyph) {
  test::qt_app();
  const QImage a = test::paint_feed({QStringLiteral("Vortex81 eliminated Ghost")}, {400, 50}, test::kill_feed_style());
  const QImage b = test::paint_feed({QStringLiteral("Vortex87 eliminated Ghost")}, {400, 50}, test::kill_feed_style());
  // The same line lower in a taller picture with another line above it.
  const QImage moved = test::paint_feed({QStringLiteral("Echo_Viper89 knocked down NightOwl"),
                                         QStringLiteral("Vortex81 eliminated Ghost")},
                                        {400, 90}, test::kill_feed_style());
  auto only_band = [](const TextMaps& maps, std::size_t index) {
    const auto bands = find_text_bands(maps.light);
    EXPECT_GT(bands.size(), index);
    return bands.at(index);
  };
  const TextMaps ma = text_maps(view_of(a));
  const TextMaps mb = text_maps(view_of(b));
  const TextMaps mm = text_maps(view_of(moved));
  const BandMask mask_a = band_mask(ma.light, only_band(ma, 0));
  EXPECT_NE(band_mask(mb.light, only_band(mb, 0)), mask_a);
  EXPECT_EQ(band_mask(mm.light, only_band(mm, 1)), mask_a);
  EXPECT_GT(std::count_if(mask_a.bits.begin(), mask_a.bits.end(), [](std::uint64_t w) { return w != 0; }), 0);
}

// One line over a game scene that moves behind it by (3, 1) px a tick, as a kill feed does while
// the player turns: on a translucent dark panel, or bare with a dark outline.
QImage over_moving_scene(const QString& line, const QString& family, int pixel_size, bool panel, int tick) {
  test::qt_app();
  std::mt19937 draw(20261216);
  auto between = [&](int lo, int hi) { return lo + static_cast<int>(draw() % static_cast<unsigned>(hi - lo + 1)); };
  // Shapes with hard edges, so the scene's edges cross the strokes' surroundings.
  QImage scene(600, 100, QImage::Format_RGB888);
  {
    QPainter p(&scene);
    p.fillRect(scene.rect(), QColor(between(40, 160), between(40, 160), between(40, 160)));
    for (int i = 0; i < 60; ++i) {
      p.fillRect(between(-10, 600), between(-10, 100), between(3, 40), between(3, 30),
                 QColor(between(0, 200), between(0, 200), between(0, 200)));
    }
  }
  QImage picture = scene.copy(3 * tick, tick, 480, 60).convertToFormat(QImage::Format_RGB888);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(family);
  font.setPixelSize(pixel_size);
  const QPointF at(12, 30 + pixel_size / 2);
  QPainterPath path;
  path.addText(at, font, line);
  if (panel) {
    p.fillRect(picture.rect(), QColor(10, 12, 20, 150));
  } else {
    p.strokePath(path, QPen(QColor(0, 0, 0, 230), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }
  p.fillPath(path, QColor(250, 250, 245));
  return picture;
}

// The mask of the picture's widest band.
BandMask widest_band_mask(const QImage& picture, int* glyph_height = nullptr) {
  const TextMaps maps = text_maps(view_of(picture));
  const std::vector<TextBand> bands = find_text_bands(maps.light);
  if (bands.empty()) return {};
  const TextBand& band = *std::max_element(bands.begin(), bands.end(), [](const TextBand& a, const TextBand& b) {
    return a.rect.width < b.rect.width;
  });
  if (glyph_height != nullptr) *glyph_height = band.glyph_height;
  return band_mask(maps.light, band);
}

// Names one glyph apart, most of them glyphs a small font draws nearly alike.
const std::pair<const char*, const char*> ONE_GLYPH_APART[] = {
    {"Vortex81", "Vortex87"}, {"RiftFalcon", "RiftFaIcon"}, {"Nova_Quill", "Nova_Quil1"},
    {"Kal1_Dingo", "Kali_Dingo"}, {"Zinc_Ivy", "Zine_Ivy"},    {"Modern#4175", "Modem#4175"},
    {"Raven5", "RavenS"},         {"Il1ya_X", "Illya_X"},      {"Orion0_X", "OrionO_X"},
    {"Gl1tch", "Glitch"},
};

TEST(OcrTextBands, AnUnchangedLineOverAMovingSceneMostlyMatchesItsMaskAndAChangedGlyphNever) {
  const char* families[] = {"DejaVu Sans", "Liberation Sans", "Open Sans", "Roboto Condensed"};
  int on_panel = 0;
  int on_panel_matched = 0;
  for (const char* family : families) {
    for (const int size : {14, 18, 24}) {
      for (const bool panel : {true, false}) {
        for (const auto& [name, other] : ONE_GLYPH_APART) {
          const QString line = QStringLiteral("%1 eliminated Ghost").arg(QString::fromLatin1(name));
          const QString changed = QStringLiteral("%1 eliminated Ghost").arg(QString::fromLatin1(other));
          const BandMask first = widest_band_mask(over_moving_scene(line, family, size, panel, 0));
          for (int tick = 1; tick <= 2; ++tick) {
            if (panel) {
              ++on_panel;
              on_panel_matched += band_masks_match(first, widest_band_mask(over_moving_scene(line, family, size, panel, tick)));
            }
            EXPECT_FALSE(band_masks_match(first, widest_band_mask(over_moving_scene(changed, family, size, panel, tick))))
                << family << " " << size << " px, " << (panel ? "panel, " : "bare, ") << name << " / " << other
                << ", tick " << tick;
          }
        }
      }
    }
  }
  // Bare text over hard-edged scenery takes the scene's edges into its mask and is read again;
  // on a panel most ticks find the line's mask again.
  EXPECT_GE(on_panel_matched * 3, on_panel * 2) << on_panel_matched << " of " << on_panel;
}

TEST(OcrPreprocessing, ThePreviewIsTheTextMapAtTheInputSizeDarkTextOnWhite) {
  const Canvas light_on_dark = outlined_stroke(QColor(40, 60, 90), QColor(250, 250, 245));
  Canvas dark_on_light(60, 44, QColor(236, 236, 228));
  dark_on_light.fill(20, 10, 4, 22, QColor(30, 30, 36));
  const Canvas* canvases[] = {&light_on_dark, &dark_on_light};
  for (const Canvas* c : canvases) {
    const GreyImage out = OCREngine().preprocess(c->view());
    EXPECT_EQ(out.width, c->width);
    EXPECT_EQ(out.height, c->height);
    EXPECT_EQ(out.at(21, 20), 0);     // the stroke is black
    EXPECT_EQ(out.at(45, 20), 255);   // the background white
    EXPECT_EQ(out.at(19, 20), 255);   // an outline is no text
  }
}

TEST(OcrPreprocessing, ReadingsBecomeCleanLinesWithTheirWordsConfidences) {
  struct Case {
    const char* what;
    std::vector<std::vector<OCRWord>> lines;
    std::string text;
    std::vector<std::vector<double>> confidences;
    std::optional<double> mean;
  };
  const Case cases[] = {
      {"nothing read", {}, "", {}, std::nullopt},
      {"words joined by one space",
       {{{"Alpha", 90}, {"eliminated", 96}, {"Bravo", 60}}},
       "Alpha eliminated Bravo",
       {{90, 96, 60}},
       82.0},
      {"a word with a space inside is two words",
       {{{"Alpha ", 90}, {"knocked\tdown", 80}}},
       "Alpha knocked down",
       {{90, 80, 80}},
       85.0},
      {"empty lines and words go", {{{"", 50}}, {{"  ", 40}, {"Zed", 70}}}, "Zed", {{70}}, 70.0},
      {"a repeated line goes, its words still count",
       {{{"Zed", 70}}, {{"Zed", 90}}},
       "Zed",
       {{70}},
       80.0},
      {"no confidence given counts as none", {{{"Zed", -1}, {"Rae", 60}}}, "Zed Rae", {{0, 60}}, 60.0},
      {"an action run into the name before it is a word of its own",
       {{{"Drift#9696knocked", 93}, {"down", 95}, {"Pixel-48", 90}}},
       "Drift#9696 knocked down Pixel-48",
       {{93, 93, 95, 90}},
       (93.0 + 95.0 + 90.0) / 3},  // still one word read
      {"a clan tag read with a space in its brackets is one word, its brackets mended",
       {{{"[V1", 90}, {"P|Talon", 97}, {"VIPER80", 98}}, {{"[OG|Ketchup", 59}}},
       "[V1P]Talon VIPER80\n[OG]Ketchup",
       {{90, 98}, {59}},
       86.0},
      {"a rank run into the clan tag after it is a word of its own",
       {{{"5[KNX]Zephyr41", 80}, {"26", 90}}, {{"12[AXE|Vex", 70}}, {{"5_[ZZ]Yeti", 40}}, {{"2[x", 60}},
        {{"123[ZZ]Yeti", 50}}},
       "5 [KNX]Zephyr41 26\n12 [AXE]Vex\n5 [ZZ]Yeti\n2[x\n123[ZZ]Yeti",
       {{80, 80, 90}, {70, 70}, {40, 40}, {60}, {50}},
       65.0},
      {"a 6 read as an e with an accent before a digit is the 6 again",
       {{{"Moonman\u00e92", 70}, {"caf\u00e9", 80}, {"\u00e94", 80}, {"Ren\u00e9e9", 90}}},
       "Moonman62 caf\u00e9 \u00e94 Ren\u00e9e9",
       {{70, 80, 80, 90}},
       80.0},
      {"not a clan tag's halves",
       {{{"[OG]", 90}, {"Viper", 97}}, {{"[V1", 90}, {"P]", 97}}, {{"[Nova", 90}, {"Ember]", 97}}},
       "[OG] Viper\n[V1 P]\n[Nova Ember]",
       {{90, 97}, {90, 97}, {90, 97}},
       93.5},
  };
  for (const Case& c : cases) {
    const OCRResult r = assemble_ocr_result(c.lines);
    EXPECT_EQ(r.raw_text, c.text) << c.what;
    EXPECT_EQ(r.raw_text, clean_ocr_lines(r.raw_text)) << c.what;
    EXPECT_EQ(r.word_confidences, c.confidences) << c.what;
    EXPECT_EQ(r.confidence, c.mean) << c.what;
    EXPECT_FALSE(r.error) << c.what;
  }
}

TEST(OcrPreprocessing, AFeedsActionRunIntoTheNameBeforeItIsSplitOff) {
  const struct {
    const char* read;
    std::vector<std::string> words;
  } cases[] = {
      {"Drift#9696knocked", {"Drift#9696", "knocked"}},
      {"Tango-33-eliminated", {"Tango-33", "eliminated"}},
      {"xXRuneXx'downed", {"xXRuneXx", "downed"}},
      {"iggy#0807:joined", {"iggy#0807", "joined"}},
      {"Talon#4930-using", {"Talon#4930", "using"}},
      {"VexELIMINATED", {"Vex", "ELIMINATED"}},
      {"Nova-34killed", {"Nova-34", "killed"}},
      {"Modern_Jinxwith", {"Modern_Jinx", "with"}},
      {"rift.kilo.with", {"rift.kilo", "with"}},
      {"knocked-down", {"knocked", "down"}},
      {"Bandit665-with-Pist", {"Bandit665", "with", "Pist"}},
      {"with-Pistol", {"with", "Pistol"}},
      {"with'Sniper", {"with", "Sniper"}},
      {"Talon.using.AR", {"Talon", "using", "AR"}},
      {"Ride_with_Me", {"Ride_with_Me"}},
      {"Bandit665-with-pistol", {"Bandit665-with-pistol"}},
      {"Vx-with-AR", {"Vx-with-AR"}},
      {"eliminated.MAK079", {"eliminated", "MAK079"}},
      {"killed-xXXenoXx", {"killed", "xXXenoXx"}},
      {"down.Bandit", {"down", "Bandit"}},
      {"using.AR", {"using", "AR"}},
      {"usingSnipe", {"using", "Snipe"}},
      // Not an action run into a name.
      {"usingsnipe", {"usingsnipe"}},
      {"using.A", {"using.A"}},
      {"down.Bo", {"down.Bo"}},
      {"Killed-Vex", {"Killed-Vex"}},
      {"downtown", {"downtown"}},
      {"SaberWith", {"SaberWith"}},
      {"knocked", {"knocked"}},
      {"eliminated", {"eliminated"}},
      {"leliminated", {"leliminated"}},
      {"Z-downed", {"Z-downed"}},
      {"Amusing", {"Amusing"}},
      {"Confusing", {"Confusing"}},
      {"Sundowner", {"Sundowner"}},
      {"Kazumi", {"Kazumi"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_glued_action(c.read), c.words) << c.read;
}

TEST(OcrPreprocessing, AFeedsActionMisreadByALetterOrTwoIsTheActionAgain) {
  const struct {
    const char* read;
    const char* mended;
  } cases[] = {
      {"dowmed", "downed"},
      {"joned", "joined"},
      {"knotked", "knocked"},
      {"elimminated", "eliminated"},
      {"eliminatedi", "eliminated"},
      {"elirninated", "eliminated"},  // two edits: rn for m
      {"Eliminatea", "eliminated"},
      {"kiIIed", "killed"},
      {"kiied", "killed"},
      {"kiled", "killed"},
      {"Killer", "Killer"},
      {"eliminated", "eliminated"},
      {"downed", "downed"},
      {"sing", "using"},  // the u lost at a weapon's "using"
      {"uslng", "using"},
      {"Sing", "Sing"},
      // Names stay as read.
      {"Downer", "Downer"},       // a capital: a name one edit from "downed"
      {"dowm3d", "dowm3d"},       // a digit
      {"Jo1ned", "Jo1ned"},       // a capital, with the stem
      {"elimin", "elimin"},       // too far
      {"owner", "owner"},         // lower case, but two edits from "downed"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mend_action_word(c.read), c.mended) << c.read;
}

TEST(OcrPreprocessing, AColonInsideANameIsItsDotOrUnderscoreReadAsOne) {
  const struct {
    const char* read;
    const char* mended;
  } cases[] = {
      {"rogue:silk", "rogue.silk"},
      {"Vex:86", "Vex.86"},
      {"nimbus:30", "nimbus.30"},
      {"[KNX]Turnip:Otter", "[KNX]Turnip.Otter"},
      {"a:b:cd", "a:b:cd"},                       // one letter before each
      {"5:Rnbow09", "5:Rnbow09"},                 // a rank
      {"15:13", "15:13"},                         // a time
      {"Isla:", "Isla:"},                         // nothing after it
      {"Isla::Frost", "Isla::Frost"},             // a mark after it
      {"Frost:eliminateol", "Frost:eliminateol"},  // an action misread
      {"knocked:down", "knocked:down"},
      {"Zinc:with", "Zinc:with"},
      {"Raven:Killed", "Raven:Killed"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mend_inner_colon(c.read), c.mended) << c.read;
  // In a reading: one name where another frame read "nimbus_30", not two.
  const OCRResult r =
      assemble_ocr_result({{OCRWord{"4", 90.0}, OCRWord{"nimbus:30", 80.0}, OCRWord{"18", 95.0}}});
  EXPECT_EQ(r.raw_text, "4 nimbus.30 18");
}

TEST(OcrPreprocessing, ASpeckOrARowOfStemsReadUnsurelyAtALinesEndIsDropped) {
  struct Case {
    const char* what;
    std::vector<OCRWord> line;
    std::vector<OCRWord> kept;
  };
  const Case cases[] = {
      {"a pole after a name read as 1",
       {{"eliminated", 93}, {"viper.lynx", 93}, {"1", 0}},
       {{"eliminated", 93}, {"viper.lynx", 93}}},
      {"one character of several bytes", {{"Shadow-36", 97}, {"\u201c", 4}}, {{"Shadow-36", 97}}},
      {"no confidence given", {{"Zed", 70}, {"i", std::nan("")}}, {{"Zed", 70}}},
      {"a digit read surely is a column", {{"Warden11", 96}, {"8", 90}}, {{"Warden11", 96}, {"8", 90}}},
      {"two characters are a word", {{"Mako", 90}, {"E1", 0}}, {{"Mako", 90}, {"E1", 0}}},
      {"nothing before it to join", {{"1", 0}}, {{"1", 0}}},
      {"only at the end", {{"1", 0}, {"Zed", 90}}, {{"1", 0}, {"Zed", 90}}},
      {"a panel's edge read as ones",
       {{"down", 93}, {"Pixel-48", 93}, {"11111", 0}},
       {{"down", 93}, {"Pixel-48", 93}}},
      {"a mark read unsurely", {{"Pixel-48", 92}, {"!", 34}}, {{"Pixel-48", 92}}},
      {"stems and marks", {{"Pixel-48", 92}, {"I'l", 40}}, {{"Pixel-48", 92}}},
      {"a score's ones read surely", {{"Iggy#9165", 99}, {"11", 99}}, {{"Iggy#9165", 99}, {"11", 99}}},
      {"a word with another letter", {{"Mako", 90}, {"Ill7", 30}}, {{"Mako", 90}, {"Ill7", 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OCRWord> line = c.line;
    const bool dropped = drop_trailing_speck(line);
    EXPECT_EQ(dropped, c.kept.size() < c.line.size());
    ASSERT_EQ(line.size(), c.kept.size());
    for (std::size_t i = 0; i < line.size(); ++i) EXPECT_EQ(line[i].text, c.kept[i].text);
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

TEST_F(OcrRecognition, TagsWithADotOrANumberAfterAHashComeBackWhole) {
  FeedStyle lobby = test::kill_feed_style();
  lobby.family = QStringLiteral("Liberation Sans");
  lobby.pixel_size = 14;
  FeedStyle roboto = test::kill_feed_style();
  roboto.family = QStringLiteral("Roboto");
  roboto.pixel_size = 15;
  const QStringList lines = {QStringLiteral("karma.rift"), QStringLiteral("pulse.pixel 2 11"),
                             QStringLiteral("dusk.pixel"), QStringLiteral("Burner#8656 83")};
  for (const FeedStyle& style : {lobby, roboto}) {
    const QImage picture = test::paint_feed(lines, {300, 140}, style);
    const OCRResult result = engine().ocr_image(view_of(picture));
    EXPECT_EQ(word_keys(result.raw_text), word_keys(lines.join(QLatin1Char('\n')).toStdString()))
        << style.family.toStdString() << ": " << result.raw_text;
  }
}

// A face lines are painted in.
struct Face {
  const char* family;
  int pixel_size;
  bool bold;
};

FeedStyle in_face(const Face& face, QColor text, QColor background) {
  return FeedStyle{text, background, QString::fromLatin1(face.family), face.pixel_size, face.bold};
}

TEST_F(OcrRecognition, ADigitOneReadAsAnIComesBackAndTrueIsKeepTheirDots) {
  // Tesseract's language model reads these names' 1 and I as an i ("Glitch23", "Voltivy") in these
  // fonts; the small regular face is where an i's dot sits closest to its stem.
  const Face cases[] = {{"Liberation Sans", 20, true}, {"DejaVu Sans", 20, true}, {"Open Sans", 14, false}};
  const QStringList lines = {QStringLiteral("Gl1tch23 800"), QStringLiteral("VoltIvy 18 650"),
                             QStringLiteral("Glitch_Bandit killed Wi1d_Havoc")};
  for (const Face& c : cases) {
    const QImage picture =
        test::paint_feed(lines, {420, 150}, in_face(c, QColor(230, 80, 70), QColor(40, 12, 18)));
    const std::string read = engine().ocr_image(view_of(picture)).raw_text;
    const std::vector<std::string> keys = word_keys(read);
    std::vector<const char*> words = {"Glitch_Bandit", "killed", "Wi1d_Havoc"};
    if (c.bold) words.insert(words.end(), {"Gl1tch23", "VoltIvy"});  // the regular face's are left as read
    for (const char* word : words) {
      EXPECT_THAT(keys, ::testing::Contains(comparison_key_for(word)))
          << c.family << " " << c.pixel_size << ", " << word << " in: " << read;
    }
  }
}

TEST_F(OcrRecognition, ATagsCrossesComeBackOnceEachInTheirOwnCase) {
  // In these faces Tesseract reads the crosses of such tags twice or in the other case
  // ("xXAtlasxx", "xxXWraithXx", "xXxPulsexx"). Tesseract alone: where it doubts a line, the second
  // reader reads it again its own way.
  OCREngine tesseract_alone(false, NeuralModels::none());
  const Face cases[] = {{"Open Sans", 18, false}, {"Liberation Sans", 18, false}, {"DejaVu Sans", 22, true}};
  const QStringList lines = {QStringLiteral("xXAtlasXx 6 12"), QStringLiteral("xXWraithXx joined"),
                             QStringLiteral("Lynx_Ox killed xXPulseXx"), QStringLiteral("Max_Axel")};
  for (const Face& c : cases) {
    const QImage picture =
        test::paint_feed(lines, {420, 180}, in_face(c, QColor(235, 235, 235), QColor(30, 32, 40)));
    const std::string read = tesseract_alone.ocr_image(view_of(picture)).raw_text;
    const QStringList words = QString::fromStdString(read).split(QRegularExpression(QStringLiteral("\\s+")));
    for (const char* tag : {"xXAtlasXx", "xXWraithXx", "xXPulseXx", "Lynx_Ox", "Max_Axel"}) {
      EXPECT_TRUE(words.contains(QString::fromLatin1(tag)))
          << c.family << " " << c.pixel_size << ", " << tag << " in: " << read;
    }
  }
}

TEST_F(OcrRecognition, AWordReadWithALeadingSpaceIsMendedLikeAnyOther) {
  // A scoreboard row over an out-of-focus scene, where Tesseract reads the tag as " {AXE]Tango84".
  // Tesseract alone, as above.
  OCREngine tesseract_alone(false, NeuralModels::none());
  const std::filesystem::path row =
      std::filesystem::path(VARNOCK_SOURCE_DIR) / "tests/fixtures/ocr/clan_tag_after_rank.png";
  const OCRResult result = tesseract_alone.ocr_image(row);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_THAT(result.raw_text, ::testing::HasSubstr("2 [AXE]Tango84")) << result.raw_text;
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
    EXPECT_EQ(result, (OCRResult{"", std::nullopt, std::string(c.error), {}})) << c.file;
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
    EXPECT_EQ(local.ocr_image(view_of(feed)), (OCRResult{"", std::nullopt, ocr_errors::NO_LANGUAGE_DATA, {}}));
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

// What a trace shows: the text map the engine read, its bands inside it, and each band's words.
TEST_F(OcrRecognition, ATraceShowsTheMapTheBandsAndWhatEachBandRead) {
  OCREngine local;
  const QImage feed = test::paint_feed(kFeed, {600, 220}, test::kill_feed_style());
  OCRTrace trace;
  const OCRResult result = local.ocr_image(view_of(feed), &trace);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(trace.text_map, local.preprocess(view_of(feed)));
  EXPECT_DOUBLE_EQ(trace.map_to_input, 1.0);
  ASSERT_EQ(trace.bands.size(), 3U);
  const std::vector<std::string> lines = lines_of(result.raw_text);
  for (std::size_t i = 0; i < trace.bands.size(); ++i) {
    const OCRTrace::Band& b = trace.bands[i];
    EXPECT_GE(b.band.rect.x, 0);
    EXPECT_LE(b.band.rect.x + b.band.rect.width, trace.text_map.width);
    EXPECT_LE(b.band.rect.y + b.band.rect.height, trace.text_map.height);
    EXPECT_FALSE(b.dark_text);
    EXPECT_DOUBLE_EQ(b.scale, band_scale(b.band.glyph_height));
    EXPECT_EQ(b.text, lines.at(i));
    EXPECT_TRUE(b.confidence);
    EXPECT_FALSE(b.from_cache);
  }
  // Each line's words have their confidences.
  ASSERT_EQ(result.word_confidences.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(result.word_confidences[i].size(), word_keys(lines[i]).size()) << lines[i];

  // Asked again with a trace, the picture is read again (the result cache has no map) from the
  // band cache, and reads the same.
  OCRTrace again;
  EXPECT_EQ(local.ocr_image(view_of(feed), &again), result);
  ASSERT_EQ(again.bands.size(), 3U);
  for (const OCRTrace::Band& b : again.bands) EXPECT_TRUE(b.from_cache);

  // A failed reading leaves nothing of the last one in a trace that is used again.
  EXPECT_TRUE(local.ocr_image(ImageView{nullptr, 10, 10, 3, 0}, &again).error);
  EXPECT_TRUE(again.bands.empty());
  EXPECT_EQ(again.text_map, GreyImage{});
}

// A feed scrolls: each line is read once, whatever height it comes back at, while a line whose
// name changed by one character is read again.
TEST_F(OcrRecognition, ABandIsReadOnceUntilAGlyphInItChanges) {
  OCREngine local;
  const QImage first = test::paint_feed({QStringLiteral("Vortex81 eliminated GhostRider"),
                                         QStringLiteral("Echo_Viper89 knocked down NightOwl")},
                                        {600, 120}, test::kill_feed_style());
  OCRTrace trace;
  const OCRResult read_first = local.ocr_image(view_of(first), &trace);
  ASSERT_EQ(trace.bands.size(), 2U);
  EXPECT_EQ(local.band_cache_size(), 2U);

  // One line up, a name one character apart below it, and a new line.
  const QImage scrolled = test::paint_feed({QStringLiteral("Echo_Viper89 knocked down NightOwl"),
                                            QStringLiteral("Vortex87 eliminated GhostRider"),
                                            QStringLiteral("BrassMaple revived ShadowFox77")},
                                           {600, 120}, test::kill_feed_style());
  const OCRResult read_scrolled = local.ocr_image(view_of(scrolled), &trace);
  ASSERT_EQ(trace.bands.size(), 3U);
  EXPECT_TRUE(trace.bands[0].from_cache);
  EXPECT_FALSE(trace.bands[1].from_cache);
  EXPECT_FALSE(trace.bands[2].from_cache);
  const std::vector<std::string> lines = lines_of(read_scrolled.raw_text);
  ASSERT_EQ(lines.size(), 3U) << read_scrolled.raw_text;
  EXPECT_EQ(word_keys(lines[1]), word_keys("Vortex87 eliminated GhostRider")) << lines[1];
  EXPECT_EQ(word_keys(lines_of(read_first.raw_text)[0]), word_keys("Vortex81 eliminated GhostRider"));

  // clear_cache empties both caches.
  local.clear_cache();
  EXPECT_EQ(local.band_cache_size(), 0U);
  EXPECT_EQ(local.cache_size(), 0U);
}

TEST_F(OcrRecognition, ALineOnAPanelOverAMovingSceneIsReadOnceAndReadAgainWhenAGlyphChanges) {
  OCREngine local;
  const QString line = QStringLiteral("Vortex81 eliminated Ghost");
  OCRTrace trace;
  const OCRResult first = local.ocr_image(view_of(over_moving_scene(line, "DejaVu Sans", 18, true, 0)), &trace);
  ASSERT_EQ(trace.bands.size(), 1U);
  EXPECT_FALSE(trace.bands[0].from_cache);
  EXPECT_EQ(word_keys(first.raw_text), word_keys(line.toStdString())) << first.raw_text;
  for (int tick = 1; tick <= 2; ++tick) {
    const OCRResult later = local.ocr_image(view_of(over_moving_scene(line, "DejaVu Sans", 18, true, tick)), &trace);
    ASSERT_EQ(trace.bands.size(), 1U);
    EXPECT_TRUE(trace.bands[0].from_cache) << "tick " << tick;
    EXPECT_EQ(later.raw_text, first.raw_text);
  }
  const QString changed = QStringLiteral("Vortex87 eliminated Ghost");
  const OCRResult read = local.ocr_image(view_of(over_moving_scene(changed, "DejaVu Sans", 18, true, 2)), &trace);
  ASSERT_EQ(trace.bands.size(), 1U);
  EXPECT_FALSE(trace.bands[0].from_cache);
  EXPECT_EQ(word_keys(read.raw_text), word_keys(changed.toStdString())) << read.raw_text;
}

// A game scene behind bare text: soft light and out-of-focus shapes in the middle and dark tones of
// a lit scene, drawn from a fixed seed, and outlined or shadowed names on it as games draw them.
QImage busy_scene(std::uint32_t seed, const QStringList& lines, bool shadow) {
  std::mt19937 draw(seed);
  auto between = [&](int lo, int hi) { return lo + static_cast<int>(draw() % static_cast<unsigned>(hi - lo + 1)); };
  const QSize size(560, 40 + 40 * static_cast<int>(lines.size()));
  // Out of focus: the shapes drawn at an eighth of the size and enlarged smoothly.
  QImage small(size / 8, QImage::Format_RGB888);
  {
    QPainter p(&small);
    QLinearGradient sky(0, 0, small.width(), small.height());
    sky.setColorAt(0, QColor(between(20, 160), between(20, 160), between(20, 160)));
    sky.setColorAt(1, QColor(between(20, 160), between(20, 160), between(20, 160)));
    p.fillRect(small.rect(), sky);
    for (int i = 0; i < 12; ++i) {
      p.fillRect(between(-3, small.width()), between(-3, small.height()), between(2, 16), between(2, 8),
                 QColor(between(0, 170), between(0, 170), between(0, 170)));
    }
  }
  QImage picture = small.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(20);
  font.setBold(true);
  const QColor inks[] = {QColor(250, 250, 245), QColor(255, 212, 60), QColor(120, 220, 255)};
  for (int i = 0; i < lines.size(); ++i) {
    const QPointF at(20, 45 + 40 * i);
    const QColor ink = inks[static_cast<std::size_t>(i) % 3];
    if (shadow) {
      p.setFont(font);
      p.setPen(QColor(0, 0, 0, 220));
      p.drawText(at + QPointF(2, 2), lines[i]);
      p.setPen(ink);
      p.drawText(at, lines[i]);
    } else {
      QPainterPath path;
      path.addText(at, font, lines[i]);
      p.strokePath(path, QPen(QColor(0, 0, 0, 230), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.fillPath(path, ink);
    }
  }
  return picture;
}

TEST_F(OcrRecognition, EveryTagIsFoundOnBusyScenes) {
  struct Case {
    std::uint32_t seed;
    bool shadow;
    QStringList lines;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {11, false, {"RavenStorm eliminated MapleLeaf", "Echo_Viper89 knocked down Quartz"},
       {"RavenStorm", "MapleLeaf", "Echo_Viper89", "Quartz"}},
      {23, true, {"PixelRogue killed NightOwl", "BrassMaple joined"}, {"PixelRogue", "NightOwl", "BrassMaple"}},
      {37, false, {"Cinder_77 eliminated Lumen#4821", "ShadowFox killed Talon"},
       {"Cinder_77", "Lumen#4821", "ShadowFox", "Talon"}},
      {41, true, {"Gecko_Hydra", "Ollie_Umbra", "Karma_Fox55", "ember.wolf"},
       {"Gecko_Hydra", "Ollie_Umbra", "Karma_Fox55", "ember.wolf"}},
      {59, false, {"Orbit_Saber eliminated Fable99"}, {"Orbit_Saber", "Fable99"}},
  };
  OCREngine local;
  for (const Case& c : cases) {
    const QImage picture = busy_scene(c.seed, c.lines, c.shadow);
    const OCRResult result = local.ocr_image(view_of(picture));
    ASSERT_FALSE(result.error) << c.seed;
    std::vector<std::string> found;
    for (const ParsedName& n : parse_text(result.raw_text, kProfileIgnoreWords)) found.push_back(n.display_name);
    EXPECT_EQ(keys_of(found), keys_of(c.tags)) << "seed " << c.seed << ":\n" << result.raw_text;
    // Every drawn line comes back word for word: an underscore read as a space (which Tesseract
    // does in Echo_Viper89 here) would split a tag in two anywhere but in a feed phrase.
    const std::vector<std::string> lines = lines_of(result.raw_text);
    for (const QString& drawn : c.lines) {
      const std::vector<std::string> wanted = word_keys(drawn.toStdString());
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return word_keys(l) == wanted; }))
          << "seed " << c.seed << ": " << drawn.toStdString() << "\n" << result.raw_text;
    }
  }
}

// Lobby rows of names joined by underscores, bold, stored as JPEG: Tesseract reads some of their
// underscores with the word before or after them and a gap on the other side ("Ollle_ Umbra",
// "Gecko __Hydra").
QImage underscored_rows(const QString& family, int pixel_size, QColor background, int quality, QSize row,
                        const QStringList& names) {
  QImage rows(row.width(), row.height() * static_cast<int>(names.size()) + 20, QImage::Format_RGB888);
  rows.fill(background);
  {
    QPainter p(&rows);
    QFont font(family);
    font.setPixelSize(pixel_size);
    font.setBold(true);
    p.setFont(font);
    const QColor inks[] = {QColor(255, 212, 60), QColor(90, 200, 255), QColor(242, 242, 242),
                           QColor(232, 64, 52)};
    for (int i = 0; i < names.size(); ++i) {
      p.setPen(inks[i % 4]);
      p.drawText(12, row.height() - 6 + row.height() * i, names[i]);
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  rows.save(&buffer, "JPEG", quality);
  return QImage::fromData(bytes, "JPEG").convertToFormat(QImage::Format_RGB888);
}

TEST_F(OcrRecognition, AnUnderscoreReadWithTheWordBeforeOrAfterItStillJoinsTheTwo) {
  struct Case {
    QString family;
    int pixel_size;
    QColor background;
    int quality;
    QSize row;
    QStringList names;
  };
  const Case cases[] = {
      {QStringLiteral("Open Sans"),
       20,
       QColor(30, 30, 40),
       50,
       {300, 40},
       {"Noodle_Drift", "Blaze_Vandal", "Lil_Bill_Cobalt", "sprocket_57", "Echo_Viper89", "Gecko_Hydra"}},
      {QStringLiteral("DejaVu Sans"),
       22,
       QColor(40, 70, 50),
       55,
       {320, 36},
       {"Noodle_Drift", "Blaze_Vandal", "Lil_Bill_Cobalt", "sprocket_57", "Echo_Viper89", "Gecko_Hydra",
        "Pixel_Talon", "Ollie_Umbra"}},
  };
  OCREngine local;
  for (const Case& c : cases) {
    const std::string what = c.family.toStdString() + " " + std::to_string(c.pixel_size);
    const OCRResult result = local.ocr_image(
        view_of(underscored_rows(c.family, c.pixel_size, c.background, c.quality, c.row, c.names)));
    ASSERT_FALSE(result.error) << what;
    const std::vector<std::string> lines = lines_of(result.raw_text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.names.size())) << what << ":\n" << result.raw_text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // One word each, whatever look-alike a letter was read as.
      EXPECT_EQ(word_keys(lines[i]).size(), 1U)
          << what << ": " << c.names[static_cast<int>(i)].toStdString() << " read as " << lines[i];
      EXPECT_EQ(lines[i].find(' '), std::string::npos) << what << ": " << lines[i];
    }
  }
}

TEST_F(OcrRecognition, AStemReadAsTheWrongOneOfIAndLIsReadByItsHeight) {
  // Bold lobby rows as JPEG, where Tesseract reads "P0l0_Kilo" as "POIO_Kilo" or "Il1ya_Ghost" as
  // "II1ya_Ghost".
  struct Case {
    QString family;
    int pixel_size;
    std::vector<std::string> found;  // by comparison key
  };
  const QStringList names = {"Talon_Ivy", "Ivy#2472", "P0l0_Kilo", "Gecko_Ivy",   "Il1ya_Ghost",
                             "Isla_Nova", "Iggy56",   "Lumen_Ice", "Jade_Ivy_dk", "Illidan_X"};
  const Case cases[] = {
      {QStringLiteral("DejaVu Sans"), 20, {"P0l0_Kilo"}},
      {QStringLiteral("Open Sans"), 20, {"P0l0_Kilo", "Il1ya_Ghost"}},
      {QStringLiteral("Open Sans"), 26, {"P0l0_Kilo"}},
  };
  OCREngine local;
  for (const Case& c : cases) {
    const std::string what = c.family.toStdString() + " " + std::to_string(c.pixel_size);
    const OCRResult result = local.ocr_image(
        view_of(underscored_rows(c.family, c.pixel_size, QColor(30, 30, 40), 60, {300, 34}, names)));
    ASSERT_FALSE(result.error) << what;
    const std::vector<std::string> lines = lines_of(result.raw_text);
    for (const std::string& name : c.found) {
      EXPECT_TRUE(std::any_of(
          lines.begin(), lines.end(),
          [&](const std::string& line) { return comparison_key_for(line) == comparison_key_for(name); }))
          << what << ": " << name << " in\n"
          << result.raw_text;
    }
  }
}

// Bold lobby rows as JPEG (`quality`), and which of them Tesseract's words alone give back
// exactly: the second reader would read pictures this doubted again.
struct LobbyRows {
  QString family;
  int pixel_size;
  int quality;
  std::vector<std::string> found;
};
void expect_rows_found(const QStringList& names, const LobbyRows& rows) {
  OCREngine local(false, NeuralModels::none());
  const std::string what = rows.family.toStdString() + " " + std::to_string(rows.pixel_size);
  const OCRResult result = local.ocr_image(view_of(
      underscored_rows(rows.family, rows.pixel_size, QColor(30, 30, 40), rows.quality, {300, 34}, names)));
  ASSERT_FALSE(result.error) << what;
  const std::vector<std::string> lines = lines_of(result.raw_text);
  for (const std::string& name : rows.found) {
    EXPECT_THAT(lines, ::testing::Contains(name)) << what << "\n" << result.raw_text;
  }
}

TEST_F(OcrRecognition, AStemDroppedFromADoubledLetterComesBack) {
  // Tesseract reads "Illidan_Pike" as "Ilidan_Pike" in these.
  const QStringList names = {"Illidan_Pike",  "Illidan#7729",  "Il1ya#9074", "Mill1e94",
                             "Lil_Bill#7001", "Illidan_Pixel", "[NRG]Quill", "Illidan83"};
  const LobbyRows cases[] = {
      {QStringLiteral("Liberation Sans"), 27, 100, {"Illidan_Pike", "Illidan_Pixel", "Illidan83"}},
      {QStringLiteral("Roboto"), 17, 60, {"Illidan#7729", "Illidan83"}},
      {QStringLiteral("DejaVu Sans"), 21, 60, {"Illidan_Pike", "Illidan_Pixel"}},
  };
  for (const LobbyRows& c : cases) expect_rows_found(names, c);
}

TEST_F(OcrRecognition, ADigitZeroReadAsAnOComesBackByItsWidthAndAnOStays) {
  // Tesseract reads "NIMBUS00" as "NIMBUSOO", a capital word the parser takes for a label, in
  // these; the Os of the others are letters.
  const QStringList names = {"NIMBUS00", "THORN00", "OZONE73", "DOOM_X24", "HONOR"};
  const LobbyRows cases[] = {
      {QStringLiteral("Roboto Condensed"), 14, 100, {"NIMBUS00", "THORN00", "OZONE73", "DOOM_X24", "HONOR"}},
      {QStringLiteral("Open Sans"), 18, 80, {"NIMBUS00", "THORN00", "OZONE73", "DOOM_X24", "HONOR"}},
  };
  for (const LobbyRows& c : cases) expect_rows_found(names, c);
}

TEST_F(OcrRecognition, ADigitOneReadAsAnLComesBackByItsFlag) {
  // Tesseract reads "Wi1d_Jade" as "Wild_Jade" and "Mill1e94" as "Millle94" in these.
  const QStringList names = {"Kal1#1361", "Il1ya#7639", "[V1P]Wolf", "Gl1tch_X",
                             "Mill1e94",  "Wi1d_Jade",  "Il1ya95",   "Talon_Ivy"};
  const LobbyRows cases[] = {
      {QStringLiteral("Liberation Sans"), 22, 100, {"Wi1d_Jade"}},
      {QStringLiteral("Roboto"), 20, 60, {"Wi1d_Jade"}},
      {QStringLiteral("DejaVu Sans"), 18, 100, {"Il1ya#7639", "Il1ya95"}},
      {QStringLiteral("DejaVu Sans"), 22, 60, {"Mill1e94"}},
  };
  for (const LobbyRows& c : cases) expect_rows_found(names, c);
}

TEST_F(OcrRecognition, ACapitalIAFontDrawsAsAnLIsReadAsAnIWhereNoLCanBeginAWord) {
  // Liberation Sans draws I and l alike, no taller than its capitals; Tesseract reads "lvy#2289"
  // here, and the line has nothing to measure the stem by.
  const QStringList names = {"Ivy#2289", "Il1ya_Mako", "Iggy56", "Talon_Ivy", "Isla#3986", "lynx.wolf"};
  expect_rows_found(names,
                    {QStringLiteral("Liberation Sans"), 18, 60, {"Ivy#2289", "Isla#3986", "lynx.wolf"}});
}

// Lobby rows whose underscores are drawn at `share` percent of the letters' ink, as JPEG and a
// thin stroke straddling two pixel rows leave them (0: a gap where they would be), with a rule
// `rule` px wide at 35 % under each row's first letters (none when 0).
QImage faint_underscore_rows(const QStringList& names, int share, int rule = 0) {
  test::qt_app();
  const int row = 36;
  const QColor background(20, 22, 34);
  QImage rows(320, row * static_cast<int>(names.size()) + 16, QImage::Format_RGB888);
  rows.fill(background);
  QPainter p(&rows);
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(20);
  font.setBold(true);
  p.setFont(font);
  const QFontMetrics metrics(font);
  const QColor inks[] = {QColor(255, 212, 60), QColor(90, 200, 255), QColor(242, 242, 242)};
  const auto weak = [&](const QColor& ink, int percent) {
    const auto part = [&](int from, int to) { return from + (to - from) * percent / 100; };
    return QColor(part(background.red(), ink.red()), part(background.green(), ink.green()),
                  part(background.blue(), ink.blue()));
  };
  for (int i = 0; i < names.size(); ++i) {
    const QColor ink = inks[i % 3];
    const int baseline = row - 8 + row * i;
    int x = 12;
    for (const QString& part : names[i].split(QLatin1Char('_'))) {
      if (x != 12) {
        if (share > 0) {
          p.setPen(weak(ink, share));
          p.drawText(x, baseline, QStringLiteral("_"));
        }
        x += metrics.horizontalAdvance(QLatin1Char('_'));
      }
      p.setPen(ink);
      p.drawText(x, baseline, part);
      x += metrics.horizontalAdvance(part);
    }
    if (rule > 0) p.fillRect(12, baseline + 2, rule, 2, weak(ink, 35));
  }
  return rows;
}

TEST_F(OcrRecognition, AnUnderscoreFainterThanItsLettersStillJoinsTheTwoWords) {
  const QStringList names = {"Noodle_Drift", "Blaze_Vandal", "Lil_Bill_Cobalt", "sprocket_57",
                             "Echo_Viper89"};
  // Each row read as one word (whatever look-alike a letter was read as), or as the words the
  // gaps leave.
  const auto expect_rows = [&](const QImage& picture, bool joined) {
    OCREngine local;
    const OCRResult result = local.ocr_image(view_of(picture));
    ASSERT_FALSE(result.error);
    const std::vector<std::string> lines = lines_of(result.raw_text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(names.size())) << result.raw_text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t words =
          joined ? 1U : static_cast<std::size_t>(names[static_cast<int>(i)].count('_') + 1);
      EXPECT_EQ(word_keys(lines[i]).size(), words)
          << names[static_cast<int>(i)].toStdString() << " read as " << lines[i];
    }
  };
  expect_rows(faint_underscore_rows(names, 35), true);
  // A faint stroke in the gap that is no underscore: a rule longer than two glyphs under the line.
  expect_rows(faint_underscore_rows(names, 0, 120), false);

  // The same rows without their faint underscores are other lines: none is answered from the
  // cache, though every letter is where it was.
  OCREngine local;
  ASSERT_FALSE(local.ocr_image(view_of(faint_underscore_rows(names, 35))).error);
  OCRTrace trace;
  const OCRResult gaps = local.ocr_image(view_of(faint_underscore_rows(names, 0)), &trace);
  ASSERT_FALSE(gaps.error);
  ASSERT_EQ(trace.bands.size(), static_cast<std::size_t>(names.size()));
  for (const auto& band : trace.bands) EXPECT_FALSE(band.from_cache);
  for (const std::string& line : lines_of(gaps.raw_text))
    EXPECT_EQ(line.find('_'), std::string::npos) << line;
}

// Bold white rows outlined in black over a mid-grey scene, whose underscores are a thin light
// stroke so smeared into its outline that all of it is darker than the scene, as in a game.
QImage outlined_underscore_rows(const QStringList& names) {
  test::qt_app();
  const int row = 36;
  QImage rows(340, row * static_cast<int>(names.size()) + 16, QImage::Format_RGB888);
  rows.fill(QColor(128, 140, 150));
  QPainter p(&rows);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(20);
  font.setBold(true);
  const QFontMetrics metrics(font);
  for (int i = 0; i < names.size(); ++i) {
    const int baseline = row - 8 + row * i;
    int x = 12;
    for (const QString& part : names[i].split(QLatin1Char('_'))) {
      if (x != 12) {
        const int width = metrics.horizontalAdvance(QLatin1Char('_'));
        p.fillRect(x, baseline + 2, width, 3, QColor(40, 40, 40));
        p.fillRect(x + 1, baseline + 3, width - 2, 1, QColor(105, 105, 105));
        x += width;
      }
      QPainterPath path;
      path.addText(x, baseline, font, part);
      p.strokePath(path, QPen(Qt::black, 2.5));
      p.fillPath(path, Qt::white);
      x += metrics.horizontalAdvance(part);
    }
  }
  return rows;
}

TEST_F(OcrRecognition, AnUnderscoreDarkerThanTheSceneByItsOutlineStillJoinsTheTwoWords) {
  const QStringList names = {"Modern_Ketchup", "Talon_Ghost", "pixel_03", "Noodle_Drift"};
  OCREngine local;
  const OCRResult result = local.ocr_image(view_of(outlined_underscore_rows(names)));
  ASSERT_FALSE(result.error);
  const std::vector<std::string> lines = lines_of(result.raw_text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(names.size())) << result.raw_text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(word_keys(lines[i]).size(), 1U)
        << names[static_cast<int>(i)].toStdString() << " read as " << lines[i];
  }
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

// ---- threads -----------------------------------------------------------------------------------

// OpenCV's pool would otherwise take a thread per core, whose waiting costs more than the work.
TEST(OcrThreads, AnEngineLeavesOpenCvAtMostTwoThreadsAndOneAtLeast) {
  const OCREngine local(false, NeuralModels::none());
  EXPECT_GE(cv::getNumThreads(), 1);
  EXPECT_LE(cv::getNumThreads(), MAX_OPENCV_THREADS);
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
