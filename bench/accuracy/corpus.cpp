/*
 * Builds made-up game pictures whose player names are known, so that text recognition can be
 * scored against them. make_corpus drafts each scene in a fixed order (style, palette, lines of
 * text, layout) and keeps it only when the parser reads the intended names back from its text.
 * render then paints a kept scene as one frame, with small shifts, grain and light changes taken
 * from a Jitter, and frame_jitters supplies those for a run of frames. The random choices come
 * from seeded Draw objects, so adding, removing or reordering a draw changes what is drawn after
 * it for the same seed.
 */
#include "accuracy/corpus.h"

#include <QBuffer>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "recognition/normalizer.h"
#include "recognition/parser.h"

namespace varnock::bench {

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; the
// question mark is reached only by a value with no case.
const char* backdrop_name(Backdrop backdrop) {
  switch (backdrop) {
    case Backdrop::solid:
      return "solid colour";
    case Backdrop::panel:
      return "translucent panel";
    case Backdrop::blurred_scene:
      return "blurred scene";
    case Backdrop::sharp_scene:
      return "sharp scene";
    case Backdrop::light:
      return "dark on light";
  }
  return "?";
}

const char* category_name(Category category) {
  switch (category) {
    case Category::kill_feed:
      return "kill feed";
    case Category::lobby:
      return "lobby";
    case Category::scoreboard:
      return "scoreboard";
  }
  return "?";
}

// Both ends are included: between(-2, 2) has a span of 5, so the remainder 0 to 4 becomes -2 to 2.
// An empty or single-value range returns lo without taking a number from the stream, so how far
// the stream moves depends on the range. The span must fit in an int.
int Draw::between(int lo, int hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<std::uint32_t>(hi - lo + 1);
  return lo + static_cast<int>(next() % span);
}

// The remainder runs from 0 to 99, so 0 is never true and 100 is always true. One number is taken
// from the stream either way.
bool Draw::percent(int p) {
  return static_cast<int>(next() % 100U) < p;
}

// draw_style picks from this list and missing_fonts checks it, so a family added here is covered
// by both. Changing the list can change what an existing seed draws.
const std::vector<QString>& corpus_fonts() {
  static const std::vector<QString> fonts = {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                                             QStringLiteral("Open Sans"), QStringLiteral("Roboto"),
                                             QStringLiteral("Roboto Condensed")};
  return fonts;
}

// Qt quietly substitutes another font for a family that is not installed, so without this check
// the pictures would still render, only in the wrong typeface. Needs a running QGuiApplication, as
// the font database does.
std::vector<QString> missing_fonts() {
  const QStringList families = QFontDatabase::families();
  std::vector<QString> missing;
  for (const QString& f : corpus_fonts()) {
    if (!families.contains(f, Qt::CaseInsensitive)) missing.push_back(f);
  }
  return missing;
}

// make_corpus hands these to the parser when it checks a draft. Both words occur in actions of
// fill_kill_feed: "knocked down" and "downed".
const std::vector<std::string>& corpus_ignore_words() {
  static const std::vector<std::string> words = {"down", "downed"};
  return words;
}

// Writes the scene as a perfect reader would see it: runs joined by one space, lines by a newline.
// Icons leave no trace, so a line of name, weapon icon, name becomes "Kilo27 Vex_Nova" with
// nothing but the space between the names.
std::string Scene::text() const {
  std::string out;
  for (const Line& line : lines) {
    std::string words;
    for (const Run& run : line.runs) {
      if (run.icon || run.text.isEmpty()) continue;
      if (!words.empty()) words += ' ';
      words += run.text.toStdString();
    }
    if (!out.empty()) out += '\n';
    out += words;
  }
  return out;
}

namespace {

// ---- names --------------------------------------------------------------------------------------

const std::vector<std::string> ROOTS = {
    "Shadow", "Frost",  "Vex",   "Nova",  "Kilo",    "Raven",  "Drift",  "Blaze",  "Echo",   "Viper",
    "Ghost",  "Storm",  "Pixel", "Onyx",  "Wolf",    "Falcon", "Tango",  "Zephyr", "Lynx",   "Bandit",
    "Rogue",  "Comet",  "Quill", "Jinx",  "Mako",    "Orbit",  "Pulse",  "Rift",   "Saber",  "Talon",
    "Volt",   "Wraith", "Yeti",  "Zinc",  "Atlas",   "Bolt",   "Cinder", "Dusk",   "Ember",  "Flux",
    "Gale",   "Havoc",  "Ivy",   "Jade",  "Karma",   "Lumen",  "Murk",   "Nimbus", "Pike",   "Quartz",
    "Rune",   "Silk",   "Thorn", "Umbra", "Vandal",  "Warden", "Xeno",   "Zodiac", "Badger", "Cobalt",
    "Dingo",  "Fable",  "Gecko", "Hydra", "Ketchup", "Mantis", "Noodle", "Otter",  "Pepper", "Sprocket"};

// Roots built from the letters OCR confuses: l, I and 1; O and 0; rn and m.
const std::vector<std::string> LOOKALIKE_ROOTS = {
    "Il1ya",  "Wi1d",   "Lil_Bill", "Oz0ne",  "D00m",    "N0va",   "Orion0",  "Hornet",  "Cornelius",
    "Turnip", "Burner", "Fern",     "Modern", "Illidan", "Mill1e", "Ollie",   "P0l0",    "Marmot",
    "Rnbow",  "Lloyd",  "Isla",     "Iggy",   "Kal1",    "0mega",  "Moonman", "Vortex0", "Gl1tch"};

const std::vector<std::string> CLAN_TAGS = {"KNX", "V1P", "ZZ", "TTV", "OG",
                                            "FaZ", "NRG", "Q8", "AXE", "W0W"};

// Touches only the bytes A to Z, so the result does not depend on the locale and the bytes of
// other UTF-8 characters pass through unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Leading zeros can occur, since each digit is drawn by itself. With lo equal to hi the length
// costs no draw: digits(draw, 4, 4) takes exactly four numbers.
std::string digits(Draw& draw, int lo, int hi) {
  const int n = draw.between(lo, hi);
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + draw.between(0, 9));
  return s;
}

// A tag a player could choose. Spaces only where a kill-feed action marks the name's ends.
std::string make_name(Draw& draw, bool allow_spaces) {
  // All three parts are picked before the form is chosen, even those the form will not use, and in
  // separate statements so that their order is fixed.
  const std::string a = draw.pick(ROOTS);
  const std::string b = draw.pick(ROOTS);
  const std::string look = draw.pick(LOOKALIKE_ROOTS);
  // Thirteen forms with equal chances; 12 has no case of its own and lands in default.
  switch (draw.between(0, 12)) {
    case 0:
      return a + digits(draw, 2, 3);
    case 1:
      return a + "_" + b;
    case 2:
      return a + b;
    case 3:
      return "xX" + a + "Xx";
    case 4:
      return lower_ascii(a) + "." + lower_ascii(b);
    case 5:
      return "[" + draw.pick(CLAN_TAGS) + "]" + a + (draw.percent(50) ? digits(draw, 1, 2) : "");
    case 6:
      return a + "#" + digits(draw, 4, 4);
    case 7:
      return upper_ascii(a) + digits(draw, 2, 2);
    case 8:
      return look + (draw.percent(50) ? digits(draw, 2, 2) : "_X");
    case 9:
      return look + "_" + b;
    case 10:
      return a + "-" + digits(draw, 2, 2);
    case 11:
      // Gives "Kilo Raven" where spaces are allowed and something like "kilo_27" where they are
      // not, so the form keeps its share of the names in both settings.
      return allow_spaces ? a + " " + b : lower_ascii(a) + "_" + digits(draw, 2, 2);
    default:
      return look + "#" + digits(draw, 4, 4);
  }
}

// Names of one picture differ clearly from each other; near twins would merge when stabilised.
std::string fresh_name(Draw& draw, bool allow_spaces, const std::vector<std::string>& taken) {
  // Repeats until a candidate scores below 70 against every name already taken; an empty list
  // accepts the first one. Rejected candidates have still used up numbers from the stream. The
  // caller must add the result to its list itself.
  for (;;) {
    std::string name = make_name(draw, allow_spaces);
    bool clash = false;
    for (const std::string& t : taken) {
      if (similarity(t, name) >= 70) clash = true;
    }
    if (!clash) return name;
  }
}

// ---- colours ------------------------------------------------------------------------------------

// Five name colours games use for light text, and five for dark text on light pages.
const std::vector<QColor> LIGHT_INKS = {QColor(242, 242, 242), QColor(255, 212, 60), QColor(232, 64, 52),
                                        QColor(90, 200, 255), QColor(110, 230, 110)};
// Positions matter in both ink lists: index 0 also colours the scoreboard figures, index 1 is the
// usual colour of the player's own row, and draw_palette falls back to index 3 (light) or 0
// (dark).
const std::vector<QColor> DARK_INKS = {QColor(25, 25, 30), QColor(25, 60, 150), QColor(160, 30, 30),
                                       QColor(30, 110, 50), QColor(90, 40, 130)};

// The colours of one picture: names, the words between them, and the player's own row.
struct Palette {
  QColor name;
  // The second player on a kill feed line; the lobby and the scoreboard do not use it.
  QColor other_name;
  QColor verb;
  QColor own;
};

// Here dark means dark ink, which goes with the light backdrop.
Palette draw_palette(Draw& draw, Backdrop backdrop) {
  const bool dark = backdrop == Backdrop::light;
  const std::vector<QColor>& inks = dark ? DARK_INKS : LIGHT_INKS;
  Palette p;
  p.name = draw.pick(inks);
  // Half of the palettes use one colour for both players. The other half draw again and may still
  // hit the same ink.
  p.other_name = draw.percent(50) ? p.name : draw.pick(inks);
  p.verb = dark ? QColor(95, 95, 100) : (draw.percent(50) ? QColor(190, 190, 196) : inks[0]);
  p.own = inks[1];
  // Keeps the player's own row apart from the others: if the names already drew ink 1, the own row
  // takes ink 3 on dark backdrops or ink 0 on light ones.
  if (p.own == p.name) p.own = inks[dark ? 0 : 3];
  return p;
}

// The default column of -1 suits the kill feed, whose runs follow one another. In the column
// layouts, right means that the column position is the right edge of the text, not its left.
Run text_run(const std::string& text, QColor colour, int column = -1, bool right = false) {
  return Run{QString::fromStdString(text), colour, false, column, right};
}

// ---- scenes -------------------------------------------------------------------------------------

QFont font_of(const TextStyle& style) {
  // lay_out measures and render paints with the font made here, so the two must keep sharing it or
  // text would miss its columns. The size is in pixels, so the screen's DPI has no say, and
  // hinting is off so that glyphs are not snapped to the pixel grid.
  QFont font(style.family);
  font.setPixelSize(style.pixel_size);
  font.setBold(style.bold);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

// The icon width must stay equal to the weapon width in paint_icon, or the name after an icon
// would overlap it or drift away.
int run_width(const QFontMetrics& metrics, const Run& run) {
  if (run.icon) return metrics.height() * 2;
  return metrics.horizontalAdvance(run.text);
}

// Counts a space between runs but none after the last. render steps x forward by the same amounts,
// so the right-aligned feed and its panels rely on both staying in step.
int line_width(const QFontMetrics& metrics, const Line& line) {
  int w = 0;
  const int space = metrics.horizontalAdvance(QLatin1Char(' '));
  for (std::size_t i = 0; i < line.runs.size(); ++i) {
    if (i > 0) w += space;
    w += run_width(metrics, line.runs[i]);
  }
  return w;
}

// True where the text lies directly on the painted scene, with no panel or plain page behind it.
bool bare(Backdrop backdrop) {
  return backdrop == Backdrop::blurred_scene || backdrop == Backdrop::sharp_scene;
}

TextStyle draw_style(Draw& draw, Backdrop backdrop, int pixel_size) {
  TextStyle style;
  style.family = draw.pick(corpus_fonts());
  style.pixel_size = pixel_size;
  style.bold = draw.percent(35);
  // Each effect starts with a one in three chance, and the backdrop may then overrule it. On a
  // bare backdrop the plain third is split between the other two, so outline and shadow end up at
  // one half each.
  const int e = draw.between(0, 2);
  style.effect = e == 0 ? Effect::plain : e == 1 ? Effect::outline : Effect::shadow;
  // A thickness of 2 is possible only from 20 pixels up; on smaller text it would fill the gaps
  // inside letters.
  style.effect_px = pixel_size >= 20 ? draw.between(1, 2) : 1;
  // Text straight on the scene always has an outline or a shadow, as games draw it; dark text on a
  // light page has neither.
  if (bare(backdrop) && style.effect == Effect::plain) style.effect = draw.percent(50) ? Effect::outline : Effect::shadow;
  if (backdrop == Backdrop::light) style.effect = Effect::plain;
  // render draws a panel only when panel_alpha is above zero. A light backdrop that gets no panel
  // here is therefore painted as a plain page, without a scene.
  if (backdrop == Backdrop::panel) {
    style.panel_alpha = draw.between(110, 225);
    style.panel_colour = QColor(draw.between(0, 30), draw.between(0, 30), draw.between(5, 45));
  } else if (backdrop == Backdrop::light && draw.percent(50)) {
    // A light frosted panel over the scene.
    style.panel_alpha = draw.between(205, 235);
    style.panel_colour = QColor(draw.between(225, 250), draw.between(225, 250), draw.between(225, 250));
  }
  return style;
}

void fill_kill_feed(Draw& draw, Scene& scene, const Palette& palette) {
  // "eliminated" stands twice so that it is picked twice as often as each other action.
  const std::vector<std::string> actions = {"eliminated", "killed", "knocked down", "downed", "eliminated"};
  const std::vector<std::string> weapons = {"Sniper", "Shotgun", "AR", "Pistol", "SMG", "Grenade"};
  std::vector<std::string> names;
  const int lines = draw.between(3, 5);
  std::vector<bool> icon_line(static_cast<std::size_t>(lines), false);
  if (scene.icons) {
    bool any = false;
    // The draw stands on the left of the || so that it runs for every line. With any on the left,
    // the loop would stop drawing after the first hit and later lines would never get an icon.
    for (int i = 0; i < lines; ++i) any = (icon_line[static_cast<std::size_t>(i)] = draw.percent(50)) || any;
    // A scene marked as having icons must show at least one, so when every draw failed, one line
    // is chosen.
    if (!any) icon_line[static_cast<std::size_t>(draw.between(0, lines - 1))] = true;
  }
  for (int i = 0; i < lines; ++i) {
    Line line;
    const bool icon = icon_line[static_cast<std::size_t>(i)];
    // An icon line is never a join or leave line, and because of the short circuit it takes no
    // number for this test.
    const bool joined = !icon && draw.percent(12);
    // After the first line, one time in five the player is someone already in the feed, as in a
    // real match. New names may hold spaces only on lines with an action word, since an icon gives
    // the parser no word to mark where a name ends.
    std::string a = (!names.empty() && draw.percent(20))
                        ? names[static_cast<std::size_t>(draw.between(0, static_cast<int>(names.size()) - 1))]
                        : fresh_name(draw, !icon, names);
    // A repeated name is listed once, so the truth holds each player a single time.
    if (std::find(names.begin(), names.end(), a) == names.end()) names.push_back(a);
    line.runs.push_back(text_run(a, palette.name));
    if (joined) {
      line.runs.push_back(text_run(draw.percent(50) ? "joined" : "left", palette.verb));
    } else {
      if (icon) {
        Run r;
        r.icon = true;
        r.colour = palette.verb;
        line.runs.push_back(r);
      } else {
        line.runs.push_back(text_run(draw.pick(actions), palette.verb));
      }
      // Drawn after the first name has joined the list, so a line cannot show the same player at
      // both ends.
      const std::string b = fresh_name(draw, !icon, names);
      names.push_back(b);
      line.runs.push_back(text_run(b, palette.other_name));
      if (!icon && draw.percent(30)) {
        line.runs.push_back(text_run(draw.percent(50) ? "with" : "using", palette.verb));
        line.runs.push_back(text_run(draw.pick(weapons), palette.verb));
      }
    }
    scene.lines.push_back(line);
  }
  // The truth lists players in order of first appearance, joined and left ones included.
  scene.truth = names;
}

void fill_lobby(Draw& draw, Scene& scene, const Palette& palette) {
  const std::vector<std::string> titles = {"LOBBY", "SQUAD", "PARTY", "PLAYERS", "PREGAME LOBBY"};
  Line title;
  // The title sits in the name column, so lay_out counts it in that column's width. It is not part
  // of the truth: the parser has to leave it out.
  title.runs.push_back(text_run(draw.pick(titles), palette.verb, 1));
  scene.lines.push_back(title);
  const bool avatars = draw.percent(50);
  const bool levels = draw.percent(60);
  std::vector<std::string> names;
  const int rows = draw.between(4, 7);
  // Exactly one row belongs to the player; it gets its own colour and the highlight band.
  const int own = draw.between(0, rows - 1);
  for (int i = 0; i < rows; ++i) {
    Line line;
    if (avatars) {
      Run r;
      r.icon = true;
      r.colour = QColor(draw.between(60, 220), draw.between(60, 220), draw.between(60, 220));
      r.column = 0;
      line.runs.push_back(r);
    }
    // No spaces here: a level may follow the name, and nothing but a space would part them.
    const std::string name = fresh_name(draw, false, names);
    names.push_back(name);
    line.runs.push_back(text_run(name, i == own ? palette.own : palette.name, 1));
    if (levels) line.runs.push_back(text_run(std::to_string(draw.between(1, 250)), palette.verb, 2, true));
    line.highlighted = i == own;
    scene.lines.push_back(line);
  }
  scene.truth = names;
}

// Column numbers must match the order in which lay_out pushes positions: 0 rank, 1 name, 2 to 4
// the K, D and A figures, 5 the score. A row reads back as, for example, "3 Kilo27 12 4 7 1250",
// and only the name belongs to the truth.
void fill_scoreboard(Draw& draw, Scene& scene, const Palette& palette) {
  Line header;
  header.runs.push_back(text_run("PLAYER", palette.verb, 1));
  header.runs.push_back(text_run("K", palette.verb, 2, true));
  header.runs.push_back(text_run("D", palette.verb, 3, true));
  header.runs.push_back(text_run("A", palette.verb, 4, true));
  header.runs.push_back(text_run("SCORE", palette.verb, 5, true));
  scene.lines.push_back(header);
  std::vector<std::string> names;
  const int rows = draw.between(5, 8);
  const int own = draw.between(0, rows - 1);
  const QColor figures = scene.backdrop == Backdrop::light ? DARK_INKS[0] : LIGHT_INKS[0];
  for (int i = 0; i < rows; ++i) {
    Line line;
    const std::string name = fresh_name(draw, false, names);
    names.push_back(name);
    const QColor colour = i == own ? palette.own : palette.name;
    line.runs.push_back(text_run(std::to_string(i + 1), palette.verb, 0));
    line.runs.push_back(text_run(name, colour, 1));
    line.runs.push_back(text_run(std::to_string(draw.between(0, 25)), figures, 2, true));
    line.runs.push_back(text_run(std::to_string(draw.between(0, 15)), figures, 3, true));
    line.runs.push_back(text_run(std::to_string(draw.between(0, 12)), figures, 4, true));
    // Scores are multiples of 50 from 0 to 3000, so the column mixes one to four digits.
    line.runs.push_back(text_run(std::to_string(draw.between(0, 60) * 50), figures, 5, true));
    line.highlighted = i == own;
    scene.lines.push_back(line);
  }
  scene.truth = names;
}

// Sizes the picture and places the columns once the font is known.
void lay_out(Draw& draw, Scene& scene) {
  // Needs the style and all lines filled in first, and must run once per scene, because it appends
  // to the columns instead of replacing them.
  const QFont font = font_of(scene.style);
  const QFontMetrics metrics(font);
  // Line spacing of 1.4 to 1.8 times the text height in whole numbers: a height of 20 with a draw
  // of 15 gives 300 / 10 = 30. Multiplying first keeps the fraction.
  scene.line_height = metrics.height() * draw.between(14, 18) / 10;
  const int pad = draw.between(8, 20);
  scene.top = pad;
  int width = 0;
  if (scene.category == Category::kill_feed) {
    // The longest line sets the width, so every line fits whichever side the feed is aligned to.
    for (const Line& line : scene.lines) width = std::max(width, line_width(metrics, line));
    width += 2 * pad + draw.between(10, 120);
  } else {
    int name_w = 0;
    for (const Line& line : scene.lines) {
      for (const Run& run : line.runs) {
        // Titles and headers in column 1 count too, so a long title cannot run into the figures.
        if (run.column == 1) name_w = std::max(name_w, metrics.horizontalAdvance(run.text));
      }
    }
    const int em = metrics.height();
    scene.columns.push_back(pad);
    // Worked scoreboard: with a height of 20, a pad of 10 and names 100 wide, rank starts at 10
    // and names at 50. x is then 190, the K, D and A columns end at 230, 270 and 310, and the
    // score ends at 390. The picture is 400 to 440 wide.
    scene.columns.push_back(pad + (scene.category == Category::scoreboard ? em * 2 : em * 3 / 2));
    int x = scene.columns[1] + name_w + em * 2;
    if (scene.category == Category::lobby) {
      scene.columns.push_back(x + em * 2);  // right edge of the level column
      width = x + em * 2 + pad + draw.between(0, 60);
    } else {
      for (int c = 0; c < 3; ++c) {
        x += em * 2;
        scene.columns.push_back(x);  // right edges of K, D, A
      }
      x += em * 4;
      scene.columns.push_back(x);  // right edge of the score
      width = x + pad + draw.between(0, 40);
    }
  }
  // The same pad lies above the first line and below the last; render reads it back from
  // scene.top.
  const int height = static_cast<int>(scene.lines.size()) * scene.line_height + 2 * pad;
  scene.size = QSize(width, height);
}

// ---- painting -----------------------------------------------------------------------------------

constexpr int MARGIN = 4;         // room for the zone to shift by up to this many pixels
// Both margins must stay at or above the largest shifts frame_jitters hands out, which are 2
// pixels for the zone and 12 for the scene. A larger shift would bring unpainted pixels into the
// frame.
constexpr int SCENE_MARGIN = 16;  // room for the scene behind to move by up to this many pixels

QColor any_colour(Draw& draw, int lo, int hi, int alpha = 255) {
  return QColor(draw.between(lo, hi), draw.between(lo, hi), draw.between(lo, hi), alpha);
}

// Sky, haze and large soft light: no edges at all.
void paint_soft_scene(QPainter& p, const QSize& size, Draw& draw) {
  // The gradient runs from the top left corner to a random point on the bottom edge, so its slant
  // differs between scenes.
  QLinearGradient sky(0, 0, draw.between(0, size.width()), size.height());
  sky.setColorAt(0, any_colour(draw, 20, 190));
  sky.setColorAt(1, any_colour(draw, 10, 120));
  p.fillRect(QRect(QPoint(0, 0), size), sky);
  const int blobs = draw.between(8, 14);
  for (int i = 0; i < blobs; ++i) {
    const QPointF centre(draw.between(0, size.width()), draw.between(0, size.height()));
    const int radius = draw.between(15, 180);
    QRadialGradient g(centre, radius);
    QColor c = any_colour(draw, 0, 250, draw.between(80, 220));
    g.setColorAt(0, c);
    // The outer stop is the same colour with no opacity, so the blob fades out without a rim. Past
    // the radius the gradient keeps that clear stop, which is why filling the whole picture is
    // harmless.
    c.setAlpha(0);
    g.setColorAt(1, c);
    p.fillRect(QRect(QPoint(0, 0), size), g);
  }
}

// Buildings: blocks of wall with rows of lit and dark windows.
void paint_buildings(QPainter& p, const QSize& size, Draw& draw) {
  const int count = draw.between(2, 6);
  for (int i = 0; i < count; ++i) {
    const int w = draw.between(40, 220);
    const int h = draw.between(40, size.height() + 40);
    const int x = draw.between(-40, size.width());
    // The foot of the block lands 0 to 40 pixels below the bottom edge, so no building floats in
    // the air.
    const int y = size.height() - h + draw.between(0, 40);
    p.setPen(Qt::NoPen);
    p.setBrush(any_colour(draw, 30, 200));
    p.drawRect(x, y, w, h);
    const int ww = draw.between(3, 9);
    const int wh = draw.between(3, 10);
    const int gap = draw.between(2, 7);
    const QColor lit(draw.between(200, 255), draw.between(180, 240), draw.between(80, 200));
    const QColor unlit = any_colour(draw, 10, 70);
    // Only windows that fit wholly inside the wall are drawn. A wall 40 wide with windows of 9 and
    // gaps of 7 gets two columns, at 7 and 23; a third at 39 would stick out.
    for (int wy = y + gap; wy + wh < y + h; wy += wh + gap) {
      for (int wx = x + gap; wx + ww < x + w; wx += ww + gap) {
        p.setBrush(draw.percent(40) ? lit : unlit);
        p.drawRect(wx, wy, ww, wh);
      }
    }
  }
}

// Foliage: clusters of small leaves in greens and sunlit yellows.
void paint_foliage(QPainter& p, const QSize& size, Draw& draw) {
  const int clusters = draw.between(1, 3);
  p.setPen(Qt::NoPen);
  for (int c = 0; c < clusters; ++c) {
    const int cx = draw.between(0, size.width());
    const int cy = draw.between(0, size.height());
    const int spread = draw.between(30, 120);
    const int leaves = draw.between(40, 160);
    for (int i = 0; i < leaves; ++i) {
      const int lx = cx + draw.between(-spread, spread);
      const int ly = cy + draw.between(-spread / 2, spread / 2);
      const int g = draw.between(70, 230);
      // Red may reach half of green plus 40, so a bright leaf with green 200 can have up to 140
      // and turn yellowish, while blue stays low.
      p.setBrush(QColor(draw.between(20, g / 2 + 40), g, draw.between(10, 70)));
      // Each leaf moves and turns the coordinate system, so it has to be restored or the next leaf
      // would start from this one's position and angle.
      p.save();
      p.translate(lx, ly);
      p.rotate(draw.between(0, 179));
      p.drawEllipse(QRectF(0, 0, draw.between(3, 12), draw.between(2, 5)));
      p.restore();
    }
  }
}

// HUD shapes: thin bright lines, rings, frames, bars and a crosshair.
void paint_hud(QPainter& p, const QSize& size, Draw& draw) {
  const int count = draw.between(2, 5);
  for (int i = 0; i < count; ++i) {
    const QColor colour(draw.between(150, 255), draw.between(170, 255), draw.between(170, 255),
                        draw.between(150, 255));
    // Pen and brush are set afresh for every shape, because the bar below swaps them.
    p.setPen(QPen(colour, draw.between(1, 2)));
    p.setBrush(Qt::NoBrush);
    const int x = draw.between(0, size.width());
    const int y = draw.between(0, size.height());
    switch (draw.between(0, 4)) {
      case 0:
        p.drawLine(x, y, x + draw.between(-200, 200), y + draw.between(-30, 30));
        break;
      case 1: {
        const int r = draw.between(12, 60);
        p.drawEllipse(QPoint(x, y), r, r);
        break;
      }
      case 2:
        p.drawRect(x, y, draw.between(20, 160), draw.between(10, 60));
        break;
      case 3:
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRect(x, y, draw.between(30, 140), draw.between(3, 6));
        break;
      default:
        p.drawLine(x - 10, y, x - 3, y);
        p.drawLine(x + 3, y, x + 10, y);
        p.drawLine(x, y - 10, x, y - 3);
        p.drawLine(x, y + 3, x, y + 10);
        break;
    }
  }
}

// One pass of a box blur along rows (or, transposed, columns) of a premultiplied ARGB picture.
void box_pass(QImage& image, int radius, bool rows) {
  // Keeps running totals per channel, so any window's sum is the difference of two entries and the
  // cost does not grow with the radius. All totals of a line are ready before its first pixel is
  // overwritten, which is what makes working in place possible.
  const int w = image.width();
  const int h = image.height();
  const int lines = rows ? h : w;
  const int length = rows ? w : h;
  // Entry i holds the totals of the first i pixels, hence one entry more than there are pixels.
  // Only entry 0 has to be cleared for each line; the others are overwritten.
  std::vector<int> sums(4 * static_cast<std::size_t>(length + 1));
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> uchar* {
      return rows ? image.scanLine(l) + 4 * i : image.scanLine(i) + 4 * l;
    };
    for (int c = 0; c < 4; ++c) sums[static_cast<std::size_t>(c)] = 0;
    for (int i = 0; i < length; ++i) {
      for (int c = 0; c < 4; ++c) {
        sums[4 * static_cast<std::size_t>(i + 1) + static_cast<std::size_t>(c)] =
            sums[4 * static_cast<std::size_t>(i) + static_cast<std::size_t>(c)] + at(i)[c];
      }
    }
    for (int i = 0; i < length; ++i) {
      // The window shrinks at the ends and the sum is divided by the pixels really in it. With
      // radius 3 and at least 4 pixels, pixel 0 averages pixels 0 to 3 and divides by 4, so
      // borders do not darken.
      const int a = std::max(0, i - radius);
      const int b = std::min(length, i + radius + 1);
      for (int c = 0; c < 4; ++c) {
        at(i)[c] = static_cast<uchar>((sums[4 * static_cast<std::size_t>(b) + static_cast<std::size_t>(c)] -
                                       sums[4 * static_cast<std::size_t>(a) + static_cast<std::size_t>(c)]) /
                                      (b - a));
      }
    }
  }
}

// Three box passes each way: close to a Gaussian blur, as a camera out of focus gives.
void blur(QImage& image, int radius) {
  for (int pass = 0; pass < 3; ++pass) {
    box_pass(image, radius, true);
    box_pass(image, radius, false);
  }
}

// The game scene: soft light always; hard geometry drawn sharp, or blurred out of focus.
void paint_scene(QPainter& p, const QSize& size, std::uint32_t seed, bool sharp) {
  // The scene has its own Draw made from the seed, so each frame of one scene gets the same
  // background at the same size, and only its offset differs.
  Draw draw(seed);
  paint_soft_scene(p, size, draw);
  // Hard shapes go on a clear layer of their own so that the blur works on them alone.
  // Premultiplied alpha keeps clear pixels from darkening the blurred edges.
  QImage layer(size, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has let go of the layer before blur writes to
    // the pixels.
    QPainter lp(&layer);
    lp.setRenderHint(QPainter::Antialiasing);
    paint_buildings(lp, size, draw);
    paint_foliage(lp, size, draw);
    if (sharp) paint_hud(lp, size, draw);
  }
  if (!sharp) blur(layer, draw.between(3, 6));
  p.drawImage(0, 0, layer);
}

void paint_icon(QPainter& p, const Run& run, int x, int baseline, const QFontMetrics& metrics) {
  const int h = metrics.ascent();
  // Column 0 is what tells an avatar from a weapon, so a weapon icon must never be given that
  // column.
  if (run.column == 0) {  // an avatar: a rounded square
    p.setPen(Qt::NoPen);
    p.setBrush(run.colour);
    p.drawRoundedRect(QRectF(x, baseline - h, h, h), 3, 3);
    return;
  }
  // A weapon silhouette: barrel, body and grip.
  const int w = metrics.height() * 2;
  p.setPen(Qt::NoPen);
  p.setBrush(run.colour);
  const double top = baseline - h * 0.8;
  p.drawRect(QRectF(x + 2, top, w - 4, h * 0.25));
  p.drawRect(QRectF(x + w * 0.25, top, w * 0.45, h * 0.4));
  QPolygonF grip;
  grip << QPointF(x + w * 0.3, top + h * 0.4) << QPointF(x + w * 0.45, top + h * 0.4)
       << QPointF(x + w * 0.38, top + h * 0.85) << QPointF(x + w * 0.24, top + h * 0.85);
  p.drawPolygon(grip);
}

void paint_text(QPainter& p, const TextStyle& style, const QFont& font, const QString& text, int x,
                int baseline, const QColor& colour) {
  switch (style.effect) {
    case Effect::outline: {
      QPainterPath path;
      path.addText(QPointF(x, baseline), font, text);
      // The pen is centred on the letter's contour, so it is twice as wide as the outline wanted:
      // for effect_px 2 it is 4 wide, with 2 showing outside. The fill comes second and covers the
      // inner half; the other way round, the stroke would eat into the letters.
      p.strokePath(path, QPen(QColor(0, 0, 0, 230), style.effect_px * 2.0, Qt::SolidLine, Qt::RoundCap,
                              Qt::RoundJoin));
      p.fillPath(path, colour);
      return;
    }
    case Effect::shadow:
      p.setPen(QColor(0, 0, 0, 210));
      // The shadow goes first so that the text lies on top of it.
      p.drawText(x + style.effect_px, baseline + style.effect_px, text);
      p.setPen(colour);
      p.drawText(x, baseline, text);
      return;
    case Effect::plain:
      p.setPen(colour);
      p.drawText(x, baseline, text);
      return;
  }
}

// Expects three bytes per pixel, as in RGB888, and an amount of zero or more.
void add_grain(QImage& image, std::uint32_t seed, int amount, int brightness) {
  Draw draw(seed);
  const int span = 2 * amount + 1;
  for (int y = 0; y < image.height(); ++y) {
    uchar* row = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      // With amount 6 the span is 13 and the grain runs from -6 to 6 before brightness is added.
      // One value serves all three channels, so the noise changes lightness and not hue.
      const int n = static_cast<int>(draw.next() % static_cast<std::uint32_t>(span)) - amount + brightness;
      for (int c = 0; c < 3; ++c) {
        // The clamp stops wrap-around: 250 with grain 6 and brightness 8 would be 264, which
        // stored in a byte would turn into 8.
        row[3 * x + c] = static_cast<uchar>(std::clamp(row[3 * x + c] + n, 0, 255));
      }
    }
  }
}

// If the picture cannot be encoded or decoded, for instance because the JPEG plugin is absent, it
// comes back without compression marks and no error is reported. The final conversion restores
// RGB888, as the decoder may choose another format.
QImage jpeg_round_trip(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPG", quality)) return image;
  QImage back;
  if (!back.loadFromData(bytes, "JPG")) return image;
  return back.convertToFormat(QImage::Format_RGB888);
}

// As sets of comparison keys, two name lists are equal whatever their order and however often a
// name repeats.
std::set<std::string> keys_of(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& n : names) keys.insert(comparison_key_for(n));
  return keys;
}

}  // namespace

QImage render(const Scene& scene, const Jitter& jitter) {
  // The canvas is a margin larger on every side than the scene, so the crop at the end can shift
  // without leaving it.
  const QSize full(scene.size.width() + 2 * MARGIN, scene.size.height() + 2 * MARGIN);
  QImage canvas(full, QImage::Format_RGB888);
  QPainter p(&canvas);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Only these two cases have a flat background; everything else gets the painted scene, including
  // a light backdrop with a panel.
  const bool page = scene.backdrop == Backdrop::solid ||
                    (scene.backdrop == Backdrop::light && scene.style.panel_alpha == 0);
  if (page) {
    p.fillRect(QRect(QPoint(0, 0), full), scene.page);
  } else {
    // The scene is painted larger than the zone and moves under the text between frames.
    const QSize larger(full.width() + 2 * SCENE_MARGIN, full.height() + 2 * SCENE_MARGIN);
    QImage backdrop(larger, QImage::Format_RGB888);
    {
      QPainter bp(&backdrop);
      bp.setRenderHint(QPainter::Antialiasing);
      paint_scene(bp, larger, scene.seed, scene.sharp);
    }
    // With scene_dx at -12 the picture starts at -28. It is 32 wider than the canvas, so it still
    // ends 4 pixels past the right edge and leaves no gap.
    p.drawImage(-SCENE_MARGIN + jitter.scene_dx, -SCENE_MARGIN + jitter.scene_dy, backdrop);
  }

  const TextStyle& style = scene.style;
  const QFont font = font_of(style);
  p.setFont(font);
  const QFontMetrics metrics(font);
  const int space = metrics.horizontalAdvance(QLatin1Char(' '));
  const int left = MARGIN;
  const int top = MARGIN;

  // Lobby and scoreboard get one panel over the whole zone; the kill feed gets a strip behind each
  // line further down.
  if (style.panel_alpha > 0 && scene.category != Category::kill_feed) {
    QColor c = style.panel_colour;
    c.setAlpha(style.panel_alpha);
    p.fillRect(QRect(left + 3, top + 3, scene.size.width() - 6, scene.size.height() - 6), c);
  }

  int line_top = top + scene.top;
  for (const Line& line : scene.lines) {
    // Centres the text height in the line and then goes down to the baseline: with a line of 30, a
    // height of 20 and an ascent of 16 it lies 5 + 16 = 21 below the line's top.
    const int baseline = line_top + (scene.line_height - metrics.height()) / 2 + metrics.ascent();
    if (scene.category == Category::kill_feed) {
      const int w = line_width(metrics, line);
      // scene.top is the pad from lay_out and serves as the side margin here too.
      int x = scene.right_aligned ? left + scene.size.width() - scene.top - w : left + scene.top;
      if (style.panel_alpha > 0) {
        QColor c = style.panel_colour;
        c.setAlpha(style.panel_alpha);
        p.fillRect(QRect(x - 6, line_top + 2, w + 12, scene.line_height - 4), c);
      }
      for (const Run& run : line.runs) {
        if (run.icon) {
          paint_icon(p, run, x, baseline, metrics);
        } else {
          paint_text(p, style, font, run.text, x, baseline, run.colour);
        }
        // Must match the way line_width adds up runs and spaces.
        x += run_width(metrics, run) + space;
      }
    } else {
      if (line.highlighted) {
        const QColor band = scene.backdrop == Backdrop::light ? QColor(0, 0, 0, 30) : QColor(255, 255, 255, 40);
        p.fillRect(QRect(left + 3, line_top, scene.size.width() - 6, scene.line_height), band);
      }
      for (const Run& run : line.runs) {
        // A run without a column goes to the first one, and a number past the end is held to the
        // last, so the lookup stays in range as long as lay_out has filled the columns.
        const int col = run.column < 0 ? 0 : run.column;
        int x = left +
                scene.columns[static_cast<std::size_t>(std::min<std::size_t>(col, scene.columns.size() - 1))];
        // The column holds the right edge here, so figures of different lengths line up on their
        // last digit.
        if (run.right_aligned) x -= run_width(metrics, run);
        if (run.icon) {
          paint_icon(p, run, x, baseline, metrics);
        } else {
          paint_text(p, style, font, run.text, x, baseline, run.colour);
        }
      }
    }
    line_top += scene.line_height;
  }
  // Painting has to be finished before add_grain writes to the canvas directly.
  p.end();

  // Mixing in the scene's seed gives two scenes different grain even when their jitter is the
  // same.
  add_grain(canvas, jitter.grain_seed ^ scene.seed, 6, jitter.brightness);
  // Moving the crop window shifts everything at once: with dx 2 the window starts at 6 instead of
  // 4, so the content appears 2 pixels further left.
  QImage frame =
      canvas.copy(QRect(MARGIN + jitter.dx, MARGIN + jitter.dy, scene.size.width(), scene.size.height()))
          .convertToFormat(QImage::Format_RGB888);
  // Compression comes after the crop, so the JPEG blocks stay fixed to the frame while the text
  // moves across them, as in a recorded video. A quality of 0 means no compression.
  if (scene.jpeg_quality > 0) frame = jpeg_round_trip(frame, scene.jpeg_quality);
  return frame;
}

std::vector<Jitter> frame_jitters(const Scene& scene, int frames) {
  // A separate stream derived from the scene's seed, so asking for frames does not disturb
  // anything else. Asking for more frames leaves the earlier ones the same.
  Draw draw(scene.seed * 2654435761U + 17U);
  std::vector<Jitter> out;
  for (int i = 0; i < frames; ++i) {
    Jitter j;
    j.grain_seed = draw.next();
    // The first frame gets only a grain seed and keeps the Jitter defaults for the rest, so it
    // serves as the reference the later frames move away from.
    if (i > 0) {
      // 1-2 px in some direction, never no shift at all.
      do {
        j.dx = draw.between(-2, 2);
        j.dy = draw.between(-2, 2);
      } while (j.dx == 0 && j.dy == 0);
      j.brightness = draw.between(-8, 8);
      // The scene moves further than the zone: the player turns or walks.
      j.scene_dx = draw.between(-12, 12);
      j.scene_dy = draw.between(-6, 6);
    }
    out.push_back(j);
  }
  return out;
}

// n entries drawn in equal shares from `kinds`, in an order drawn from `draw`.
template <class T>
std::vector<T> shuffled_shares(Draw& draw, const std::vector<T>& kinds, int n) {
  // Dealing in turn makes the shares differ by at most one: 7 entries from 2 kinds give 4 and 3.
  // With fewer entries than kinds, only the first kinds appear. The list of kinds must not be
  // empty.
  std::vector<T> deck;
  for (int i = 0; i < n; ++i) deck.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
  // A Fisher-Yates shuffle: each place from the end down swaps with a random place at or before
  // it, which changes the order but not the shares.
  for (int i = n - 1; i > 0; --i) std::swap(deck[static_cast<std::size_t>(i)], deck[static_cast<std::size_t>(draw.between(0, i))]);
  return deck;
}

Corpus make_corpus(std::uint32_t seed, int per_category) {
  Draw draw(seed);
  Corpus corpus;
  // One entry for each size from 12 to 28 makes 17, and three more of 14 make 20, so size 14 holds
  // four shares in twenty and each other size one.
  std::vector<int> sizes;
  for (int size = 12; size <= 28; ++size) sizes.push_back(size);
  for (int extra = 0; extra < 3; ++extra) sizes.push_back(14);
  const std::vector<Backdrop> backdrops(std::begin(ALL_BACKDROPS), std::end(ALL_BACKDROPS));
  for (Category category : ALL_CATEGORIES) {
    const std::vector<int> size_deck = shuffled_shares(draw, sizes, per_category);
    const std::vector<Backdrop> backdrop_deck = shuffled_shares(draw, backdrops, per_category);
    const std::vector<int> right_deck = shuffled_shares(draw, std::vector<int>{1, 0}, per_category);
    const std::vector<int> icon_deck = shuffled_shares(draw, std::vector<int>{1, 0}, per_category);
    for (int i = 0; i < per_category; ++i) {
      const auto at = static_cast<std::size_t>(i);
      // A rejected draft is drawn again for the same slot. Size, backdrop, side and icons come
      // from the decks and stay as they were, so rejections do not upset the equal shares; the
      // rest continues from the stream and comes out different.
      for (;;) {
        Scene scene;
        scene.category = category;
        scene.backdrop = backdrop_deck[at];
        scene.seed = draw.next();
        // A sharp scene is certain for its own backdrop and an even chance behind a panel; the
        // others are blurred.
        scene.sharp = scene.backdrop == Backdrop::sharp_scene ||
                      (scene.backdrop == Backdrop::panel && draw.percent(50));
        // The flat colour is drawn for every scene, though render uses it only where no scene is
        // painted.
        scene.page = scene.backdrop == Backdrop::light
                         ? QColor(draw.between(215, 250), draw.between(215, 250), draw.between(210, 250))
                         : QColor(draw.between(0, 60), draw.between(0, 60), draw.between(0, 70));
        scene.style = draw_style(draw, scene.backdrop, size_deck[at]);
        const Palette palette = draw_palette(draw, scene.backdrop);
        switch (category) {
          case Category::kill_feed:
            scene.right_aligned = right_deck[at] != 0;
            scene.icons = icon_deck[at] != 0;
            fill_kill_feed(draw, scene, palette);
            break;
          case Category::lobby:
            fill_lobby(draw, scene, palette);
            break;
          case Category::scoreboard:
            fill_scoreboard(draw, scene, palette);
            break;
        }
        lay_out(draw, scene);
        scene.jpeg_quality = draw.percent(40) ? draw.between(45, 90) : 0;
        // The drawn text must read back as exactly the intended tags, or the draft is redrawn.
        std::vector<std::string> parsed;
        for (const ParsedName& n : parse_text(scene.text(), corpus_ignore_words()))
          parsed.push_back(n.display_name);
        // Compared by key and as sets, so a draft fails if the parser misses a name or takes a
        // title, figure or action for one.
        if (keys_of(parsed) == keys_of(scene.truth)) {
          corpus.scenes.push_back(std::move(scene));
          break;
        }
        // Counts rejected drafts over the whole corpus, not rejected slots: one slot can add
        // several.
        ++corpus.redrawn;
        // Any value of the variable, even an empty one, turns on this listing of the rejected text
        // with the intended and the parsed names.
        if (std::getenv("VARNOCK_CORPUS_DEBUG") != nullptr) {
          std::fprintf(stderr, "redrawn draft:\n%s\n-- intended:", scene.text().c_str());
          for (const std::string& t : scene.truth) std::fprintf(stderr, " %s", t.c_str());
          std::fprintf(stderr, "\n-- parsed:");
          for (const std::string& t : parsed) std::fprintf(stderr, " %s", t.c_str());
          std::fprintf(stderr, "\n");
        }
      }
    }
  }
  return corpus;
}

// Paints a whole screen with the kill feed near the top right corner and the scoreboard in the
// middle. The lobby scene is made as well but not shown.
QImage game_screen(std::uint32_t seed, QSize size, bool sharp) {
  QImage screen(size, QImage::Format_RGB888);
  {
    // The block ends this painter before the second one opens on the same picture, as Qt allows
    // only one active painter per image.
    QPainter p(&screen);
    p.setRenderHint(QPainter::Antialiasing);
    paint_scene(p, size, seed, sharp);
  }
  // With one scene per category each deck holds just its first kind, so the text is always 12
  // pixels and the feed is right-aligned with icons; the seed decides the rest.
  const Corpus corpus = make_corpus(seed, 1);
  QPainter p(&screen);
  for (const Scene& scene : corpus.scenes) {
    // Each part comes with its own background and covers the screen beneath it. The default Jitter
    // stands for a single still frame.
    const QImage part = render(scene, Jitter{});
    if (scene.category == Category::kill_feed) {
      p.drawImage(size.width() - part.width() - 24, 24, part);
    } else if (scene.category == Category::scoreboard) {
      p.drawImage((size.width() - part.width()) / 2, (size.height() - part.height()) / 2, part);
    }
  }
  return screen;
}

}  // namespace varnock::bench
