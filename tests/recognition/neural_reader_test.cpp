#include "recognition/neural_reader.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recognition/normalizer.h"
#include "recognition/parser.h"
#include "support/qt_app.h"
#include "support/sharp_scene.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path FIXTURES = fs::path(VARNOCK_SOURCE_DIR) / "tests/fixtures/neural";

std::string text_of(const std::vector<DecodedChar>& chars) {
  std::string out;
  for (const DecodedChar& c : chars) out += c.text;
  return out;
}

// Steps x classes, with a class table holding the symbols that appear (blank first, space last).
struct Rows {
  ClassTable table;
  std::vector<float> probabilities;
  int steps = 0;
  int classes() const { return static_cast<int>(table.symbols.size()); }
};

// Each step lists (symbol, probability); "<blank>" and "<space>" name the two special classes.
Rows make_rows(const std::vector<std::vector<std::pair<std::string, float>>>& steps) {
  Rows rows;
  rows.table.symbols = {""};
  std::map<std::string, int> index;
  for (const auto& step : steps) {
    for (const auto& [symbol, p] : step) {
      if (symbol == "<blank>" || symbol == "<space>" || index.count(symbol) != 0) continue;
      index[symbol] = static_cast<int>(rows.table.symbols.size());
      rows.table.symbols.push_back(symbol);
    }
  }
  rows.table.symbols.emplace_back(" ");
  index["<blank>"] = 0;
  index["<space>"] = rows.table.space_class();
  rows.steps = static_cast<int>(steps.size());
  rows.probabilities.assign(static_cast<std::size_t>(rows.steps * rows.classes()), 0.0F);
  for (int t = 0; t < rows.steps; ++t) {
    for (const auto& [symbol, p] : steps[static_cast<std::size_t>(t)]) {
      rows.probabilities[static_cast<std::size_t>(t * rows.classes() + index[symbol])] = p;
    }
  }
  return rows;
}

// A recorded fixture: "step symbol=probability ..." per line, '#' lines are comments.
Rows read_rows(const std::string& name) {
  std::ifstream in(FIXTURES / name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::pair<std::string, float>>> steps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int step = 0;
    fields >> step;
    std::vector<std::pair<std::string, float>> entries;
    for (std::string entry; fields >> entry;) {
      const std::size_t eq = entry.rfind('=');
      entries.emplace_back(entry.substr(0, eq), std::stof(entry.substr(eq + 1)));
    }
    steps.push_back(std::move(entries));
  }
  return make_rows(steps);
}

std::vector<DecodedChar> decode(const Rows& rows,
                                double space_threshold = NeuralReaderOptions{}.space_threshold,
                                NeuralCharset charset = NeuralCharset::printable_ascii) {
  return decode_ctc(rows.probabilities.data(), rows.steps, rows.classes(), rows.table, charset,
                    space_threshold);
}

// ---- decoding: rows the recogniser gave for rendered lines over busy scenes ---------------------

TEST(NeuralDecoding, RecordedRowsDecodeToTheDrawnText) {
  struct Case {
    const char* file;
    double space_threshold;
    const char* expected;
  };
  const Case cases[] = {
      // The space class reaches 0.06 between the words without winning: the threshold splits them.
      {"run_together_words.rows", NeuralReaderOptions{}.space_threshold, "Frost eliminated"},
      {"run_together_words.rows", 1.0, "Frosteliminated"},
      // The model's J at the end of the clan tag, with ] second.
      {"clan_tag_bracket.rows", NeuralReaderOptions{}.space_threshold, "[KNX]Vex"},
      // The space class reaches 0.29 right after the underscore.
      {"underscore_tag.rows", NeuralReaderOptions{}.space_threshold, "Lil_Bill"},
      {"underscore_tag.rows", 0.001, "Lil_Bill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.space_threshold));
    EXPECT_EQ(text_of(decode(read_rows(c.file), c.space_threshold)), c.expected);
  }
}

TEST(NeuralDecoding, WordConfidencesComeFromTheirCharacters) {
  const NeuralLine line = line_from_chars(decode(read_rows("clan_tag_bracket.rows")));
  ASSERT_EQ(line.words.size(), 1U);
  EXPECT_EQ(line.text, "[KNX]Vex");
  // The restored bracket keeps the probability of the J it was read as (J 0.44 and j 0.19: the key
  // does not tell them apart): the weakest character.
  EXPECT_NEAR(line.words[0].lowest, 62.90, 0.01);
  EXPECT_GT(line.words[0].confidence, line.words[0].lowest);
  EXPECT_LT(line.words[0].confidence, 100.0);
  EXPECT_DOUBLE_EQ(line.confidence, line.words[0].confidence);
  EXPECT_EQ(line.words[0].sure + line.words[0].unsure, 8);
  EXPECT_GE(line.words[0].unsure, 1);

  const NeuralLine two = line_from_chars(decode(read_rows("run_together_words.rows")));
  ASSERT_EQ(two.words.size(), 2U);
  EXPECT_EQ(two.words[0].text, "Frost");
  EXPECT_EQ(two.words[1].text, "eliminated");
  for (const NeuralWord& w : two.words) {
    EXPECT_GT(w.lowest, 99.0) << w.text;
    EXPECT_EQ(w.sure, static_cast<int>(w.text.size())) << w.text;
    EXPECT_EQ(w.unsure, 0) << w.text;
  }
}

// Arrangements the recorded rows do not show, built by hand.
TEST(NeuralDecoding, ClanBracketAndCharacterSetRules) {
  using Step = std::vector<std::pair<std::string, float>>;
  const Step blank = {{"<blank>", 0.99F}};
  // A character, and the weight ']' had at its step.
  auto ch = [](const std::string& s, float p = 0.9F, float bracket = 0.0F) {
    return s == "]" ? Step{{s, p}} : Step{{s, p}, {"]", bracket}};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    NeuralCharset charset;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // "[ZZ]Jinx": of the two J's, the one where ] had more weight closes the tag.
      {"two J's",
       {ch("["), ch("Z"), blank, ch("Z"), ch("J", 0.6F, 0.3F), blank, ch("J", 0.9F, 0.01F), ch("i"), ch("n"),
        ch("x")},
       NeuralCharset::printable_ascii,
       "[ZZ]Jinx"},
      {"a lower-case j too",
       {ch("["), ch("A"), ch("B"), ch("j", 0.6F, 0.3F), ch("V")},
       NeuralCharset::printable_ascii,
       "[AB]V"},
      {"a tag already closed keeps its J",
       {ch("["), ch("J"), ch("N"), ch("X"), ch("]"), ch("V")},
       NeuralCharset::printable_ascii,
       "[JNX]V"},
      {"a J right after [ is the tag's first letter",
       {ch("["), ch("J", 0.9F, 0.2F), ch("V")},
       NeuralCharset::printable_ascii,
       "[JV"},
      {"a J beyond six tag characters is a letter",
       {ch("["), ch("A"), ch("B"), ch("C"), ch("D"), ch("E"), ch("F"), ch("G"), ch("J", 0.6F, 0.3F), ch("V")},
       NeuralCharset::printable_ascii,
       "[ABCDEFGJV"},
      {"the bracket rule stays within a word",
       {ch("["), ch("A"), ch("B"), {{"<space>", 0.9F}}, ch("J", 0.6F, 0.3F), ch("o")},
       NeuralCharset::printable_ascii,
       "[AB Jo"},
      // A full-width bracket wins over the ASCII one only when every class may answer.
      {"full character set",
       {{{"\xE3\x80\x90", 0.6F}, {"[", 0.3F}}, ch("A")},
       NeuralCharset::full,
       "\xE3\x80\x90"
       "A"},
      {"printable ASCII",
       {{{"\xE3\x80\x90", 0.6F}, {"[", 0.3F}}, ch("A")},
       NeuralCharset::printable_ascii,
       "[A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(decode(make_rows(c.steps), NeuralReaderOptions{}.space_threshold, c.charset)),
              c.expected);
  }
}

using Step = std::vector<std::pair<std::string, float>>;

// A word's steps: each character sure, a blank after it so that repeated characters stay apart.
std::vector<Step> word(const std::string& text) {
  std::vector<Step> steps;
  for (const char c : text) {
    steps.push_back(Step{{std::string(1, c), 0.9F}});
    steps.push_back(Step{{"<blank>", 0.99F}});
  }
  return steps;
}

std::vector<Step> line(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto& p : parts) steps.insert(steps.end(), p.begin(), p.end());
  return steps;
}

TEST(NeuralDecoding, AFaintSpaceInsideATagGoes) {
  const Step faint = {{"<blank>", 0.9F}, {"<space>", 0.08F}};  // the class rose, never won
  const Step clear = {{"<space>", 0.9F}};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"after a dot", line({word("karma."), {faint}, word("wolf")}), "karma.wolf"},
      {"before a dot", line({word("karma"), {faint}, word(".wolf")}), "karma.wolf"},
      {"beside a hyphen", line({word("Nova-"), {faint}, word("88")}), "Nova-88"},
      {"a clear space after a dot stays", line({word("GG."), {clear}, word("next")}), "GG. next"},
      {"a faint space between letters stays", line({word("Frost"), {faint}, word("killed")}), "Frost killed"},
      {"a dot ending a line's word before a symbol", line({word("ok."), {faint}, word("#1")}), "ok. #1"},
      {"a lone dot between spaces", line({word("a"), {faint}, word("."), {faint}, word("b")}), "a . b"},
      {"before a numbered tag's '#'", line({word("Lumen"), {faint}, word("#5880")}), "Lumen#5880"},
      {"a clear space before '#' stays", line({word("Lumen"), {clear}, word("#5880")}), "Lumen #5880"},
      {"'#' without digits", line({word("GG"), {faint}, word("#win")}), "GG #win"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(decode(make_rows(c.steps))), c.expected);
  }
}

TEST(NeuralDecoding, AGapWhereTheUnderscoreClassRoseIsAnUnderscore) {
  auto gap = [](float space, float underscore) {
    return Step{{"<blank>", 0.9F - space - underscore}, {"<space>", space}, {"_", underscore}};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a faint gap", line({word("Raven"), {gap(0.1F, 0.15F)}, word("Zinc")}), "Raven_Zinc"},
      {"a clear gap", line({word("Ghost"), {gap(0.6F, 0.28F)}, word("Vandal")}), "Ghost_Vandal"},
      {"a digit after it", line({word("karma"), {gap(0.2F, 0.05F)}, word("29")}), "karma_29"},
      {"between words the class stays low", line({word("Frost"), {gap(0.3F, 0.02F)}, word("killed")}),
       "Frost killed"},
      {"not beside a read underscore", line({word("Burner"), {gap(0.3F, 0.13F)}, word("_x")}), "Burner_x"},
      {"not beside a symbol", line({word("Lumen"), {gap(0.3F, 0.1F)}, word("(5)")}), "Lumen (5)"},
      {"no gap, no underscore", line({word("Lil"), {Step{{"<blank>", 0.8F}, {"_", 0.2F}}}, word("Bill")}),
       "LilBill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(decode(make_rows(c.steps))), c.expected);
  }
  // The underscore weighs what its neighbours weigh: the word is judged by its glyphs.
  const NeuralLine read =
      line_from_chars(decode(make_rows(line({word("Raven"), {gap(0.1F, 0.15F)}, word("Zinc")}))));
  ASSERT_EQ(read.words.size(), 1U);
  EXPECT_NEAR(read.words[0].lowest, 90.0, 0.01);
}

TEST(NeuralDecoding, AWideGapBetweenCharactersIsASpace) {
  // Blank steps only: the space class never rose there.
  auto blanks = [](int n) {
    return std::vector<Step>(static_cast<std::size_t>(n), Step{{"<blank>", 0.99F}});
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
  };
  // word() puts a character every two steps, as the model does for text at the line's height.
  const std::vector<Case> cases = {
      {"scoreboard columns", line({word("falcon"), blanks(12), word("20"), blanks(8), word("4")}),
       "falcon 20 4"},
      {"the least gap", line({word("Mako"), blanks(5), word("23")}), "Mako 23"},
      {"a lost character's gap", line({word("Mako"), blanks(4), word("23")}), "Mako23"},
      // Letters spread wide (a squeezed line reads them close): the gap is judged by the line's own.
      {"wide lettering",
       line({word("A"), blanks(4), word("B"), blanks(4), word("C"), blanks(9), word("D"), blanks(4),
             word("E")}),
       "ABCDE"},
      {"too few characters to judge", line({word("5"), blanks(12), word("6")}), "56"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(decode(make_rows(c.steps))), c.expected);
  }
}

// Steps that decode to one word: its text and its weakest character (0-100).
struct OneWord {
  const char* name;
  std::vector<Step> steps;
  const char* expected;
  double lowest;
};

void expect_one_word(const std::vector<OneWord>& cases) {
  for (const OneWord& c : cases) {
    SCOPED_TRACE(c.name);
    const NeuralLine read = line_from_chars(decode(make_rows(c.steps)));
    EXPECT_EQ(read.text, c.expected);
    ASSERT_EQ(read.words.size(), 1U);
    EXPECT_NEAR(read.words[0].lowest, c.lowest, 0.01);
  }
}

TEST(NeuralDecoding, CharactersATagsKeyCannotTellApartAreOneCharacter) {
  const std::vector<OneWord> cases = {
      {"case split evenly", line({word("xBadge"), {Step{{"r", 0.45F}, {"R", 0.45F}}}}), "xBadger", 90.0},
      {"the surer spelling is shown", line({word("Nov"), {Step{{"A", 0.3F}, {"a", 0.6F}}}}), "Nova", 90.0},
      {"zero and the letter O", line({word("P"), {Step{{"0", 0.5F}, {"O", 0.3F}, {"o", 0.1F}}}, word("l")}),
       "P0l", 90.0},
      // Together they outweigh the blank: the glyph is read, not dropped.
      {"case outweighs the blank",
       line({word("Fl"), {Step{{"<blank>", 0.4F}, {"u", 0.3F}, {"U", 0.3F}}}, word("x")}), "Flux", 60.0},
      // One glyph over two steps, read in two cases, is one character.
      {"two steps, two cases", line({word("Vo"), {Step{{"l", 0.9F}}, Step{{"L", 0.95F}}}, word("t")}), "VoLt",
       90.0},
      // Separators inside a tag are all dropped from its key.
      // and a separator between two parts of a tag weighs as they do: whatever stands there, or
      // nothing, the key is the same.
      {"an underscore or a dot", line({word("cinder"), {Step{{".", 0.4F}, {"_", 0.35F}}}, word("58")}),
       "cinder.58", 90.0},
      {"a separator read faintly",
       line({word("Mossy"), {Step{{"<blank>", 0.4F}, {"_", 0.6F}}}, word("Hollow")}), "Mossy_Hollow", 90.0},
      // The key tells 'I' from 'l': no help there.
      {"I and l stay apart", line({word("Vo"), {Step{{"l", 0.5F}, {"I", 0.4F}}}, word("t")}), "Volt", 50.0},
  };
  expect_one_word(cases);
}

TEST(NeuralDecoding, PunctuationATagLosesAtItsEdgesDoesNotWeighOnTheWord) {
  const Step blank = {{"<blank>", 0.99F}};
  const std::vector<OneWord> cases = {
      {"a dot after it", line({word("Fable_Havoc"), {Step{{".", 0.52F}}}}), "Fable_Havoc.", 90.0},
      {"a quote and a colon around it", line({{Step{{"'", 0.3F}}, blank}, word("Echo"), {Step{{":", 0.4F}}}}),
       "'Echo:", 90.0},
      // A clan tag's brackets are part of its key.
      {"a clan tag's bracket", line({{Step{{"[", 0.55F}}, blank}, word("TTV]Lynx")}), "[TTV]Lynx", 55.0},
      {"a weak letter at the edge", line({word("Rift"), {Step{{"s", 0.6F}}}}), "Rifts", 60.0},
      {"nothing but punctuation", line({{Step{{"!", 0.4F}}, blank, Step{{"?", 0.7F}}}}), "!?", 40.0},
  };
  expect_one_word(cases);
}

TEST(NeuralDecoding, EmptyOrMissingRowsDecodeToNothing) {
  const Rows rows = read_rows("clan_tag_bracket.rows");
  EXPECT_TRUE(decode_ctc(nullptr, 5, rows.classes(), rows.table, NeuralCharset::full, 0.03).empty());
  EXPECT_TRUE(decode_ctc(rows.probabilities.data(), 0, rows.classes(), rows.table, NeuralCharset::full, 0.03)
                  .empty());
  // All blanks, and a space class that never meets a character: no text, no stray space.
  const Rows quiet =
      make_rows({{{"<blank>", 0.9F}, {"<space>", 0.1F}}, {{"<space>", 0.9F}}, {{"<blank>", 1.0F}}});
  EXPECT_TRUE(decode(quiet).empty());
  EXPECT_EQ(line_from_chars({}).text, "");
  EXPECT_EQ(line_from_chars({}).confidence, 0.0);
}

// ---- set-up and degraded readers -----------------------------------------------------------------

const fs::path MODELS = VARNOCK_MODELS_DIR;

bool models_present() {
  return fs::is_regular_file(MODELS / "ppocr_det.onnx");
}

// ./dev deps makes the models. Only where it could not (no registry access) and the environment
// says so with VARNOCK_WITHOUT_MODELS=1 do the tests that need them skip; elsewhere their absence
// is a failure, so a broken set-up cannot pass unnoticed.
#define REQUIRE_MODELS()                                                                                   \
  do {                                                                                                     \
    if (!models_present()) {                                                                               \
      const char* without = std::getenv("VARNOCK_WITHOUT_MODELS");                                         \
      if (without != nullptr && std::string(without) == "1") {                                             \
        GTEST_SKIP() << "no models in " << MODELS << " and VARNOCK_WITHOUT_MODELS=1: skipped";             \
      }                                                                                                    \
      FAIL() << "no models in " << MODELS << ": run ./dev deps (or set VARNOCK_WITHOUT_MODELS=1 to skip)"; \
    }                                                                                                      \
  } while (false)

void expect_unavailable(NeuralReader& reader, const std::string& reason_part) {
  EXPECT_FALSE(reader.available());
  EXPECT_NE(reader.unavailable_reason().find(reason_part), std::string::npos) << reader.unavailable_reason();
  EXPECT_TRUE(reader.line_widths().empty());
  const cv::Mat picture(40, 200, CV_8UC3, cv::Scalar(30, 30, 30));
  EXPECT_EQ(reader.read(picture).error, std::optional<std::string>(neural_errors::UNAVAILABLE));
  EXPECT_EQ(reader.read_line(picture).error, std::optional<std::string>(neural_errors::UNAVAILABLE));
  EXPECT_TRUE(reader.detect(picture).empty());
}

TEST(NeuralReaderSetUp, MissingOrBrokenFilesLeaveItUnavailable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    const char* reason;
  };
  const std::string keys = "a\nb\nc\n";
  const std::vector<Case> cases = {
      {"empty directory", {}, "no detector"},
      {"no character list", {{"ppocr_det.onnx", "x"}, {"ppocr_rec_320.onnx", "x"}}, "character list"},
      {"empty character list",
       {{"ppocr_det.onnx", "x"}, {"ppocr_rec_320.onnx", "x"}, {"ppocr_keys_v1.txt", ""}},
       "character list"},
      {"no recogniser", {{"ppocr_det.onnx", "x"}, {"ppocr_keys_v1.txt", keys}}, "no recogniser"},
      {"a width that is no multiple of 8",
       {{"ppocr_det.onnx", "x"}, {"ppocr_keys_v1.txt", keys}, {"ppocr_rec_100.onnx", "x"}},
       "no recogniser"},
      {"unreadable detector",
       {{"ppocr_det.onnx", "not a network"}, {"ppocr_keys_v1.txt", keys}, {"ppocr_rec_320.onnx", "x"}},
       "cannot load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) test::write_file(dir / name, content);
    NeuralReader reader(dir.path());
    expect_unavailable(reader, c.reason);
  }
  NeuralReader nowhere(fs::path("/nonexistent/varnock/models"));
  expect_unavailable(nowhere, "no model directory");
}

// Good networks with a file that does not belong to them.
TEST(NeuralReaderSetUp, MismatchedFilesLeaveItUnavailable) {
  REQUIRE_MODELS();
  std::vector<fs::path> recognisers;
  for (const auto& entry : fs::directory_iterator(MODELS)) {
    if (entry.path().filename().string().rfind("ppocr_rec_", 0) == 0) recognisers.push_back(entry.path());
  }
  ASSERT_FALSE(recognisers.empty());
  {
    SCOPED_TRACE("a character list of another model");
    TempDir dir;
    fs::create_symlink(MODELS / "ppocr_det.onnx", dir / "ppocr_det.onnx");
    fs::create_symlink(recognisers.front(), dir / recognisers.front().filename().string());
    test::write_file(dir / "ppocr_keys_v1.txt", "a\nb\nc\n");
    NeuralReader reader(dir.path());
    expect_unavailable(reader, "classes");
  }
  {
    SCOPED_TRACE("a recogniser in the detector's place");
    TempDir dir;
    fs::create_symlink(recognisers.front(), dir / "ppocr_det.onnx");
    fs::create_symlink(recognisers.front(), dir / recognisers.front().filename().string());
    fs::create_symlink(MODELS / "ppocr_keys_v1.txt", dir / "ppocr_keys_v1.txt");
    NeuralReader reader(dir.path());
    expect_unavailable(reader, "ppocr_det.onnx");
  }
}

TEST(NeuralReaderSetUp, ModelsAreFoundBesideTheProgramThenInstalledThenInTheBuild) {
  TempDir root;
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  const auto found = [&] { return find_neural_models(bin); };
  // Nothing beside the program: the build's copy, when the build has one.
  EXPECT_EQ(found(), models_present() ? std::optional<fs::path>(MODELS.lexically_normal()) : std::nullopt);

  fs::create_directories(root / "share/varnock/models");
  test::write_file(root / "share/varnock/models/ppocr_det.onnx", "x");
  EXPECT_EQ(found(), std::optional<fs::path>((root / "share/varnock/models").lexically_normal()));

  fs::create_directories(bin / "models");
  test::write_file(bin / "models/ppocr_det.onnx", "x");
  EXPECT_EQ(found(), std::optional<fs::path>((bin / "models").lexically_normal()));
}

// ---- reading with the real models ---------------------------------------------------------------

QImage load_fixture(const char* name) {
  const QImage image(QString::fromStdString((FIXTURES / name).string()));
  EXPECT_FALSE(image.isNull()) << name;
  return image.convertToFormat(QImage::Format_RGB888);
}

cv::Mat mat_of(const QImage& rgb888) {
  return cv::Mat(rgb888.height(), rgb888.width(), CV_8UC3, const_cast<uchar*>(rgb888.constBits()),
                 static_cast<std::size_t>(rgb888.bytesPerLine()));
}

class NeuralReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MODELS();
    ASSERT_TRUE(reader().available()) << reader().unavailable_reason();
  }
  static NeuralReader& reader() {
    static NeuralReader shared(MODELS);
    return shared;
  }
};

std::vector<std::string> word_keys(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream words(text);
  for (std::string w; words >> w;) keys.push_back(comparison_key_for(w));
  return keys;
}

// The line is drawn in DejaVu Sans Bold 20 px, outlined, over a wall with lit windows and foliage.
constexpr const char* LINE_CROP_TEXT = "[KNX]Shadow42 eliminated Frost_Vex";

TEST_F(NeuralReaderTest, ReadsTheFixedCropAsALineAndThroughTheDetector) {
  const QImage crop = load_fixture("line_crop.png");
  const NeuralResult line = reader().read_line(mat_of(crop));
  ASSERT_FALSE(line.error) << *line.error;
  ASSERT_EQ(line.lines.size(), 1U);
  EXPECT_EQ(line.lines[0].text, LINE_CROP_TEXT);
  ASSERT_EQ(line.lines[0].words.size(), 3U);
  EXPECT_GT(line.lines[0].confidence, 80.0);

  // Through the detector the crop differs by a few pixels, and the case of a letter may change.
  const NeuralResult found = reader().read(mat_of(crop));
  ASSERT_FALSE(found.error) << *found.error;
  ASSERT_EQ(found.lines.size(), 1U);
  EXPECT_EQ(word_keys(found.text()), word_keys(LINE_CROP_TEXT)) << found.text();
  // The line's box lies within the picture and holds most of it.
  const cv::Rect box = found.lines[0].box;
  EXPECT_EQ(box & cv::Rect(0, 0, crop.width(), crop.height()), box);
  EXPECT_GT(box.width, crop.width() * 3 / 4);

  // Grey and RGBA pictures are read the same way.
  cv::Mat grey;
  cv::cvtColor(mat_of(crop), grey, cv::COLOR_RGB2GRAY);
  cv::Mat rgba;
  cv::cvtColor(mat_of(crop), rgba, cv::COLOR_RGB2RGBA);
  EXPECT_EQ(reader().read_line(rgba).text(), LINE_CROP_TEXT);
  EXPECT_FALSE(reader().read_line(grey).error);
}

// Names with a drop shadow cut from generated sharp scenes, the recogniser's misreading of each as
// it is, and the name it reads smoothed.
TEST_F(NeuralReaderTest, SmoothedLinesOverASharpSceneReadRight) {
  struct Case {
    const char* file;
    const char* as_it_is;
    const char* smoothed;
  };
  const Case cases[] = {
      {"Lloyd42.png", "Llbyd42", "Lloyd42"},               // 16 px, shadow, over lit windows
      {"Illidan9019.png", "llidap#9019", "Illidan#9019"},  // 14 px, shadow, JPEG 80
      {"ketchup_65.png", "kefchup_65", "ketchup_65"},      // 20 px bold, shadow
      {"Oz0ne_Hydra.png", "O20he_Hydra", "Oz0ne_Hydra"},   // 15 px, shadow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const QImage crop = load_fixture((std::string("busy_lines/") + c.file).c_str());
    EXPECT_EQ(reader().read_line(mat_of(crop)).text(), c.as_it_is);
    EXPECT_EQ(reader().read_line(mat_of(crop), CLUTTERED_LINE_SMOOTHING).text(), c.smoothed);
  }
}

// The game profile's words: the "down" of "knocked down" would otherwise read as a name.
const std::vector<std::string> FEED_WORDS = {"down"};

// Pictures whose every tag the reader finds today, so that a change losing any of them shows. Of the
// first eight seeds, 2, 5 and 7 each lose one or two of their eight tags to a misread (xLanternx as
// XLantermx, where a HUD line crosses it; Walnut929 as Wanut929 in a thin shadowed font).
TEST_F(NeuralReaderTest, FindsEveryTagOnSharpScenes) {
  test::qt_app();  // fonts for the generated scenes
  for (std::uint32_t seed : {1U, 3U, 4U, 6U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const test::SharpScene scene = test::make_sharp_scene(seed);
    std::set<std::string> drawn;
    for (const std::string& tag : scene.tags) drawn.insert(comparison_key_for(tag));
    // The generator's own check: the drawn text parses to exactly its tags.
    std::set<std::string> parsed_drawn;
    for (const ParsedName& n : parse_text(scene.text, FEED_WORDS)) parsed_drawn.insert(n.comparison_key);
    ASSERT_EQ(parsed_drawn, drawn) << scene.text;

    const NeuralResult result = reader().read(mat_of(scene.picture));
    ASSERT_FALSE(result.error) << *result.error;
    std::set<std::string> read;
    for (const ParsedName& n : parse_text(result.text(), FEED_WORDS)) read.insert(n.comparison_key);
    for (const std::string& key : drawn) {
      EXPECT_EQ(read.count(key), 1U) << key << " not found in:\n" << result.text();
    }
  }
}

// With layer fusion, OpenCV's detector computes a wrong map at a second input size.
TEST_F(NeuralReaderTest, TextOverAPatternInItsOwnBrightnessIsReadInItsColourLayer) {
  test::qt_app();  // fonts
  for (const char* tag : {"gale_73", "D00m_Warden", "Nova-84"}) {
    SCOPED_TRACE(tag);
    const QImage picture = test::red_text_over_windows(QString::fromUtf8(tag));
    const cv::Mat rgb = mat_of(picture);
    const std::vector<cv::Mat> layers = colour_layers(rgb, 4);
    ASSERT_EQ(layers.size(), 4U);
    // Every pixel is ink in exactly one layer.
    cv::Mat ink_count = cv::Mat::zeros(rgb.rows, rgb.cols, CV_8UC1);
    for (const cv::Mat& layer : layers) {
      ASSERT_EQ(layer.type(), CV_8UC1);
      ASSERT_EQ(layer.size(), rgb.size());
      ink_count += (layer == 0) / 255;
    }
    EXPECT_EQ(cv::countNonZero(ink_count != 1), 0);
    // One of them holds the text alone, read right and sure of every character.
    bool read = false;
    for (const cv::Mat& layer : layers) {
      const NeuralResult r = reader().read_line(layer);
      if (r.lines.size() != 1 || word_keys(r.text()) != word_keys(tag)) continue;
      read = std::all_of(r.lines[0].words.begin(), r.lines[0].words.end(),
                         [](const NeuralWord& w) { return w.unsure == 0; });
    }
    EXPECT_TRUE(read);
    // Split the same way every time.
    const std::vector<cv::Mat> again = colour_layers(rgb, 4);
    for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(cv::countNonZero(layers[i] != again[i]), 0);
  }
  // Nothing to split: no layers.
  const cv::Mat grey(20, 20, CV_8UC1, cv::Scalar(128));
  const cv::Mat tiny(1, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat small(20, 20, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_TRUE(colour_layers(cv::Mat(), 4).empty());
  EXPECT_TRUE(colour_layers(grey, 4).empty());
  EXPECT_TRUE(colour_layers(tiny, 4).empty());
  EXPECT_TRUE(colour_layers(small, 1).empty());
}

TEST_F(NeuralReaderTest, ASecondPictureSizeReadsAsOnAFreshReader) {
  test::qt_app();  // fonts for the generated scenes
  const QImage small = load_fixture("line_crop.png");
  const test::SharpScene scene = test::make_sharp_scene(2);
  ASSERT_FALSE(reader().read(mat_of(small)).error);
  const NeuralResult after_small = reader().read(mat_of(scene.picture));
  NeuralReader fresh(MODELS);
  const NeuralResult first = fresh.read(mat_of(scene.picture));
  EXPECT_FALSE(first.lines.empty());
  EXPECT_EQ(after_small.text(), first.text());
}

TEST_F(NeuralReaderTest, RefusesPicturesItCannotRead) {
  struct Case {
    const char* name;
    cv::Mat picture;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", cv::Mat(), neural_errors::INVALID_IMAGE},
      {"16-bit", cv::Mat(20, 20, CV_16UC3, cv::Scalar(0)), neural_errors::INVALID_IMAGE},
      {"two channels", cv::Mat(20, 20, CV_8UC2, cv::Scalar(0)), neural_errors::INVALID_IMAGE},
      {"too large", cv::Mat(8000, 5001, CV_8UC1, cv::Scalar(0)), neural_errors::IMAGE_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader().read(c.picture).error, std::optional<std::string>(c.error));
    EXPECT_EQ(reader().read_line(c.picture).error, std::optional<std::string>(c.error));
    EXPECT_TRUE(reader().detect(c.picture).empty());
  }
  // A picture without text, and one thinner than a glyph: nothing read, no error.
  const NeuralResult blank = reader().read(cv::Mat(220, 600, CV_8UC3, cv::Scalar(40, 60, 90)));
  EXPECT_FALSE(blank.error);
  EXPECT_TRUE(blank.lines.empty());
  EXPECT_FALSE(reader().read_line(cv::Mat(1, 300, CV_8UC3, cv::Scalar(200, 200, 200))).error);
}

}  // namespace
}  // namespace varnock
