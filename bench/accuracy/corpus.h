#pragma once

// A generated corpus of game-like name pictures (kill feeds, lobby lists, scoreboards) with the tags
// each one shows, for measuring how many tags recognition finds and how many it invents.
// Everything is drawn from one seed, so the same seed gives the same pictures on any machine with
// the same fonts; std distributions are avoided because their output differs between libraries.

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace varnock::bench {

enum class Category { kill_feed, lobby, scoreboard };
inline constexpr Category ALL_CATEGORIES[] = {Category::kill_feed, Category::lobby, Category::scoreboard};
const char* category_name(Category category);

// What stands behind the text. The game scene behind a translucent panel or bare text moves from
// one frame to the next, as it does while a player moves; the text stays where it is.
enum class Backdrop {
  solid,          // one opaque colour
  panel,          // a translucent dark panel over the scene
  blurred_scene,  // bare text (outlined or shadowed) on a soft, out-of-focus scene
  sharp_scene,    // bare text on a scene with hard edges: buildings, foliage, HUD shapes
  light,          // dark text on a light page or a light panel
};
inline constexpr Backdrop ALL_BACKDROPS[] = {Backdrop::solid, Backdrop::panel, Backdrop::blurred_scene,
                                             Backdrop::sharp_scene, Backdrop::light};
const char* backdrop_name(Backdrop backdrop);

// Draws built on mt19937 alone, whose output sequence the standard fixes.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : engine_(seed) {}
  std::uint32_t next() { return static_cast<std::uint32_t>(engine_()); }
  int between(int lo, int hi);  // both ends included
  bool percent(int p);          // true p times in a hundred
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(between(0, static_cast<int>(items.size()) - 1))];
  }

 private:
  std::mt19937 engine_;
};

// One piece of a line: text in one colour, or a small weapon icon that games draw between names.
struct Run {
  QString text;
  QColor colour;
  bool icon = false;
  int column = -1;  // scoreboard and lobby: the column the run starts at; -1 follows the previous run
  bool right_aligned = false;
};

struct Line {
  std::vector<Run> runs;
  bool highlighted = false;  // the player's own row: a brighter band behind it
};

enum class Effect { plain, outline, shadow };

struct TextStyle {
  QString family;
  int pixel_size = 16;
  bool bold = false;
  Effect effect = Effect::plain;
  int effect_px = 1;
  int panel_alpha = 0;  // 0: the text stands on the scene itself
  QColor panel_colour;
};

struct Scene {
  Category category = Category::kill_feed;
  Backdrop backdrop = Backdrop::solid;
  std::uint32_t seed = 0;  // the game scene behind the text
  bool sharp = false;      // the scene keeps hard edges (always for sharp_scene; panels either way)
  QColor page;             // solid and light backdrops: the colour behind the text
  QSize size;
  TextStyle style;
  std::vector<Line> lines;
  std::vector<int> columns;  // x of each column
  bool right_aligned = false;
  bool icons = false;  // kill feeds: a weapon icon stands between the names of some lines
  int line_height = 0;
  int top = 0;
  int jpeg_quality = 0;            // 0: no JPEG round trip
  std::vector<std::string> truth;  // the tags a correct reading reports, UTF-8

  std::string text() const;  // the drawn words, one line per line, runs separated by spaces
};

// How one captured frame differs from the first: the zone shifted by a pixel or two, the scene
// behind the text moved by several, a little brighter or darker, and fresh sensor-like grain.
struct Jitter {
  int dx = 0;
  int dy = 0;
  int scene_dx = 0;
  int scene_dy = 0;
  int brightness = 0;
  std::uint32_t grain_seed = 0;
};

// Pictures in QImage::Format_RGB888.
QImage render(const Scene& scene, const Jitter& jitter);

// The first frame is unshifted; the others move by 1-2 px and change brightness slightly.
std::vector<Jitter> frame_jitters(const Scene& scene, int frames);

struct Corpus {
  std::vector<Scene> scenes;
  int redrawn = 0;  // drafts dropped because the tags drawn did not read back as the intended ones
};

// The words the generated game's profile ignores: action words the feed draws that the parser
// would otherwise take for names (the "down" of "knocked down", and "downed").
const std::vector<std::string>& corpus_ignore_words();

// per_category scenes of each category. Within a category the backdrops come in equal shares, font
// sizes spread over 12-28 px with 14 px four times as often as the others (the smallest size the
// goals count), and half the kill feeds are right-aligned and half (drawn apart) carry weapon icons.
Corpus make_corpus(std::uint32_t seed, int per_category);

// A whole game screen for reading uploaded screenshots: a scene (sharp or out of focus) of the given
// size, with the corpus's first kill feed top right and its first scoreboard in the middle.
QImage game_screen(std::uint32_t seed, QSize size, bool sharp);

// Which of the font families the corpus uses are missing here (Qt would substitute them).
std::vector<QString> missing_fonts();
const std::vector<QString>& corpus_fonts();

}  // namespace varnock::bench
