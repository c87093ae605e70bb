#pragma once

#include "foundation/PlistCFType.h"

#include <QString>

// A request channel to a peer process over two anonymous pipes. Each message, both ways, is a 4-byte signed
// length in the machine's byte order and then a property list of that many bytes: requests go out as XML,
// responses may be XML or binary. Every wait for readiness has the time-out (0 or less: no limit). Nothing
// throws: failures are false, 0 or an empty value. A descriptor of 0 means "not open".
class mobiledevice_pipe
{
public:
    explicit mobiledevice_pipe(int timeoutMs);
    ~mobiledevice_pipe();
    mobiledevice_pipe(const mobiledevice_pipe&) = delete;
    mobiledevice_pipe& operator=(const mobiledevice_pipe&) = delete;

    bool create(); // both pipes; then the peer's descriptor texts are set
    bool connect(); // nothing to wait for: true
    void close();

    int read(char* buf, int len); // bytes read before the end, an error or a time-out
    int write(const char* buf, int len, bool sync); // one write() call; 0 on time-out or failure

    bool writeRequest(PlistCFType request);
    PlistCFType readReponse(); // empty on time-out, end, a length of 0 or less, or one above 16 MiB

    // Decimal texts for the peer's command line: the end it reads requests from, the end it writes responses to.
    QString peerReadEnd;
    QString peerWriteEnd;

private:
    bool waitFor(int fd, short events);

    int m_timeoutMs;
    int m_response[2] = { 0, 0 }; // this side reads [0], the peer writes [1]
    int m_request[2] = { 0, 0 }; // the peer reads [0], this side writes [1]
};
