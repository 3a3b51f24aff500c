/*
 * Lets the user drag a box over a still picture of the screen and turns it into a scan zone in
 * capture coordinates. The canvas works purely in picture pixels and keeps the last box that was
 * large enough. The dialog holds the screen's placement and applies it only when zone() is called,
 * so drawing needs no knowledge of scaling. Save does not insist on a box, so callers must handle
 * an empty result.
 */
#include "app/dialogs/zone_editor_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/qt_text.h"

namespace varnock {

ZoneCanvas::ZoneCanvas(const QImage& picture, QWidget* parent) : QLabel(parent), picture_(picture) {
  setObjectName("zoneCanvas");
  QImage shown = picture_;
  // A grab from a scaled screen carries its ratio, and Qt would draw a 3840 pixel wide picture at
  // ratio 2 only 1920 units wide. Mouse positions would then no longer match picture pixels.
  shown.setDevicePixelRatio(1.0);  // one picture pixel per canvas unit
  setPixmap(QPixmap::fromImage(shown));
  setMinimumSize(picture_.size());
  // A label centres its picture vertically by default, which would shift it against mouse
  // positions whenever the label is taller than the picture.
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

std::optional<QRect> ZoneCanvas::selected_rect() const {
  if (rects.empty()) return std::nullopt;
  return rects.back();
}

// For a picture 1280 wide, x = 1500 becomes 1279 and x = -5 becomes 0. The inner max keeps the
// upper bound from dropping below the lower one for an empty picture, which std::clamp does not
// allow.
QPoint ZoneCanvas::clipped(const QPoint& point) const {
  // A release outside the canvas must not make a box beyond the picture.
  return {std::clamp(point.x(), 0, std::max(0, picture_.width() - 1)),
          std::clamp(point.y(), 0, std::max(0, picture_.height() - 1))};
}

void ZoneCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  start = end = clipped(event->position().toPoint());
  update();
}

void ZoneCanvas::mouseMoveEvent(QMouseEvent* event) {
  // No start means no left-button drag is under way, so the move is ignored.
  if (!start) return;
  end = clipped(event->position().toPoint());
  update();
}

void ZoneCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !start) return;
  end = clipped(event->position().toPoint());
  const QRect box = QRect(*start, *end).normalized();
  // QRect counts both corner pixels, so a drag from (100, 50) to (110, 60) is 11 by 11 and
  // accepted, while one pixel less in either direction is dropped. A rejected drag or plain click
  // leaves the earlier box in place.
  if (box.width() > 10 && box.height() > 10) rects = {box};
  start.reset();
  end.reset();
  update();
}

void ZoneCanvas::paintEvent(QPaintEvent* event) {
  // The base class paints the picture first; called later, it would cover the boxes.
  QLabel::paintEvent(event);
  QPainter painter(this);
  painter.setPen(QPen(QColor("#ffcc00"), 3));
  painter.setBrush(Qt::NoBrush);
  for (const QRect& rect : rects) painter.drawRect(rect);
  if (start && end) painter.drawRect(QRect(*start, *end).normalized());
}

std::pair<QImage, ScreenPlacement> ZoneEditorDialog::grab_primary_screen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QPixmap grabbed = screen->grabWindow(0);
    if (!grabbed.isNull() && grabbed.width() > 0 && grabbed.height() > 0) {
      QImage picture = grabbed.toImage();
      // The grab is in physical pixels, as the capture is; the screen's origin in the virtual
      // desktop is scaled the same way (on X11 the primary screen is often not at the origin).
      const double ratio = screen->devicePixelRatio();
      // Screen geometry is in scaled units: an x of 1280 at ratio 1.5 becomes 1920 physical
      // pixels. The scale returned is 1.0 because the picture is already physical.
      const QPoint origin(static_cast<int>(std::lround(screen->geometry().x() * ratio)),
                          static_cast<int>(std::lround(screen->geometry().y() * ratio)));
      return {picture, ScreenPlacement{origin, 1.0}};
    }
  }
  QImage plain(1280, 720, QImage::Format_RGB32);
  plain.fill(QColor("#20242a"));
  return {plain, ScreenPlacement{}};
}

ZoneEditorDialog::ZoneEditorDialog(const GameProfile& profile, const QString& source_type)
    : profile_(profile), source_type_(source_type) {
  auto [picture, placement] = grab_primary_screen();
  placement_ = placement;
  build(picture);
}

ZoneEditorDialog::ZoneEditorDialog(const GameProfile& profile, const QString& source_type,
                                   const QImage& picture, ScreenPlacement placement)
    : profile_(profile), source_type_(source_type), placement_(placement) {
  build(picture);
}

void ZoneEditorDialog::build(const QImage& picture) {
  setWindowTitle("Draw Scan Zone");
  resize(1000, 720);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Zone", this));
  names_ = new QComboBox(this);
  for (const std::string& name : profile_.supported_scan_zones) names_->addItem(qtext(name));
  top->addWidget(names_);
  layout->addLayout(top);
  // Created without a parent because the scroll area takes ownership in setWidget(). The canvas
  // keeps its full size there and is scrolled, not shrunk.
  canvas_ = new ZoneCanvas(picture);
  auto* scroll = new QScrollArea(this);
  scroll->setWidget(canvas_);
  layout->addWidget(scroll, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Only the box is scaled; the origin is already in capture coordinates. With origin x 1920 and
// scale 2, a box at x 100 and 50 wide gives a zone at 2120, 100 wide.
std::optional<ScanZone> ZoneEditorDialog::zone() const {
  const std::optional<QRect> box = canvas_->selected_rect();
  if (!box) return std::nullopt;
  const auto scaled = [&](int v) { return static_cast<int>(std::lround(v * placement_.scale)); };
  ScanZone zone;
  zone.name = utf8(names_->currentText());
  zone.game = profile_.game_name;
  zone.source_type = utf8(source_type_);
  zone.x = placement_.origin.x() + scaled(box->x());
  zone.y = placement_.origin.y() + scaled(box->y());
  zone.width = scaled(box->width());
  zone.height = scaled(box->height());
  zone.enabled = true;
  zone.scan_interval_seconds = profile_.scan_interval_seconds;
  return zone;
}

}  // namespace varnock
