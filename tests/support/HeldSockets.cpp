/*
 * Opens socket pairs, notes the device and inode behind their descriptors, and compares these
 * again later to tell whether a number still stands for the same socket. A pair with both ends
 * intact must also pass a byte each way, because a shutdown leaves descriptor and inode unchanged.
 * The destructor repeats the identity check before it closes an end.
 */
#include "tests/support/HeldSockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

namespace {

bool identify(int fd, unsigned long long& device, unsigned long long& inode)
{
    struct stat st; // filled by fstat
    if (::fstat(fd, &st) != 0)
        return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

// One byte from one end to the other, without blocking or a signal.
bool passes(int from, int to)
{
    const char out = 'x';
    // Without MSG_NOSIGNAL, sending after a shutdown would raise SIGPIPE and end the test process.
    if (::send(from, &out, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
        return false;
    char in = 0;
    return ::recv(to, &in, 1, MSG_DONTWAIT) == 1 && in == out;
}

} // namespace

HeldSockets::~HeldSockets()
{
    // Only the ends that are still ours: a number taken over is someone else's.
    for (const Pair& p : m_pairs) {
        for (const End& e : { p.a, p.b }) {
            unsigned long long device = 0, inode = 0;
            if (identify(e.fd, device, inode) && device == e.device && inode == e.inode)
                ::close(e.fd);
        }
    }
}

bool HeldSockets::add()
{
    int fds[2] = { -1, -1 };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    Pair p;
    p.a.fd = fds[0];
    p.b.fd = fds[1];
    // The pair is not in the list yet, so the destructor would not close these two.
    if (!identify(p.a.fd, p.a.device, p.a.inode) || !identify(p.b.fd, p.b.device, p.b.inode)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    m_pairs.push_back(p);
    return true;
}

QStringList HeldSockets::problems() const
{
    QStringList out;
    for (const Pair& p : m_pairs) {
        bool whole = true;
        for (const End& e : { p.a, p.b }) {
            unsigned long long device = 0, inode = 0;
            if (!identify(e.fd, device, inode)) {
                out << QStringLiteral("descriptor %1 was closed").arg(e.fd);
                whole = false;
            } else if (device != e.device || inode != e.inode) {
                out << QStringLiteral("descriptor %1 was closed and is now another file").arg(e.fd);
                whole = false;
            }
        }
        // Skipped for a broken pair, so that no byte goes into a file that took over the number.
        if (whole && (!passes(p.a.fd, p.b.fd) || !passes(p.b.fd, p.a.fd)))
            out << QStringLiteral("descriptors %1 and %2 were shut down").arg(p.a.fd).arg(p.b.fd);
    }
    return out;
}
