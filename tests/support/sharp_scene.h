#pragma once

// A kill feed drawn straight over a game scene that keeps its hard edges: buildings with lit
// windows, foliage, and HUD strokes (crosshair, rings, bars). The text carries an outline or a
// drop shadow, as games draw it. One seed gives the same picture wherever the fonts are the same.
// Needs a QGuiApplication (offscreen is enough).

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace varnock::test {

struct SharpScene {
  QImage picture;                 // Format_RGB888
  std::vector<std::string> tags;  // the tags drawn, UTF-8
  std::string text;               // the drawn lines, joined by line feeds
};

// scene_offset moves the scene under the text, as a player turning moves it between two captures.
SharpScene make_sharp_scene(std::uint32_t seed, QSize size = QSize(600, 220), QPoint scene_offset = QPoint());

// One line of red text with a dark drop shadow over a wall of lit and dark windows, 17 px high, its
// baseline at 26 px from the top of `size`: in brightness the red lies between the windows, so the
// text has no edge of its own there, only of its colour.
QImage red_text_over_windows(const QString& text, QSize size = QSize(160, 40));

// A feed line in light blue with a dark drop shadow, 420 x 48, its start over a red wall of lit and
// dark windows `wall` px wide and the rest over a smooth evening sky: the detector finds the line
// only where the sky begins.
QImage line_starting_over_windows(const QString& start, const QString& rest, int wall, int pixel_size);

// A list of names in the tan of the lit windows of a brown wall behind them, 14 px, with a dark
// drop shadow, 240 px wide and 22 px a name: in one picture the detector loses some of them to the
// windows. scene_offset moves the wall.
QImage list_over_windows_of_its_colour(const std::vector<QString>& names, QPoint scene_offset = QPoint());

}  // namespace varnock::test
