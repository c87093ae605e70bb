/*
 * Runs the HTTP helper against a server on the loopback interface. request() prepares a transfer,
 * timeouts may be set after it, and responseBytesThrow() or responseThrow() performs it; status,
 * headers and byte counts are read afterwards. Failures of libcurl arrive as exceptions whose text
 * starts with "CURL: ", while HTTP error statuses are ordinary results. The later tests use a
 * second thread to stop a running transfer and to wait for a helper from a full pool.
 */
#include "foundation/CURLHelper.h"
#include "tests/support/LoopbackHttpServer.h"

#include <curl/curl.h>

#include <QBuffer>
#include <QThread>
#include <QtTest>

#include <atomic>

using Response = LoopbackHttpServer::Response;

class tst_CURLHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusAndHeaders_data();
    void statusAndHeaders();
    void getSendsNoBody();
    void postThenGet();
    void formFields_data();
    void formFields();
    void upload();
    void redirectIsDelivered();
    void refusedConnection();
    void serverNeverAnswers();
    void stopFromAnotherThread();
    void stopBeforeAndAfterPreparing();
    void failingSink();
    void pool();

private:
    static QString thrown(CURLHelper& h);
    static QString curlText(CURLcode code)
    {
        return QStringLiteral("CURL: ") + QString::fromUtf8(curl_easy_strerror(code));
    }
};

// Performs the prepared transfer, drops the body and returns the exception's text. An empty result
// means that nothing was thrown.
QString tst_CURLHelper::thrown(CURLHelper& h)
{
    try {
        h.responseBytesThrow();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

void tst_CURLHelper::initTestCase()
{
    // libcurl honours proxy variables; the loopback server must be reached directly.
    for (const char* v : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        qunsetenv(v);
    // initTestCase() runs once before the tests, so libcurl is set up before the first helper or
    // worker thread exists.
    CURLHelper::initLibCurl();
}

// The responses are given as raw bytes, so that odd but real header forms reach the helper
// unaltered.
void tst_CURLHelper::statusAndHeaders_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<QByteArray>("body");

    // Two header blocks arrive in one transfer. The status and headers must come from the last
    // one, 200, not from the interim 100.
    QTest::newRow("interim 100, then 200 OK")
        << QByteArray(
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi")
        << 200 << "OK" << QByteArray("Content-Length") << QByteArray("2") << QByteArray("hi");
    // A status line may end after the number. The text is then empty and the headers after it are
    // still read.
    QTest::newRow("204 without reason") << QByteArray("HTTP/1.1 204\r\nX-A: 1\r\nConnection: close\r\n\r\n") << 204
                                        << "" << QByteArray("X-A") << QByteArray("1") << QByteArray();
    QTest::newRow("colon without space") << QByteArray(
        "HTTP/1.1 200 OK\r\nX-Tight:value\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                                         << 200 << "OK" << QByteArray("X-Tight") << QByteArray("value") << QByteArray();
    // The later value replaces the earlier one, and the blanks around it are trimmed: "  second  "
    // becomes "second".
    QTest::newRow("repeated header keeps the last")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nX-R: first\r\nX-R:  second  \r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << 200 << "OK" << QByteArray("X-R") << QByteArray("second") << QByteArray();
    QTest::newRow("error status is no failure")
        << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone") << 404
        << "Not Found" << QByteArray("Connection") << QByteArray("close") << QByteArray("gone");
    // Blanks at the ends of the reason are trimmed but those inside are kept. The lower-case
    // protocol name is accepted as well.
    QTest::newRow("reason with blanks") << QByteArray("http/1.0 500  Internal  Error \r\nContent-Length: 0\r\n\r\n")
                                        << 500 << "Internal  Error" << QByteArray("Content-Length") << QByteArray("0")
                                        << QByteArray();
}

void tst_CURLHelper::statusAndHeaders()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(QString, text);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, headerValue);
    QFETCH(QByteArray, body);

    LoopbackHttpServer server;
    Response r;
    r.raw = raw;
    server.setResponse(r);
    CURLHelper h;
    QVERIFY(h.request(server.url("/s"), QByteArray()));
    QCOMPARE(h.responseBytesThrow(), body);
    QCOMPARE(h.statusCode(), status);
    QCOMPARE(h.statusText(), text);
    QCOMPARE(h.responseHeaders().value(header), headerValue);
    // libcurl passes status lines to the same callback as headers, so they have to be kept out of
    // the header table.
    QVERIFY(!h.responseHeaders().contains("HTTP/1.1 200 OK"));
    // Counts body bytes alone: the "hi" response gives 2, whatever the size of its headers.
    QCOMPARE(h.totalRecv(), qint64(body.size()));
}

void tst_CURLHelper::getSendsNoBody()
{
    LoopbackHttpServer server;
    Response r;
    r.body = "{\"system_mode\":1}";
    server.setResponse(r);
    CURLHelper h;
    // An empty body selects GET. Each extra header is a whole line, with or without a blank after
    // the colon.
    QVERIFY(h.request(server.url("/itunes_bk_options.php?x=1"), QByteArray(), { "X-One: 1", "X-Two:two" }));
    h.setConnectTimeout(5);
    QCOMPARE(h.responseBytesThrow(), QByteArray("{\"system_mode\":1}"));
    QCOMPARE(h.statusCode(), 200);

    const auto req = server.requests().first();
    QCOMPARE(req.method, QByteArray("GET"));
    QCOMPARE(req.path, QByteArray("/itunes_bk_options.php?x=1"));
    QVERIFY(!req.hasHeader("Content-Length"));
    QVERIFY(req.body.isEmpty());
    QCOMPARE(req.header("X-One"), QByteArray("1"));
    QCOMPARE(req.header("X-Two"), QByteArray("two"));
}

void tst_CURLHelper::postThenGet()
{
    LoopbackHttpServer server;
    Response r;
    r.headers.append(LoopbackHttpServer::Header("Set-Cookie", "session=abc"));
    r.body = "ok";
    server.setResponse(r);

    CURLHelper h;
    // The prefix has 6 bytes, so the body has 3006, which is also the expected Content-Length.
    const QByteArray body = "a=1&b=" + QByteArray(3000, 'x'); // long enough for "Expect: 100-continue"
    QVERIFY(h.request(server.url("/post"), body, { "X-Kind: post" }));
    QCOMPARE(h.responseBytesThrow(), QByteArray("ok"));
    // Uses the same helper on purpose: a libcurl handle keeps its options from one transfer to the
    // next unless they are reset.
    QVERIFY(h.request(server.url("/get"), QByteArray()));
    QCOMPARE(h.responseBytesThrow(), QByteArray("ok"));

    QVERIFY(server.waitForRequests(2));
    const auto post = server.requests().at(0);
    const auto get = server.requests().at(1);
    QCOMPARE(post.method, QByteArray("POST"));
    QCOMPARE(post.body, body);
    QCOMPARE(post.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(post.header("X-Kind"), QByteArray("post"));
    // The second request keeps nothing of the first: method, body, headers, cookies.
    QCOMPARE(get.method, QByteArray("GET"));
    QCOMPARE(get.path, QByteArray("/get"));
    QVERIFY(get.body.isEmpty());
    QVERIFY(!get.hasHeader("Content-Length"));
    QVERIFY(!get.hasHeader("X-Kind"));
    QVERIFY(!get.hasHeader("Cookie"));
}

void tst_CURLHelper::formFields_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain") << QByteArray("pid") << QByteArray("5E0C") << QByteArray("pid=5E0C");
    // Escaping works on bytes, so the two UTF-8 bytes of the accented letter become two escapes,
    // %C3 and %A9.
    QTest::newRow("space and non-ASCII escaped")
        << QByteArray("q") << QByteArray("a b\xc3\xa9") << QByteArray("q=a%20b%C3%A9");
    QTest::newRow("URL characters kept") << QByteArray("u") << QByteArray("x/y?z=1&w+v") << QByteArray("u=x/y?z=1&w+v");
    // The percent sign itself must be escaped, or the receiver would take it for the start of an
    // escape.
    QTest::newRow("percent and quote escaped") << QByteArray("k") << QByteArray("100%\"") << QByteArray("k=100%25%22");
}

void tst_CURLHelper::formFields()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);
    QHash<QByteArray, QByteArray> fields;
    fields.insert(key, value);
    QCOMPARE(CURLHelper::encodeUrlData(fields), expected);

    // Two fields: joined by "&" in the hash's order, whatever that is.
    fields.insert("n", "2");
    // The order of a QHash may differ between runs, so both orders are accepted here. The body
    // sent below must then match this very string.
    const QByteArray two = CURLHelper::encodeUrlData(fields);
    QVERIFY(two == expected + "&n=2" || two == "n=2&" + expected);

    LoopbackHttpServer server;
    CURLHelper h;
    QVERIFY(h.request(server.url("/f"), fields));
    h.responseBytesThrow();
    QCOMPARE(server.requests().first().body, two);
    QCOMPARE(server.requests().first().method, QByteArray("POST"));
}

void tst_CURLHelper::upload()
{
    LoopbackHttpServer server;
    QByteArray data(10000, '\0');
    // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, so zero bytes and
    // line ends are in the upload too.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    QBuffer source(&data);
    QVERIFY(source.open(QIODevice::ReadOnly));
    CURLHelper h;
    // The length is passed separately from the device and becomes the Content-Length; this form of
    // request() sends a PUT.
    QVERIFY(h.request(server.url("/up"), source, data.size()));
    h.responseBytesThrow();
    QCOMPARE(h.totalSent(), qint64(data.size()));
    const auto req = server.requests().first();
    QCOMPARE(req.method, QByteArray("PUT"));
    QCOMPARE(req.header("Content-Length"), QByteArray("10000"));
    QCOMPARE(req.body, data);
}

void tst_CURLHelper::redirectIsDelivered()
{
    LoopbackHttpServer server;
    Response r;
    r.status = 302;
    r.reason = "Found";
    r.headers.append(LoopbackHttpServer::Header("Location", server.url("/elsewhere")));
    r.body = "moved";
    server.setResponse(r);
    CURLHelper h;
    QVERIFY(h.request(server.url("/x"), QByteArray()));
    QCOMPARE(h.responseBytesThrow(), QByteArray("moved"));
    QCOMPARE(h.statusCode(), 302);
    QCOMPARE(h.responseHeaders().value("Location"), server.url("/elsewhere"));
    // One request shows that the redirect was not followed. The caller gets the 302 with its
    // Location and body and decides what to do.
    QCOMPARE(server.requestCount(), 1);
}

void tst_CURLHelper::refusedConnection()
{
    const quint16 port = LoopbackHttpServer::closedPort();
    QVERIFY(port != 0);
    CURLHelper h;
    QVERIFY(h.request("http://127.0.0.1:" + QByteArray::number(port) + "/", QByteArray()));
    h.setConnectTimeout(5);
    QCOMPARE(thrown(h), curlText(CURLE_COULDNT_CONNECT));
    // No response came in, so the status stays 0 and cannot be mistaken for an HTTP one.
    QCOMPARE(h.statusCode(), 0);
}

void tst_CURLHelper::serverNeverAnswers()
{
    LoopbackHttpServer server;
    Response never;
    never.neverAnswer = true;
    server.setResponse(never);
    CURLHelper h;
    QVERIFY(h.request(server.url("/slow"), QByteArray()));
    h.setConnectTimeout(5); // the connection itself succeeds: only the total limit ends this
    h.setTotalTimeoutMs(500);
    QCOMPARE(thrown(h), curlText(CURLE_OPERATION_TIMEDOUT));
    // libcurl uses the same error code for a connect timeout and a total timeout. The request seen
    // by the server shows that the connection had been made.
    QCOMPARE(server.requestCount(), 1);
}

// The server sends 1024 bytes every 5 ms without end, so the transfer can finish only through
// stop().
void tst_CURLHelper::stopFromAnotherThread()
{
    LoopbackHttpServer server;
    Response endless;
    endless.endless = true;
    endless.chunkSize = 1024;
    endless.chunkIntervalMs = 5;
    server.setResponse(endless);

    CURLHelper h;
    QVERIFY(h.request(server.url("/big"), QByteArray()));
    QString error;
    std::atomic<bool> done { false };
    std::unique_ptr<QThread> t(QThread::create([&]() {
        error = thrown(h);
        done = true;
    }));
    t->start();
    // Waits until body data has arrived, so that stop() hits a transfer in progress. The counter
    // is read here while the other thread is still receiving.
    QTRY_VERIFY(h.totalRecv() > 0);
    QVERIFY(!done);
    h.stop();
    QVERIFY(h.isStopped());
    // Must come before error is read: it is a plain QString written by the worker, and the
    // finished wait makes that write visible here.
    QVERIFY(t->wait(20000));
    QVERIFY(error.startsWith(QLatin1String("CURL: ")));
    // Which code appears depends on where the stop is noticed first: a refused write gives the
    // first, an abort from the progress callback the second.
    QVERIFY(error == curlText(CURLE_WRITE_ERROR) || error == curlText(CURLE_ABORTED_BY_CALLBACK));
    // The status line came before the stop, so it is still available although the transfer failed.
    QCOMPARE(h.statusCode(), 200);
}

void tst_CURLHelper::stopBeforeAndAfterPreparing()
{
    LoopbackHttpServer server;
    Response r;
    r.body = "data";
    server.setResponse(r);

    CURLHelper h;
    h.stop(); // before preparing: forgotten by the preparation
    QVERIFY(h.request(server.url("/a"), QByteArray()));
    QVERIFY(!h.isStopped());
    QCOMPARE(h.responseBytesThrow(), QByteArray("data"));

    // The same helper is prepared again after a completed transfer, so the byte count checked
    // below must also have been set back to 0.
    QVERIFY(h.request(server.url("/b"), QByteArray()));
    h.stop(); // between preparing and performing: the transfer aborts
    QVERIFY(thrown(h).startsWith(QLatin1String("CURL: ")));
    QCOMPARE(h.totalRecv(), qint64(0));
}

void tst_CURLHelper::failingSink()
{
    LoopbackHttpServer server;
    Response r;
    r.body = "payload";
    server.setResponse(r);
    CURLHelper h;
    QVERIFY(h.request(server.url("/a"), QByteArray()));
    QBuffer readOnly;
    QVERIFY(readOnly.open(QIODevice::ReadOnly)); // refuses writes
    QString error;
    // Has to be registered before the write that causes the warning. The test also fails if the
    // expected message does not come.
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): ReadOnly device");
    try {
        // Writes the body into the given device. The device refuses the bytes, and libcurl reports
        // that as a write error.
        h.responseThrow(readOnly);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    QCOMPARE(error, curlText(CURLE_WRITE_ERROR));
    QCOMPARE(h.statusCode(), 200); // what did arrive stays
}

void tst_CURLHelper::pool()
{
    // Two helpers at most are out at once; a third acquire() blocks until one is released.
    CURLHelperPool pool(2);
    auto a = pool.acquire();
    auto b = pool.acquire();
    QVERIFY(a && b && a != b);

    std::atomic<bool> got { false };
    QSharedPointer<CURLHelper> third;
    std::unique_ptr<QThread> t(QThread::create([&]() {
        third = pool.acquire(); // waits: both are out
        got = true;
    }));
    t->start();
    // wait() returns false when the 200 ms pass with the thread still running, which shows that
    // acquire() is blocked.
    QVERIFY(!t->wait(200));
    QVERIFY(!got);
    // Keeps the address for the comparison below, since the shared pointer is cleared before the
    // worker is done.
    CURLHelper* released = a.data();
    pool.release(a);
    a.reset();
    QVERIFY(t->wait(20000));
    QVERIFY(got);
    // Read after the thread has ended, because the worker assigns third without a lock.
    QCOMPARE(third.data(), released); // the idle helper is reused
    pool.release(b);
    pool.release(third);
}

QTEST_GUILESS_MAIN(tst_CURLHelper)
#include "tst_CURLHelper.moc"
