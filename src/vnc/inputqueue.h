#pragma once

#include <QMutex>
#include <QString>

#include <chrono>
#include <deque>

// What the user sends, on its way from the GUI thread to the VNC thread. A server that
// reads slowly, or not at all, must not make it pile up: once the worker is behind,
// consecutive pointer moves with the same buttons become the newest of them and a newer
// clipboard text replaces those that still wait; button changes and keys are kept one by
// one, in order. While the worker keeps up, every event goes as it came.
class InputQueue
{
public:
    struct Event
    {
        enum Kind { Pointer, Key, ClipboardText } kind = Pointer;
        int x = 0;
        int y = 0;
        int mask = 0;
        uint keysym = 0;
        bool down = false;
        QString text;
        std::chrono::steady_clock::time_point queuedAt;
    };

    // Each adds one event; true when the VNC thread has to be told: nothing was waiting
    // that it had been told of.
    bool addPointer(int x, int y, int mask);
    bool addKey(uint keysym, bool down);
    bool addClipboardText(const QString &text);

    // Takes the oldest event into *event; false, and the next add tells again, when none
    // waits.
    bool take(Event *event);
    void clear();

    qsizetype size() const;

private:
    bool add(Event &&event);
    bool behind() const;

    mutable QMutex mutex;
    std::deque<Event> events;
    // The buttons of the newest pointer event added, and whether the last event queued is
    // a move that a newer one may replace (not a button change, whose position counts).
    int newestMask = 0;
    bool tailIsMove = false;
    bool told = false;
};
