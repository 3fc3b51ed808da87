// Opens the browsing window on an archive and writes to TIME_FILE the seconds from the start
// of the listing until the status line shows the whole count, then the status line itself;
// then it ends. bench/bench.py runs it on the offscreen platform and takes the peak RSS.
//   browse_bench ARCHIVE TIME_FILE
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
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
    QObject::connect(&window, &ostrel::browse::BrowseWindow::listing_ended, [&] {
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        std::ofstream(argv[2]) << seconds << '\n' << window.status()->text().toStdString() << '\n';
        application.quit();
    });
    clock.start();
    window.start();
    return application.exec();
}
