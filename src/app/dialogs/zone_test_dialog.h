#pragma once

#include <QDialog>
#include <QImage>

#include "detection/detection_pipeline.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;

namespace varnock {

// What a zone shows and what the engine makes of it, side by side: the picture as captured, the
// picture the engine reads, the recognised text and the gamer tags the parser finds. It only shows;
// nothing of a test is stored.
class ZoneTestDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ZoneTestDialog(QWidget* parent = nullptr);

  void show_reading(const QImage& captured, const ZoneTestAnswer& answer);

  QLabel* captured_picture() const { return captured_; }
  QLabel* engine_picture() const { return engine_; }
  QPlainTextEdit* text_box() const { return text_; }
  QListWidget* tag_list() const { return tags_; }
  QLabel* summary() const { return summary_; }
  QLabel* readers() const { return readers_; }

 private:
  QLabel* captured_ = nullptr;
  QLabel* engine_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QListWidget* tags_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* readers_ = nullptr;
};

// Which reader read the lines of a test (Tesseract, the neural reader, both alike), how many came
// from the caches, and what the second reader did with the picture, in one or two sentences.
QString readers_summary(const ZoneTestAnswer& answer);

// A grey picture as a QImage of its own (a deep copy).
QImage grey_qimage(const GreyImage& image);

}  // namespace varnock
