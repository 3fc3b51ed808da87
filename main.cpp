// Ostrel: packs a folder tree into one .ostr archive and extracts it again.
#include <QApplication>
#include <cstdlib>

#include "ui/ostrel_app.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // Lets the desktop match the window to the installed ostrel.desktop and its icon.
    QGuiApplication::setDesktopFileName("ostrel");

    OstrelApp app;
    app.show();
    const int status = application.exec();

    // The loop ends when the user closes the window, possibly in the middle of a job. That
    // job's detached thread is still inside the codec and will post to `app` when it ends,
    // so neither `app` nor the static objects under the codec (OpenSSL's exit-time cleanup,
    // Qt's globals) may be torn down beneath it. _Exit ends the process without running any
    // destructor or exit handler. Nothing is lost: the codec writes with write(2), so what
    // a job has written is already in the kernel, and the program keeps nothing else.
    std::_Exit(status);
}
