/*
 * Builds the main window, connects its controls to their actions and orders its start and
 * shutdown. The constructor loads the profiles, builds the widgets from them, opens a match and
 * then starts the worker and the performance timer; the later steps read widgets and members set
 * by the earlier ones. Button and menu actions run through guarded(), which turns an exception
 * into a status bar message. closeEvent() undoes the start in order: scan timer, worker, match,
 * database. The free functions at the top find the program's files, either beside the executable
 * or in an installed share directory.
 */
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "alerts/notification_mapping.h"
#include "app/dialogs/text_dialogs.h"
#include "app/message_boxes.h"
#include "app/modes.h"
#include "app/qt_text.h"
#include "app/theme.h"
#include "capture/screen_capture.h"
#include "platform/desktop_notifier.h"
#include "storage/utf8_path.h"

namespace varnock {

namespace {
// Falls back to the current directory when Qt reports no application directory, so callers always
// get a path to build on.
std::filesystem::path executable_dir() {
  const QString dir = QCoreApplication::applicationDirPath();
  return dir.isEmpty() ? std::filesystem::current_path() : path_from_utf8(dir.toStdString());
}

// Goes one level up from the executable: a program in /usr/bin gets /usr/share/varnock. The
// directory need not exist; app_root() checks.
std::filesystem::path installed_share_dir() {
  return executable_dir().parent_path() / "share" / "varnock";
}

// A scrolling pane that is never narrower than the controls it holds. Their width is only known
// once the window's style sheet has reached them, after construction, so the pane asks its content
// afresh whenever the content's layout changes instead of taking one early measurement.
class ControlsPane : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

  // Only the width is raised, to the content's minimum plus the scroll bar and both frame edges:
  // 400 + 15 + 2 * 0 gives 415. The height stays that of the base class, so the pane can still be
  // made short and scroll.
  QSize minimumSizeHint() const override {
    QSize hint = QScrollArea::minimumSizeHint();
    if (widget() != nullptr) {
      hint.setWidth(widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() +
                    2 * frameWidth());
    }
    return hint;
  }

 protected:
  // QScrollArea installs itself as event filter on the widget given to setWidget(), which is how
  // the content's events arrive here. The base class handles them first, and its verdict is what
  // is returned.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool handled = QScrollArea::eventFilter(watched, event);
    if (watched == widget() && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
      updateGeometry();
    return handled;
  }
};
}  // namespace

// Assets beside the executable win over installed ones, so a build directory uses its own files
// even where a copy is installed. With assets in neither place the executable's directory is
// returned. The error_code overloads make an unreadable path count as missing instead of throwing.
std::filesystem::path app_root() {
  std::error_code ec;
  std::filesystem::path dir = executable_dir();
  if (!std::filesystem::exists(dir / "assets", ec) &&
      std::filesystem::exists(installed_share_dir() / "assets", ec))
    return installed_share_dir();
  return dir;
}

std::filesystem::path app_profiles_dir(const std::filesystem::path& root) {
  std::error_code ec;
  // Just the installed share directory is swapped for a directory of the user's; with another root
  // the profiles are read where they lie.
  if (root != installed_share_dir()) return root / "profiles";
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  std::filesystem::path user = path_from_utf8(data.toStdString()) / "varnock" / "profiles";
  std::filesystem::create_directories(user, ec);
  const std::filesystem::path verified = user / "verified_profiles.json";
  // Copied only while the user has no such file, so a later start does not overwrite their copy.
  // Failures end up in ec and are not reported here: the directory is returned even if it could
  // not be created or filled.
  if (!std::filesystem::exists(verified, ec))
    std::filesystem::copy_file(root / "profiles" / "verified_profiles.json", verified, ec);
  return user;
}

// Only puts the paths together; app_icon() and _build_masthead() check whether the files exist.
AppIcons app_icons(const std::filesystem::path& root) {
  return {root / "assets" / "varnock-icon.png", root / "assets" / "varnock-icon.ico"};
}

// Prefers the .ico to the .png. An empty path means neither exists, and the constructor then sets
// no window icon.
std::filesystem::path AppIcons::app_icon() const {
  std::error_code ec;
  if (std::filesystem::exists(ico, ec)) return ico;
  if (std::filesystem::exists(png, ec)) return png;
  return {};
}

MainWindow::MainWindow(AppSettings& app_settings, VarnockDB& database, Options options)
    : settings_(app_settings), db_(database), options_(std::move(options)) {
  // A notifier passed in the options replaces the platform's own, and it is shared with whoever
  // passed it.
  notifier_ =
      options_.notifier ? options_.notifier : std::shared_ptr<DesktopNotifier>(make_desktop_notifier());
  profile_dir_ = options_.profiles.empty() ? app_profiles_dir(options_.root) : options_.profiles;
  notification_settings_ = _notification_settings_from_app_settings(settings_);

  // Must come before _build_ui(), which fills the game list from profiles_.
  LoadedProfiles loaded = load_profiles(profile_dir_);
  profiles_ = std::move(loaded.profiles);

  // Only connected here; the constructor does not start the scan timer itself, unlike the
  // performance timer below.
  connect(&scan_timer_, &QTimer::timeout, this,
          [this] { guarded("Scan", [this] { scan_enabled_zones(); }); });
  connect(&performance_timer_, &QTimer::timeout, this,
          [this] { guarded("Performance", [this] { refresh_performance(); }); });

  setWindowTitle("Varnock");
  icons_ = app_icons(options_.root);
  if (const auto icon = icons_.app_icon(); !icon.empty()) setWindowIcon(QIcon(qpath(icon)));
  resize(1240, 780);
  setStyleSheet(_app_stylesheet());

  _build_ui();
  if (!loaded.error.empty()) show_status(qtext(loaded.error));
  if (profiles_.empty()) show_status("No game profile could be loaded from " + qpath(profile_dir_));
  // Needs the game and source boxes that _build_ui() made, because the match is created from their
  // current texts.
  start_match();
  // After the match's message, so a scan key another program holds is what the status bar says.
  _build_companions();
  start_worker();
  // In milliseconds: the diagnostics are refreshed every two seconds, whether or not a scan runs.
  performance_timer_.start(2000);
}

// Covers a window destroyed without having been closed. After a close in which worker_ stays set,
// stop() is called a second time.
MainWindow::~MainWindow() {
  // Before the widgets go: the thread must not hand answers to a window being destroyed.
  if (worker_) worker_->stop();
}

void MainWindow::_build_masthead(QWidget* parent, QVBoxLayout* layout) {
  auto* masthead = new QWidget(parent);
  masthead->setObjectName("masthead");
  masthead->setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(masthead);
  row->setContentsMargins(18, 14, 18, 14);
  row->setSpacing(14);

  std::error_code ec;
  if (std::filesystem::exists(icons_.png, ec)) {
    auto* icon = new QLabel(masthead);
    icon->setObjectName("mastheadIcon");
    const QPixmap pixmap(qpath(icons_.png));
    // A file that exists but cannot be decoded gives a null pixmap; the label is then added
    // without a picture.
    if (!pixmap.isNull())
      icon->setPixmap(pixmap.scaled(46, 46, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    row->addWidget(icon);
  }

  auto* brand = new QVBoxLayout;
  brand->setSpacing(2);
  auto* title = new QLabel("Varnock Desktop Scanner", masthead);
  title->setObjectName("brandTitle");
  auto* subtitle = new QLabel("Screen-only OCR | Fortnite | visible gamer-tag detection", masthead);
  subtitle->setObjectName("brandSubtitle");
  brand->addWidget(title);
  brand->addWidget(subtitle);
  row->addLayout(brand);
  row->addStretch(1);

  live_badge_ = new QLabel("READY", masthead);
  live_badge_->setObjectName("liveBadge");
  row->addWidget(live_badge_);
  layout->addWidget(masthead, 0);
}

void MainWindow::_build_menus() {
  QMenu* file_menu = menuBar()->addMenu("File");
  connect(file_menu->addAction("Export History..."), &QAction::triggered, this,
          [this] { guarded("Export History", [this] { export_history(); }); });
  file_menu->addSeparator();
  // Goes through close() rather than ending the application directly, so closeEvent() gets to stop
  // the worker and end the match.
  connect(file_menu->addAction("Quit"), &QAction::triggered, this, [this] { close(); });
  QMenu* settings_menu = menuBar()->addMenu("Settings");
  connect(settings_menu->addAction("API Settings"), &QAction::triggered, this,
          [this] { guarded("API Settings", [this] { open_api_settings(); }); });
  connect(settings_menu->addAction("Privacy Controls"), &QAction::triggered, this,
          [this] { guarded("Privacy Controls", [this] { open_privacy_controls(); }); });
  connect(settings_menu->addAction("Popup Notifications"), &QAction::triggered, this,
          [this] { guarded("Popup Notifications", [this] { open_popup_settings(); }); });
  connect(settings_menu->addAction("Shortcuts"), &QAction::triggered, this,
          [this] { guarded("Shortcuts", [this] { open_shortcuts(); }); });
  QMenu* account_menu = menuBar()->addMenu("Account");
  connect(account_menu->addAction("Optional Account"), &QAction::triggered, this,
          [this] { guarded("Account", [this] { open_account_placeholder(); }); });
  QMenu* help_menu = menuBar()->addMenu("Help");
  connect(help_menu->addAction("Check for Updates"), &QAction::triggered, this,
          [this] { guarded("Updates", [this] { check_updates(); }); });
}

namespace {
QPushButton* button(const QString& text, const QString& object_name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  if (!object_name.isEmpty()) b->setObjectName(object_name);
  return b;
}

// Every column at least as wide as its title in the theme's heavy header font (equal shares cut
// titles such as "Confidence" short); the name column takes the rest of the width.
QTableWidget* stretched_table(const QStringList& headers, int name_column, const QString& object_name,
                              QWidget* parent) {
  auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
  table->setObjectName(object_name);
  table->setHorizontalHeaderLabels(headers);
  QHeaderView* header = table->horizontalHeader();
  // Interactive mode lets resizeSection() below take effect; a stretched column ignores widths set
  // on it, so the name column is switched only after the loop.
  header->setSectionResizeMode(QHeaderView::Interactive);
  QFont title_font = header->font();
  title_font.setWeight(QFont::Black);
  const QFontMetrics metrics(title_font);
  // The title's width plus 30 pixels, but at least 48: a title of 10 pixels would get 40 and is
  // raised to 48, one of 70 gets 100.
  for (int column = 0; column < headers.size(); ++column)
    header->resizeSection(column, std::max(48, metrics.horizontalAdvance(headers[column]) + 30));
  header->setSectionResizeMode(name_column, QHeaderView::Stretch);
  return table;
}

QLabel* popup_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName("dashboardPopup");
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);  // names come from the screen
  label->hide();
  return label;
}
}  // namespace

// Creates the controls that scanning, searching and match creation read later through members. The
// pane has no parent yet; _build_ui() hands it to the scroll area, which then owns it.
QWidget* MainWindow::_build_left_pane() {
  auto* pane = new QWidget;
  auto* layout = new QVBoxLayout(pane);

  auto* session = new QGroupBox("Session", pane);
  auto* form = new QFormLayout(session);
  game_combo_ = new QComboBox(session);
  for (const auto& [name, profile] : profiles_) game_combo_->addItem(qtext(name));  // map order = code point
  mode_combo_ = new QComboBox(session);
  mode_combo_->addItems({qtext(LIVE_MODE), qtext(POST_MATCH_MODE)});
  source_combo_ = new QComboBox(session);
  // The texts double as values: start_match() stores the current source text with the match.
  for (auto source : SOURCE_TYPES) source_combo_->addItem(qtext(source));
  window_title_ = new QLineEdit(session);
  interval_spin_ = new QSpinBox(session);
  // The range is set before the value, since a spin box clamps a value to the range it has at that
  // moment. A scan interval is thus 1 to 10 seconds, starting at 2.
  interval_spin_->setRange(1, 10);
  interval_spin_->setValue(2);
  form->addRow("Game", game_combo_);
  form->addRow("Mode", mode_combo_);
  form->addRow("Source", source_combo_);
  form->addRow("Window title", window_title_);
  form->addRow("Scan seconds", interval_spin_);
  layout->addWidget(session);

  auto* zones = new QGroupBox("Scan Zones", pane);
  auto* zones_layout = new QVBoxLayout(zones);
  zone_table_ =
      stretched_table({"On", "Name", "Source", "X", "Y", "W", "H", "Seconds"}, 1, "zoneTable", zones);
  // Room for a few zones whatever the window's height: the pane scrolls instead.
  zone_table_->setMinimumHeight(140);
  zones_layout->addWidget(zone_table_);
  _build_zone_table();
  // One row: a second one would push Start Scan below the fold at the default window size.
  auto* zone_buttons = new QHBoxLayout;
  QPushButton* draw = button("Draw Zone", "", zones);
  QPushButton* add = button("Add Region", "", zones);
  test_zone_button_ = button("Test Zone", "", zones);
  remove_zone_button_ = button("Remove Zone", "dangerButton", zones);
  connect(draw, &QPushButton::clicked, this, [this] { guarded("Draw Zone", [this] { draw_zone(); }); });
  connect(add, &QPushButton::clicked, this,
          [this] { guarded("Add Region", [this] { add_default_region(); }); });
  connect(test_zone_button_, &QPushButton::clicked, this,
          [this] { guarded("Test Zone", [this] { test_selected_zone(); }); });
  connect(remove_zone_button_, &QPushButton::clicked, this,
          [this] { guarded("Remove Zone", [this] { remove_selected_zone(); }); });
  // Connected once both member buttons exist, since a change of selection updates them.
  connect(zone_table_, &QTableWidget::itemSelectionChanged, this, [this] { update_zone_buttons(); });
  for (QPushButton* b : {draw, add, test_zone_button_, remove_zone_button_}) zone_buttons->addWidget(b);
  zones_layout->addLayout(zone_buttons);
  layout->addWidget(zones);

  auto* actions = new QHBoxLayout;
  scan_button_ = button("Start Scan", "primaryButton", pane);
  upload_button_ = button("Upload Screenshot", "secondaryButton", pane);
  QPushButton* upload = upload_button_;
  QPushButton* preview = button("Privacy Preview", "secondaryButton", pane);
  QPushButton* rules = button("Mode Rules", "secondaryButton", pane);
  connect(scan_button_, &QPushButton::clicked, this, [this] { guarded("Scan", [this] { toggle_scan(); }); });
  connect(upload, &QPushButton::clicked, this,
          [this] { guarded("Upload Screenshot", [this] { upload_screenshot(); }); });
  connect(preview, &QPushButton::clicked, this,
          [this] { guarded("Privacy Preview", [this] { open_privacy_preview(); }); });
  connect(rules, &QPushButton::clicked, this,
          [this] { guarded("Mode Rules", [this] { open_mode_policy(); }); });
  for (QPushButton* b : {scan_button_, upload, preview, rules}) actions->addWidget(b);
  layout->addLayout(actions);

  auto* manual = new QGroupBox("Manual Search", pane);
  auto* grid = new QGridLayout(manual);
  manual_name_ = new QLineEdit(manual);
  manual_url_ = new QLineEdit(manual);
  grid->addWidget(new QLabel("Gamer tag", manual), 0, 0);
  grid->addWidget(manual_name_, 0, 1);
  grid->addWidget(new QLabel("Profile URL", manual), 1, 0);
  grid->addWidget(manual_url_, 1, 1);
  search_button_ = button("Search", "", manual);
  QPushButton* search = search_button_;
  connect(search, &QPushButton::clicked, this, [this] { guarded("Search", [this] { manual_search(); }); });
  grid->addWidget(search, 2, 1);
  layout->addWidget(manual);

  raw_ocr_ = new QPlainTextEdit(pane);
  raw_ocr_->setPlaceholderText("OCR text");
  raw_ocr_->setFixedHeight(120);
  layout->addWidget(raw_ocr_);

  auto* diagnostics = new QGroupBox("Performance Diagnostics", pane);
  auto* diagnostics_layout = new QVBoxLayout(diagnostics);
  performance_label_ = new QLabel(INITIAL_PERFORMANCE_TEXT, diagnostics);
  // The figures lengthen while scanning; wrapping keeps them from widening the whole pane.
  performance_label_->setWordWrap(true);
  diagnostics_layout->addWidget(performance_label_);
  layout->addWidget(diagnostics);
  return pane;
}

// Builds the dashboard with a hidden popup label above and another below it, so a popup can appear
// at either end without the layout being rebuilt. Like the left pane it has no parent until the
// splitter takes it.
QWidget* MainWindow::_build_right_pane() {
  auto* pane = new QWidget;
  auto* layout = new QVBoxLayout(pane);
  dashboard_popup_top_ = popup_label(pane);
  layout->addWidget(dashboard_popup_top_);
  dashboard_ = stretched_table({"Player", "Seen", "Confidence", "Label", "Lookup", "Link", "Status", "Notes"},
                               0, "dashboardTable", pane);
  layout->addWidget(dashboard_);
  dashboard_popup_bottom_ = popup_label(pane);
  layout->addWidget(dashboard_popup_bottom_);

  auto* actions = new QHBoxLayout;
  QPushButton* important = button("Mark Important", "secondaryButton", pane);
  QPushButton* ignore = button("Ignore", "secondaryButton", pane);
  QPushButton* customize = button("Customize Popups", "secondaryButton", pane);
  QPushButton* remove = button("Delete Player", "dangerButton", pane);
  history_button_ = button("History", "secondaryButton", pane);
  connect(history_button_, &QPushButton::clicked, this,
          [this] { guarded("History", [this] { open_player_history(); }); });
  // Without this policy Qt does not emit the signal connected next. For a table the position it
  // carries is in the coordinates of the viewport, not of the whole widget.
  dashboard_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(dashboard_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { show_dashboard_menu(at); });
  connect(important, &QPushButton::clicked, this,
          [this] { guarded("Mark Important", [this] { mark_selected_important(); }); });
  connect(ignore, &QPushButton::clicked, this,
          [this] { guarded("Ignore", [this] { ignore_selected_player(); }); });
  connect(customize, &QPushButton::clicked, this,
          [this] { guarded("Popup Notifications", [this] { open_popup_settings(); }); });
  connect(remove, &QPushButton::clicked, this,
          [this] { guarded("Delete Player", [this] { delete_selected_player(); }); });
  for (QPushButton* b : {important, ignore, customize, remove}) actions->addWidget(b);
  // The history has a row of its own, so the dashboard keeps the width it had.
  auto* history_row = new QHBoxLayout;
  history_row->addWidget(history_button_);
  history_row->addStretch(1);
  layout->addLayout(history_row);
  layout->addLayout(actions);
  return pane;
}

// Order matters here: both panes must be built before the connections and refreshes at the end,
// which use their combo boxes and tables.
void MainWindow::_build_ui() {
  _build_menus();
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(12);
  _build_masthead(central, layout);

  auto* splitter = new QSplitter(Qt::Horizontal, central);
  // The controls scroll on a short screen rather than making the window taller than the screen.
  auto* left = new ControlsPane(splitter);
  // Takes ownership of the pane and installs the event filter that ControlsPane relies on to
  // follow changes of the content's width.
  left->setWidget(_build_left_pane());
  // Lets the controls widen with the pane; otherwise they would keep their own size and leave a
  // gap beside them.
  left->setWidgetResizable(true);
  left->setFrameShape(QFrame::NoFrame);
  splitter->addWidget(left);
  splitter->addWidget(_build_right_pane());
  // When the window widens, the dashboard side is favoured over the controls.
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
  setCentralWidget(central);

  // Connected after the boxes were filled, so filling them triggers no refresh; the two calls at
  // the end load the tables once instead.
  connect(mode_combo_, &QComboBox::currentTextChanged, this,
          [this] { guarded("Dashboard", [this] { refresh_dashboard(); }); });
  // The table shows the zones a scan would read: the selected game's.
  connect(game_combo_, &QComboBox::currentTextChanged, this, [this] { refresh_zones(); });
  refresh_zones();
  refresh_dashboard();
}

// Looks the profile up by the text shown in the game box, so the entries must stay identical to
// the keys of profiles_. With no profiles loaded the text is empty and normally nothing is found.
// The result is a copy: changing it does not change the stored profile.
std::optional<GameProfile> MainWindow::current_profile() const {
  const auto it = profiles_.find(game_combo_->currentText().toStdString());
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

void MainWindow::start_match() {
  guarded("Match", [&] {
    // If the database throws, the assignment does not happen and current_match_id_ keeps its
    // earlier value; at startup it then stays empty and closeEvent() has no match to end.
    current_match_id_ = db_.create_match(game_combo_->currentText().toStdString(),
                                         source_combo_->currentText().toStdString());
    show_status("Match started");
  });
}

void MainWindow::refresh_performance() {
  // Without a worker the queue sizes are left as they were, and the label is still redrawn from
  // the snapshot.
  if (worker_) performance_.set_queue_sizes(worker_->ocr_queue(), worker_->lookup_queue());
  performance_label_->setText(qtext(performance_label_text(performance_.snapshot())));
}

void MainWindow::open_mode_policy() {
  ModePolicyDialog dialog(mode_combo_->currentText());
  dialog.exec();
}

void MainWindow::open_account_placeholder() {
  AccountDialog dialog;
  dialog.exec();
}

// Runs the action at once on the calling thread and lets no exception out, because Qt does not
// support exceptions passing through its event loop. A failure in a scan reads "Scan: " followed
// by the exception's text. Nothing is rolled back: what the action did before throwing stays done,
// and the caller is not told that it failed.
void MainWindow::guarded(const QString& feature, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    show_status(feature + ": " + QString::fromUtf8(e.what()));
  } catch (...) {
    // Catches what does not derive from std::exception, which carries no text to show.
    show_status(feature + ": unexpected failure");
  }
}

void MainWindow::show_status(const QString& message) {
  // Given no timeout, so the message stays until another one replaces it or it is cleared.
  statusBar()->showMessage(message);
}

QString MainWindow::status_text() const {
  return statusBar()->currentMessage();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Set before anything is shut down: a notification answer that arrives late checks it in
  // present_hit() and then shows no popup.
  closing_ = true;
  // Stopped before the worker, so that no timed scan starts while the rest is shut down.
  if (scan_timer_.isActive()) scan_timer_.stop();
  // The detection thread first: a service request in flight is aborted, what was read is stored,
  // and only then is the match closed and the file let go.
  if (worker_) worker_->stop();
  // Empty when no match could be created, in which case there is nothing to end.
  if (current_match_id_) {
    try {
      db_.end_match(*current_match_id_);
    } catch (const std::exception&) {
      // Closing must not fail: the match then simply keeps no end time.
    }
  }
  // Last of the database steps, since end_match() above still needs the connection. The window
  // holds db_ by reference, so its owner is left with a closed database.
  db_.close();
  // Accepted whatever happened above, so a failure to end the match cannot keep the window open.
  event->accept();
}

}  // namespace varnock
