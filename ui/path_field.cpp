#include "ui/path_field.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QUrl>

PathField::PathField(QWidget* parent) : QLineEdit(parent) {}

QString PathField::dropped_path(const QMimeData* data) {
    if (!data || !data->hasUrls()) return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1) return {};
    const QUrl& url = urls.front();
    // A file URL with a host names a file on another machine; toLocalFile would turn it
    // into "//host/path", which means nothing here.
    if (!url.isLocalFile() || !url.host().isEmpty()) return {};
    return url.toLocalFile();
}

// Enter and move must both accept or refuse: QLineEdit's own handlers accept any text, and
// the cursor would promise a drop that dropEvent then ignores.
void PathField::dragEnterEvent(QDragEnterEvent* event) {
    if (dropped_path(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void PathField::dragMoveEvent(QDragMoveEvent* event) {
    if (dropped_path(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void PathField::dropEvent(QDropEvent* event) {
    const QString path = dropped_path(event->mimeData());
    if (path.isEmpty()) {
        event->ignore();
        return;
    }
    setText(path);
    event->acceptProposedAction();
}
