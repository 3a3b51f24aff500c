// link: varnock_test_support
#include "recognition/second_reader.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "recognition/multiframe.h"
#include "recognition/normalizer.h"
#include "recognition/parser.h"
#include "support/feed_painter.h"
#include "support/qt_app.h"
#include "support/sharp_scene.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = VARNOCK_MODELS_DIR;

// As in the neural reader's tests: only an explicit VARNOCK_WITHOUT_MODELS=1 turns missing models
// into skipped tests.
#define REQUIRE_MODELS()                                                                  \
  do {                                                                                    \
    if (!fs::is_regular_file(MODELS / "ppocr_det.onnx")) {                                \
      const char* without = std::getenv("VARNOCK_WITHOUT_MODELS");                        \
      if (without != nullptr && std::string(without) == "1") GTEST_SKIP() << "no models"; \
      FAIL() << "no models in " << MODELS << ": run ./dev deps";                          \
    }                                                                                     \
  } while (false)

ImageView view_of(const QImage& rgb888) {
  return ImageView{rgb888.constBits(), rgb888.width(), rgb888.height(), 3,
                   static_cast<std::size_t>(rgb888.bytesPerLine())};
}

const std::vector<std::string> FEED_WORDS = {"down", "revived"};

std::set<std::string> tags_of(const std::string& text) {
  std::set<std::string> keys;
  for (const ParsedName& n : parse_text(text, FEED_WORDS)) keys.insert(n.comparison_key);
  return keys;
}

std::set<std::string> keys_of(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& n : names) keys.insert(comparison_key_for(n));
  return keys;
}

// ---- voting -------------------------------------------------------------------------------------

TEST(SecondReaderVoting, ANeuralWordAloneKeepsAConfidenceFromItsLeastCertainCharacter) {
  struct Case {
    double lowest;
    double confidence;
  };
  const Case cases[] = {{100, 100}, {95, 90}, {75, 50}, {50, 0}, {20, 0}, {std::nan(""), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowest);
    EXPECT_DOUBLE_EQ(neural_word_confidence(c.lowest), c.confidence);
  }
}

TEST(SecondReaderVoting, WordsBothReadersReadAlikeAreConfirmedTheOthersStandAlone) {
  struct Case {
    const char* what;
    std::vector<NeuralLineWord> neural;
    std::vector<OCRWord> tesseract;
    std::vector<OCRWord> expected;
    bool agreed;
  };
  const Case cases[] = {
      {"same words: confirmed, Tesseract's confidence kept when higher",
       {{"Frost_Vex", 80}, {"eliminated", 99}},
       {{"Frost_Vex", 40}, {"eliminated", 96}},
       {{"Frost_Vex", CONFIRMED_WORD_CONFIDENCE}, {"eliminated", 98}},
       true},
      {"look-alikes agree by comparison key, the surer reader's spelling stands",
       {{"Shadow42", 90}, {"SnlperFox", 60}},
       {{"Shad0w42", 30}, {"Sn1perFox", 85}},
       {{"Shadow42", CONFIRMED_WORD_CONFIDENCE}, {"Sn1perFox", CONFIRMED_WORD_CONFIDENCE}},
       true},
      {"a word Tesseract misread stands on the neural reader's certainty",
       {{"NightOwl", 85}, {"revived", 99}},
       {{"NiqhtOwI", 35}, {"revived", 91}},
       {{"NightOwl", 70}, {"revived", 98}},
       false},
      {"nothing from Tesseract", {{"Echo", 60}}, {}, {{"Echo", 20}}, false},
      {"nothing from the neural reader", {}, {{"Echo", 60}}, {}, false},
      {"an underscore read as a gap: Tesseract's one word stands for the two",
       {{"Burner", 99}, {"Storm", 97}, {"2250", 99}},
       {{"Burner_Storm", 40}, {"2250", 96}},
       {{"Burner_Storm", 94}, {"2250", 98}},
       true},
      {"a tag of three parts read as three words: Tesseract's one word stands for them",
       {{"Lil", 99}, {"Bill", 95}, {"Cobalt", 97}, {"226", 99}},
       {{"Lil_Bill_Cobalt", 93}, {"226", 97}},
       {{"Lil_Bill_Cobalt", 93}, {"226", 98}},
       true},
      {"but not where Tesseract ran two words together over a dot",
       {{"Cedar48", 99}, {"eliminated", 99}},
       {{"Cedar48.eliminated", 60}},
       {{"Cedar48", 98}, {"eliminated", 98}},
       false},
      {"a word Tesseract read together the recogniser parted: Tesseract's stands for the two",
       {{"Noodle#1269", 99}, {"Rogue", 98}, {"Tango", 99}},
       {{"Noodle#1269", 90}, {"RogueTango", 92}},
       {{"Noodle#1269", 98}, {"RogueTango", 96}},
       true},
      {"but not where Tesseract holds a mark more at the join, a gap it read as a hyphen or a quote",
       {{"Blaze-13", 99}, {"knocked", 99}, {"with", 99}, {"Grenade", 99}},
       {{"Blaze-13-knocked", 85}, {"with\u2019Grenade", 70}},
       {{"Blaze-13", 98}, {"knocked", 98}, {"with", 98}, {"Grenade", 98}},
       false},
      {"a thin stem the recogniser folded into the stem beside it: Tesseract's count stands",
       {{"Ilidan_Silk", 82}, {"Lil_Bil#7001", 95}, {"Mil1e", 99}, {"Loyd_Sprocket", 99}},
       {{"Illidan_Silk", 33}, {"Lil_Bill#7001':.", 93}, {"Mill1e", 13}, {"Lloyd_Sprocket", 91}},
       {{"Illidan_Silk", 64}, {"Lil_Bill#7001':.", 93}, {"Mill1e", 98}, {"Lloyd_Sprocket", 98}},
       false},
      {"and where the readers also named a plain stem apart",
       {{"llidan_Umbra", 88}},
       {{"Illidan_Umbra", 0}},
       {{"Illidan_Umbra", 76}},
       false},
      {"but not a letter more that is no stem, nor a stem beside another letter or none",
       {{"COBALT07", 99}, {"Raven23", 95}, {"Warden11", 95}, {"xXIvyXx", 90}},
       {{"COBALTO07", 39}, {"Ravlen23", 60}, {"Warden1l1", 80}, {"xXIlvyXx", 41}},
       {{"COBALT07", 98}, {"Raven23", 90}, {"Warden11", 90}, {"xXIvyXx", 80}},
       false},
      {"alike but for what each named a plain stem: confirmed, the surer reader's names stand",
       {{"ll1ya_Mako", 51}, {"Ivy_Rune", 99}},
       {{"Il1ya_Mako", 35}, {"lvy_Rune", 40}},
       {{"Il1ya_Mako", CONFIRMED_WORD_CONFIDENCE}, {"Ivy_Rune", 98}},
       true},
      {"the recogniser's l where no l begins a word is an I",
       {{"lggy56", 99}, {"Talon_lvy", 99}},
       {},
       {{"Iggy56", 98}, {"Talon_Ivy", 98}},
       false},
      {"but not within a word, nor a dotted i for a plain stem",
       {{"PO1O_X", 62}, {"xXSilkXx", 70}, {"Ilya77", 99}},
       {{"POIO_X", 82}, {"xXSiIKXx", 47}, {"Iiya77", 95}},
       {{"PO1O_X", 24}, {"xXSilkXx", 40}, {"Ilya77", 98}},
       false},
      {"Tesseract's zeros stand where the surer recogniser read an O, and no other difference does",
       {{"NIMBUSOO", 99}, {"Oz0ne", 99}},
       {{"NIMBUS00", 90}, {"0zOne", 90}},
       {{"NIMBUS00", 98}, {"Oz0ne", 98}},
       true},
      {"two words both readers read apart stay apart",
       {{"Raven", 99}, {"Talon", 97}},
       {{"Raven", 91}, {"Talon", 90}},
       {{"Raven", 98}, {"Talon", 94}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool agreed = !c.agreed;
    EXPECT_EQ(vote_words(c.neural, c.tesseract, agreed), c.expected);
    EXPECT_EQ(agreed, c.agreed);
  }
}

TEST(SecondReaderVoting, OnACalmPictureOnlyTesseractsUnsureWordsTheNeuralReaderReadAlikeAreConfirmed) {
  struct Case {
    const char* what;
    std::vector<OCRWord> tesseract;
    std::vector<NeuralLineWord> neural;
    std::vector<OCRWord> expected;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"an unsure word read alike by key: confirmed, Tesseract's spelling kept",
       {{"[KNX]LynxO", 22}, {"144", 96}},
       {{"[KNX]Lynx0", 60}, {"144", 99}},
       {{"[KNX]LynxO", CONFIRMED_WORD_CONFIDENCE}, {"144", 96}}},
      {"alike but for naming a plain stem I or l: confirmed, Tesseract's spelling kept",
       {{"Ivy#1757", 47}, {"Il1ya_Rune", 24}},
       {{"lvy#1757", 90}, {"ll1ya", 80}, {"Rune", 99}},
       {{"Ivy#1757", CONFIRMED_WORD_CONFIDENCE}, {"Il1ya_Rune", CONFIRMED_WORD_CONFIDENCE}}},
      {"a misread stays unsure", {{"xXWardenxXx", 10}}, {{"xXWardenXx", 95}}, {{"xXWardenxXx", 10}}},
      {"as does a stem the readers named apart within a word",
       {{"xXSiIKXx", 47}},
       {{"xXSilkXx", 90}},
       {{"xXSiIKXx", 47}}},
      {"a sure word is left alone, even where the readers differ",
       {{"Otter33", 92}},
       {{"0tter38", 90}},
       {{"Otter33", 92}}},
      {"no confidence counts as unsure",
       {{"Kal157", nan}},
       {{"Kal157", 90}},
       {{"Kal157", CONFIRMED_WORD_CONFIDENCE}}},
      {"keys too short to tell by",
       {{"Oz", 20}, {"x.y", 30}},
       {{"Oz", 90}, {"x.y", 90}},
       {{"Oz", 20}, {"x.y", 30}}},
      {"nothing from the neural reader", {{"Gale47", 25}}, {}, {{"Gale47", 25}}},
      {"an underscore the neural reader read as a gap",
       {{"Burner_Storm", 40}, {"2250", 96}},
       {{"Burner", 99}, {"Storm", 97}, {"2250", 99}},
       {{"Burner_Storm", CONFIRMED_WORD_CONFIDENCE}, {"2250", 96}}},
      {"a tag of three parts the neural reader read as three words",
       {{"Lil_Bill_Cobalt", 40}},
       {{"Lil", 99}, {"Bill", 97}, {"Cobalt", 95}},
       {{"Lil_Bill_Cobalt", CONFIRMED_WORD_CONFIDENCE}}},
      {"but not a dot",
       {{"Cedar48.eliminated", 30}},
       {{"Cedar48", 99}, {"eliminated", 99}},
       {{"Cedar48.eliminated", 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OCRWord> words = c.tesseract;
    const std::size_t expected_count =
        static_cast<std::size_t>(std::count_if(c.expected.begin(), c.expected.end(), [](const OCRWord& w) {
          return w.confidence == CONFIRMED_WORD_CONFIDENCE;
        }));
    EXPECT_EQ(confirm_words(words, c.neural, TAG_CONFIDENCE_GATE), expected_count);
    ASSERT_EQ(words.size(), c.expected.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.expected[i].text);
      if (std::isnan(c.expected[i].confidence)) {
        EXPECT_TRUE(std::isnan(words[i].confidence));
      } else {
        EXPECT_DOUBLE_EQ(words[i].confidence, c.expected[i].confidence) << words[i].text;
      }
    }
  }
}

// ---- clutter ------------------------------------------------------------------------------------

TEST(SecondReaderClutter, SharpEdgesOutsideTheBandsMakeAPictureClutteredTextInsideThemDoesNot) {
  GreyImage map{200, 100, std::vector<std::uint8_t>(200 * 100, 0)};
  auto paint = [&](int x0, int y0, int x1, int y1, std::uint8_t level) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) map.pixels[static_cast<std::size_t>(y * 200 + x)] = level;
    }
  };
  std::vector<ReadBand> bands(1);
  bands[0].band = TextBand{PixelRect{10, 10, 100, 30}, 14};
  EXPECT_DOUBLE_EQ(background_clutter(map, bands), 0.0);

  paint(10, 10, 110, 40, 255);  // strokes inside the band: text, not clutter
  EXPECT_DOUBLE_EQ(background_clutter(map, bands), 0.0);

  paint(0, 60, 200, 62, CLUTTER_LEVEL - 1);  // a faint edge of the scene
  EXPECT_DOUBLE_EQ(background_clutter(map, bands), 0.0);

  // Edges of a building: two columns of strong pixels outside the band, 2 x 2 x 60 of 17000.
  paint(150, 40, 152, 100, 200);
  paint(170, 40, 172, 100, 200);
  EXPECT_NEAR(background_clutter(map, bands), 240.0 / 17000.0, 1e-9);
  EXPECT_LT(background_clutter(map, bands), CLUTTERED_SHARE);
  paint(120, 40, 200, 50, 200);
  EXPECT_GE(background_clutter(map, bands), CLUTTERED_SHARE);

  EXPECT_DOUBLE_EQ(background_clutter(GreyImage{}, bands), 0.0);
}

// ---- the lines read on a cluttered picture ------------------------------------------------------

TEST(SecondReaderLines, ALineFoundGoesOnOverTesseractsBandsOfItsRow) {
  // One line found by the detector, 24 px high, on a 600 x 200 picture.
  const std::vector<std::vector<PixelRect>> found = {{PixelRect{100, 40, 120, 24}}};
  auto band = [](PixelRect rect, int glyph, std::optional<double> confidence = 95.0) {
    ReadBand b;
    b.band = TextBand{rect, glyph};
    if (confidence) b.words = {OCRWord{"Ember", *confidence}};
    return b;
  };
  struct Case {
    const char* what;
    std::vector<ReadBand> bands;
    std::vector<std::vector<PixelRect>> expected;
    PixelRect next = {};  // another line the detector found in the row, when not empty
  };
  const std::vector<Case> cases = {
      {"a band running on past its end", {band({200, 38, 160, 26}, 16)}, {{PixelRect{100, 40, 260, 24}}}},
      {"a band before its start", {band({20, 40, 100, 24}, 16)}, found},
      {"a glyph or two past its end", {band({200, 40, 50, 24}, 16)}, found},
      {"a band reached through another",
       {band({320, 40, 80, 24}, 16), band({210, 40, 120, 24}, 16)},
       {{PixelRect{100, 40, 300, 24}}}},
      {"a band farther than a line height", {band({250, 40, 100, 24}, 16)}, found},
      {"a band of another row", {band({200, 80, 160, 24}, 16)}, found},
      {"glyphs as tall as the line", {band({200, 40, 160, 24}, 20)}, found},
      {"specks, not glyphs", {band({200, 40, 160, 24}, 6)}, found},
      {"a band within the line", {band({110, 40, 100, 24}, 16, 20.0)}, found},
      {"a band over the next line", {band({200, 40, 160, 24}, 16)}, found, {PixelRect{300, 42, 100, 22}}},
      {"a band on the picture's edge", {band({200, 40, 500, 24}, 16)}, {{PixelRect{100, 40, 500, 24}}}},
      {"a band the line can lose", {band({320, 40, 80, 24}, 16), band({210, 40, 120, 24}, 16, std::nullopt)},
       {{PixelRect{100, 40, 300, 24}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<PixelRect>> lines = found;
    std::vector<std::vector<PixelRect>> expected = c.expected;
    if (c.next.width > 0) {
      lines.push_back({c.next});
      expected.push_back({c.next});
    }
    EXPECT_EQ(widen_lines(lines, c.bands, 600, 200), expected);
  }
  EXPECT_TRUE(widen_lines({}, {}, 600, 200).empty());
}

TEST(SecondReaderLines, TheRestOfALinesRowIsLookedAtOnceUpToTheLinesBeforeAndAfterIt) {
  // Lines 24 px high on a 600 px wide picture: the rests of their rows at least two line heights wide.
  struct Case {
    const char* what;
    std::vector<std::vector<PixelRect>> lines;
    std::vector<LineRest> expected;
  };
  const std::vector<Case> cases = {
      {"to the picture's edges",
       {{PixelRect{200, 40, 120, 24}}},
       {{PixelRect{0, 40, 200, 24}, true}, {PixelRect{320, 40, 280, 24}, false}}},
      {"a line of two boxes, from its first to its last",
       {{PixelRect{200, 40, 60, 24}, PixelRect{150, 42, 40, 20}}},
       {{PixelRect{0, 40, 150, 24}, true}, {PixelRect{260, 40, 340, 24}, false}}},
      {"between two lines on a row, once",
       {{PixelRect{300, 40, 120, 24}}, {PixelRect{20, 44, 200, 20}}},
       {{PixelRect{220, 40, 80, 24}, true}, {PixelRect{420, 40, 180, 24}, false}}},
      {"up to a line reaching into it from after",
       {{PixelRect{20, 40, 200, 24}}, {PixelRect{200, 44, 120, 20}}},
       {{PixelRect{320, 44, 280, 20}, false}}},
      {"too narrow for a name", {{PixelRect{40, 40, 530, 24}}}, {}},
      {"a line of another row does not stop them",
       {{PixelRect{200, 40, 120, 24}}, {PixelRect{20, 62, 560, 24}}},
       {{PixelRect{0, 40, 200, 24}, true}, {PixelRect{320, 40, 280, 24}, false}}},
      {"a line reaching into its row", {{PixelRect{200, 40, 120, 24}}, {PixelRect{20, 40, 560, 24}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LineRest> rests = line_rests(c.lines, 600);
    std::vector<LineRest> expected = c.expected;
    // Only which rests, not in which order.
    const auto by_place = [](const LineRest& a, const LineRest& b) {
      return std::tie(a.box.y, a.box.x, a.box.width, a.box.height, a.before) <
             std::tie(b.box.y, b.box.x, b.box.width, b.box.height, b.before);
    };
    std::sort(rests.begin(), rests.end(), by_place);
    std::sort(expected.begin(), expected.end(), by_place);
    EXPECT_EQ(rests, expected);
  }
  EXPECT_TRUE(line_rests({}, 600).empty());
}

TEST(SecondReaderLines, AReadingWidenedAtOneEndStandsWhereItReadsOnFromTheFirst) {
  struct Case {
    const char* reading;
    const char* wider;
    bool at_end;
    bool further;
  };
  const Case cases[] = {
      {"DriftMak", "DriftMako", true, true},
      {"Umbra Ki", "Umbra Kilo", true, true},
      {"lantis#7579", "Mantis#7579", false, true},  // the cut glyph at the widened start read anew
      {"Viper-", "Viper-75", true, true},
      {"DriftMak", "DriftMak", true, false},   // read no further
      {"DriftMak", "OriftMako", true, false},  // changed away from the widened end
      {"DriftMak", "xDriftMak", true, false},  // read further at the other end
      {"DriftMak", "xDriftMak", false, true},
      {"Kil", "Kilo", true, true},
      {"Kil", "Kio", true, false},        // three characters or fewer are kept whole
      {"abcdé", "abcdx", true, true},     // a character is cut whole, not a byte of it
      {"Ńowak1", "Nowak1", false, true},  // a first character of two bytes read anew
      {"Ńowak1", "wak1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reading) + " / " + c.wider);
    EXPECT_EQ(reads_further(c.reading, c.wider, c.at_end), c.further);
  }
}

TEST(SecondReaderLines, AListsCellsTheDetectorLeftOutAreLookedAtOnEveryRowOfItsPitch) {
  // A scoreboard of 24 px lines 40 px apart on a 600 px wide picture: a rank (too narrow a column
  // to hold a name), a name from x = 60 and a score from x = 500 on each row.
  const auto row = [](int y, bool rank, bool name, bool score) {
    std::vector<PixelRect> line;
    if (rank) line.push_back(PixelRect{10, y, 12, 24});
    if (name) line.push_back(PixelRect{60, y, 120, 24});
    if (score) line.push_back(PixelRect{500, y, 60, 24});
    return line;
  };
  // The name column's cells run from 54 (a quarter line height before it) to a line height past
  // its widest box; the score column's to a line height past its own.
  const auto name_cell = [](int y) { return PixelRect{54, y, 150, 24}; };
  const auto score_cell = [](int y) { return PixelRect{494, y, 90, 24}; };
  struct Case {
    const char* what;
    std::vector<std::vector<PixelRect>> lines;
    std::vector<PixelRect> rests;
    int height;
    std::vector<PixelRect> expected;
  };
  const std::vector<Case> cases = {
      {"a name lost on a row, and the row after the last found",
       {row(20, true, true, true), row(60, true, true, true), row(100, true, false, true)},
       {},
       170,
       {name_cell(100), name_cell(140), score_cell(140)}},
      {"a row lost between rows found",
       {row(20, true, true, true), row(60, true, true, true), row(100, true, true, true),
        row(180, true, true, true)},
       {},
       230,
       {name_cell(140), score_cell(140)}},
      {"two rows are no list", {row(20, true, true, true), row(60, true, false, true)}, {}, 170, {}},
      {"rows not one pitch apart",
       {row(20, true, true, true), row(60, true, true, true), row(128, true, false, true)},
       {},
       170,
       {}},
      {"the rest of a row read already",
       {row(20, true, true, true), row(60, true, true, true), row(100, true, false, true)},
       {PixelRect{22, 100, 478, 24}},
       170,
       {name_cell(140), score_cell(140)}},
      {"a column begun on one row is none",
       {row(20, true, true, true), row(60, true, false, true), row(100, true, false, true)},
       {},
       170,
       {score_cell(140)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PixelRect> taken = c.rests;
    for (const std::vector<PixelRect>& line : c.lines) taken.insert(taken.end(), line.begin(), line.end());
    std::vector<PixelRect> cells = list_cells(c.lines, taken, 600, c.height);
    std::vector<PixelRect> expected = c.expected;
    const auto by_place = [](const PixelRect& a, const PixelRect& b) {
      return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
    };
    std::sort(cells.begin(), cells.end(), by_place);
    std::sort(expected.begin(), expected.end(), by_place);
    EXPECT_EQ(cells, expected);
  }
}

// ---- text masks -----------------------------------------------------------------------------------

// The mask of a line painted white on a dark panel, as the engine would key it.
BandMask mask_of_line(const QString& text, int pixel_size, std::uint32_t flicker_seed = 0) {
  test::FeedStyle style = test::kill_feed_style();
  style.pixel_size = pixel_size;
  QImage picture = test::paint_feed({text}, {360, 3 * pixel_size}, style, 8, pixel_size / 2);
  if (flicker_seed != 0) {
    // The scene's flicker: a level or two more or less at a few edge pixels of the strokes.
    std::uint32_t state = flicker_seed;
    for (int y = 1; y + 1 < picture.height(); ++y) {
      for (int x = 1; x + 1 < picture.width(); ++x) {
        const int level = qGray(picture.pixel(x, y));
        if (level < 90 || level > 170) continue;  // only part-covered (edge) pixels
        state = state * 1664525U + 1013904223U;
        if ((state >> 24) % 4 != 0) continue;
        const int shift = (state >> 20) % 2 == 0 ? -40 : 40;
        const int v = std::clamp(level + shift, 0, 255);
        picture.setPixel(x, y, qRgb(v, v, v));
      }
    }
  }
  const TextMaps maps = text_maps(view_of(picture));
  const std::vector<TextBand> bands = find_text_bands(maps.light);
  if (bands.size() != 1) return BandMask{};
  return band_mask(maps.light, bands[0]);
}

// The second reader knows its lines by the engine's band-mask comparison, over whole feed lines.
TEST(SecondReaderMasks, FlickerAtStrokeEdgesIsTheSameTextAChangedGlyphIsNot) {
  test::qt_app();
  for (int size : {14, 20}) {
    SCOPED_TRACE(std::to_string(size) + " px");
    const BandMask line = mask_of_line(QStringLiteral("Shadow42 eliminated Frost_Vex"), size);
    ASSERT_FALSE(line.bits.empty());
    EXPECT_TRUE(band_masks_match(line, line));
    const BandMask flickered = mask_of_line(QStringLiteral("Shadow42 eliminated Frost_Vex"), size, 7);
    ASSERT_NE(flickered, line) << "the flicker should change the mask";
    EXPECT_TRUE(band_masks_match(line, flickered));
    for (const char* other : {"Shadow43 eliminated Frost_Vex", "Shadow42 eliminated Frost_Vax",
                              "Shadow42 eliminated Frost_Vcx", "5hadow42 eliminated Frost_Vex"}) {
      SCOPED_TRACE(other);
      const BandMask changed = mask_of_line(QString::fromUtf8(other), size);
      EXPECT_FALSE(band_masks_match(line, changed));
      EXPECT_FALSE(band_masks_match(flickered, changed));
    }
  }
  EXPECT_FALSE(band_masks_match(mask_of_line(QStringLiteral("Shadow42"), 14),
                                mask_of_line(QStringLiteral("Shadow42 x"), 14)));
}

// ---- the cascade in the engine --------------------------------------------------------------------

class SecondReaderCascade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }
};

TEST_F(SecondReaderCascade, ACleanFeedNeverReachesTheSecondReader) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  const QImage feed = test::paint_feed({QStringLiteral("PixelRogue eliminated VellumTundra6"),
                                        QStringLiteral("BrassMaple revived ShadowFox77")},
                                       {600, 120}, test::kill_feed_style());
  OCRTrace trace;
  const OCRResult result = engine.ocr_image(view_of(feed), &trace);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(tags_of(result.raw_text), keys_of({"PixelRogue", "VellumTundra6", "BrassMaple", "ShadowFox77"}));
  ASSERT_FALSE(trace.bands.empty());
  for (const OCRTrace::Band& b : trace.bands) EXPECT_EQ(b.reader, ocr_readers::TESSERACT) << b.text;
  EXPECT_EQ(trace.second_reader.rfind("not needed", 0), 0U) << trace.second_reader;
  // Not even loaded: a zone that never needs the networks never pays for them.
  EXPECT_FALSE(engine.second_reader_loaded());
  EXPECT_FALSE(engine.take_notice());
}

// What the stabilizer reports for a still picture: the same reading in two frames. A cluttered
// reading's tags under its gate count there when both frames read them alike (held) or another
// frame passed them (seconds).
std::set<std::string> stable_tags(const OCRResult& result) {
  MultiFrameNameStabilizer stabilizer("zone");
  std::set<std::string> keys;
  for (int frame = 0; frame < 2; ++frame) {
    for (const StableName& n : stabilizer.add_frame(result, FEED_WORDS)) keys.insert(n.comparison_key);
  }
  return keys;
}

// Seeds of the generated scenes whose every tag is found with both readers today, with nothing
// false past the gate in one frame, so a change that loses one shows. (These seeds were chosen
// when every tag had to pass the gate in one frame; of seeds 1-24 the others each lost a tag or let
// a false one through: most often a tag read right but under the gate a cluttered picture's tags
// must pass, else a misread (xLanternx as xLantermx, Walnut929 as Wanut929), a name the detector
// missed, a word of scenery ("dad", "tal") read with confidence.)
constexpr std::uint32_t SHARP_SEEDS[] = {3, 4, 21};

TEST_F(SecondReaderCascade, AClutteredSceneIsReadByTheSecondReaderAndEveryTagIsFound) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  for (std::uint32_t seed : SHARP_SEEDS) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const test::SharpScene scene = test::make_sharp_scene(seed);
    OCRTrace trace;
    const OCRResult result = engine.ocr_image(view_of(scene.picture), &trace);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(trace.second_reader.rfind("cluttered background", 0), 0U) << trace.second_reader;
    EXPECT_TRUE(result.busy_background && result.sharp_background);
    EXPECT_TRUE(std::any_of(trace.bands.begin(), trace.bands.end(),
                            [](const OCRTrace::Band& b) { return b.reader != ocr_readers::TESSERACT; }));
    // Every tag found once the picture has held still, and nothing false past the gate in one frame.
    const std::set<std::string> tags = keys_of(scene.tags);
    EXPECT_TRUE(std::ranges::includes(stable_tags(result), tags)) << result.raw_text;
    std::set<std::string> passed;
    for (const ParsedName& n : gate_parsed_names(parse_text(result.raw_text, FEED_WORDS), result)) {
      passed.insert(n.comparison_key);
    }
    EXPECT_TRUE(std::ranges::includes(tags, passed)) << result.raw_text;
  }
  EXPECT_TRUE(engine.second_reader_loaded());
}

// A feed held still while the scene moves under it between three captures, as a player turning
// moves it. Read alone, the third picture of each of these seeds loses a tag to the scene's edges
// (seed 1 reads xRipplex as "FxRipplex"); read as its lines stood in the two before, it finds all.
TEST_F(SecondReaderCascade, OverAMovingSceneALineIsReadAsItStoodInThePicturesBefore) {
  REQUIRE_MODELS();
  const QPoint moves[] = {{0, 0}, {7, 3}, {-6, 4}};
  for (std::uint32_t seed : {1U, 32U, 37U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OCREngine engine(false, NeuralModels::in(MODELS));
    OCRTrace trace;
    OCRResult result;
    std::set<std::string> tags;
    for (const QPoint& move : moves) {
      const test::SharpScene scene = test::make_sharp_scene(seed, QSize(600, 220), move);
      trace = {};
      result = engine.ocr_image(view_of(scene.picture), &trace);
      ASSERT_FALSE(result.error) << *result.error;
      tags = keys_of(scene.tags);
    }
    EXPECT_NE(trace.second_reader.find("read with the pictures before"), std::string::npos)
        << trace.second_reader;
    EXPECT_TRUE(std::ranges::includes(tags_of(result.raw_text), tags)) << result.raw_text;
  }
}

// Another zone of the same size read in between holds other text over another scene: nothing of
// the pictures before is read into it, so it reads as it does alone.
TEST_F(SecondReaderCascade, APictureOfOtherTextReadsAsItDoesAlone) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  for (const QPoint& move : {QPoint(0, 0), QPoint(7, 3)}) {
    ASSERT_FALSE(engine.ocr_image(view_of(test::make_sharp_scene(1, QSize(600, 220), move).picture)).error);
  }
  const QImage other = test::make_sharp_scene(SHARP_SEEDS[0]).picture;
  OCRTrace trace;
  const OCRResult after = engine.ocr_image(view_of(other), &trace);
  OCREngine fresh(false, NeuralModels::in(MODELS));
  const OCRResult alone = fresh.ocr_image(view_of(other));
  EXPECT_EQ(trace.second_reader.find("read with the pictures before"), std::string::npos)
      << trace.second_reader;
  EXPECT_EQ(after.raw_text, alone.raw_text);
}

// Names in the colour of the lit windows behind them, the wall moving between three captures: in
// the third picture alone the detector finds only a piece of Gecko_Quill ("Ged"); in the mean of the
// three pictures the wall fades and the line is whole.
TEST_F(SecondReaderCascade, ALineLostInTheSceneOfItsColourIsFoundInTheMeanOfThePicturesBefore) {
  REQUIRE_MODELS();
  const std::vector<QString> names = {QStringLiteral("Gecko_Quill"), QStringLiteral("NoodleVandal"),
                                      QStringLiteral("Rogue_Hydra"), QStringLiteral("xXIvyXx"),
                                      QStringLiteral("[OG]Atlas"),   QStringLiteral("Kal113")};
  OCREngine engine(false, NeuralModels::in(MODELS));
  OCRTrace trace;
  OCRResult settled;
  QImage last;
  for (const QPoint& move : {QPoint(0, 0), QPoint(7, 3), QPoint(-6, 4)}) {
    last = test::list_over_windows_of_its_colour(names, move);
    trace = {};
    settled = engine.ocr_image(view_of(last), &trace);
    ASSERT_FALSE(settled.error) << *settled.error;
  }
  EXPECT_NE(trace.second_reader.find("1 line found with the pictures before"), std::string::npos)
      << trace.second_reader;
  EXPECT_TRUE(tags_of(settled.raw_text).contains(comparison_key_for("Gecko_Quill"))) << settled.raw_text;
  EXPECT_TRUE(tags_of(settled.raw_text).contains(comparison_key_for("Kal113"))) << settled.raw_text;
  OCREngine fresh(false, NeuralModels::in(MODELS));
  const OCRResult alone = fresh.ocr_image(view_of(last));
  EXPECT_FALSE(tags_of(alone.raw_text).contains(comparison_key_for("Gecko_Quill"))) << alone.raw_text;
}

TEST_F(SecondReaderCascade, ALineTheDetectorLosesOverAPatternInItsOwnBrightnessIsFoundInAColourLayer) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  // On the picture itself the detector finds nothing here, and Tesseract only pieces of the text.
  // One engine reads them in turn over the same wall: a name that changed over a scene that stood
  // still is not read with the one before ("Do nenA60" when Lumen-60 was averaged with D00m_Warden).
  for (const char* line : {"gale_73", "D00m_Warden", "Lumen-60"}) {
    SCOPED_TRACE(line);
    const QImage picture = test::red_text_over_windows(QString::fromUtf8(line), QSize(300, 60));
    OCRTrace trace;
    const OCRResult result = engine.ocr_image(view_of(picture), &trace);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(trace.second_reader.rfind("cluttered background", 0), 0U) << trace.second_reader;
    EXPECT_EQ(result.raw_text, line) << trace.second_reader;
  }
}

// A picture of tests/fixtures/neural/busy_lines, as RGB.
QImage busy_line(const char* file) {
  const fs::path path = fs::path(VARNOCK_SOURCE_DIR) / "tests/fixtures/neural/busy_lines" / file;
  const QImage picture(QString::fromStdString(path.string()));
  EXPECT_FALSE(picture.isNull()) << path;
  return picture.convertToFormat(QImage::Format_RGB888);
}

// Names cut from generated sharp scenes, which the recogniser misreads as they are (see the neural
// reader's tests): over a cluttered picture the engine has them read smoothed.
TEST_F(SecondReaderCascade, AClutteredPicturesLinesAreReadSmoothed) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  const std::pair<const char*, const char*> cases[] = {
      {"Lloyd42.png", "Lloyd42"}, {"Illidan9019.png", "Illidan#9019"}, {"ketchup_65.png", "ketchup_65"}};
  for (const auto& [file, name] : cases) {
    SCOPED_TRACE(file);
    const QImage picture = busy_line(file);
    OCRTrace trace;
    const OCRResult result = engine.ocr_image(view_of(picture), &trace);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(trace.second_reader.rfind("cluttered background", 0), 0U) << trace.second_reader;
    EXPECT_EQ(result.raw_text, name) << trace.second_reader;
  }
}

// A kill-feed name cut from a generated sharp scene, red over a red building: the detector's line
// begins within its first letter ("antis#7579"), Tesseract's band before it, and the rest of the
// row before the line reads nothing that stands.
TEST_F(SecondReaderCascade, ALineCutShortWhereTesseractSawMoreIsReadWidened) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  const QImage picture = busy_line("Mantis7579_start_cut.png");
  OCRTrace trace;
  const OCRResult result = engine.ocr_image(view_of(picture), &trace);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(trace.second_reader.rfind("cluttered background", 0), 0U) << trace.second_reader;
  EXPECT_EQ(tags_of(result.raw_text), keys_of({"Mantis#7579"})) << result.raw_text;
}

TEST_F(SecondReaderCascade, TheStartOfALineTheDetectorLosesOverAPatternIsReadWithTheLine) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  // On the picture itself the detector begins each line where the sky does, a name or part of one
  // past its start ("054 killed Wi1d_Bandit").
  struct Case {
    const char* start;
    const char* rest;
    int wall;
    int pixel_size;
  };
  const Case cases[] = {
      {"Gecko_Onyx", "eliminated Lynx_Onyx", 140, 22},
      {"Rune#1397", "killed Sprocket_Comet", 120, 20},
      {"Lumen#3054", "killed Wi1d_Bandit", 100, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const QImage picture = test::line_starting_over_windows(QString::fromUtf8(c.start),
                                                            QString::fromUtf8(c.rest), c.wall, c.pixel_size);
    for (int pass = 0; pass < 2; ++pass) {
      // The second time from what was remembered: it must read alike.
      SCOPED_TRACE(pass == 0 ? "read" : "remembered");
      OCRTrace trace;
      const OCRResult result = engine.ocr_image(view_of(picture), &trace);
      ASSERT_FALSE(result.error) << *result.error;
      EXPECT_EQ(trace.second_reader.rfind("cluttered background", 0), 0U) << trace.second_reader;
      std::set<std::string> expected = tags_of(c.rest);
      expected.insert(comparison_key_for(c.start));
      EXPECT_EQ(tags_of(result.raw_text), expected) << result.raw_text;
    }
    engine.clear_cache();
  }
}

TEST_F(SecondReaderCascade, AnUnchangedTextMaskIsNotReadAgainAChangedGlyphIs) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  const test::SharpScene scene = test::make_sharp_scene(SHARP_SEEDS[0]);
  OCRTrace first;
  const OCRResult before = engine.ocr_image(view_of(scene.picture), &first);
  ASSERT_NE(first.second_reader.find("detector found"), std::string::npos) << first.second_reader;

  // One pixel of the scene changes by one level: a new picture for the result cache, the same text.
  QImage touched = scene.picture.copy();
  touched.setPixelColor(0, 0, touched.pixelColor(0, 0).lighter(101));
  ASSERT_NE(touched, scene.picture);
  OCRTrace second;
  const OCRResult again = engine.ocr_image(view_of(touched), &second);
  EXPECT_NE(second.second_reader.find("text mask unchanged"), std::string::npos) << second.second_reader;
  EXPECT_EQ(again.raw_text, before.raw_text);
  for (const OCRTrace::Band& b : second.bands) {
    if (b.reader != ocr_readers::TESSERACT) {
      EXPECT_TRUE(b.from_cache) << b.text;
    }
  }
}

// Blocks of random colours and sizes (at least `smallest`, up to `spread` more) over a plain
// ground: the same picture for the same seed.
void paint_blocks(QPainter& p, const QSize& size, QColor ground, std::uint32_t seed, int count, QSize smallest,
                  QSize spread) {
  std::uint32_t state = seed;
  auto next = [&](int range) {
    state = state * 1664525U + 1013904223U;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(range));
  };
  p.fillRect(QRect(QPoint(0, 0), size), ground);
  for (int i = 0; i < count; ++i) {
    p.fillRect(next(size.width()), next(size.height()), smallest.width() + next(spread.width()),
               smallest.height() + next(spread.height()), QColor(next(256), next(256), next(256)));
  }
}

// A line drawn as games draw it (white, black outline) over a scene of hard-edged blocks: the same
// scene for every line, so that two pictures differ only in their text. The blocks are small, as
// a building's windows are: the rims a larger flat block leaves in the text map are taken out.
QImage line_over_blocks(const QString& line) {
  QImage picture(600, 120, QImage::Format_RGB888);
  QPainter p(&picture);
  paint_blocks(p, picture.size(), QColor(70, 90, 60), 12345, 90, QSize(6, 4), QSize(24, 18));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(20);
  font.setBold(true);
  QPainterPath path;
  path.addText(QPointF(20, 68), font, line);
  p.strokePath(path, QPen(QColor(0, 0, 0), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.fillPath(path, QColor(255, 255, 255));
  return picture;
}

TEST_F(SecondReaderCascade, ALineAGlyphApartIsReadAgain) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  const QImage first = line_over_blocks(QStringLiteral("Frost_Vex eliminated Shadow42"));
  const QImage second = line_over_blocks(QStringLiteral("Frost_Vex eliminated Shadow43"));
  OCRTrace trace;
  const OCRResult a = engine.ocr_image(view_of(first), &trace);
  ASSERT_NE(trace.second_reader.rfind("calm", 0), 0U)
      << "the blocks should clutter it: " << trace.second_reader;
  EXPECT_EQ(tags_of(a.raw_text), keys_of({"Frost_Vex", "Shadow42"})) << a.raw_text;
  const OCRResult b = engine.ocr_image(view_of(second), &trace);
  EXPECT_EQ(tags_of(b.raw_text), keys_of({"Frost_Vex", "Shadow43"})) << b.raw_text << "\n"
                                                                     << trace.second_reader;
  EXPECT_EQ(trace.second_reader.find("text mask unchanged"), std::string::npos) << trace.second_reader;
}

// A lobby's own words, which Tesseract reads well and which hold no tag: beside them, a word or two
// of names read under BARELY_READ_CONFIDENCE is too small a share for the picture to be read whole,
// and those words are left to be confirmed one by one.
const QStringList LOBBY_LINES = {QStringLiteral("Pregame lobby loading the match"),
                                 QStringLiteral("Your team and the enemy team"),
                                 QStringLiteral("Spectating the final match")};

// In this font and size Tesseract reads "[KNX]Lynx0" right but under the tag gate (22), and
// misreads "xXWardenXx" as "xXWardenxXx" (10). It reads the other words well.
const QStringList NAMES_WITH_AN_UNSURE_TAG = {QStringLiteral("xXWardenXx"), QStringLiteral("Kal157 joined"),
                                              QStringLiteral("xXFableXx"), QStringLiteral("[KNX]Lynx0"),
                                              QStringLiteral("ShadowFox77 joined")};

QImage lobby_of(const QStringList& lines, QSize size) {
  test::FeedStyle style = test::kill_feed_style();
  style.pixel_size = 14;
  return test::paint_feed(lines, size, style);
}

QImage lobby_with_an_unsure_tag() {
  return lobby_of(NAMES_WITH_AN_UNSURE_TAG + LOBBY_LINES, {300, 230});
}

std::set<std::string> gated_tags(const OCRResult& result) {
  std::set<std::string> keys;
  for (const ParsedName& n : gate_parsed_names(parse_text(result.raw_text, FEED_WORDS), result)) {
    keys.insert(n.comparison_key);
  }
  return keys;
}

QImage jpeg_round_trip(const QImage& picture, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "JPEG", quality);
  QImage back;
  back.loadFromData(bytes, "JPEG");
  return back.convertToFormat(QImage::Format_RGB888);
}

// A scoreboard drawn over an out-of-focus scene: its background measures calm (nothing sharp
// behind the text), yet the soft colours under thin strokes defeat Tesseract.
QImage scoreboard_over_a_soft_scene(const QStringList& lines) {
  QImage scene(600, 40 + 30 * static_cast<int>(lines.size()), QImage::Format_RGB888);
  {
    QPainter p(&scene);
    paint_blocks(p, scene.size(), QColor(90, 120, 150), 790, 40, QSize(30, 20), QSize(200, 120));
  }
  // Out of focus: the scene at an eighth of its size, enlarged smoothly.
  QImage picture = scene.scaled(scene.size() / 8, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .scaled(scene.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB888);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(14);
  for (int i = 0; i < lines.size(); ++i) {
    QPainterPath path;
    path.addText(QPointF(12, 30 + 30 * i), font, lines[i]);
    p.strokePath(path, QPen(QColor(20, 20, 20), 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.fillPath(path, QColor(245, 245, 235));
  }
  p.end();
  return jpeg_round_trip(picture, 60);
}

// A calm picture the second reader read whole, for the reason `why` gives.
void expect_calm_and_read_whole(const OCRTrace& trace, const std::string& why) {
  EXPECT_EQ(trace.second_reader.find("calm background"), 0U) << trace.second_reader;
  EXPECT_NE(trace.second_reader.find(why + ": detector found 5 lines"), std::string::npos)
      << trace.second_reader;
}

TEST_F(SecondReaderCascade, ACalmPictureTesseractMostlyDoubtsIsReadByTheSecondReader) {
  REQUIRE_MODELS();
  const std::vector<std::string> names = {"cinder_58", "Fable698", "TALON14", "Mill1e#9690", "Cornelius91"};
  const QImage board = scoreboard_over_a_soft_scene(
      {QStringLiteral("1 cinder_58 19 3 7 1300"), QStringLiteral("2 Fable698 23 0 12 1600"),
       QStringLiteral("3 TALON14 17 5 12 650"), QStringLiteral("4 Mill1e#9690 16 9 12 150"),
       QStringLiteral("5 Cornelius91 2 11 8 350")});
  const auto invented = [&](const std::set<std::string>& tags) {
    std::set<std::string> out;
    std::ranges::set_difference(tags, keys_of(names), std::inserter(out, out.end()));
    return out;
  };
  // Tesseract alone lets a misread through ("cinder", the piece of cinder_58 left where the JPEG
  // smeared its underscore).
  OCREngine alone(false, NeuralModels::none());
  const std::set<std::string> alone_tags = stable_tags(alone.ocr_image(view_of(board)));
  ASSERT_GE(invented(alone_tags).size(), 1U) << "the fixture no longer defeats Tesseract";

  OCREngine engine(false, NeuralModels::in(MODELS));
  OCRTrace trace;
  const OCRResult both = engine.ocr_image(view_of(board), &trace);
  ASSERT_FALSE(both.error);
  expect_calm_and_read_whole(trace, "of Tesseract's words doubtful");
  EXPECT_TRUE(std::any_of(trace.bands.begin(), trace.bands.end(),
                          [](const OCRTrace::Band& b) { return b.reader != ocr_readers::TESSERACT; }));
  // Judged as a cluttered picture's reading is: its tags must pass the higher gate, or be read alike
  // in another frame.
  EXPECT_TRUE(both.busy_background);
  EXPECT_FALSE(both.sharp_background) << "taken for cluttered, not measured so";
  const std::set<std::string> tags = stable_tags(both);
  EXPECT_TRUE(std::ranges::includes(tags, keys_of({"Fable698", "TALON14"}))) << both.raw_text;
  EXPECT_LT(invented(tags).size(), invented(alone_tags).size()) << both.raw_text;
  // The same text again is not read again.
  engine.ocr_image(view_of(board), &trace);
  EXPECT_NE(trace.second_reader.find("text mask unchanged"), std::string::npos) << trace.second_reader;
}

TEST_F(SecondReaderCascade, ACalmPictureWithNamesBarelyReadIsReadWhole) {
  REQUIRE_MODELS();
  // The names alone, without the lobby's words: two of the seven words Tesseract reads there are
  // barely read (10 and 22), too few to count as mostly doubted.
  const QImage lobby = lobby_of(NAMES_WITH_AN_UNSURE_TAG, {300, 140});
  OCREngine alone(false, NeuralModels::none());
  ASSERT_TRUE(tags_of(alone.ocr_image(view_of(lobby)).raw_text).contains(comparison_key_for("xXWardenxXx")))
      << "the fixture no longer misreads a name";

  OCREngine engine(false, NeuralModels::in(MODELS));
  OCRTrace trace;
  const OCRResult first = engine.ocr_image(view_of(lobby), &trace);
  ASSERT_FALSE(first.error);
  expect_calm_and_read_whole(trace, ", 28.6 % of Tesseract's words barely read");
  // The misread is mended at first sight, and the reading is judged as a cluttered picture's is.
  EXPECT_EQ(tags_of(first.raw_text),
            keys_of({"xXWardenXx", "Kal157", "xXFableXx", "[KNX]Lynx0", "ShadowFox77"}))
      << first.raw_text;
  EXPECT_TRUE(first.busy_background);
  EXPECT_FALSE(first.sharp_background);
}

TEST_F(SecondReaderCascade, ACalmLinesUnsureTagIsConfirmedWhenTheLineIsSeenAgain) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  const QImage lobby = lobby_with_an_unsure_tag();
  // First sighting: Tesseract alone, and the networks are not even loaded; the tag is gated.
  const OCRResult first = engine.ocr_image(view_of(lobby));
  ASSERT_FALSE(first.error);
  // Read right, and misread ("xXWardenxXx"), under the gate.
  ASSERT_EQ(tags_of(first.raw_text),
            keys_of({"xXWardenxXx", "Kal157", "xXFableXx", "[KNX]Lynx0", "ShadowFox77"}))
      << first.raw_text;
  ASSERT_EQ(gated_tags(first), keys_of({"Kal157", "xXFableXx", "ShadowFox77"}))
      << "the fixture no longer reads under the gate";
  EXPECT_FALSE(engine.second_reader_loaded());
  // The same pixels again: not answered from the picture cache, since the line may yet be confirmed.
  const OCRResult second = engine.ocr_image(view_of(lobby));
  EXPECT_TRUE(engine.second_reader_loaded());
  // The tag read right is confirmed; the misread is not.
  EXPECT_EQ(gated_tags(second), keys_of({"Kal157", "xXFableXx", "[KNX]Lynx0", "ShadowFox77"}))
      << second.raw_text;
  OCRTrace trace;
  engine.ocr_image(view_of(lobby), &trace);
  EXPECT_EQ(trace.second_reader.find("calm background"), 0U) << trace.second_reader;
  EXPECT_NE(trace.second_reader.find("2 unsure words read again (2 remembered), 1 confirmed"),
            std::string::npos)
      << trace.second_reader;
  const auto both = std::count_if(trace.bands.begin(), trace.bands.end(),
                                  [](const OCRTrace::Band& b) { return b.reader == ocr_readers::BOTH; });
  EXPECT_EQ(both, 1);
}

TEST_F(SecondReaderCascade, ASmallUnsureWordIsReadWholeWhenItIsLookedAtAgain) {
  REQUIRE_MODELS();
  // Tesseract reads "quill.wolf" right in these faces but doubts it (a confidence under 30). Cut
  // out with the band's room around it, its glyphs filled a third of the recogniser's picture, and
  // the recogniser lost the thin and doubled letters ("qul wof"): the name was never confirmed.
  struct Case {
    const char* family;
    int pixel_size;
  };
  for (const Case& c : {Case{"DejaVu Sans", 17}, Case{"Roboto", 14}}) {
    SCOPED_TRACE(c.family);
    test::FeedStyle style = test::kill_feed_style();
    style.family = QString::fromLatin1(c.family);
    style.pixel_size = c.pixel_size;
    // Beside the lobby's words, so that the picture is not read whole at first sight.
    const QImage lobby =
        test::paint_feed(QStringList{QStringLiteral("quill.wolf"), QStringLiteral("Lil_Bill joined"),
                                     QStringLiteral("Mill1e#9690"), QStringLiteral("xXIllidanXx"),
                                     QStringLiteral("Kal1_Volt")} +
                             LOBBY_LINES,
                         {340, 280}, style);
    OCREngine engine(false, NeuralModels::in(MODELS));
    const OCRResult first = engine.ocr_image(view_of(lobby));
    ASSERT_TRUE(tags_of(first.raw_text).contains(comparison_key_for("quill.wolf"))) << first.raw_text;
    ASSERT_FALSE(gated_tags(first).contains(comparison_key_for("quill.wolf")))
        << "the fixture no longer reads under the gate";
    const OCRResult second = engine.ocr_image(view_of(lobby));
    EXPECT_TRUE(gated_tags(second).contains(comparison_key_for("quill.wolf"))) << second.raw_text;
  }
}

TEST_F(SecondReaderCascade, AnUnsureWordReadAgainInALineThatChangedIsKnownByItsText) {
  REQUIRE_MODELS();
  OCREngine engine(false, NeuralModels::in(MODELS));
  const QImage lobby = lobby_with_an_unsure_tag();
  ASSERT_EQ(gated_tags(engine.ocr_image(view_of(lobby))), keys_of({"Kal157", "xXFableXx", "ShadowFox77"}));
  ASSERT_EQ(gated_tags(engine.ocr_image(view_of(lobby))),
            keys_of({"Kal157", "xXFableXx", "[KNX]Lynx0", "ShadowFox77"}));
  // The next capture went through JPEG: the tag's line no longer matches its mask in the band
  // cache, but Tesseract reads the same doubtful word in it again, so it counts as seen before,
  // and what the recogniser read there is remembered by that text rather than read again.
  OCRTrace trace;
  const OCRResult third = engine.ocr_image(view_of(jpeg_round_trip(lobby, 70)), &trace);
  const auto tag_band = std::find_if(trace.bands.begin(), trace.bands.end(), [](const OCRTrace::Band& b) {
    return b.text.find("[KNX]Lynx") != std::string::npos;
  });
  ASSERT_NE(tag_band, trace.bands.end()) << third.raw_text;
  ASSERT_FALSE(tag_band->from_cache) << "the fixture's line came back from the band cache";
  EXPECT_EQ(tag_band->reader, ocr_readers::BOTH);
  EXPECT_EQ(gated_tags(third), keys_of({"Kal157", "xXFableXx", "[KNX]Lynx0", "ShadowFox77"}))
      << third.raw_text;
  EXPECT_NE(trace.second_reader.find("2 unsure words read again (2 remembered), 1 confirmed"),
            std::string::npos)
      << trace.second_reader;
}

TEST_F(SecondReaderCascade, MissingModelsLeaveTesseractAloneAndSaySoOnce) {
  const test::TempDir empty;
  struct Case {
    const char* what;
    NeuralModels models;
  };
  const Case cases[] = {{"an empty model directory", NeuralModels::in(empty.path())},
                        {"a directory that is not there", NeuralModels::in(empty / "missing")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OCREngine engine(false, c.models);
    const test::SharpScene scene = test::make_sharp_scene(SHARP_SEEDS[0]);
    OCRTrace trace;
    const OCRResult result = engine.ocr_image(view_of(scene.picture), &trace);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(trace.second_reader, "unavailable: Tesseract alone");
    for (const OCRTrace::Band& b : trace.bands) EXPECT_EQ(b.reader, ocr_readers::TESSERACT);
    const std::optional<std::string> notice = engine.take_notice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("Tesseract alone"), std::string::npos) << *notice;
    EXPECT_FALSE(engine.take_notice());
    // Later pictures neither try again nor say it again.
    const test::SharpScene next = test::make_sharp_scene(SHARP_SEEDS[1]);
    EXPECT_FALSE(engine.ocr_image(view_of(next.picture)).error);
    EXPECT_FALSE(engine.take_notice());
    EXPECT_FALSE(engine.second_reader_loaded());
  }
  // Switched off: no notice at all.
  OCREngine off(false, NeuralModels::none());
  EXPECT_FALSE(off.ocr_image(view_of(test::make_sharp_scene(SHARP_SEEDS[0]).picture)).error);
  EXPECT_FALSE(off.take_notice());
}

}  // namespace
}  // namespace varnock
