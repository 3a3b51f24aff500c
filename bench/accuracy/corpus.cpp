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

int Draw::between(int lo, int hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<std::uint32_t>(hi - lo + 1);
  return lo + static_cast<int>(next() % span);
}

bool Draw::percent(int p) {
  return static_cast<int>(next() % 100U) < p;
}

const std::vector<QString>& corpus_fonts() {
  static const std::vector<QString> fonts = {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                                             QStringLiteral("Open Sans"), QStringLiteral("Roboto"),
                                             QStringLiteral("Roboto Condensed")};
  return fonts;
}

std::vector<QString> missing_fonts() {
  const QStringList families = QFontDatabase::families();
  std::vector<QString> missing;
  for (const QString& f : corpus_fonts()) {
    if (!families.contains(f, Qt::CaseInsensitive)) missing.push_back(f);
  }
  return missing;
}

const std::vector<std::string>& corpus_ignore_words() {
  static const std::vector<std::string> words = {"down", "downed"};
  return words;
}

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

std::string digits(Draw& draw, int lo, int hi) {
  const int n = draw.between(lo, hi);
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + draw.between(0, 9));
  return s;
}

// A tag a player could choose. Spaces only where a kill-feed action marks the name's ends.
std::string make_name(Draw& draw, bool allow_spaces) {
  const std::string a = draw.pick(ROOTS);
  const std::string b = draw.pick(ROOTS);
  const std::string look = draw.pick(LOOKALIKE_ROOTS);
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
      return allow_spaces ? a + " " + b : lower_ascii(a) + "_" + digits(draw, 2, 2);
    default:
      return look + "#" + digits(draw, 4, 4);
  }
}

// Names of one picture differ clearly from each other; near twins would merge when stabilised.
std::string fresh_name(Draw& draw, bool allow_spaces, const std::vector<std::string>& taken) {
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

const QColor WHITE(242, 242, 242);
const QColor YELLOW(255, 212, 60);
const QColor RED(232, 64, 52);
const QColor GREY(190, 190, 196);

Run text_run(const std::string& text, QColor colour, int column = -1, bool right = false) {
  return Run{QString::fromStdString(text), colour, false, column, right};
}

// ---- scenes -------------------------------------------------------------------------------------

QFont font_of(const TextStyle& style) {
  QFont font(style.family);
  font.setPixelSize(style.pixel_size);
  font.setBold(style.bold);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

int run_width(const QFontMetrics& metrics, const Run& run) {
  if (run.icon) return metrics.height() * 2;
  return metrics.horizontalAdvance(run.text);
}

int line_width(const QFontMetrics& metrics, const Line& line) {
  int w = 0;
  const int space = metrics.horizontalAdvance(QLatin1Char(' '));
  for (std::size_t i = 0; i < line.runs.size(); ++i) {
    if (i > 0) w += space;
    w += run_width(metrics, line.runs[i]);
  }
  return w;
}

TextStyle draw_style(Draw& draw, Category category, int pixel_size) {
  TextStyle style;
  style.family = draw.pick(corpus_fonts());
  style.pixel_size = pixel_size;
  style.bold = draw.percent(35);
  const int e = draw.between(0, 2);
  style.effect = e == 0 ? Effect::plain : e == 1 ? Effect::outline : Effect::shadow;
  style.effect_px = pixel_size >= 20 ? draw.between(1, 2) : 1;
  const bool panel = category != Category::kill_feed || draw.percent(60);
  style.panel_alpha = panel ? draw.between(110, 225) : 0;
  style.panel_colour = QColor(draw.between(0, 30), draw.between(0, 30), draw.between(5, 45));
  // Text straight on the scene always has an outline or a shadow, as games draw it.
  if (!panel && style.effect == Effect::plain) style.effect = Effect::outline;
  return style;
}

void fill_kill_feed(Draw& draw, Scene& scene) {
  const std::vector<std::string> actions = {"eliminated", "killed", "knocked down", "downed", "eliminated"};
  const std::vector<std::string> weapons = {"Sniper", "Shotgun", "AR", "Pistol", "SMG", "Grenade"};
  const QColor killer = draw.percent(50) ? WHITE : YELLOW;
  const QColor victim = draw.percent(60) ? RED : WHITE;
  const QColor verb = draw.percent(50) ? GREY : WHITE;
  std::vector<std::string> names;
  const int lines = draw.between(3, 5);
  for (int i = 0; i < lines; ++i) {
    Line line;
    const int kind = draw.between(0, 9);
    const bool icon = kind >= 6 && kind <= 7;
    std::string a = (!names.empty() && draw.percent(20))
                        ? names[static_cast<std::size_t>(draw.between(0, static_cast<int>(names.size()) - 1))]
                        : fresh_name(draw, !icon, names);
    if (std::find(names.begin(), names.end(), a) == names.end()) names.push_back(a);
    line.runs.push_back(text_run(a, killer));
    if (kind == 8) {
      line.runs.push_back(text_run(draw.percent(50) ? "joined" : "left", verb));
    } else {
      if (icon) {
        Run r;
        r.icon = true;
        r.colour = verb;
        line.runs.push_back(r);
      } else {
        line.runs.push_back(text_run(draw.pick(actions), verb));
      }
      const std::string b = fresh_name(draw, !icon, names);
      names.push_back(b);
      line.runs.push_back(text_run(b, victim));
      if (!icon && draw.percent(30)) {
        line.runs.push_back(text_run(draw.percent(50) ? "with" : "using", verb));
        line.runs.push_back(text_run(draw.pick(weapons), verb));
      }
    }
    scene.lines.push_back(line);
  }
  scene.truth = names;
  scene.right_aligned = draw.percent(60);
}

void fill_lobby(Draw& draw, Scene& scene) {
  const std::vector<std::string> titles = {"LOBBY", "SQUAD", "PARTY", "PLAYERS", "PREGAME LOBBY"};
  Line title;
  title.runs.push_back(text_run(draw.pick(titles), GREY, 1));
  scene.lines.push_back(title);
  const bool avatars = draw.percent(50);
  const bool levels = draw.percent(60);
  const QColor colour = draw.percent(60) ? WHITE : YELLOW;
  std::vector<std::string> names;
  const int rows = draw.between(4, 7);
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
    const std::string name = fresh_name(draw, false, names);
    names.push_back(name);
    line.runs.push_back(text_run(name, i == own ? YELLOW : colour, 1));
    if (levels) line.runs.push_back(text_run(std::to_string(draw.between(1, 250)), GREY, 2, true));
    line.highlighted = i == own;
    scene.lines.push_back(line);
  }
  scene.truth = names;
}

void fill_scoreboard(Draw& draw, Scene& scene) {
  Line header;
  header.runs.push_back(text_run("PLAYER", GREY, 1));
  header.runs.push_back(text_run("K", GREY, 2, true));
  header.runs.push_back(text_run("D", GREY, 3, true));
  header.runs.push_back(text_run("A", GREY, 4, true));
  header.runs.push_back(text_run("SCORE", GREY, 5, true));
  scene.lines.push_back(header);
  std::vector<std::string> names;
  const int rows = draw.between(5, 8);
  const int own = draw.between(0, rows - 1);
  const bool red_team = draw.percent(30);
  for (int i = 0; i < rows; ++i) {
    Line line;
    const std::string name = fresh_name(draw, false, names);
    names.push_back(name);
    const QColor colour = i == own ? YELLOW : red_team ? RED : WHITE;
    line.runs.push_back(text_run(std::to_string(i + 1), GREY, 0));
    line.runs.push_back(text_run(name, colour, 1));
    line.runs.push_back(text_run(std::to_string(draw.between(0, 25)), WHITE, 2, true));
    line.runs.push_back(text_run(std::to_string(draw.between(0, 15)), WHITE, 3, true));
    line.runs.push_back(text_run(std::to_string(draw.between(0, 12)), WHITE, 4, true));
    line.runs.push_back(text_run(std::to_string(draw.between(0, 60) * 50), WHITE, 5, true));
    line.highlighted = i == own;
    scene.lines.push_back(line);
  }
  scene.truth = names;
}

// Sizes the picture and places the columns once the font is known.
void lay_out(Draw& draw, Scene& scene) {
  const QFont font = font_of(scene.style);
  const QFontMetrics metrics(font);
  scene.line_height = metrics.height() * draw.between(14, 18) / 10;
  const int pad = draw.between(8, 20);
  scene.top = pad;
  int width = 0;
  if (scene.category == Category::kill_feed) {
    for (const Line& line : scene.lines) width = std::max(width, line_width(metrics, line));
    width += 2 * pad + draw.between(10, 120);
  } else {
    int name_w = 0;
    for (const Line& line : scene.lines) {
      for (const Run& run : line.runs) {
        if (run.column == 1) name_w = std::max(name_w, metrics.horizontalAdvance(run.text));
      }
    }
    const int em = metrics.height();
    scene.columns.push_back(pad);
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
  const int height = static_cast<int>(scene.lines.size()) * scene.line_height + 2 * pad;
  scene.size = QSize(width, height);
}

// ---- painting -----------------------------------------------------------------------------------

constexpr int MARGIN = 4;  // room for the zone to shift by up to this many pixels

void paint_background(QPainter& p, const QSize& size, std::uint32_t seed) {
  Draw draw(seed);
  auto colour = [&](int lo, int hi, int alpha) {
    return QColor(draw.between(lo, hi), draw.between(lo, hi), draw.between(lo, hi), alpha);
  };
  QLinearGradient sky(0, 0, draw.between(0, size.width()), size.height());
  sky.setColorAt(0, colour(20, 190, 255));
  sky.setColorAt(1, colour(10, 120, 255));
  p.fillRect(QRect(QPoint(0, 0), size), sky);
  const int blobs = draw.between(8, 14);
  for (int i = 0; i < blobs; ++i) {
    const QPointF centre(draw.between(0, size.width()), draw.between(0, size.height()));
    const int radius = draw.between(15, 180);
    QRadialGradient g(centre, radius);
    QColor c = colour(0, 250, draw.between(80, 220));
    g.setColorAt(0, c);
    c.setAlpha(0);
    g.setColorAt(1, c);
    p.fillRect(QRect(QPoint(0, 0), size), g);
  }
  const int blocks = draw.between(2, 6);
  for (int i = 0; i < blocks; ++i) {
    p.fillRect(QRect(draw.between(-40, size.width()), draw.between(0, size.height()), draw.between(10, 160),
                     draw.between(5, 80)),
               colour(20, 200, draw.between(120, 255)));
  }
}

void paint_icon(QPainter& p, const Run& run, int x, int baseline, const QFontMetrics& metrics) {
  const int h = metrics.ascent();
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
      p.strokePath(path, QPen(QColor(0, 0, 0, 230), style.effect_px * 2.0, Qt::SolidLine, Qt::RoundCap,
                              Qt::RoundJoin));
      p.fillPath(path, colour);
      return;
    }
    case Effect::shadow:
      p.setPen(QColor(0, 0, 0, 210));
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

void add_grain(QImage& image, std::uint32_t seed, int amount, int brightness) {
  Draw draw(seed);
  const int span = 2 * amount + 1;
  for (int y = 0; y < image.height(); ++y) {
    uchar* row = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      const int n = static_cast<int>(draw.next() % static_cast<std::uint32_t>(span)) - amount + brightness;
      for (int c = 0; c < 3; ++c) {
        row[3 * x + c] = static_cast<uchar>(std::clamp(row[3 * x + c] + n, 0, 255));
      }
    }
  }
}

QImage jpeg_round_trip(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPG", quality)) return image;
  QImage back;
  if (!back.loadFromData(bytes, "JPG")) return image;
  return back.convertToFormat(QImage::Format_RGB888);
}

std::set<std::string> keys_of(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& n : names) keys.insert(comparison_key_for(n));
  return keys;
}

}  // namespace

QImage render(const Scene& scene, const Jitter& jitter) {
  const QSize full(scene.size.width() + 2 * MARGIN, scene.size.height() + 2 * MARGIN);
  QImage canvas(full, QImage::Format_RGB888);
  QPainter p(&canvas);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  paint_background(p, full, scene.seed);

  const TextStyle& style = scene.style;
  const QFont font = font_of(style);
  p.setFont(font);
  const QFontMetrics metrics(font);
  const int space = metrics.horizontalAdvance(QLatin1Char(' '));
  const int left = MARGIN;
  const int top = MARGIN;

  if (style.panel_alpha > 0 && scene.category != Category::kill_feed) {
    QColor c = style.panel_colour;
    c.setAlpha(style.panel_alpha);
    p.fillRect(QRect(left + 3, top + 3, scene.size.width() - 6, scene.size.height() - 6), c);
  }

  int line_top = top + scene.top;
  for (const Line& line : scene.lines) {
    const int baseline = line_top + (scene.line_height - metrics.height()) / 2 + metrics.ascent();
    if (scene.category == Category::kill_feed) {
      const int w = line_width(metrics, line);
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
        x += run_width(metrics, run) + space;
      }
    } else {
      if (line.highlighted) {
        p.fillRect(QRect(left + 3, line_top, scene.size.width() - 6, scene.line_height),
                   QColor(255, 255, 255, 40));
      }
      for (const Run& run : line.runs) {
        const int col = run.column < 0 ? 0 : run.column;
        int x = left +
                scene.columns[static_cast<std::size_t>(std::min<std::size_t>(col, scene.columns.size() - 1))];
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
  p.end();

  add_grain(canvas, jitter.grain_seed ^ scene.seed, 6, jitter.brightness);
  QImage frame =
      canvas.copy(QRect(MARGIN + jitter.dx, MARGIN + jitter.dy, scene.size.width(), scene.size.height()))
          .convertToFormat(QImage::Format_RGB888);
  if (scene.jpeg_quality > 0) frame = jpeg_round_trip(frame, scene.jpeg_quality);
  return frame;
}

std::vector<Jitter> frame_jitters(const Scene& scene, int frames) {
  Draw draw(scene.seed * 2654435761U + 17U);
  std::vector<Jitter> out;
  for (int i = 0; i < frames; ++i) {
    Jitter j;
    j.grain_seed = draw.next();
    if (i > 0) {
      // 1-2 px in some direction, never no shift at all.
      do {
        j.dx = draw.between(-2, 2);
        j.dy = draw.between(-2, 2);
      } while (j.dx == 0 && j.dy == 0);
      j.brightness = draw.between(-8, 8);
    }
    out.push_back(j);
  }
  return out;
}

Corpus make_corpus(std::uint32_t seed, int per_category) {
  Draw draw(seed);
  Corpus corpus;
  for (Category category : ALL_CATEGORIES) {
    for (int i = 0; i < per_category; ++i) {
      // Sizes spread evenly over 12-28 px within each category.
      const int pixel_size = 12 + (i * 17) / std::max(1, per_category);
      for (;;) {
        Scene scene;
        scene.category = category;
        scene.seed = draw.next();
        scene.style = draw_style(draw, category, pixel_size);
        switch (category) {
          case Category::kill_feed:
            fill_kill_feed(draw, scene);
            break;
          case Category::lobby:
            fill_lobby(draw, scene);
            break;
          case Category::scoreboard:
            fill_scoreboard(draw, scene);
            break;
        }
        lay_out(draw, scene);
        scene.jpeg_quality = draw.percent(40) ? draw.between(45, 90) : 0;
        // The drawn text must read back as exactly the intended tags, or the draft is redrawn.
        std::vector<std::string> parsed;
        for (const ParsedName& n : parse_text(scene.text(), corpus_ignore_words()))
          parsed.push_back(n.display_name);
        if (keys_of(parsed) == keys_of(scene.truth)) {
          corpus.scenes.push_back(std::move(scene));
          break;
        }
        ++corpus.redrawn;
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

}  // namespace varnock::bench
