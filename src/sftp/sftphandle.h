#pragma once

#include "sshsession.h"

#include <QByteArray>
#include <QString>

#include <libssh2_sftp.h>

// An open remote file or directory on a session's SFTP channel, closed exactly once.
// A failed open or close is reported to the session at once, so that a server gone
// silent is noticed before anything else waits on it.
class SftpHandle
{
public:
    // The path travels as UTF-8 up to its first zero byte.
    SftpHandle(SshSession &session, const QString &path, unsigned long flags, long mode,
               int type)
        : m_session(session)
    {
        const QByteArray utf8 = path.toUtf8();
        m_handle = libssh2_sftp_open_ex(session.sftp(), utf8.constData(),
                                        qstrlen(utf8.constData()), flags, mode, type);
        if (!m_handle)
            session.cutLineIfTimedOut();
    }
    ~SftpHandle() { close(); }
    SftpHandle(const SftpHandle &) = delete;
    SftpHandle &operator=(const SftpHandle &) = delete;

    LIBSSH2_SFTP_HANDLE *get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

    // The server's verdict on the close: 0 when it went well. After a time-out the line
    // is already cut and the close fails at once instead of waiting for an answer.
    int close()
    {
        if (!m_handle)
            return 0;
        m_session.cutLineIfTimedOut();
        const int rc = libssh2_sftp_close_handle(m_handle);
        m_handle = nullptr;
        if (rc != 0)
            m_session.cutLineIfTimedOut();
        return rc;
    }

private:
    SshSession &m_session;
    LIBSSH2_SFTP_HANDLE *m_handle = nullptr;
};
