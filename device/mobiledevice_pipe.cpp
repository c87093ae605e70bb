/*
 * Exchanges length-prefixed property lists with a peer process over two pipes, one for each
 * direction. create() makes both and sets the descriptor numbers the peer has to be given;
 * writeRequest() then sends one message and readReponse() collects one. Transfers wait in
 * waitFor() first, which is where the time-out applies. read() loops until its full count has
 * come, while write() sends once, so their callers compare the returned count with the one they
 * asked for.
 */
#include "device/mobiledevice_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A response larger than this is refused before anything is allocated for it.
constexpr qint32 kMaxResponse = 16 * 1024 * 1024;

void closeFd(int& fd)
{
    if (fd != 0) {
        ::close(fd);
        fd = 0;
    }
}

} // namespace

mobiledevice_pipe::mobiledevice_pipe(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
}

mobiledevice_pipe::~mobiledevice_pipe() { close(); }

bool mobiledevice_pipe::create()
{
    close();
    if (::pipe(m_response) != 0) {
        m_response[0] = m_response[1] = 0;
        return false;
    }
    if (::pipe(m_request) != 0) {
        m_request[0] = m_request[1] = 0;
        // The response pipe already exists at this point; closing it leaves nothing open after a
        // failed create().
        close();
        return false;
    }
    peerReadEnd = QString::number(m_request[0]);
    peerWriteEnd = QString::number(m_response[1]);
    return true;
}

bool mobiledevice_pipe::connect() { return true; }

void mobiledevice_pipe::close()
{
    closeFd(m_response[0]);
    closeFd(m_response[1]);
    closeFd(m_request[0]);
    closeFd(m_request[1]);
}

bool mobiledevice_pipe::waitFor(int fd, short events)
{
    if (fd == 0)
        return false;
    pollfd p { fd, events, 0 };
    for (;;) {
        // poll() takes -1 as "wait without limit"; a time-out of 0 passed on unchanged would make
        // it return at once.
        const int r = ::poll(&p, 1, m_timeoutMs > 0 ? m_timeoutMs : -1);
        if (r < 0 && errno == EINTR)
            continue;
        // A peer that has gone away shows as POLLHUP/POLLERR: the read or write that follows sees it.
        return r > 0;
    }
}

int mobiledevice_pipe::read(char* buf, int len)
{
    int done = 0;
    while (done < len) {
        if (!waitFor(m_response[0], POLLIN))
            break;
        // A pipe may deliver less than was asked for: with 4 of 10 bytes in, the next round asks
        // for 6 at buf + 4. Each round has the full time-out again.
        const ssize_t r = ::read(m_response[0], buf + done, size_t(len - done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += int(r);
    }
    return done;
}

int mobiledevice_pipe::write(const char* buf, int len, bool sync)
{
    if (len < 1 || !waitFor(m_request[1], POLLOUT))
        return 0;
    ssize_t r;
    do {
        r = ::write(m_request[1], buf, size_t(len));
    } while (r < 0 && errno == EINTR);
    if (r < 1)
        return 0;
    if (sync)
        ::fsync(m_request[1]); // a pipe has nothing to flush; kept for descriptors that do
    return int(r);
}

bool mobiledevice_pipe::writeRequest(PlistCFType request)
{
    const QByteArray bytes = request.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0);
    if (bytes.isEmpty())
        return true;
    if (!waitFor(m_request[1], POLLOUT))
        return false;
    const qint32 length = qint32(bytes.size());
    char head[4];
    // The bytes keep the machine's own order: on a little-endian one a length of 300 goes out as
    // 2C 01 00 00.
    memcpy(head, &length, sizeof head);
    if (write(head, 4, true) != 4)
        return false;
    return write(bytes.constData(), bytes.size(), true) == bytes.size();
}

PlistCFType mobiledevice_pipe::readReponse()
{
    char head[4];
    if (read(head, 4) != 4)
        return PlistCFType();
    qint32 length = 0;
    memcpy(&length, head, sizeof length);
    if (length <= 0 || length > kMaxResponse)
        return PlistCFType();
    QByteArray bytes(length, Qt::Uninitialized);
    if (read(bytes.data(), length) != length)
        return PlistCFType();
    return PlistCFType::createCFPropertyList(bytes);
}
