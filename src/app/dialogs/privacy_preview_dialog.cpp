/*
 * Shows in words what each configured zone exposes, or a fixed notice when there are none,
 * followed by the optional reader names and picture. Everything is built once in the constructor
 * from its arguments, so zones changed later do not reach an open dialog. The reader and picture
 * labels stay null when their parts are skipped, so code using those accessors must check first.
 */
#include "app/dialogs/privacy_preview_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/qt_text.h"
#include "capture/privacy_preview.h"

namespace varnock {

PrivacyPreviewDialog::PrivacyPreviewDialog(const std::vector<ScanZone>& zones,
                                           const std::optional<QImage>& first_zone_picture, const QString& readers) {
  setWindowTitle("Privacy Preview");
  resize(760, 620);
  auto* layout = new QVBoxLayout(this);
  QString text;
  if (zones.empty()) {
    text = NO_ZONES_TEXT;
  } else {
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (i) text += "\n\n---\n\n";
      text += qtext(describe_scope(scope_from_zone(zones[i])));
    }
  }
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("privacyText");
  text_->setReadOnly(true);
  text_->setPlainText(text);
  layout->addWidget(text_);
  if (!readers.isEmpty()) {
    readers_ = new QLabel(readers, this);
    readers_->setObjectName("privacyReaders");
    readers_->setTextFormat(Qt::PlainText);  // a model path is not markup
    readers_->setWordWrap(true);
    layout->addWidget(readers_);
  }

  if (!zones.empty() && first_zone_picture && !first_zone_picture->isNull()) {
    layout->addWidget(new QLabel("First configured zone preview", this));
    picture_ = new QLabel(this);
    picture_->setObjectName("privacyPicture");
    // Fits the picture into 700 by 260 with its proportions kept: 1920x1080 becomes 462x260, and a
    // small 350x100 grows to 700x200.
    picture_->setPixmap(QPixmap::fromImage(
        first_zone_picture->scaled(700, 260, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    layout->addWidget(picture_);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

}  // namespace varnock
