/*
 * Prepares, runs and interrupts HTTP transfers on a reusable libcurl easy handle. The request
 * functions reset the handle and set its options; responseThrow() then performs the transfer,
 * during which libcurl calls back into static functions that receive the helper as their user
 * pointer. Body bytes stream to the caller's sink, while header bytes are collected and parsed
 * once the transfer ends. The stop flag and byte counters are the state shared with other threads
 * and sit behind one mutex. A semaphore-backed pool lends helpers to a limited number of users.
 */
#include "foundation/CURLHelper.h"

#include "foundation/UserError.h"

#include <curl/curl.h>

#include <QBuffer>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUrl>

namespace {

// libcurl treats any return value other than the byte count it passed as an error and ends the
// transfer.
size_t header_callback(char* data, size_t size, size_t count, void* buffer)
{
    const size_t n = size * count;
    static_cast<QByteArray*>(buffer)->append(data, qsizetype(n));
    return n;
}

} // namespace

CURLHelper::CURLHelper() = default;

CURLHelper::~CURLHelper()
{
    if (m_headerList)
        curl_slist_free_all(m_headerList);
    if (m_curl)
        curl_easy_cleanup(m_curl);
}

void CURLHelper::initLibCurl() { curl_global_init(CURL_GLOBAL_ALL); }

bool CURLHelper::reset()
{
    if (!m_curl) {
        m_curl = curl_easy_init();
        if (!m_curl)
            return false;
    } else {
        // Nothing of the previous request (its body, its method) carries over.
        curl_easy_reset(m_curl);
    }
    m_headers.clear();
    m_statusCode = 0;
    m_statusText.clear();
    {
        // Clearing the flag here means a stop() made before preparation has no effect on the new
        // request.
        QMutexLocker lock(&m_lock);
        m_stopped = false;
        m_sent = 0;
        m_recv = 0;
    }
    // Safe to free only after the handle was reset above, as libcurl does not copy the header list
    // and would keep pointing at it.
    if (m_headerList) {
        curl_slist_free_all(m_headerList);
        m_headerList = nullptr;
    }
    m_body.clear();
    m_sink = nullptr;
    m_source = nullptr;
    return true;
}

bool CURLHelper::requestBase(QByteArray const& url, QList<QByteArray> const& headers)
{
    if (!reset())
        return false;
    CURL* curl = m_curl;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // No signals: transfers run on worker threads, and time-outs must not use alarms.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(kDefaultTotalTimeoutMs));
    // A stop must end a transfer that receives nothing, too.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CURLHelper::progressIO);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

    m_url = url;
    curl_easy_setopt(curl, CURLOPT_URL, m_url.constData());

    for (QByteArray const& line : headers) {
        // Append returns null on failure; assigning that directly would lose the lines gathered so
        // far.
        curl_slist* next = curl_slist_append(m_headerList, line.constData());
        if (next)
            m_headerList = next;
    }
    if (m_headerList)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, m_headerList);
    return true;
}

bool CURLHelper::request(QByteArray const& url, QByteArray const& body, QList<QByteArray> headers)
{
    if (!body.isEmpty())
        headers.append("Content-Length: " + QByteArray::number(body.size()));
    if (!requestBase(url, headers))
        return false;
    // libcurl does not copy POSTFIELDS data, so the body lives in a member until the transfer is
    // over.
    m_body = body;
    if (!m_body.isEmpty()) {
        // An explicit size lets the body contain zero bytes; without it libcurl would measure it
        // with strlen().
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_body.constData());
    }
    return true;
}

bool CURLHelper::request(QByteArray const& url, QHash<QByteArray, QByteArray> const& fields, QList<QByteArray> headers)
{
    return request(url, encodeUrlData(fields), std::move(headers));
}

bool CURLHelper::request(QByteArray const& url, QIODevice& source, long long size, QList<QByteArray> headers)
{
    headers.append("Content-Length: " + QByteArray::number(size));
    if (!requestBase(url, headers))
        return false;
    // Must follow requestBase(), whose reset clears the source. Only a pointer is kept, so the
    // device has to outlive the transfer.
    m_source = &source;
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CURLHelper::readDataIO);
    curl_easy_setopt(m_curl, CURLOPT_READDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
    return true;
}

void CURLHelper::setConnectTimeout(int seconds)
{
    // Works only after a request() call: before the first there is no handle, and a later one
    // resets the option.
    if (m_curl)
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, long(seconds));
}

void CURLHelper::setConnectTimeoutMs(int ms)
{
    if (m_curl)
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, long(ms));
}

void CURLHelper::setTotalTimeout(int seconds) { setTotalTimeoutMs(seconds * 1000); }

void CURLHelper::setTotalTimeoutMs(int ms)
{
    if (m_curl)
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, long(ms));
}

void CURLHelper::responseThrow(QIODevice& sink)
{
    if (!m_curl)
        vm::fail(QStringLiteral("CURL: no request prepared"));
    m_sink = &sink;
    QByteArray headerBlock;
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CURLHelper::writeDataIO);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &headerBlock);

    const CURLcode rc = curl_easy_perform(m_curl);
    m_sink = nullptr;

    // Headers are parsed before the result is checked, so a transfer that breaks off halfway
    // through its body throws but still leaves its status code and headers readable.
    m_headers.clear();
    m_statusCode = 0;
    m_statusText.clear();
    parseHeaders(headerBlock);

    if (rc != CURLE_OK)
        vm::fail(QStringLiteral("CURL: %1").arg(QString::fromUtf8(curl_easy_strerror(rc))));
}

void CURLHelper::parseHeaders(QByteArray const& block)
{
    // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; the text may be missing, as in HTTP/2
    // replies.
    static const QRegularExpression statusLine(
        QStringLiteral("^HTTP[^ ]+ (\\d+) ?(.*)$"), QRegularExpression::CaseInsensitiveOption);
    qsizetype pos = 0;
    while (pos < block.size()) {
        qsizetype end = block.indexOf('\n', pos);
        end = end < 0 ? block.size() : end + 1;
        const QByteArray line = block.mid(pos, end - pos);
        pos = end;

        // A later status line (after an interim 100) replaces an earlier one.
        const QRegularExpressionMatch m = statusLine.match(QString::fromLatin1(line));
        if (m.hasMatch()) {
            m_statusCode = m.captured(1).toInt();
            m_statusText = m.captured(2).trimmed();
        }
        // Splitting at the first colon keeps colons inside a value. A repeated name keeps its last
        // value, and names are stored in the case received.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            m_headers.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
}

QByteArray CURLHelper::responseBytesThrow()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    responseThrow(buffer);
    buffer.close();
    return bytes;
}

// A return shorter than the chunk makes libcurl fail the transfer, which is how a stop, a missing
// sink or a short write ends it.
size_t CURLHelper::writeDataIO(char* data, size_t size, size_t count, void* self)
{
    auto* h = static_cast<CURLHelper*>(self);
    if (h->isStopped() || !h->m_sink)
        return 0;
    const qint64 written = h->m_sink->write(data, qint64(size * count));
    if (written < 0)
        return 0;
    QMutexLocker lock(&h->m_lock);
    h->m_recv += written;
    return size_t(written);
}

size_t CURLHelper::readDataIO(char* data, size_t size, size_t count, void* self)
{
    auto* h = static_cast<CURLHelper*>(self);
    if (h->isStopped() || !h->m_source)
        return CURL_READFUNC_ABORT;
    // Zero bytes tells libcurl the upload data has ended; a negative result is an error and aborts
    // instead.
    const qint64 n = h->m_source->read(data, qint64(size * count));
    if (n < 0)
        return CURL_READFUNC_ABORT;
    QMutexLocker lock(&h->m_lock);
    h->m_sent += n;
    return size_t(n);
}

int CURLHelper::progressIO(void* self, long long, long long, long long, long long)
{
    // Any non-zero value makes libcurl abort the transfer.
    return static_cast<CURLHelper*>(self)->isStopped() ? 1 : 0;
}

void CURLHelper::stop()
{
    QMutexLocker lock(&m_lock);
    m_stopped = true;
}

bool CURLHelper::isStopped() const
{
    QMutexLocker lock(&m_lock);
    return m_stopped;
}

qint64 CURLHelper::totalSent() const
{
    QMutexLocker lock(&m_lock);
    return m_sent;
}

qint64 CURLHelper::totalRecv() const
{
    QMutexLocker lock(&m_lock);
    return m_recv;
}

QByteArray CURLHelper::encodeUrlData(QHash<QByteArray, QByteArray> const& fields)
{
    // Encoded as the text of a URL is: characters that URLs allow (& = / ? + among
    // them) stay, a space and everything else become escapes of their UTF-8 bytes.
    static const QByteArray keep = "!#$&'()*+,/:;=?@[]~";
    QString out;
    bool first = true;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        const QString key = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(it.key()), keep));
        const QString value = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(it.value()), keep));
        // The three-argument arg() replaces all markers in one pass. Chained calls would take an
        // escape such as "%20" in an encoded key for another marker. Pairs come out in hash order,
        // which is not fixed.
        out += QStringLiteral("%1%2=%3").arg(first ? QString() : QStringLiteral("&"), key, value);
        first = false;
    }
    return out.toLatin1();
}

CURLHelperPool::CURLHelperPool(int size)
    : m_size(size)
    , m_permits(size)
{
}

QSharedPointer<CURLHelper> CURLHelperPool::acquire()
{
    // Wait for the permit before locking: waiting with the mutex held would keep release() from
    // returning a helper.
    m_permits.acquire();
    QMutexLocker lock(&m_mutex);
    // Helpers are made on demand: holding a permit while none is idle means the pool has not yet
    // reached its size.
    if (m_idle.isEmpty())
        m_idle.append(QSharedPointer<CURLHelper>::create());
    return m_idle.takeFirst();
}

void CURLHelperPool::release(QSharedPointer<CURLHelper> helper)
{
    {
        // The helper is back in the list before its permit is released, so a woken acquire() finds
        // it instead of creating an extra one.
        QMutexLocker lock(&m_mutex);
        m_idle.append(std::move(helper));
    }
    m_permits.release();
}
