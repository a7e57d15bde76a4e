#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QtGlobal>

#include <functional>

#include <libssh2.h>
#include <libssh2_sftp.h>

class SshSession;

// Stats many remote paths on a session's SFTP channel with several requests in flight,
// so that they cost a few round trips instead of one each: libssh2 (1.10) waits for the
// answer of every stat it sends before it sends the next. The requests and their replies
// travel on the channel itself, so nothing else may use the SFTP channel meanwhile, and
// once a run has not completed, only its close.
class SftpStatPipeline
{
public:
    enum class Result {
        Complete,   // every path answered
        Failed,     // the line failed, or a reply could not be read
        StrayReply, // a reply that answers none of the requests in flight
        Stopped     // the stop check said so between two replies
    };

    // What a path's stat gave: the target's attributes, or none where the server
    // answered with a status (no such file, no permission).
    using Answer = std::function<void(qsizetype index, const LIBSSH2_SFTP_ATTRIBUTES &attrs)>;

    // replyLimit: what the server may send, besides, for each reply in flight.
    SftpStatPipeline(SshSession &session, qint64 replyLimit, std::function<bool()> stop);

    // Paths as the server takes them (UTF-8, no zero byte). Calls answer for every path
    // whose stat the server answered with attributes, in the order the replies come.
    Result run(const QList<QByteArray> &paths, const Answer &answer);

    // Requests kept in flight at most: a few round trips for the largest real folders
    // (a thousand links), while a server that floods the line with replies to none of
    // them can make the library queue at most this many replies' worth before the cut.
    static constexpr int MaxInFlight = 128;

private:
    using InFlight = QHash<quint32, qsizetype>; // request id -> index of its path

    bool sendMore(const QList<QByteArray> &paths, qsizetype *next, InFlight *inFlight);
    bool receiveReply(QByteArray *reply, int inFlight);
    bool send(const QByteArray &requests, int inFlight);
    bool receive(char *buffer, qsizetype length, int inFlight);
    bool whole(qsizetype length, int inFlight, const std::function<qint64(qsizetype done)> &step);

    SshSession &m_session;
    LIBSSH2_CHANNEL *m_channel;
    qint64 m_replyLimit;
    std::function<bool()> m_stop;
};
