#include "inputqueue.h"

#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace {

// How long the oldest event may wait before the worker counts as behind: longer than it
// takes to come round to a new event, on a loaded machine too.
constexpr std::chrono::milliseconds patience(100);

} // namespace

bool InputQueue::addPointer(int x, int y, int mask)
{
    QMutexLocker lock(&mutex);
    const bool move = mask == newestMask;
    newestMask = mask;
    if (move && tailIsMove && behind()) {
        events.back().x = x;
        events.back().y = y;
        return false;
    }
    Event event;
    event.kind = Event::Pointer;
    event.x = x;
    event.y = y;
    event.mask = mask;
    const bool tell = add(std::move(event));
    tailIsMove = move;
    return tell;
}

bool InputQueue::addKey(uint keysym, bool down)
{
    QMutexLocker lock(&mutex);
    Event event;
    event.kind = Event::Key;
    event.keysym = keysym;
    event.down = down;
    return add(std::move(event));
}

// The text takes its place in the order as the newest event: a paste typed after it
// finds it at the server.
bool InputQueue::addClipboardText(const QString &text)
{
    QMutexLocker lock(&mutex);
    if (behind()) {
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [](const Event &e) { return e.kind == Event::ClipboardText; }),
                     events.end());
    }
    Event event;
    event.kind = Event::ClipboardText;
    event.text = text;
    return add(std::move(event));
}

// Under the lock.
bool InputQueue::add(Event &&event)
{
    event.queuedAt = std::chrono::steady_clock::now();
    events.push_back(std::move(event));
    tailIsMove = false;
    return !std::exchange(told, true);
}

// Under the lock.
bool InputQueue::behind() const
{
    return !events.empty() && std::chrono::steady_clock::now() - events.front().queuedAt >= patience;
}

bool InputQueue::take(Event *event)
{
    QMutexLocker lock(&mutex);
    if (events.empty()) {
        told = false;
        return false;
    }
    *event = std::move(events.front());
    events.pop_front();
    if (events.empty())
        tailIsMove = false;
    return true;
}

void InputQueue::clear()
{
    QMutexLocker lock(&mutex);
    events.clear();
    tailIsMove = false;
    told = false;
}

qsizetype InputQueue::size() const
{
    QMutexLocker lock(&mutex);
    return qsizetype(events.size());
}
