#pragma once

#include <QList>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QWidget>

class VncClient;
class QKeyEvent;
class QMouseEvent;

// Paints the remote screen scaled into itself (aspect ratio kept, centred) and turns local
// mouse, wheel and key input into RFB input for the facade. While no frame is present it
// shows the logo and sends no pointer input.
class VncView : public QWidget
{
    Q_OBJECT
public:
    explicit VncView(QWidget *parent = nullptr);

    void setClient(VncClient *client);

    // Widget position to remote framebuffer pixel; false when there is no frame or the
    // position lies on the black margin.
    bool mapToRemote(const QPoint &pos, int *x, int *y);

    // X11 keysym for a key event, 0 for none.
    quint32 qtKeyToKeysym(QKeyEvent *event) const;

    // Where a picture of size `source` lands when fitted into `box` (aspect ratio kept,
    // integer arithmetic) and centred in a widget of size `area`.
    static QRect placement(const QSize &source, const QSize &box, const QSize &area);

public slots:
    void setFrame(const QImage &img);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QRegion widgetArea(const QRegion &frameArea) const;
    // As mapToRemote; with toNearestEdge, a position outside the picture maps to its
    // nearest edge pixel instead of failing.
    bool mapPosition(const QPoint &pos, bool toNearestEdge, int *x, int *y);
    bool anyButtonDown() const;
    bool mapPointer(const QMouseEvent *event, bool buttonWasDown, int *x, int *y);
    void sendPointer(const QMouseEvent *event, bool buttonWasDown);
    void handleKey(QKeyEvent *event, bool down);
    quint32 heldKeysym(quint64 physical) const;
    void noteCapsLock(const QKeyEvent *event);
    void releaseModifiersUp(Qt::KeyboardModifiers down, quint64 except = 0);
    void releaseHeldKeys();
    void onSessionOpened();
    void onSessionClosed();

    QImage frame;
    QMutex frameMutex;
    VncClient *client = nullptr;
    QRect target;
    QPixmap logo;
    // Buttons held on the server: set only by a press that reached it.
    bool leftDown = false;
    bool middleDown = false;
    bool rightDown = false;
    // Between the facade's connected and disconnected; Tab goes to the server only then.
    bool sessionOpen = false;
    // Caps Lock as the view last saw it, for the case of letters typed with Control.
    bool capsLockOn = false;
    // Keysym each physical key's press sent, in press order, so that its release (or a
    // focus loss) lifts the same key on the server, whatever the release event carries.
    struct HeldKey {
        quint64 physical;
        quint32 keysym;
    };
    QList<HeldKey> heldKeys;
};
