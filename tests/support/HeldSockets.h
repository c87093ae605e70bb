#pragma once

#include <QStringList>

#include <vector>

// Socket pairs of the test's own, held open while the code under test runs, to
// catch a library that shuts down or closes a descriptor it no longer owns:
// such a descriptor is often one of these by then, since a new descriptor
// takes the lowest free number.
class HeldSockets
{
public:
    HeldSockets() = default;
    ~HeldSockets();
    HeldSockets(const HeldSockets&) = delete;
    HeldSockets& operator=(const HeldSockets&) = delete;

    // Opens one more pair; false when the system refused.
    bool add();
    int size() const { return int(m_pairs.size()); }
    // What went wrong with them, one line per end: closed, now another file,
    // or shut down (a byte no longer passes). Empty when all are as opened.
    QStringList problems() const;

private:
    struct End
    {
        int fd = -1;
        unsigned long long device = 0;
        unsigned long long inode = 0;
    };
    struct Pair
    {
        End a, b;
    };
    std::vector<Pair> m_pairs;
};
