#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QWidget>

// Key events as a desktop delivers them: with the text they type and the scan code of
// the physical key (X11 key codes of a PC keyboard), so that each key is told apart. The
// modifiers are the state before the event, as X11 reports it; QKeyEvent::modifiers()
// flips a modifier key's own flag, so Shift's press reads Shift down, its release (given
// Qt::ShiftModifier) Shift up.
struct KeyStep
{
    QEvent::Type type;
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 scanCode;
    QString text;
    bool autoRepeat = false;
    // The key's own X11 keysym (QKeyEvent::nativeVirtualKey), where a step gives it.
    quint32 nativeKey = 0;
};

// Scan codes of a PC keyboard's keys: the X11 key codes, which Qt reports as native scan
// codes and X servers such as Xvnc type with.
enum Scan : quint32 {
    ScanExclam = 10, // the 1 key
    ScanBackspace = 22,
    ScanTab = 23,
    ScanW = 25,
    ScanE = 26,
    ScanR = 27,
    ScanT = 28,
    ScanI = 31,
    ScanO = 32,
    ScanControl = 37,
    ScanA = 38,
    ScanS = 39,
    ScanD = 40,
    ScanH = 43,
    ScanL = 46,
    ScanQuote = 48,
    ScanGrave = 49,
    ScanShift = 50,
    ScanX = 53,
    ScanC = 54,
    ScanB = 56,
    ScanComma = 59,
    ScanAlt = 64,
    ScanSpace = 65,
    ScanShiftRight = 62,
    ScanAltRight = 108, // on many layouts this key types AltGr instead
    ScanCapsLock = 66,
    ScanF5 = 71,
    ScanControlRight = 105,
    ScanAltGr = 108,
};

inline KeyStep press(int key, quint32 scan, const QString &text = QString(), Qt::KeyboardModifiers mods = {})
{
    return {QEvent::KeyPress, key, mods, scan, text};
}

inline KeyStep release(int key, quint32 scan, const QString &text = QString(), Qt::KeyboardModifiers mods = {})
{
    return {QEvent::KeyRelease, key, mods, scan, text};
}

// The step as X11 delivers it, with the keysym of the key itself.
inline KeyStep withKeysym(KeyStep step, quint32 keysym)
{
    step.nativeKey = keysym;
    return step;
}

inline KeyStep repeated(KeyStep step)
{
    step.autoRepeat = true;
    return step;
}

// Press and release of one key.
inline QList<KeyStep> tap(int key, quint32 scan, const QString &text = QString(), Qt::KeyboardModifiers mods = {})
{
    return {press(key, scan, text, mods), release(key, scan, text, mods)};
}

// Sends the steps to the receiver; a release goes where the focus is by then, as a real
// one would.
inline void sendKeySteps(QWidget *receiver, const QList<KeyStep> &steps)
{
    for (const KeyStep &step : steps) {
        QKeyEvent event(step.type, step.key, step.modifiers, step.scanCode, step.nativeKey, 0, step.text,
                        step.autoRepeat);
        QWidget *target = step.type == QEvent::KeyRelease && QApplication::focusWidget() ? QApplication::focusWidget()
                                                                                        : receiver;
        QCoreApplication::sendEvent(target, &event);
    }
}

Q_DECLARE_METATYPE(QList<KeyStep>)
