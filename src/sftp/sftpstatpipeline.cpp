#include "sftpstatpipeline.h"

#include "sshsession.h"

#include <QHash>
#include <QtEndian>

namespace {

// SFTP version 3 packets.
constexpr quint8 FxpStat = 17;
constexpr quint8 FxpStatus = 101;
constexpr quint8 FxpAttrs = 105;
// The largest packet libssh2 itself takes; no reply to a stat comes near it.
constexpr quint32 MaxPacket = 256 * 1024;
// Far from the library's own ids, which count up from zero on this channel.
constexpr quint32 FirstId = 0x80000000u;

void putU32(QByteArray *out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out->append(bytes, 4);
}

void appendStat(QByteArray *out, quint32 id, const QByteArray &path)
{
    putU32(out, quint32(1 + 4 + 4 + path.size()));
    out->append(char(FxpStat));
    putU32(out, id);
    putU32(out, quint32(path.size()));
    out->append(path);
}

// Reads the fields of an attribute record as libssh2 does: extended pairs are skipped.
class AttrReader
{
public:
    explicit AttrReader(const QByteArray &data, qsizetype at) : m_data(data), m_at(at) {}

    bool read(LIBSSH2_SFTP_ATTRIBUTES *attrs)
    {
        quint32 flags = 0;
        if (!u32(&flags))
            return false;
        attrs->flags = flags;
        quint32 a = 0;
        quint32 b = 0;
        if ((flags & LIBSSH2_SFTP_ATTR_SIZE) && !u64(&attrs->filesize))
            return false;
        if (flags & LIBSSH2_SFTP_ATTR_UIDGID) {
            if (!u32(&a) || !u32(&b))
                return false;
            attrs->uid = a;
            attrs->gid = b;
        }
        if (flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
            if (!u32(&a))
                return false;
            attrs->permissions = a;
        }
        if (flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
            if (!u32(&a) || !u32(&b))
                return false;
            attrs->atime = a;
            attrs->mtime = b;
        }
        return true;
    }

private:
    bool u32(quint32 *value)
    {
        if (m_data.size() - m_at < 4)
            return false;
        *value = qFromBigEndian<quint32>(m_data.constData() + m_at);
        m_at += 4;
        return true;
    }
    bool u64(libssh2_uint64_t *value)
    {
        if (m_data.size() - m_at < 8)
            return false;
        *value = qFromBigEndian<quint64>(m_data.constData() + m_at);
        m_at += 8;
        return true;
    }

    const QByteArray &m_data;
    qsizetype m_at;
};

} // namespace

SftpStatPipeline::SftpStatPipeline(SshSession &session, qint64 replyLimit, std::function<bool()> stop)
    : m_session(session)
    , m_channel(session.sftp() ? libssh2_sftp_get_channel(session.sftp()) : nullptr)
    , m_replyLimit(replyLimit)
    , m_stop(std::move(stop))
{
}

SftpStatPipeline::Result SftpStatPipeline::run(const QList<QByteArray> &paths, const Answer &answer)
{
    if (paths.isEmpty())
        return Result::Complete;
    if (!m_channel)
        return Result::Failed;
    InFlight inFlight;
    qsizetype next = 0;
    QByteArray reply;
    while (next < paths.size() || !inFlight.isEmpty()) {
        if (m_stop())
            return Result::Stopped;
        // Topped up in batches, so that the requests share SSH packets.
        if (next < paths.size() && inFlight.size() <= MaxInFlight / 2
            && !sendMore(paths, &next, &inFlight))
            return Result::Failed;
        if (!receiveReply(&reply, int(inFlight.size())))
            return Result::Failed;
        const quint8 type = quint8(reply.at(0));
        const auto request = inFlight.constFind(qFromBigEndian<quint32>(reply.constData() + 1));
        if (request == inFlight.cend() || (type != FxpAttrs && type != FxpStatus))
            return Result::StrayReply;
        const qsizetype index = request.value();
        inFlight.erase(request);
        if (type == FxpAttrs) {
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            if (!AttrReader(reply, 5).read(&attrs))
                return Result::Failed;
            answer(index, attrs);
        }
    }
    return Result::Complete;
}

bool SftpStatPipeline::sendMore(const QList<QByteArray> &paths, qsizetype *next, InFlight *inFlight)
{
    QByteArray requests;
    while (*next < paths.size() && inFlight->size() < MaxInFlight) {
        const quint32 id = FirstId + quint32(*next);
        appendStat(&requests, id, paths.at(*next));
        inFlight->insert(id, (*next)++);
    }
    return send(requests, int(inFlight->size()));
}

// One whole reply: its type, its request id and the rest.
bool SftpStatPipeline::receiveReply(QByteArray *reply, int inFlight)
{
    char header[4]; // the length of what follows
    if (!receive(header, 4, inFlight))
        return false;
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length < 5 || length > MaxPacket)
        return false;
    reply->resize(length);
    return receive(reply->data(), length, inFlight);
}

// The server reads requests while it answers earlier ones; while a write waits for room
// on the channel, the library takes in what arrives, within the same bound as a read.
bool SftpStatPipeline::send(const QByteArray &requests, int inFlight)
{
    return whole(requests.size(), inFlight, [&](qsizetype done) {
        return libssh2_channel_write(m_channel, requests.constData() + done, size_t(requests.size() - done));
    });
}

bool SftpStatPipeline::receive(char *buffer, qsizetype length, int inFlight)
{
    return whole(length, inFlight, [&](qsizetype done) {
        return libssh2_channel_read(m_channel, buffer + done, size_t(length - done));
    });
}

// Calls step until length bytes have gone through. While replies are in flight, each may
// bring its own SSH traffic; past that, replies to no request are filling the library's
// queue, and the line is cut.
bool SftpStatPipeline::whole(qsizetype length, int inFlight, const std::function<qint64(qsizetype done)> &step)
{
    for (qsizetype done = 0; done < length;) {
        m_session.limitReceiving(m_replyLimit * qMax(1, inFlight));
        const qint64 n = step(done);
        if (n <= 0) {
            m_session.cutLineIfTimedOut();
            return false;
        }
        done += n;
    }
    return true;
}
