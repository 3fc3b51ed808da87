// The busy window shown while a conversion runs, and its bar.
#pragma once

#include <QProgressBar>
#include <QString>
#include <QTimer>
#include <QWidget>

class QCloseEvent;
class QLabel;
class QPaintEvent;

// An indeterminate bar whose marker sweeps to and fro one step per tick of its own timer.
// Qt's built-in busy indicator is drawn by the style on the style's own clock, and the
// default style here draws it as moving stripes across the whole bar, not as a marker; a
// marker that moves only when our timer ticks shows plainly that the UI thread is free.
class BusyBar : public QProgressBar {
    Q_OBJECT

  public:
    static constexpr int STEP_INTERVAL_MS = 10;
    // One sweep from end to end takes this many steps.
    static constexpr int STEPS_PER_SWEEP = 100;

    explicit BusyBar(QWidget* parent = nullptr);

    void start_animation();
    void stop_animation();
    bool is_animating() const { return timer.isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void advance();

    QTimer timer;
    int position = 0;  // 0 .. STEPS_PER_SWEEP
    int direction = 1;
};

// The window that holds the message and the bar. The user can't close it: it goes when
// the job that opened it (or a sibling job) posts hide_loading.
class BusyWindow : public QWidget {
    Q_OBJECT

  public:
    BusyWindow(const QString& message, QWidget* parent);

    BusyBar* bar() const { return progress_bar; }
    QString message() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QLabel* label = nullptr;
    BusyBar* progress_bar = nullptr;
};
