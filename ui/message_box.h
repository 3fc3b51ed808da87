// The message box for errors and results: its text can be read in full and copied.
#pragma once

#include <QMessageBox>
#include <QString>

class QEvent;
class QKeyEvent;
class QLabel;

// A QMessageBox whose text
// - wraps a long name with no break in it instead of cutting it off at the right edge;
// - can be selected with the mouse, and with the keyboard once Tab has reached it;
// - is copied by Ctrl+C: the selected part if there is one, otherwise all of it.
// text() is the message exactly as given; nothing is inserted to make it wrap.
class MessageBox : public QMessageBox {
    Q_OBJECT

  public:
    MessageBox(Icon icon, const QString& title, const QString& text, QWidget* parent);

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void wrap_anywhere();
    // Copies the selection or, with nothing selected, the whole text. Returns whether the
    // event was the copy key.
    bool copy_on_key(QKeyEvent* event);

    QLabel* label_ = nullptr;
};
