#pragma once

#include <QMutex>
#include <QString>

// Where a server's clipboard text waits between the VNC thread and the GUI thread. Like
// the frames, it holds at most one: a newer text takes the place of one that the GUI has
// not taken yet, so a server that floods texts while the GUI is busy piles nothing up.
class TextHandOver
{
public:
    // Leaves text for the GUI. True when the GUI has to be told: nothing was waiting.
    bool offer(QString text);
    // The waiting text; null when none waits.
    QString take();

private:
    QMutex mutex;
    QString text;
    bool told = false;
};
