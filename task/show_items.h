// "Show in Folder": the new items selected in the file manager that the desktop runs.
#pragma once

#include <QByteArray>
#include <QList>
#include <functional>
#include <string>
#include <vector>

class QObject;

namespace ostrel::task {

// A path's bytes as a file URI, whatever they are: "file:///home/u/caf%E9". A name that is
// not UTF-8 survives, where a QString made from it would not.
QByteArray file_uri(const std::string& path);

// Asks the session's file manager, through org.freedesktop.FileManager1.ShowItems, to show
// each item selected in its folder. `done` runs on context's thread with true once the file
// manager has taken the call, or false where there is no session bus, no file manager on it,
// or the call failed or timed out; the caller then opens the folder its own way. Nothing
// runs after context is gone.
void show_items(const std::vector<std::string>& paths, QObject* context,
                std::function<void(bool shown)> done);

}  // namespace ostrel::task
