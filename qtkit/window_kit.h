// What every window of Ostrel shares: its icon, and how its widgets speak to assistive tools.
#pragma once

#include <QIcon>
#include <QString>

class QWidget;

// The installed icon theme's, so that the window matches the desktop's menu and the theme
// may restyle it; the copy built into the program when no theme has one (a build tree run
// in place). The built-in copy is PNG, as Qt draws SVG only with a plugin that a desktop
// may lack.
QIcon window_icon();

// What assistive tools announce for one widget: the name is read first, the description
// when the user asks for more.
struct Voice {
    QString name;
    QString description;
};

void give_voice(QWidget* widget, const Voice& voice);
