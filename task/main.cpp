// ostrel-task: what the file manager runs to extract, pack or verify the paths a user chose.
//   ostrel-task extract [--] ARCHIVE...     each into a new folder beside it
//   ostrel-task extract-to [--] ARCHIVE...  the same, into a folder the user chooses
//   ostrel-task pack [--zstd] [--] FOLDER... each into a new archive beside it, with --zstd
//                                           a compressed one (.ostr.zst)
//   ostrel-task verify [--] ARCHIVE...      writes nothing
//   ostrel-task recover [--] ARCHIVE...     what is intact, each into a new folder beside it
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qtkit/termination.h"
#include "task/task_window.h"

int main(int argc, char* argv[]) {
    // Everything after the first "--" is a path, and Qt never sees it: QApplication would
    // take a file named "-reverse" or "-style" for one of its own options, wherever it stood.
    // The file managers' entries pass one before their paths.
    int qt_argc = argc;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") != 0) continue;
        paths.assign(argv + i + 1, argv + argc);
        qt_argc = i;
        break;
    }
    QApplication application(qt_argc, argv);
    QGuiApplication::setDesktopFileName("ostrel-task");

    static const std::map<QString, ostrel::task::Action> ACTIONS{
        {"extract", ostrel::task::Action::extract},
        {"pack", ostrel::task::Action::pack},
        {"verify", ostrel::task::Action::verify},
        {"recover", ostrel::task::Action::salvage},
        {"extract-to", ostrel::task::Action::extract},
        {"pack-as", ostrel::task::Action::pack},
    };
    // QApplication has taken its own options (-platform and the like) out of what it was
    // given; what is left after the action are paths too. The paths are taken from argv as
    // bytes: a file name need not be UTF-8, and a QString would not give back the bytes it
    // was made from.
    paths.insert(paths.begin(), argv + std::min(qt_argc, 2), argv + qt_argc);
    const auto action = qt_argc < 2 || paths.empty() ? ACTIONS.end()
                                                     : ACTIONS.find(QString::fromUtf8(argv[1]));
    if (action == ACTIONS.end()) {
        std::fputs("usage: ostrel-task extract|extract-to|pack|pack-as|verify|recover [--] PATH...\n", stderr);
        return 2;
    }
    // --zstd before "--" only, among the words Qt left: after it, it would be a path.
    const auto before_paths = paths.begin() + (qt_argc - std::min(qt_argc, 2));
    const auto zstd = std::find(paths.begin(), before_paths, std::string("--zstd"));
    const bool compressed = action->second == ostrel::task::Action::pack && zstd != before_paths;
    if (compressed) paths.erase(zstd);
    if (paths.empty()) {
        std::fputs("usage: ostrel-task extract|extract-to|pack|pack-as|verify|recover [--] PATH...\n", stderr);
        return 2;
    }
    // Extract To… asks where first, as the browsing window's Extract All does; the folder
    // chosen takes the place of the archive's own, under the same rules.
    std::string into;
    if (action->first == "extract-to") {
        const QString start =
            QFileInfo(QString::fromLocal8Bit(paths.front().c_str())).absolutePath();
        const QString chosen = QFileDialog::getExistingDirectory(nullptr, "Extract into", start);
        if (chosen.isEmpty()) return 0;
        into = QFile::encodeName(chosen).toStdString();
    }
    // Pack As… asks for the new archive's name, as Nautilus's Compress and Dolphin's
    // Compress to… do; a name taken still gives the next free number, never a replacement.
    std::string stem;
    if (action->first == "pack-as") {
        const QFileInfo first(QString::fromLocal8Bit(paths.front().c_str()));
        const QString suggested = first.absolutePath() + "/" +
                                  (paths.size() == 1 ? first.fileName() : QString("Archive")) + ".ostr";
        QString chosen = QFileDialog::getSaveFileName(nullptr, "Pack into", suggested,
                                                      "Ostrel archives (*.ostr)", nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
        if (chosen.isEmpty()) return 0;
        if (chosen.endsWith(".ostr")) chosen.chop(5);
        into = QFile::encodeName(QFileInfo(chosen).absolutePath()).toStdString();
        stem = QFile::encodeName(QFileInfo(chosen).fileName()).toStdString();
    }
    TaskWindow window(action->second, paths);
    if (!into.empty()) window.into(into);
    if (!stem.empty()) window.named(stem);
    // As Cancel: what the item at hand made goes before the process does, which then ends
    // rather than wait with the outcome on screen.
    bool ending = false;
    when_asked_to_end(&window, [&] {
        ending = true;
        if (window.is_running()) window.cancel(); else application.quit();
    });
    QObject::connect(&window, &TaskWindow::all_done, &application, [&] {
        if (ending) application.quit();
    });
    if (compressed) window.compress(3);
    QObject::connect(&window, &QDialog::finished, &application, &QCoreApplication::quit);
    window.show();
    window.start();
    application.exec();
    return window.exit_status();
}
