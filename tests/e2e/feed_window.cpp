// A stand-in for a game's kill feed, in a process of its own: a frameless window at a given place
// whose lines scroll like a real feed. A new line enters at the bottom every step, each line stays
// for `visible` steps and then scrolls away; the script starts over when it runs out.
//
//   e2e_feed_window X Y WIDTH HEIGHT STEP_MS VISIBLE LINE...

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "support/feed_painter.h"

namespace {

class ScrollingFeed : public QWidget {
 public:
  ScrollingFeed(QStringList script, int visible) : script_(std::move(script)), visible_(visible) {
    setWindowTitle("Kill feed");
    setWindowFlag(Qt::FramelessWindowHint);
  }

  void advance() {
    shown_.append(script_[next_]);
    next_ = (next_ + 1) % script_.size();
    while (shown_.size() > visible_) shown_.removeFirst();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(0, 0, varnock::test::paint_feed(shown_, size(), varnock::test::kill_feed_style()));
  }

 private:
  QStringList script_;
  int visible_;
  QStringList shown_;
  int next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() < 8) {
    std::fprintf(stderr, "usage: e2e_feed_window X Y WIDTH HEIGHT STEP_MS VISIBLE LINE...\n");
    return 2;
  }
  const int step_ms = args[5].toInt();
  ScrollingFeed feed(args.mid(7), std::max(1, args[6].toInt()));
  feed.setGeometry(args[1].toInt(), args[2].toInt(), args[3].toInt(), args[4].toInt());
  feed.advance();
  feed.show();
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&feed] { feed.advance(); });
  timer.start(std::max(100, step_ms));
  return app.exec();
}
