// ostrel-task: what the file manager runs to extract, pack or verify the paths a user chose.
//   ostrel-task extract ARCHIVE...     each into a new folder beside it
//   ostrel-task pack FOLDER...         each into a new archive beside it
//   ostrel-task verify ARCHIVE...      writes nothing
#include <QApplication>
#include <QString>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "task/task_window.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName("ostrel-task");

    static const std::map<QString, ostrel::task::Action> ACTIONS{
        {"extract", ostrel::task::Action::extract},
        {"pack", ostrel::task::Action::pack},
        {"verify", ostrel::task::Action::verify},
    };
    // QApplication has taken its own options (-platform and the like) out of argv. The paths
    // are taken from argv as bytes: a file name need not be UTF-8, and a QString would not
    // give back the bytes it was made from.
    const auto action = argc < 3 ? ACTIONS.end() : ACTIONS.find(QString::fromUtf8(argv[1]));
    if (action == ACTIONS.end()) {
        std::fputs("usage: ostrel-task extract|pack|verify PATH...\n", stderr);
        return 2;
    }
    TaskWindow window(action->second, std::vector<std::string>(argv + 2, argv + argc));
    QObject::connect(&window, &QDialog::finished, &application, &QCoreApplication::quit);
    window.show();
    window.start();
    application.exec();
    return window.exit_status();
}
