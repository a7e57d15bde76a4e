#pragma once

#include <QtGlobal>

#include <rfb/rfb.h>

// The set-up that every in-process RFB server here shares: a LibVNCServer screen that
// listens on a free port of 127.0.0.1 only, with no HTTP or IPv6 listener, no soft
// cursor in the pixels and no deferred updates.
//
//   quint16 port = 0;
//   rfbSocket sock = LoopbackRfbScreen::listen(&port);        // before the screen
//   LoopbackRfbScreen::configure(screen);                      // then own fields
//   rfbInitServer(screen);
//   LoopbackRfbScreen::adopt(screen, sock);
class LoopbackRfbScreen
{
public:
    // A listening socket on 127.0.0.1 and a free port; RFB_INVALID_SOCKET or port 0 on
    // failure.
    static rfbSocket listen(quint16 *port);
    static void configure(rfbScreenInfoPtr screen);
    // VNC authentication against one password; the list (two entries, the second null)
    // and the text must outlive the screen.
    static void requirePassword(rfbScreenInfoPtr screen, char **list, char *password);
    // Hands the socket of listen() to a screen after rfbInitServer, which opened none.
    static void adopt(rfbScreenInfoPtr screen, rfbSocket sock);
};
