#pragma once

#include <QDialog>
#include <QImage>
#include <optional>
#include <vector>

#include "capture/scan_zone.h"

class QLabel;
class QPlainTextEdit;

namespace varnock {

inline constexpr const char* NO_ZONES_TEXT =
    "No scan zones are configured. Varnock cannot see screen pixels until a zone is created.";

// What each configured zone exposes, in words, and the first zone's pixels as OCR reads them.
class PrivacyPreviewDialog : public QDialog {
  Q_OBJECT
 public:
  // first_zone_picture: the first zone's pixels, taken through the same capture path as scanning;
  // absent (or empty) when there is no zone or the capture failed.
  // readers: which text readers the pixels go through (shown under the zones when not empty).
  PrivacyPreviewDialog(const std::vector<ScanZone>& zones, const std::optional<QImage>& first_zone_picture,
                       const QString& readers = {});

  QPlainTextEdit* text_box() const { return text_; }
  QLabel* picture_label() const { return picture_; }
  QLabel* readers_label() const { return readers_; }

 private:
  QPlainTextEdit* text_ = nullptr;
  QLabel* readers_ = nullptr;
  QLabel* picture_ = nullptr;
};

}  // namespace varnock
