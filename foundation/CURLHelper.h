#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QSharedPointer>
#include <QString>

class QIODevice;
struct curl_slist;

// One HTTP request at a time over a libcurl easy handle. The transfer runs on, and
// blocks, the caller's thread; another thread may stop it and read its counters.
//
// Order of calls: request(), optionally the time-outs, then responseThrow() or
// responseBytesThrow(). Preparing again resets everything of the last request.
// A non-empty body makes a POST, an empty one a GET; redirects are not followed, no
// cookies are kept, TLS verification stays on. A reply with an error status is no
// failure: the status code tells it. A failed transfer throws "CURL: <libcurl's text>".
class CURLHelper
{
public:
    CURLHelper();
    ~CURLHelper();

    // libcurl's global initialisation; once, at start-up, before any transfer.
    static void initLibCurl();

    // Each extra header line is complete ("Name: value") and sent as it stands.
    // False only when no easy handle could be made.
    bool request(QByteArray const& url, QByteArray const& body, QList<QByteArray> headers = {});
    bool request(QByteArray const& url, QHash<QByteArray, QByteArray> const& fields, QList<QByteArray> headers = {});
    // An upload (PUT) of size bytes read from the device.
    bool request(QByteArray const& url, QIODevice& source, long long size, QList<QByteArray> headers = {});

    // Limits the connection phase of the prepared request.
    void setConnectTimeout(int seconds);
    void setConnectTimeoutMs(int ms);
    // Limits the whole prepared transfer (kDefaultTotalTimeoutMs unless set).
    void setTotalTimeout(int seconds);
    void setTotalTimeoutMs(int ms);

    void responseThrow(QIODevice& sink);
    QByteArray responseBytesThrow();

    // Any thread. A stop ends the transfer at its next chunk (or progress check);
    // it lasts until the next preparation.
    void stop();
    bool isStopped() const;
    qint64 totalSent() const;
    qint64 totalRecv() const;

    // What the last transfer received: 0 and empty when no status line came.
    int statusCode() const { return m_statusCode; }
    QString statusText() const { return m_statusText; }
    QHash<QByteArray, QByteArray> responseHeaders() const { return m_headers; }

    static QByteArray encodeUrlData(QHash<QByteArray, QByteArray> const& fields);

    static constexpr int kDefaultTotalTimeoutMs = 60000;

private:
    bool requestBase(QByteArray const& url, QList<QByteArray> const& headers);
    bool reset();
    void parseHeaders(QByteArray const& block);

    static size_t writeDataIO(char* data, size_t size, size_t count, void* self);
    static size_t readDataIO(char* data, size_t size, size_t count, void* self);
    static int progressIO(void* self, long long, long long, long long, long long);

    mutable QMutex m_lock;
    void* m_curl = nullptr; // CURL*
    QByteArray m_url;
    QByteArray m_body;
    QHash<QByteArray, QByteArray> m_headers;
    int m_statusCode = 0;
    QString m_statusText;
    curl_slist* m_headerList = nullptr;
    bool m_stopped = false;
    QIODevice* m_sink = nullptr;
    QIODevice* m_source = nullptr;
    qint64 m_sent = 0;
    qint64 m_recv = 0;

    Q_DISABLE_COPY_MOVE(CURLHelper)
};

// Hands out at most size reusable helpers at once; acquire() waits while all are out.
class CURLHelperPool
{
public:
    explicit CURLHelperPool(int size);

    QSharedPointer<CURLHelper> acquire();
    void release(QSharedPointer<CURLHelper> helper);

private:
    int m_size;
    QSemaphore m_permits;
    QMutex m_mutex;
    QList<QSharedPointer<CURLHelper>> m_idle;
};
