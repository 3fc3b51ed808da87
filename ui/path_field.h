// A text field for one path, typed or dropped.
#pragma once

#include <QLineEdit>
#include <QString>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;

// A plain QLineEdit inserts whatever text a drop carries, and a file manager's drop carries
// a URL ("file:///home/..."), which the codec would take for a relative path. This field
// takes exactly one local file or folder and shows its path in place of the whole text;
// it refuses every other drop, so that a stray one can't garble a path typed by hand.
class PathField : public QLineEdit {
  public:
    explicit PathField(QWidget* parent = nullptr);

    // The local path that a drop of `data` would set, or an empty string if it is refused.
    static QString dropped_path(const QMimeData* data);

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};
