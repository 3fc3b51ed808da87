#include "task/show_items.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <utility>

namespace ostrel::task {

namespace {

// Long enough for the bus to start a file manager that is not running yet; a file manager
// that has not answered by then is taken to have hung, and the folder is opened instead.
constexpr int SHOW_TIMEOUT_MS = 10000;

}  // namespace

QByteArray file_uri(const std::string& path) {
    return "file://" + QByteArray::fromStdString(path).toPercentEncoding("/");
}

void show_items(const std::vector<std::string>& paths, QObject* context,
                std::function<void(bool shown)> done) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Queued, as the answer of a call would be: the caller sees one order either way.
        QMetaObject::invokeMethod(
            context, [done = std::move(done)] { done(false); }, Qt::QueuedConnection);
        return;
    }
    QStringList uris;
    for (const std::string& path : paths) uris << QString::fromLatin1(file_uri(path));
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems");
    // No startup id: the file manager that started this program passed none on to it, and
    // an empty one leaves the new window's focus to the desktop's own rule.
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, SHOW_TIMEOUT_MS), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         done(!finished->isError());
                     });
}

}  // namespace ostrel::task
