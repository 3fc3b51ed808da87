// Opens the browsing window on an archive and writes to TIME_FILE the seconds from the start
// of the listing until the status line shows the whole count and the view has laid out its
// rows, then the status line itself; then it ends once the listing has ended (the paths are
// judged after the count shows), so that the peak RSS bench/bench.py takes, on the offscreen
// platform, is the whole opening's.
//   browse_bench ARCHIVE TIME_FILE
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <string>

#include "browse/browse_window.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc != 3) {
        std::fputs("usage: browse_bench ARCHIVE TIME_FILE\n", stderr);
        return 2;
    }
    ostrel::browse::BrowseWindow window{std::string(argv[1])};
    window.show();
    QElapsedTimer clock;
    double seconds = 0;
    std::string status;
    QObject::connect(&window, &ostrel::browse::BrowseWindow::contents_shown, [&] {
        // The view lays out its rows on a zero timer it started before this one.
        QTimer::singleShot(0, [&] {
            seconds = double(clock.nsecsElapsed()) / 1e9;
            status = window.status()->text().toStdString();
        });
    });
    QObject::connect(&window, &ostrel::browse::BrowseWindow::listing_ended, [&] {
        QTimer::singleShot(0, [&] {
            std::ofstream(argv[2]) << seconds << '\n' << status << '\n';
            application.quit();
        });
    });
    clock.start();
    window.start();
    return application.exec();
}
