#include "ui/message_box.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QTextDocument>
#include <QTextOption>

MessageBox::MessageBox(Icon icon, const QString& title, const QString& text, QWidget* parent)
    : QMessageBox(icon, title, text, QMessageBox::Ok, parent) {
    // Texts carry file names, which must show as typed even when they look like HTML.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setDefaultButton(QMessageBox::Ok);
    // "qt_msgbox_label" is the name QMessageBox gives its text label (style sheets use it).
    label_ = findChild<QLabel*>("qt_msgbox_label");
    if (label_) {
        // QLabel gives a keyboard-selectable text click focus only; Tab must reach it too,
        // or the keyboard can't select it.
        label_->setFocusPolicy(Qt::StrongFocus);
        label_->installEventFilter(this);
    }
}

// QMessageBox sizes itself on show and on every layout request, and each time it resets its
// label to wrap at word boundaries only: a name longer than the box's widest line then runs
// past the edge. The label draws its text through a QTextDocument of its own, whose wrap
// mode is set here, after QMessageBox is done, together with the height the extra lines need.
bool MessageBox::event(QEvent* event) {
    const bool handled = QMessageBox::event(event);
    if (event->type() == QEvent::LayoutRequest) wrap_anywhere();
    return handled;
}

void MessageBox::showEvent(QShowEvent* event) {
    QMessageBox::showEvent(event);
    wrap_anywhere();
    // The text label would take the focus first, being first in the tab order; the button
    // keeps it, so that Space and Return answer the box as in any other.
    if (QPushButton* ok = defaultButton()) ok->setFocus(Qt::OtherFocusReason);
}

void MessageBox::wrap_anywhere() {
    if (!label_ || !isVisible()) return;
    auto* document = label_->findChild<QTextDocument*>();
    if (!document) return;
    const auto set_wrap_mode = [&] {
        // Asking for a height lays the text out, which applies the label's pending options
        // now rather than over the wrap mode at the next paint.
        label_->heightForWidth(label_->width());
        QTextOption option = document->defaultTextOption();
        if (option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere) return;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document->setDefaultTextOption(option);
    };
    set_wrap_mode();
    // The layout keeps the label's heights for the old wrap mode until told otherwise.
    label_->updateGeometry();
    layout()->invalidate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalMinimumSize().height();
    if (needed > height()) setFixedSize(width(), needed);
    layout()->activate();
    // Resizing the label has it lay its text out afresh, in the old mode.
    set_wrap_mode();
    // All this posted layout requests, whose handling would undo the wrap mode again.
    QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
}

bool MessageBox::copy_on_key(QKeyEvent* event) {
    if (!event->matches(QKeySequence::Copy)) return false;
    const QString selected = label_ ? label_->selectedText() : QString();
    QGuiApplication::clipboard()->setText(selected.isEmpty() ? text() : selected);
    event->accept();
    return true;
}

// With the label focused and nothing selected, the label itself would take Ctrl+C and copy
// nothing.
bool MessageBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && event->type() == QEvent::KeyPress)
        return copy_on_key(static_cast<QKeyEvent*>(event));
    return QMessageBox::eventFilter(watched, event);
}

// Ctrl+C while the button has the focus reaches the box.
void MessageBox::keyPressEvent(QKeyEvent* event) {
    if (!copy_on_key(event)) QMessageBox::keyPressEvent(event);
}
