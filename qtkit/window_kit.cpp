#include "qtkit/window_kit.h"

#include <QDir>
#include <QWidget>

QIcon window_icon() {
    QIcon bundled;
    const QDir sizes(":/ostrel/icons");
    for (const QString& name : sizes.entryList(QDir::Files)) bundled.addFile(sizes.filePath(name));
    return QIcon::fromTheme("ostrel", bundled);
}

void give_voice(QWidget* widget, const Voice& voice) {
    widget->setAccessibleName(voice.name);
    widget->setAccessibleDescription(voice.description);
}
