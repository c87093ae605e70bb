/*
 * Runs a small HTTP server on the loopback address, on a thread of its own, so a test can script
 * answers and inspect what a client sent. Bytes arriving on a socket are gathered until the
 * request is whole, which is then recorded, handed to the current handler and answered. A
 * connection serves one request. The handler and the recorded requests are shared with the test's
 * thread under one mutex, while sockets and timers stay on the server's thread.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace {

bool sameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool hasHeader(const QList<LoopbackHttpServer::Header>& headers, const QByteArray& name)
{
    for (const auto& h : headers) {
        if (sameName(h.first, name))
            return true;
    }
    return false;
}

} // namespace

// The first match wins, ignoring case. A missing header and an empty one look alike here;
// hasHeader tells them apart.
QByteArray LoopbackHttpServer::Request::header(const QByteArray& name) const
{
    for (const Header& h : headers) {
        if (sameName(h.first, name))
            return h.second;
    }
    return QByteArray();
}

bool LoopbackHttpServer::Request::hasHeader(const QByteArray& name) const { return ::hasHeader(headers, name); }

// Lives on the server's thread: accepts connections, reads requests, writes answers.
class LoopbackHttpServer::Worker : public QThread
{
public:
    Worker(LoopbackHttpServer* owner, QSemaphore* ready)
        : m_owner(owner)
        , m_ready(ready)
    {
    }

    // Written before the semaphore is released and read after it is acquired, so it needs no lock.
    // 0 means that listening failed.
    quint16 port = 0;

protected:
    void run() override
    {
        // Created inside run so that it belongs to this thread and its event loop. Port 0 lets the
        // system pick a free port.
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, 0))
            port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, this]() {
            // Several connections may be waiting by the time the signal is handled, hence the
            // loop.
            while (QTcpSocket* s = server.nextPendingConnection())
                serve(s);
        });
        // Released even when listening failed, or the constructor would block forever. The
        // semaphore is a local of that constructor, so it must not be touched after this.
        m_ready->release();
        if (port != 0)
            exec();
    }

private:
    struct Connection
    {
        QByteArray buffer;
        bool headerDone = false;
        bool continueSent = false;
        qint64 bodyLength = 0;
        Request request;
        bool answered = false;
    };

    void serve(QTcpSocket* socket)
    {
        // The readyRead lambda holds the parse state, so it lives as long as the socket's
        // connection to it.
        auto conn = std::make_shared<Connection>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, conn]() { onData(socket, *conn); });
    }

    // Runs again whenever more bytes arrive, so a request may come in pieces of any size; the
    // state in c tells where to resume.
    void onData(QTcpSocket* socket, Connection& c)
    {
        c.buffer += socket->readAll();
        if (c.answered)
            return;
        if (!c.headerDone) {
            const int end = c.buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = c.buffer.left(end).split('\n');
            // Drops the header block and its four-byte terminator, leaving whatever part of the
            // body has already come.
            c.buffer.remove(0, end + 4);
            // value() gives an empty array for a missing part, so a short request line yields
            // empty fields instead of an out-of-range access.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            c.request.method = first.value(0);
            c.request.path = first.value(1);
            c.request.version = first.value(2);
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const int colon = line.indexOf(':');
                if (colon > 0)
                    c.request.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
            }
            // A missing or non-numeric length becomes 0, and the request then counts as whole
            // without a body.
            c.bodyLength = c.request.header("Content-Length").toLongLong();
            c.headerDone = true;
        }
        if (c.buffer.size() < c.bodyLength) {
            // A client that sends this header may hold its body back until told to go on. The flag
            // keeps the interim reply to one, as this branch can run for several partial reads.
            if (!c.continueSent && sameName(c.request.header("Expect"), "100-continue")) {
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                c.continueSent = true;
            }
            return;
        }
        c.request.body = c.buffer.left(c.bodyLength);
        c.answered = true;
        // Recorded before the answer goes out, so a test that has received the reply finds its
        // request in the list.
        m_owner->store(c.request);
        answer(socket, m_owner->respond(c.request));
    }

    void answer(QTcpSocket* socket, const Response& r)
    {
        // The socket stays open in silence, which leaves the client to run into its own timeout.
        if (r.neverAnswer)
            return;
        // Raw bytes replace the whole answer, status line included. disconnectFromHost still sends
        // pending data before closing.
        if (!r.raw.isEmpty()) {
            socket->write(r.raw);
            socket->disconnectFromHost();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status);
        if (!r.reason.isEmpty())
            head += ' ' + r.reason;
        head += "\r\n";
        for (const Header& h : r.headers)
            head += h.first + ": " + h.second + "\r\n";
        if (!hasHeader(r.headers, "Content-Length") && !r.endless)
            head += "Content-Length: " + QByteArray::number(r.announcedLength >= 0 ? r.announcedLength : r.body.size())
                + "\r\n";
        if (!hasHeader(r.headers, "Connection"))
            head += "Connection: close\r\n";
        head += "\r\n";
        socket->write(head);

        // With a body of 10 bytes and an announced length of 100 this is false: the connection
        // stays open and the client waits for 90 bytes that never come.
        const bool complete = !r.endless && (r.announcedLength < 0 || r.announcedLength <= r.body.size());
        if (r.chunkSize <= 0 && !r.endless) {
            socket->write(r.body);
            if (complete)
                socket->disconnectFromHost();
            return;
        }
        // Dribble the body out from a timer of this thread.
        auto* timer = new QTimer(socket);
        timer->setInterval(r.chunkIntervalMs);
        const int chunk = r.chunkSize > 0 ? r.chunkSize : 4096;
        auto offset = std::make_shared<qint64>(0);
        // The timer is the socket's child and dies with it, so dribbling ends once the client is
        // gone.
        QPointer<QTcpSocket> guard(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [guard, timer, r, chunk, offset, complete]() {
            if (!guard)
                return;
            // A body of 10 bytes with chunks of 4 goes out as 4, 4 and 2; the next tick finds the
            // offset at 12 and finishes.
            if (*offset < r.body.size()) {
                guard->write(r.body.mid(*offset, chunk));
                *offset += chunk;
                return;
            }
            // Once the real body is spent, filler follows on each tick until the connection ends.
            if (r.endless) {
                guard->write(QByteArray(chunk, 'x'));
                return;
            }
            timer->stop();
            if (complete)
                guard->disconnectFromHost();
        });
        timer->start();
    }

    LoopbackHttpServer* m_owner;
    QSemaphore* m_ready;
};

// Blocks until the worker has tried to listen, so the port is settled when the constructor
// returns.
LoopbackHttpServer::LoopbackHttpServer()
{
    QSemaphore ready;
    auto* worker = new Worker(this, &ready);
    m_thread.reset(worker);
    worker->start();
    ready.acquire();
    m_port = worker->port;
}

// Waits for the thread to end, because the worker calls back into this object while it serves.
LoopbackHttpServer::~LoopbackHttpServer()
{
    m_thread->quit();
    m_thread->wait();
}

quint16 LoopbackHttpServer::port() const { return m_port; }

QString LoopbackHttpServer::hostSetting() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

QByteArray LoopbackHttpServer::url(const QByteArray& path) const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port) + path;
}

void LoopbackHttpServer::setResponse(const Response& response)
{
    setHandler([response](const Request&) { return response; });
}

void LoopbackHttpServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(handler);
}

// Called on the server's thread. The handler is copied under the lock but run outside it, so it
// may itself call setHandler or requests without deadlock. With no handler set, a default Response
// is sent.
LoopbackHttpServer::Response LoopbackHttpServer::respond(const Request& request)
{
    Handler h;
    {
        QMutexLocker lock(&m_mutex);
        h = m_handler;
    }
    return h ? h(request) : Response();
}

void LoopbackHttpServer::store(const Request& request)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int LoopbackHttpServer::requestCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_requests.size());
}

void LoopbackHttpServer::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}

// Counts the requests stored since the last clearRequests, not since this call. qWaitFor keeps
// processing events meanwhile, so a client living on the test's thread can still progress.
bool LoopbackHttpServer::waitForRequests(int count, int timeoutMs) const
{
    return QTest::qWaitFor([&]() { return requestCount() >= count; }, timeoutMs);
}

quint16 LoopbackHttpServer::closedPort()
{
    // Bind a free port and let it go again: nothing listens there afterwards.
    QTcpServer probe;
    // 0 tells the caller that no port could be bound.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
