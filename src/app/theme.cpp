/*
 * Supplies the style sheet as one constant text. Type selectors such as QPushButton set the
 * general look, and object names such as #primaryButton mark the exceptions, so a widget whose
 * object name changes silently loses its special style. Colours are written out at each use: a new
 * accent means replacing #8cff70 in every rule that has it.
 */
#include "app/theme.h"

namespace varnock {

// An object name outweighs both a plain type and a :hover state, whatever the order. The live
// badge therefore keeps its dark text although the QLabel rule comes later, and hovering leaves
// the primary button's green unchanged, while the secondary button, which sets only a background,
// still takes the hover border.
QString _app_stylesheet() {
  // Order matters: among rules of equal weight the later wins (plain labels take the QLabel
  // colour over the QWidget one).
  static const QString sheet = QStringLiteral(R"(
QMainWindow, QWidget {
    background: #070a0f;
    color: #f7fbff;
    font-family: "Segoe UI", Arial, sans-serif;
    font-size: 13px;
}
QMenuBar, QMenu {
    background: #101923;
    color: #d7e4ee;
    border: 1px solid #26384b;
}
QMenuBar::item:selected, QMenu::item:selected {
    background: #1a2a3d;
    color: #8cff70;
}
QWidget#masthead {
    background: #101923;
    border: 1px solid #26384b;
    border-radius: 12px;
}
QLabel#brandTitle {
    color: #f7fbff;
    font-size: 22px;
    font-weight: 900;
}
QLabel#brandSubtitle {
    color: #9fb1c2;
    font-size: 12px;
    font-weight: 700;
}
QLabel#liveBadge {
    background: #8cff70;
    color: #071008;
    border-radius: 8px;
    padding: 10px 18px;
    font-weight: 900;
}
QGroupBox {
    background: #0b1119;
    border: 1px solid #26384b;
    border-radius: 12px;
    margin-top: 16px;
    padding: 18px 12px 12px 12px;
    font-size: 15px;
    font-weight: 900;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 14px;
    padding: 0 8px;
    color: #8cff70;
}
QLabel {
    color: #d7e4ee;
}
QLineEdit, QTextEdit, QComboBox, QSpinBox {
    background: #162333;
    color: #f7fbff;
    border: 1px solid #31485c;
    border-radius: 8px;
    padding: 8px;
    selection-background-color: #8cff70;
    selection-color: #071008;
}
QLineEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus {
    border: 1px solid #68d8ff;
}
QPushButton {
    background: #162333;
    color: #f7fbff;
    border: 1px solid #3b536b;
    border-radius: 8px;
    padding: 9px 12px;
    font-weight: 850;
}
QPushButton:hover {
    border-color: #68d8ff;
    background: #1c3145;
}
QPushButton#primaryButton {
    background: #8cff70;
    color: #071008;
    border-color: #8cff70;
}
QPushButton#secondaryButton {
    background: #101923;
}
QPushButton#dangerButton {
    background: #25121a;
    border-color: #7d3342;
    color: #ffd9dd;
}
QTableWidget {
    background: #0b1119;
    color: #f7fbff;
    border: 1px solid #26384b;
    border-radius: 10px;
    gridline-color: #26384b;
    selection-background-color: #233d2e;
    selection-color: #f7fbff;
}
QHeaderView::section {
    background: #162333;
    color: #8cff70;
    border: 0;
    border-right: 1px solid #26384b;
    border-bottom: 1px solid #26384b;
    padding: 8px;
    font-weight: 900;
}
QScrollBar:vertical, QScrollBar:horizontal {
    background: #070a0f;
    border: 0;
    width: 12px;
    height: 12px;
}
QScrollBar::handle {
    background: #31485c;
    border-radius: 6px;
}
QStatusBar {
    background: #101923;
    color: #9fb1c2;
    border-top: 1px solid #26384b;
}
)");
  // The static text is set up once, on the first call. Callers get an implicitly shared copy, so
  // changing theirs leaves this one as it is.
  return sheet;
}

}  // namespace varnock
