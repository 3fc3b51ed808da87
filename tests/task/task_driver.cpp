// The task window as ostrel-task runs it, except that it ends as soon as its items are done
// instead of waiting for Close, and says why each failed: the durability tests run it as a
// process of its own, to cut the power under it or fail its syncs from outside.
//   task_driver extract|pack PATH...      exit status: the window's own
#include <QApplication>
#include <QPlainTextEdit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "task/task_window.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc < 3) {
        std::fputs("usage: task_driver extract|pack PATH...\n", stderr);
        return 2;
    }
    const auto action = std::strcmp(argv[1], "pack") == 0 ? ostrel::task::Action::pack
                                                          : ostrel::task::Action::extract;
    TaskWindow window(action, std::vector<std::string>(argv + 2, argv + argc));
    QObject::connect(&window, &TaskWindow::all_done, &application, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    window.show();
    window.start();
    application.exec();
    if (window.exit_status() != 0)
        std::fprintf(stderr, "%s\n", window.results()->toPlainText().toUtf8().constData());
    return window.exit_status();
}
