// ostrel-task: what the file manager runs to extract, pack or verify the paths a user chose.
//   ostrel-task extract ARCHIVE...     each into a new folder beside it
//   ostrel-task pack FOLDER...         each into a new archive beside it
//   ostrel-task verify ARCHIVE...      writes nothing
#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <map>

#include "task/task_window.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName("ostrel-task");

    static const std::map<QString, ostrel::task::Action> ACTIONS{
        {"extract", ostrel::task::Action::extract},
        {"pack", ostrel::task::Action::pack},
        {"verify", ostrel::task::Action::verify},
    };
    // QApplication has taken its own options (-platform and the like) out of the list.
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    const auto action = arguments.isEmpty() ? ACTIONS.end() : ACTIONS.find(arguments.front());
    if (action == ACTIONS.end() || arguments.size() < 2) {
        std::fputs("usage: ostrel-task extract|pack|verify PATH...\n", stderr);
        return 2;
    }
    arguments.removeFirst();

    TaskWindow window(action->second, arguments);
    QObject::connect(&window, &QDialog::finished, &application, &QCoreApplication::quit);
    window.show();
    window.start();
    application.exec();
    return window.exit_status();
}
