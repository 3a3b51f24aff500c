/*
 * Shows the outcome of one zone test in a dialog: two pictures, the recognised text, the tags and
 * two status lines. The constructor builds the empty widgets once, and show_reading() then refills
 * them from a ZoneTestAnswer, so the same dialog can be used for several tests in a row. The grey
 * picture goes through grey_qimage() for a copy of its own, gets its line frames at full size, and
 * is shrunk by fitted() last. readers_summary() turns the bands of the same answer into the second
 * status line.
 */
#include "app/dialogs/zone_test_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QStringList>
#include <QVBoxLayout>
#include <cmath>

#include "app/qt_text.h"

namespace varnock {

namespace {
// Pictures are shown at most this wide, and never enlarged: a zone's pixels as they are.
constexpr int PICTURE_WIDTH = 380;
constexpr int PICTURE_HEIGHT = 300;

QLabel* picture_label(const QString& object_name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(object_name);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The minimum is half the picture width, 190 by 80 pixels, so the dialog can be made narrower
  // than a full-size picture.
  label->setMinimumSize(PICTURE_WIDTH / 2, 80);
  return label;
}

// Shrinks into the 380 by 300 box with the proportions kept: 760 by 300 becomes 380 by 150, while
// 200 by 40 comes back unscaled. A null image gives a null pixmap, which clears the label it is
// set on.
QPixmap fitted(const QImage& image) {
  if (image.isNull()) return {};
  if (image.width() <= PICTURE_WIDTH && image.height() <= PICTURE_HEIGHT) return QPixmap::fromImage(image);
  return QPixmap::fromImage(image.scaled(PICTURE_WIDTH, PICTURE_HEIGHT, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}
}  // namespace

QString readers_summary(const ZoneTestAnswer& answer) {
  int tesseract = 0;
  int neural = 0;
  int both = 0;
  int cached = 0;
  for (const OCRTrace::Band& band : answer.bands) {
    if (band.reader == ocr_readers::NEURAL) {
      ++neural;
    } else if (band.reader == ocr_readers::BOTH) {
      ++both;
    } else {
      // Whatever is neither NEURAL nor BOTH counts as Tesseract, so a new reader name needs a
      // branch of its own above.
      ++tesseract;
    }
    // Counted on top of the reader, not instead of it. Three lines, one of them neural and cached,
    // give "Lines read by Tesseract 2, the neural reader 1 (1 answered from the cache)."
    if (band.from_cache) ++cached;
  }
  QString text;
  if (answer.bands.empty()) {
    text = "No line was read.";
  } else {
    QStringList parts;
    if (tesseract > 0) parts << QString("Tesseract %1").arg(tesseract);
    if (neural > 0) parts << QString("the neural reader %1").arg(neural);
    if (both > 0) parts << QString("both alike %1").arg(both);
    text = QString("Lines read by %1").arg(parts.join(", "));
    if (cached > 0) text += QString(" (%1 answered from the cache)").arg(cached);
    text += ".";
  }
  if (!answer.second_reader.empty()) text += " Second reader: " + qtext(answer.second_reader) + ".";
  return text;
}

QImage grey_qimage(const GreyImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.pixels.empty()) return {};
  // The view borrows the pixels, and its row length is given because the rows are packed: a
  // picture 5 wide has 5 bytes a row, not the 8 that Qt's 32-bit alignment would assume. The copy
  // then outlives the GreyImage.
  const QImage view(image.pixels.data(), image.width, image.height, image.width, QImage::Format_Grayscale8);
  return view.copy();
}

ZoneTestDialog::ZoneTestDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("zoneTestDialog");
  setWindowTitle("Test Zone");
  auto* layout = new QVBoxLayout(this);
  summary_ = new QLabel(this);
  summary_->setObjectName("zoneTestSummary");
  summary_->setTextFormat(Qt::PlainText);  // zone names and error texts are not markup
  summary_->setWordWrap(true);
  layout->addWidget(summary_);
  readers_ = new QLabel(this);
  readers_->setObjectName("zoneTestReaders");
  readers_->setTextFormat(Qt::PlainText);
  readers_->setWordWrap(true);
  layout->addWidget(readers_);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Captured", this), 0, 0);
  grid->addWidget(new QLabel("What the engine reads (its text lines framed)", this), 0, 1);
  grid->addWidget(new QLabel("Recognised text", this), 0, 2);
  captured_ = picture_label("zoneTestCaptured", this);
  engine_ = picture_label("zoneTestEngineInput", this);
  // Both pictures span grid rows 1 to 3, beside the text, the tag heading and the tag list stacked
  // in column 2.
  grid->addWidget(captured_, 1, 0, 3, 1);
  grid->addWidget(engine_, 1, 1, 3, 1);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("zoneTestText");
  text_->setReadOnly(true);
  text_->setMinimumWidth(220);
  grid->addWidget(text_, 1, 2);
  grid->addWidget(new QLabel("Gamer tags found", this), 2, 2);
  tags_ = new QListWidget(this);
  tags_->setObjectName("zoneTestTags");
  grid->addWidget(tags_, 3, 2);
  layout->addLayout(grid, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void ZoneTestDialog::show_reading(const QImage& captured, const ZoneTestAnswer& answer) {
  setWindowTitle("Test Zone: " + qtext(answer.zone_name));
  captured_->setPixmap(fitted(captured));
  // The lines the engine found, framed on the picture it read.
  QImage engine = grey_qimage(answer.engine_input).convertToFormat(QImage::Format_RGB888);
  // A picture that is missing stays null through the conversion to RGB, and a painter cannot be
  // opened on a null image.
  if (!engine.isNull()) {
    QPainter painter(&engine);
    for (const OCRTrace::Band& band : answer.bands) {
      painter.setPen(QPen(band.from_cache ? QColor(60, 140, 255) : QColor(230, 40, 40), 1));
      // A one-pixel outline covers one pixel more than the width it is given, hence the minus 1: a
      // band at x 10 with width 40 is framed from pixel 10 to 49.
      painter.drawRect(band.band.rect.x, band.band.rect.y, band.band.rect.width - 1, band.band.rect.height - 1);
    }
  }
  engine_->setPixmap(fitted(engine));
  text_->setPlainText(qtext(answer.text));
  tags_->clear();
  for (const std::string& tag : answer.tags) tags_->addItem(qtext(tag));

  QString summary;
  // An error takes precedence over empty text, so a failed reading is not reported as a badly
  // placed zone.
  if (answer.error) {
    summary = "The reading failed: " + qtext(*answer.error);
  } else if (answer.text.empty()) {
    summary = "No text was read in this zone. Check its place and size.";
  } else {
    // Lines are counted as line breaks plus one, so "a\nb" is 2; the empty text that would also
    // count as 1 was handled above.
    summary = QString("%1 line(s) read at %2% confidence; %3 gamer tag(s) found. Nothing was stored.")
                  .arg(qtext(answer.text).count('\n') + 1)
                  .arg(static_cast<int>(std::lround(answer.confidence)))
                  .arg(answer.tags.size());
  }
  summary_->setText(summary);
  readers_->setText(answer.error ? QString() : readers_summary(answer));
}

}  // namespace varnock
