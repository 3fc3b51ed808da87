// A program that the session or `kill` asks to end goes as its window's close button makes it
// go: a job is cancelled and removes what it made, and what the window holds goes with it.
#pragma once

#include <functional>

class QObject;

// From now on SIGTERM, SIGINT and SIGHUP call `act` on the event loop's thread, for as long
// as `owner` lives, instead of ending the process at once. A signal that the process was
// started with set to be ignored stays ignored.
void when_asked_to_end(QObject* owner, std::function<void()> act);
