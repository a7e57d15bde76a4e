#include "vnclibrarylog.h"

#include "logfile.h"

#include <QString>

#include <rfb/rfbclient.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace {

thread_local int messagesOnThisThread = 0;
thread_local QString lastMessageOnThisThread;
thread_local std::function<bool()> quietOnThisThread;

// Called by the library from every VNC thread; logLine takes the log's lock.
void writeLibraryMessage(const char *format, ...)
{
    if (!rfbEnableClientLogging || !format || (quietOnThisThread && quietOnThisThread()))
        return;
    ++messagesOnThisThread;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(size_t(size > 0 ? size : 0) + 1, '\0');
    if (size > 0)
        std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);

    // One message, one entry: the lines of a server's text (a refusal reason, a desktop
    // name) stay the continuation of the message that quotes them, and cannot pass for a
    // message of the library's own.
    const QString message = QString::fromLocal8Bit(text.data()).trimmed();
    if (message.isEmpty())
        return;
    lastMessageOnThisThread = message;
    logLine(QStringLiteral("LIBVNC: ") + message);
}

} // namespace

void routeVncLibraryLog()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        rfbClientLog = writeLibraryMessage;
        rfbClientErr = writeLibraryMessage;
    });
}

int vncLibraryMessagesOnThisThread()
{
    return messagesOnThisThread;
}

QString vncLibraryLastMessageOnThisThread()
{
    return lastMessageOnThisThread;
}

void setVncLibraryQuietOnThisThread(std::function<bool()> quiet)
{
    quietOnThisThread = std::move(quiet);
}
