#pragma once

#include <QByteArray>
#include <QString>

#include <libssh2_sftp.h>

// An open remote file or directory, closed exactly once.
class SftpHandle
{
public:
    SftpHandle() = default;
    ~SftpHandle() { close(); }
    SftpHandle(const SftpHandle &) = delete;
    SftpHandle &operator=(const SftpHandle &) = delete;

    // The path travels as UTF-8 up to its first zero byte.
    static LIBSSH2_SFTP_HANDLE *open(LIBSSH2_SFTP *sftp, const QString &path,
                                     unsigned long flags, long mode, int type)
    {
        const QByteArray utf8 = path.toUtf8();
        return libssh2_sftp_open_ex(sftp, utf8.constData(), qstrlen(utf8.constData()), flags,
                                    mode, type);
    }

    explicit SftpHandle(LIBSSH2_SFTP_HANDLE *handle) : m_handle(handle) {}

    LIBSSH2_SFTP_HANDLE *get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

    // The server's verdict on the close: 0 when it went well.
    int close()
    {
        if (!m_handle)
            return 0;
        const int rc = libssh2_sftp_close_handle(m_handle);
        m_handle = nullptr;
        return rc;
    }

private:
    LIBSSH2_SFTP_HANDLE *m_handle = nullptr;
};
