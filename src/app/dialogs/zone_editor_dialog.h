#pragma once

// Drawing a scan zone on a still picture of the primary screen.

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QRect>
#include <optional>
#include <vector>

#include "capture/scan_zone.h"
#include "storage/game_profiles.h"

class QComboBox;

namespace varnock {

// A picture label that records one box, one picture pixel per canvas unit.
class ZoneCanvas : public QLabel {
  Q_OBJECT
 public:
  explicit ZoneCanvas(const QImage& picture, QWidget* parent = nullptr);
  std::optional<QRect> selected_rect() const;

  std::optional<QPoint> start;
  std::optional<QPoint> end;
  std::vector<QRect> rects;  // at most one

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QPoint clipped(const QPoint& point) const;
  QImage picture_;
};

// Where the primary screen sits in the capture's coordinates: its top-left corner in the virtual
// desktop and the ratio of physical pixels to the picture's pixels.
struct ScreenPlacement {
  QPoint origin;
  double scale = 1.0;
};

class ZoneEditorDialog : public QDialog {
  Q_OBJECT
 public:
  ZoneEditorDialog(const GameProfile& profile, const QString& source_type);
  // Tests and other callers may hand in the picture and the screen's placement.
  ZoneEditorDialog(const GameProfile& profile, const QString& source_type, const QImage& picture,
                   ScreenPlacement placement);

  std::optional<ScanZone> zone() const;
  ZoneCanvas* canvas() const { return canvas_; }
  QComboBox* zone_names() const { return names_; }

  // The whole primary screen as it looks now, with its placement; the plain 1280 x 720 picture when
  // there is no screen or the grab is empty.
  static std::pair<QImage, ScreenPlacement> grab_primary_screen();

 private:
  void build(const QImage& picture);
  GameProfile profile_;
  QString source_type_;
  ScreenPlacement placement_;
  QComboBox* names_ = nullptr;
  ZoneCanvas* canvas_ = nullptr;
};

}  // namespace varnock
