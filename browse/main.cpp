// ostrel-browse ARCHIVE: the window a double-click on an archive opens.
#include <QApplication>
#include <cstdio>
#include <string>

#include "browse/browse_window.h"
#include "qtkit/termination.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName("ostrel-browse");
    // QApplication has taken its own options out of argv. The path is taken as bytes: a
    // file name need not be UTF-8.
    if (argc != 2) {
        std::fputs("usage: ostrel-browse ARCHIVE\n", stderr);
        return 2;
    }
    ostrel::browse::BrowseWindow window{std::string(argv[1])};
    // So that the private folder goes with the window when the session ends it.
    when_asked_to_end(&window, [&window] { window.close(); });
    window.show();
    window.start();
    return application.exec();
}
