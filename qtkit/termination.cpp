#include "qtkit/termination.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QObject>
#include <array>

namespace {

// What the handler may reach: a global descriptor, written with write(2) alone. The event
// loop reads the other end and does the closing.
int signal_fd = -1;

extern "C" void on_termination(int) {
    const char byte = 1;
    ssize_t ignored = ::write(signal_fd, &byte, 1);
    (void)ignored;
}

}  // namespace

void when_asked_to_end(QObject* owner, std::function<void()> act) {
    int fds[2];
    if (signal_fd >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    signal_fd = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [act = std::move(act), fd = fds[1]] {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        act();
    });
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : std::array{SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction before {};
        if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            ::sigaction(signal_number, &action, nullptr);
    }
}
