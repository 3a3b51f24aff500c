/*
 * Paints the test pictures: feed text over busy, hard-edged backgrounds, with the background
 * first, a dark outline or drop shadow next and the coloured text on top. The seeded scene takes
 * its random choices from one generator that is handed through the buildings, foliage, HUD and
 * text steps in turn, so a draw added or moved in one step changes what follows it. The other
 * three pictures use a small integer generator with a fixed start value, so their window patterns
 * do not vary between calls. Where a scene offset is accepted, it moves the background but not the
 * text.
 */
#include "support/sharp_scene.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <random>

namespace varnock::test {

namespace {

// mt19937's sequence is fixed by the standard; std distributions are not, so draws are done here.
class Dice {
 public:
  explicit Dice(std::uint32_t seed) : engine_(seed) {}
  // Both ends are included: between(10, 99) takes the engine's value modulo 90 and adds 10. hi
  // must not be below lo, since hi = lo - 1 would make the divisor zero.
  int between(int lo, int hi) {
    return lo + static_cast<int>(engine_() % static_cast<std::uint32_t>(hi - lo + 1));
  }
  bool chance(int percent) { return between(0, 99) < percent; }
  // The list must not be empty, or between() gets the range 0 to -1.
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(between(0, static_cast<int>(items.size()) - 1))];
  }
  QColor colour(int lo, int hi) { return QColor(between(lo, hi), between(lo, hi), between(lo, hi)); }

 private:
  std::mt19937 engine_;
};

const std::vector<std::string> STEMS = {"Brick",  "Lantern", "Mossy",  "Copper", "Sable", "Quasar",
                                        "Tundra", "Granite", "Hollow", "Marble", "Cedar", "Ripple",
                                        "Static", "Velvet",  "Walnut", "Harbor"};
const std::vector<std::string> CLANS = {"RKT", "ZED", "MX", "HQ", "PRO", "GG"};

// Both stems are drawn before the form is chosen, so they use up the same draws even in the forms
// that drop the second one.
std::string make_tag(Dice& dice) {
  const std::string a = dice.pick(STEMS);
  const std::string b = dice.pick(STEMS);
  switch (dice.between(0, 5)) {
    case 0:
      return a + std::to_string(dice.between(10, 999));
    case 1:
      return a + "_" + b;
    case 2:
      return "[" + dice.pick(CLANS) + "]" + a;
    case 3:
      return a + b + std::to_string(dice.between(1, 9));
    case 4:
      return "x" + a + "x";
    default:
      return a + "-" + std::to_string(dice.between(10, 99));
  }
}

// Starts up to 40 px left of the picture so that a building can be cut off by the edge. Each pass
// advances by at least 50 px, which ends the loop. The spacing between windows is drawn anew at
// every step, so they form no regular grid.
void paint_buildings(QPainter& p, Dice& dice, const QSize& size) {
  int x = -dice.between(0, 40);
  while (x < size.width()) {
    const int w = dice.between(50, 140);
    const int top = dice.between(10, size.height() / 2);
    const QColor wall = dice.colour(40, 200);
    p.fillRect(QRect(x, top, w, size.height() - top), wall);
    // Rows of lit and dark windows: the hard little edges that look like glyph strokes.
    const QColor lit(dice.between(200, 255), dice.between(180, 240), dice.between(60, 160));
    const QColor dark = wall.darker(250);
    // The limits keep windows inside the wall: a window starts at least 11 px before the bottom
    // and is at most 10 px high.
    for (int wy = top + 8; wy < size.height() - 10; wy += dice.between(14, 22)) {
      for (int wx = x + 6; wx < x + w - 10; wx += dice.between(12, 20)) {
        p.fillRect(QRect(wx, wy, dice.between(4, 9), dice.between(5, 10)), dice.chance(40) ? lit : dark);
      }
    }
    x += w + dice.between(0, 20);
  }
}

void paint_foliage(QPainter& p, Dice& dice, const QSize& size) {
  const int clumps = dice.between(3, 6);
  for (int c = 0; c < clumps; ++c) {
    const int cx = dice.between(0, size.width());
    const int cy = dice.between(size.height() / 3, size.height());
    for (int leaf = 0; leaf < 60; ++leaf) {
      const QColor green(dice.between(10, 90), dice.between(80, 220), dice.between(10, 80));
      p.setBrush(green);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPoint(cx + dice.between(-50, 50), cy + dice.between(-35, 35)), dice.between(2, 8),
                    dice.between(2, 6));
    }
  }
}

void paint_hud(QPainter& p, Dice& dice, const QSize& size) {
  // The foliage leaves a green brush and no pen behind; without this reset the ring and the
  // minimap frame would be filled.
  p.setBrush(Qt::NoBrush);
  const QColor hud(dice.between(150, 255), dice.between(200, 255), dice.between(200, 255));
  p.setPen(QPen(hud, dice.between(1, 2)));
  // The height must be at least 80 px, or the range from 40 to height - 40 is empty.
  const QPoint centre(dice.between(size.width() / 4, size.width() * 3 / 4),
                      dice.between(40, size.height() - 40));
  p.drawEllipse(centre, 18, 18);
  p.drawLine(centre - QPoint(28, 0), centre + QPoint(28, 0));
  p.drawLine(centre - QPoint(0, 28), centre + QPoint(0, 28));
  // A health bar and a minimap frame near the edges.
  p.fillRect(QRect(8, size.height() - 14, dice.between(60, 160), 6), QColor(220, 60, 50));
  p.drawRect(QRect(size.width() - 70, size.height() - 70, 60, 60));
  for (int i = 0; i < 4; ++i) {
    p.drawLine(dice.between(0, size.width()), dice.between(0, size.height()), dice.between(0, size.width()),
               dice.between(0, size.height()));
  }
}

}  // namespace

// The offset takes no part in the random draws, so two calls that differ only in it get the same
// scene, tags and font, with the scene shifted under the text.
SharpScene make_sharp_scene(std::uint32_t seed, QSize size, QPoint scene_offset) {
  Dice dice(seed);
  SharpScene scene;
  scene.picture = QImage(size, QImage::Format_RGB888);
  QPainter p(&scene.picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.fillRect(QRect(QPoint(0, 0), size), dice.colour(90, 200));
  // The plain fill comes before the shift and covers the whole picture, so a strip uncovered by
  // moving the scene still has a colour.
  p.translate(scene_offset);
  paint_buildings(p, dice, size);
  paint_foliage(p, dice, size);
  paint_hud(p, dice, size);
  p.resetTransform();

  const std::vector<QString> families = {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                                         QStringLiteral("Roboto")};
  QFont font(dice.pick(families));
  font.setPixelSize(dice.between(16, 22));
  font.setBold(dice.chance(50));
  font.setHintingPreference(QFont::PreferNoHinting);
  const QFontMetrics metrics(font);
  const bool outline = dice.chance(50);
  const bool right = dice.chance(50);
  const std::vector<QColor> colours = {QColor(245, 245, 245), QColor(255, 214, 64), QColor(255, 90, 80)};
  const std::vector<std::string> actions = {"eliminated", "knocked down", "killed"};

  const int line_height = metrics.height() * 3 / 2;
  // At most four lines, fewer in a low picture. With a font height of 20 px the line height is 30,
  // so a picture 100 px high gets (100 - 16) / 30 = 2 lines; one too low for a line gets no text
  // and no tags.
  const int lines = std::min(4, (size.height() - 16) / line_height);
  // An 8 px top margin, then half of the extra line spacing above the glyphs.
  int baseline = 8 + metrics.ascent() + (line_height - metrics.height()) / 2;
  for (int i = 0; i < lines; ++i) {
    std::string killer;
    std::string victim;
    std::string line;
    QString text;
    int width = 0;
    // Fresh tags that fit the picture's width.
    do {
      killer = make_tag(dice);
      victim = make_tag(dice);
      line = killer + " " + dice.pick(actions) + " " + victim;
      text = QString::fromStdString(line);
      width = metrics.horizontalAdvance(text);
    } while (killer == victim || width > size.width() - 24 ||
             std::find(scene.tags.begin(), scene.tags.end(), killer) != scene.tags.end() ||
             std::find(scene.tags.begin(), scene.tags.end(), victim) != scene.tags.end());
    scene.tags.push_back(killer);
    scene.tags.push_back(victim);
    if (!scene.text.empty()) scene.text += '\n';
    scene.text += line;
    const int x = right ? size.width() - 12 - width : 12;
    const QColor colour = dice.pick(colours);
    if (outline) {
      QPainterPath path;
      path.addText(QPointF(x, baseline), font, text);
      // Stroked before the fill, which covers the inner half of the 2.5 px pen and leaves about
      // 1.25 px of outline around the glyphs.
      p.strokePath(path, QPen(QColor(0, 0, 0, 230), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.fillPath(path, colour);
    } else {
      p.setFont(font);
      p.setPen(QColor(0, 0, 0, 220));
      p.drawText(x + 2, baseline + 2, text);
      p.setPen(colour);
      p.drawText(x, baseline, text);
    }
    baseline += line_height;
  }
  // Painting must end before the picture leaves the function, as an image must not be moved while
  // a painter is active on it.
  p.end();
  return scene;
}

QImage red_text_over_windows(const QString& text, QSize size) {
  QImage picture(size, QImage::Format_RGB888);
  QPainter p(&picture);
  p.fillRect(picture.rect(), QColor(60, 70, 110));
  p.setPen(Qt::NoPen);
  std::uint32_t state = 7;
  for (int y = 1; y + 8 < picture.height(); y += 11) {
    for (int x = 3; x + 6 < picture.width(); x += 9) {
      // Unsigned overflow wraps, as this generator needs. The top byte is used because the low
      // bits repeat after short periods. Of its 256 values, 0-39, 100-139 and 200-239 pass the
      // test, so about 47% of the windows are lit, not 40%.
      state = state * 1664525U + 1013904223U;
      p.setBrush((state >> 24) % 100 < 40 ? QColor(235, 205, 120) : QColor(30, 30, 60));
      p.drawRect(x, y, 6, 8);
    }
  }
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(17);
  p.setFont(font);
  p.setPen(QColor(0, 0, 0, 210));
  p.drawText(9, 27, text);
  p.setPen(QColor(205, 45, 45));
  p.drawText(8, 26, text);
  return picture;
}

// The wall's width is not measured from the text: the caller chooses `wall` to match the width of
// `start` at this pixel size. With 0 there is no wall and the whole line lies over the sky.
QImage line_starting_over_windows(const QString& start, const QString& rest, int wall, int pixel_size) {
  QImage picture(QSize(420, 48), QImage::Format_RGB888);
  QPainter p(&picture);
  QLinearGradient sky(0, 0, 420, 48);
  sky.setColorAt(0, QColor(70, 60, 120));
  sky.setColorAt(1, QColor(40, 90, 110));
  p.fillRect(picture.rect(), sky);
  p.fillRect(QRect(0, 0, wall, 48), QColor(190, 40, 90));
  p.setPen(Qt::NoPen);
  std::uint32_t state = 11;
  for (int y = 2; y + 6 < 48; y += 9) {
    // Only windows that fit whole are drawn: a wall of 100 px gets 12 columns, from x = 3 to x =
    // 91.
    for (int x = 3; x + 5 < wall; x += 8) {
      state = state * 1664525U + 1013904223U;
      p.setBrush((state >> 24) % 100 < 45 ? QColor(240, 210, 110) : QColor(40, 20, 40));
      p.drawRect(x, y, 5, 6);
    }
  }
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(pixel_size);
  p.setFont(font);
  // Drawn as one string, so the line has no seam in its spacing where the wall ends.
  const QString text = start + QLatin1Char(' ') + rest;
  p.setPen(QColor(0, 0, 0, 200));
  p.drawText(7, 32, text);
  p.setPen(QColor(110, 170, 230));
  p.drawText(6, 31, text);
  return picture;
}

QImage list_over_windows_of_its_colour(const std::vector<QString>& names, QPoint scene_offset) {
  // Three names give a height of 24 + 66 = 90 px, with baselines at 24, 46 and 68. An empty list
  // gives 24 px of wall without text.
  QImage picture(QSize(240, 24 + 22 * static_cast<int>(names.size())), QImage::Format_RGB888);
  QPainter p(&picture);
  p.fillRect(picture.rect(), QColor(100, 85, 50));
  p.setPen(Qt::NoPen);
  p.translate(scene_offset);
  std::uint32_t state = 5;
  // The grid reaches 20 px past every edge, so an offset of up to 20 px either way uncovers no
  // bare wall. The generator restarts in each call, so for the same list the windows keep their
  // colours and only move.
  for (int y = -20; y < picture.height() + 20; y += 11) {
    for (int x = -20; x < picture.width() + 20; x += 9) {
      state = state * 1664525U + 1013904223U;
      p.setBrush((state >> 24) % 100 < 30 ? QColor(225, 195, 115) : QColor(60, 45, 30));
      p.drawRect(x, y, 5, 7);
    }
  }
  p.resetTransform();
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(14);
  p.setFont(font);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int baseline = 24 + 22 * static_cast<int>(i);
    p.setPen(QColor(0, 0, 0, 200));
    p.drawText(37, baseline + 1, names[i]);
    p.setPen(QColor(215, 190, 120));
    p.drawText(36, baseline, names[i]);
  }
  return picture;
}

}  // namespace varnock::test
