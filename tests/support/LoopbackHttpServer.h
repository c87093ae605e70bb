#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QThread;

// A small HTTP/1.1 server on 127.0.0.1 for tests. It runs in a thread of its own,
// so code under test may block the test's thread in a request (libcurl) or need the
// test's event loop (QNetworkAccessManager). It records every request and answers
// what the test says. One request per connection; the connection closes after the reply.
class LoopbackHttpServer
{
public:
    using Header = QPair<QByteArray, QByteArray>;

    struct Request
    {
        QByteArray method;
        QByteArray path; // with the query, as sent
        QByteArray version;
        QList<Header> headers; // in the order sent, names as sent
        QByteArray body;
        // The first header of that name (ignoring case), or a null array.
        QByteArray header(const QByteArray& name) const;
        bool hasHeader(const QByteArray& name) const;
    };

    struct Response
    {
        int status = 200;
        QByteArray reason = "OK";
        QList<Header> headers; // "Content-Length" and "Connection: close" are added unless given
        QByteArray body;
        // When set, sent as it stands instead (status lines and headers of its own).
        QByteArray raw;
        // Read the request and never answer; the connection stays open until the server goes.
        bool neverAnswer = false;
        // Send the body in pieces of this size, one every interval; with a body shorter
        // than announcedLength the rest never comes (the connection stays open).
        int chunkSize = 0;
        int chunkIntervalMs = 10;
        qint64 announcedLength = -1; // Content-Length to announce; -1: the body's size
        // After the body, keep sending filler bytes, one chunk per interval, for ever
        // (a download that does not end by itself).
        bool endless = false;
    };

    using Handler = std::function<Response(const Request&)>;

    // Starts listening on 127.0.0.1 at a free port; answers 200 OK with an empty body
    // until told otherwise.
    LoopbackHttpServer();
    ~LoopbackHttpServer();

    quint16 port() const;
    // "127.0.0.1:PORT", the form of the web-service host setting.
    QString hostSetting() const;
    // "http://127.0.0.1:PORT" + path.
    QByteArray url(const QByteArray& path) const;

    // The same answer for every request, or one computed per request (called on the
    // server's thread).
    void setResponse(const Response& response);
    void setHandler(Handler handler);

    QList<Request> requests() const;
    int requestCount() const;
    void clearRequests();
    // Processes the caller's events until count requests have arrived (or the time is up).
    bool waitForRequests(int count, int timeoutMs = 20000) const;

    // A port on 127.0.0.1 where nothing listens (a connection is refused).
    static quint16 closedPort();

private:
    class Worker;
    friend class Worker;

    mutable QMutex m_mutex;
    QList<Request> m_requests;
    Handler m_handler;
    quint16 m_port = 0;
    std::unique_ptr<QThread> m_thread;

    Response respond(const Request& request);
    void store(const Request& request);

    Q_DISABLE_COPY_MOVE(LoopbackHttpServer)
};
