#include "ui/busy_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QVBoxLayout>

#include "qtkit/window_kit.h"

namespace {

constexpr int WINDOW_WIDTH = 450;
constexpr int WINDOW_HEIGHT = 200;
constexpr int BAR_LENGTH = 250;
constexpr int SPACE = 10;  // above and below both the message and the bar
// The marker's share of the bar's length.
constexpr int MARKER_FRACTION = 5;

}  // namespace

BusyBar::BusyBar(QWidget* parent) : QProgressBar(parent) {
    // A range of 0..0 is Qt's "busy, no amount" state, which is what assistive tools read;
    // the painting below is ours.
    setRange(0, 0);
    setTextVisible(false);
    setFixedWidth(BAR_LENGTH);
    timer.setInterval(STEP_INTERVAL_MS);
    connect(&timer, &QTimer::timeout, this, &BusyBar::advance);
}

void BusyBar::start_animation() { timer.start(); }

void BusyBar::stop_animation() { timer.stop(); }

void BusyBar::advance() {
    position += direction;
    if (position <= 0 || position >= STEPS_PER_SWEEP) direction = -direction;
    update();
}

void BusyBar::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_ProgressBarGroove, option);

    // The marker is drawn as a full bar of its own, so it takes the style's look for the
    // filled part of a bar.
    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    const int marker_width = contents.width() / MARKER_FRACTION;
    const int travel = contents.width() - marker_width;
    QStyleOptionProgressBar marker = option;
    marker.rect = QRect(contents.x() + travel * position / STEPS_PER_SWEEP, contents.y(),
                        marker_width, contents.height());
    marker.minimum = 0;
    marker.maximum = 1;
    marker.progress = 1;
    painter.drawControl(QStyle::CE_ProgressBarContents, marker);
}

// The hints ask the window manager for a title bar and a close button, and for neither
// minimise nor maximise: the size is fixed, and minimising the busy window takes its parent,
// the main window, along. The hints are spelled out rather than left to Qt's defaults for a
// dialog, which add a window menu. Not every window manager obeys (openbox still offers to
// minimise), so a job's result box also brings the main window back. The close button
// stays: closeEvent refuses it like any other close request.
BusyWindow::BusyWindow(const QString& message, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle("Please wait...");
    // Equal minimum and maximum sizes: the window manager offers no resizing.
    setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);

    label = new QLabel(message, this);
    progress_bar = new BusyBar(this);
    // The bar shows no amount, so the message is what tells a listener which job it follows.
    give_voice(progress_bar, {"Progress", message});

    // The space between message and bar is the label's space below plus the bar's above,
    // as two stacked boxes with their own margins would have.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, SPACE, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addSpacing(2 * SPACE);
    layout->addWidget(progress_bar, 0, Qt::AlignHCenter);
    layout->addSpacing(SPACE);
    layout->addStretch(1);
}

QString BusyWindow::message() const { return label->text(); }

// The window manager's close button and Alt+F4 arrive here; the job decides when the
// window goes, so the request is refused.
void BusyWindow::closeEvent(QCloseEvent* event) { event->ignore(); }
