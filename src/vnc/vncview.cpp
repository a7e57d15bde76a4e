#include "vncview.h"

#include "vncclient.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>

namespace {

// Changed areas of more rectangles than this are repainted as their bounding box.
constexpr int maxRepaintRects = 16;
// One notch of a standard wheel.
constexpr int WheelNotch = 120;
// X11 keysyms for characters beyond Latin-1 are this offset plus the code point.
constexpr quint32 UnicodeKeysymBase = 0x01000000;

// Identity of the physical key behind an event: its scan code, or its key code on
// platforms (and synthesized events) that give none. The tag bit keeps both apart.
quint64 physicalKey(const QKeyEvent *event)
{
    if (event->nativeScanCode() != 0)
        return event->nativeScanCode();
    return (quint64(1) << 32) | quint32(event->key());
}

quint32 specialKeysym(int key)
{
    switch (key) {
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Tab: return 0xff09;
    // Shift+Tab: Shift travels as a key of its own.
    case Qt::Key_Backtab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff0d;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    case Qt::Key_Shift: return 0xffe1;
    case Qt::Key_Control: return 0xffe3;
    case Qt::Key_Meta: return 0xffeb;
    case Qt::Key_Alt: return 0xffe9;
    case Qt::Key_CapsLock: return 0xffe5;
    case Qt::Key_NumLock: return 0xff7f;
    case Qt::Key_ScrollLock: return 0xff14;
    case Qt::Key_Pause: return 0xff13;
    case Qt::Key_Print: return 0xff61;
    case Qt::Key_Menu: return 0xff67;
    default: break;
    }
    // F1 (0xffbe) to F12 (0xffc9) follow each other in both numberings.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return 0xffbe + quint32(key - Qt::Key_F1);
    return 0;
}

// The right-hand key of a Shift, Control or Alt pair, as the desktop tells them apart.
bool isRightHandModifier(const QKeyEvent *event)
{
#ifdef Q_OS_WIN
    // Qt's scan codes carry the extended-key flag as bit 8: it marks right Control and
    // right Alt; right Shift has a scan code of its own.
    const quint32 scan = event->nativeScanCode();
    if (event->key() == Qt::Key_Shift)
        return (scan & 0xff) == 0x36;
    return (scan & 0x100) != 0;
#else
    // X11 gives each key's own keysym.
    switch (event->nativeVirtualKey()) {
    case 0xffe2: // Shift_R
    case 0xffe4: // Control_R
    case 0xffea: // Alt_R
        return true;
    default:
        return false;
    }
#endif
}

// The modifier a key of its own stands for; none for other keys.
Qt::KeyboardModifier modifierOfKey(int key)
{
    switch (key) {
    case Qt::Key_Shift: return Qt::ShiftModifier;
    case Qt::Key_Control: return Qt::ControlModifier;
    case Qt::Key_Alt: return Qt::AltModifier;
    case Qt::Key_Meta: return Qt::MetaModifier;
    default: return Qt::NoModifier;
    }
}

// The modifier that a modifier key's keysym stands for; none for other keys.
Qt::KeyboardModifier modifierOf(quint32 keysym)
{
    switch (keysym) {
    case 0xffe1: case 0xffe2: return Qt::ShiftModifier;
    case 0xffe3: case 0xffe4: return Qt::ControlModifier;
    case 0xffe9: case 0xffea: return Qt::AltModifier;
    case 0xffeb: case 0xffec: return Qt::MetaModifier;
    default: return Qt::NoModifier;
    }
}

// Latin-1 characters are keysyms of their own value; every other one is a Unicode keysym.
quint32 characterKeysym(uint codePoint)
{
    return codePoint <= 0xff ? codePoint : UnicodeKeysymBase + codePoint;
}

// The letter key's character as typed: its text, when that is a form of the key's letter
// (on a Turkish layout the I key types the dotless i). With Control the text is a control
// character, and without text there is none: the letter in the case asked for.
quint32 letterKeysym(int key, const QString &text, bool capital)
{
    const QList<uint> codePoints = text.toUcs4();
    if (codePoints.size() == 1 && QChar::toUpper(codePoints.first()) == uint(key))
        return characterKeysym(codePoints.first());
    return quint32(capital ? key : key + 0x20);
}

// An ASCII letter typed as text tells whether Caps Lock is on: its case differs from the
// one Shift alone gives. -1 when the text is no such letter.
int capsLockFromText(const QString &text, bool shift)
{
    if (text.size() != 1 || text.at(0).unicode() > 0x7f || !text.at(0).isLetter())
        return -1;
    return text.at(0).isUpper() != shift ? 1 : 0;
}

// Frame pixel for an offset into the drawn picture. Drawn at its size or larger, the
// pixel drawn there: the smooth scaling samples the frame at each local pixel's centre,
// so the frame pixel under that centre is the one whose colour shows; at a scale that is
// no whole number a pixel's left edge may still lie on the neighbour. Shrunk, the first
// and last pixels of the picture stand for the frame's first and last, so that the
// frame's edges stay in reach.
int scaleToFrame(int offset, int drawn, int size)
{
    if (drawn >= size)
        return qBound(0, int((2 * qint64(offset) + 1) * size / (2 * qint64(drawn))), size - 1);
    if (drawn <= 1)
        return 0;
    return qBound(0, qRound(double(offset) * (size - 1) / (drawn - 1)), size - 1);
}

void setButtonFlag(Qt::MouseButton button, bool down, bool *left, bool *middle, bool *right)
{
    if (button == Qt::LeftButton)
        *left = down;
    else if (button == Qt::MiddleButton)
        *middle = down;
    else if (button == Qt::RightButton)
        *right = down;
}

} // namespace

VncView::VncView(QWidget *parent)
    : QWidget(parent)
{
    setMinimumSize(640, 360);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setFocus();
    logo = QPixmap(QStringLiteral(":/icons/brantle.png"));
}

void VncView::setClient(VncClient *client)
{
    if (this->client) {
        disconnect(this->client, &VncClient::connected, this, &VncView::onSessionOpened);
        disconnect(this->client, &VncClient::disconnected, this, &VncView::onSessionClosed);
    }
    this->client = client;
    sessionOpen = false;
    if (client) {
        connect(client, &VncClient::connected, this, &VncView::onSessionOpened);
        connect(client, &VncClient::disconnected, this, &VncView::onSessionClosed);
    }
}

void VncView::onSessionOpened()
{
    sessionOpen = true;
}

// What the ended session held down went with it.
void VncView::onSessionClosed()
{
    sessionOpen = false;
    heldKeys.clear();
    leftDown = middleDown = rightDown = false;
}

void VncView::setFrame(const QImage &img)
{
    QMutexLocker lock(&frameMutex);
    QRegion changed;
    const bool followsOn = client && img.size() == frame.size() && client->changeBetween(frame, img, &changed);
    frame = img;
    if (followsOn)
        update(widgetArea(changed));
    else
        update();
}

// The part of the widget that a change of frame pixels repaints: each rectangle widened by
// one frame pixel, whose neighbours the smooth scaling blends in, and one widget pixel for
// rounding. Under frameMutex.
QRegion VncView::widgetArea(const QRegion &frameArea) const
{
    const QRect placed = placement(frame.size(), size(), size());
    if (frame.isNull() || placed.isEmpty())
        return QRegion();
    const double sx = double(placed.width()) / frame.width();
    const double sy = double(placed.height()) / frame.height();
    auto toWidget = [&](const QRect &r) {
        const int left = int(std::floor((r.left() - 1) * sx)) - 1;
        const int top = int(std::floor((r.top() - 1) * sy)) - 1;
        const int right = int(std::ceil((r.left() + r.width() + 1) * sx)) + 1;
        const int bottom = int(std::ceil((r.top() + r.height() + 1) * sy)) + 1;
        return QRect(placed.left() + left, placed.top() + top, right - left, bottom - top) & placed;
    };
    // Past a few rectangles one box costs less to repaint than their outline to clip.
    if (frameArea.rectCount() > maxRepaintRects)
        return toWidget(frameArea.boundingRect());
    QRegion area;
    for (const QRect &r : frameArea)
        area += toWidget(r);
    return area;
}

QRect VncView::placement(const QSize &source, const QSize &box, const QSize &area)
{
    const QSize size = source.scaled(box, Qt::KeepAspectRatio);
    const int left = (area.width() - 1) / 2 - (size.width() - 1) / 2;
    const int top = (area.height() - 1) / 2 - (size.height() - 1) / 2;
    return QRect(QPoint(left, top), size);
}

void VncView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);

    QMutexLocker lock(&frameMutex);
    if (frame.isNull() && !logo.isNull()) {
        const QSize box((width() + 1) / 2, (height() + 1) / 2);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(placement(logo.size(), box, size()), logo);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    target = placement(frame.size(), size(), size());
    // Frames are opaque: read as RGB32, the same pixels take the toolkit's fast scaling
    // path, about three times as fast as ARGB32. The header shares the frame's pixels.
    const QImage opaque(frame.constBits(), frame.width(), frame.height(), frame.bytesPerLine(),
                        QImage::Format_RGB32);
    painter.drawImage(target, opaque);
}

bool VncView::mapToRemote(const QPoint &pos, int *x, int *y)
{
    return mapPosition(pos, false, x, y);
}

bool VncView::mapPosition(const QPoint &pos, bool toNearestEdge, int *x, int *y)
{
    QMutexLocker lock(&frameMutex);
    if (frame.isNull() || target.isNull())
        return false;
    QPoint inside = pos;
    if (toNearestEdge) {
        inside.setX(qBound(target.left(), pos.x(), target.right()));
        inside.setY(qBound(target.top(), pos.y(), target.bottom()));
    } else if (!target.contains(pos)) {
        return false;
    }
    *x = scaleToFrame(inside.x() - target.left(), target.width(), frame.width());
    *y = scaleToFrame(inside.y() - target.top(), target.height(), frame.height());
    return true;
}

bool VncView::anyButtonDown() const
{
    return leftDown || middleDown || rightDown;
}

// While the server holds a button of ours the pointer is the server's until that button
// is let go: outside the picture it stays on the nearest edge, so drags and releases
// reach the server wherever the mouse goes.
bool VncView::mapPointer(const QMouseEvent *event, bool buttonWasDown, int *x, int *y)
{
    if (!client || !mapPosition(event->position().toPoint(), buttonWasDown, x, y))
        return false;
    releaseModifiersUp(event->modifiers());
    return true;
}

void VncView::sendPointer(const QMouseEvent *event, bool buttonWasDown)
{
    int x = 0;
    int y = 0;
    if (mapPointer(event, buttonWasDown, &x, &y))
        client->sendPointerButtons(x, y, leftDown, middleDown, rightDown);
}

void VncView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    // Only a press that reaches the server holds its button there. One on the margin
    // stays local, and so do its moves and its release: no remote window gets a click
    // the user aimed beside the picture.
    int x = 0;
    int y = 0;
    if (mapPointer(event, anyButtonDown(), &x, &y)) {
        setButtonFlag(event->button(), true, &leftDown, &middleDown, &rightDown);
        client->sendPointerButtons(x, y, leftDown, middleDown, rightDown);
    }
    event->accept();
}

void VncView::mouseReleaseEvent(QMouseEvent *event)
{
    const bool wasDown = anyButtonDown();
    setButtonFlag(event->button(), false, &leftDown, &middleDown, &rightDown);
    sendPointer(event, wasDown);
    event->accept();
}

void VncView::mouseMoveEvent(QMouseEvent *event)
{
    sendPointer(event, anyButtonDown());
    event->accept();
}

void VncView::wheelEvent(QWheelEvent *event)
{
    int x = 0;
    int y = 0;
    if (!client || !mapToRemote(event->position().toPoint(), &x, &y)) {
        event->ignore();
        return;
    }
    releaseModifiersUp(event->modifiers());
    int delta = event->angleDelta().y();
    if (delta == 0)
        delta = event->pixelDelta().y();
    event->accept();
    if (delta == 0)
        return;
    int steps = delta / WheelNotch;
    if (steps == 0)
        steps = delta > 0 ? 1 : -1;
    client->sendWheel(x, y, steps);
}

quint32 VncView::qtKeyToKeysym(QKeyEvent *event) const
{
    const int key = event->key();
    if (key >= Qt::Key_Space && key <= Qt::Key_At)
        return quint32(key);
    // X servers type the keysym they are given: a capital must be sent as one, while
    // Shift and Caps Lock still reach the server as keys of their own.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
        return letterKeysym(key, event->text(), shift != capsLockOn);
    }
    if (key >= Qt::Key_BracketLeft && key <= Qt::Key_AsciiTilde)
        return quint32(key);
    if (const quint32 keysym = specialKeysym(key)) {
        // Shift_R, Control_R and Alt_R follow their left-hand keysyms.
        const bool pair = key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt;
        return pair && isRightHandModifier(event) ? keysym + 1 : keysym;
    }

    // Other keys go by the character they type. A release carries no reliable text; the
    // press's keysym is remembered for it instead (handleKey).
    if (event->type() != QEvent::KeyPress)
        return 0;
    const QList<uint> codePoints = event->text().toUcs4();
    if (codePoints.isEmpty())
        return 0;
    return characterKeysym(codePoints.first());
}

void VncView::keyPressEvent(QKeyEvent *event)
{
    handleKey(event, true);
}

void VncView::keyReleaseEvent(QKeyEvent *event)
{
    handleKey(event, false);
}

void VncView::handleKey(QKeyEvent *event, bool down)
{
    // A held key repeats as X clients see it: one more press of the same keysym per
    // repeat, one release at the end. The releases between repeats are dropped.
    if (event->isAutoRepeat() && (!down || !client)) {
        event->accept();
        return;
    }
    if (!client) {
        if (down)
            QWidget::keyPressEvent(event);
        else
            QWidget::keyReleaseEvent(event);
        return;
    }

    const quint64 physical = physicalKey(event);
    // A modifier key's own event reports its modifier as this key leaves it, which says
    // nothing of the other key of its pair: that one is let go by its own release.
    releaseModifiersUp(event->modifiers() | modifierOfKey(event->key()), physical);
    if (down && !event->isAutoRepeat())
        noteCapsLock(event);
    quint32 keysym = 0;
    if (down) {
        keysym = event->isAutoRepeat() ? heldKeysym(physical) : 0;
        if (keysym == 0)
            keysym = qtKeyToKeysym(event);
        if (keysym != 0) {
            heldKeys.removeIf([physical](const HeldKey &held) { return held.physical == physical; });
            heldKeys.append({physical, keysym});
        }
    } else {
        for (qsizetype i = 0; i < heldKeys.size(); ++i) {
            if (heldKeys.at(i).physical == physical) {
                keysym = heldKeys.takeAt(i).keysym;
                break;
            }
        }
        if (keysym == 0)
            keysym = qtKeyToKeysym(event);
    }
    if (keysym != 0)
        client->sendKey(keysym, down);
    event->accept();
}

quint32 VncView::heldKeysym(quint64 physical) const
{
    for (const HeldKey &held : heldKeys) {
        if (held.physical == physical)
            return held.keysym;
    }
    return 0;
}

// Caps Lock gives no modifier flag of its own: the view follows its presses, and the
// case of the letters typed without Control, which also shows a change made elsewhere.
void VncView::noteCapsLock(const QKeyEvent *event)
{
    if (event->key() == Qt::Key_CapsLock) {
        capsLockOn = !capsLockOn;
        return;
    }
    if (event->modifiers().testFlag(Qt::ControlModifier))
        return;
    const int fromText = capsLockFromText(event->text(), event->modifiers().testFlag(Qt::ShiftModifier));
    if (fromText >= 0)
        capsLockOn = fromText == 1;
}

// A window manager that takes a shortcut such as Alt+Tab takes the modifier's release
// with it. What the desktop reports as up is let go on the server, latest press first;
// `except` is the physical key of the event at hand, whose own release follows.
void VncView::releaseModifiersUp(Qt::KeyboardModifiers down, quint64 except)
{
    for (qsizetype i = heldKeys.size() - 1; i >= 0; --i) {
        const HeldKey held = heldKeys.at(i);
        const Qt::KeyboardModifier modifier = modifierOf(held.keysym);
        if (held.physical == except || modifier == Qt::NoModifier || down.testFlag(modifier))
            continue;
        heldKeys.removeAt(i);
        if (client)
            client->sendKey(held.keysym, false);
    }
}

void VncView::releaseHeldKeys()
{
    // Latest press first, so a modifier is lifted after the keys it modified.
    while (!heldKeys.isEmpty()) {
        const HeldKey held = heldKeys.takeLast();
        if (client)
            client->sendKey(held.keysym, false);
    }
}

bool VncView::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab belong to the remote screen while a session is open; without one
    // they lead a keyboard user on to the rest of the window.
    if (sessionOpen)
        return false;
    return QWidget::focusNextPrevChild(next);
}

void VncView::focusInEvent(QFocusEvent *event)
{
    // Modifiers let go while the keys went elsewhere are let go on the server too.
    releaseModifiersUp(QGuiApplication::queryKeyboardModifiers());
    QWidget::focusInEvent(event);
}

void VncView::focusOutEvent(QFocusEvent *event)
{
    // Keys still down would stay down on the server while the user works elsewhere.
    releaseHeldKeys();
    releaseKeyboard();
    QWidget::focusOutEvent(event);
}
