// The device pipe: length-prefixed property lists to and from a peer, a thread of ours or a child process that
// is given the descriptor texts on its command line.

#include "device/mobiledevice_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <QProcess>
#include <QtTest>

#include <cstring>
#include <thread>

namespace {

// Loops because read() on a pipe may return fewer bytes than asked for. End of file (0) and an
// error (-1) both give false, and buf may then be partly filled.
bool readAll(int fd, void* buf, size_t n)
{
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Makes a single write() and treats a short one as failure, which suits the small messages used
// here.
bool writeAll(int fd, const QByteArray& b) { return ::write(fd, b.constData(), size_t(b.size())) == b.size(); }

// Puts a 4-byte length in the machine's own byte order before the body. The length is a separate
// argument so that a test can announce a size that does not match the body.
QByteArray framed(const QByteArray& body, qint32 length)
{
    QByteArray b(4, '\0');
    memcpy(b.data(), &length, 4);
    return b + body;
}

QByteArray framed(const QByteArray& body) { return framed(body, qint32(body.size())); }

// The peer's side of one exchange: read a request, answer it with {Echo: request's Command, Peer: who}.
int servePeer(int readFd, int writeFd, const char* who)
{
    // Exit values name the step that failed: 1 for the length, 2 for the body, 3 for the answer.
    // Lengths above 1 MiB are refused before the buffer is allocated.
    qint32 len = 0;
    if (!readAll(readFd, &len, 4) || len <= 0 || len > 1 << 20)
        return 1;
    QByteArray body(len, Qt::Uninitialized);
    if (!readAll(readFd, body.data(), size_t(len)))
        return 2;
    const PlistCFType req = PlistCFType::createCFPropertyList(body);
    PlistCFType resp = PlistCFType::createCFDictionary();
    resp.put(QStringLiteral("Echo"), req.get(QStringLiteral("Command")));
    resp.put(QStringLiteral("Peer"), PlistCFType::createCFString(QString::fromLatin1(who)));
    return writeAll(writeFd, framed(resp.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0))) ? 0 : 3;
}

bool hasData(int fd)
{
    // A timeout of 0 makes poll() return at once, so this can show that nothing was sent without
    // blocking.
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, 0) > 0;
}

PlistCFType request(const QString& command)
{
    PlistCFType req = PlistCFType::createCFDictionary();
    req.put(QStringLiteral("Command"), PlistCFType::createCFString(command));
    return req;
}

} // namespace

// Tests mobiledevice_pipe from both ends. The object writes requests and reads responses, while
// peerReadEnd and peerWriteEnd hold the other side's descriptors as decimal text, which tests turn
// back into numbers or hand to a child process.
class tst_mobiledevice_pipe : public QObject
{
    Q_OBJECT

private slots:
    void notCreated();
    void roundTripWithThread();
    void roundTripWithChildProcess();
    void badLengthsGiveEmptyWithoutReading_data();
    void badLengthsGiveEmptyWithoutReading();
    void emptySerialisationSendsNothing();
    void partialResponseTimesOut();
    void closeResetsDescriptors();
};

void tst_mobiledevice_pipe::notCreated()
{
    mobiledevice_pipe p(100);
    // connect() succeeds even without create(); it is the transfers that give 0, false or an empty
    // value.
    QVERIFY(p.connect());
    char buf[4] = {};
    QCOMPARE(p.read(buf, 4), 0);
    QCOMPARE(p.write(buf, 4, false), 0);
    QVERIFY(!p.writeRequest(request(QStringLiteral("x"))));
    QVERIFY(!p.readReponse().ref());
    QVERIFY(p.peerReadEnd.isEmpty());
    QVERIFY(p.peerWriteEnd.isEmpty());
}

void tst_mobiledevice_pipe::roundTripWithThread()
{
    mobiledevice_pipe p(5000);
    QVERIFY(p.create());
    bool ok = false;
    const int r = p.peerReadEnd.toInt(&ok);
    QVERIFY(ok && r > 0);
    const int w = p.peerWriteEnd.toInt(&ok);
    QVERIFY(ok && w > 0);
    // -1 is not among the results of servePeer(), so it would show that the peer had not finished.
    int peerResult = -1;
    std::thread peer([&] { peerResult = servePeer(r, w, "thread"); });
    QVERIFY(p.writeRequest(request(QStringLiteral("Zoë"))));
    const PlistCFType resp = p.readReponse();
    // Joining comes before peerResult is read, since the other thread writes it.
    peer.join();
    QCOMPARE(peerResult, 0);
    QVERIFY(resp.isCFDictionary());
    QCOMPARE(resp.get(QStringLiteral("Echo")).CFStringQString(), QStringLiteral("Zoë"));
    QCOMPARE(resp.get(QStringLiteral("Peer")).CFStringQString(), QStringLiteral("thread"));

    char buf[2] = { 'a', 'b' };
    // Lengths of zero or less return 0 at once, for writing and reading alike.
    QCOMPARE(p.write(buf, 0, false), 0);
    QCOMPARE(p.write(buf, -1, false), 0);
    QCOMPARE(p.read(buf, 0), 0);
}

void tst_mobiledevice_pipe::roundTripWithChildProcess()
{
    mobiledevice_pipe p(10000);
    QVERIFY(p.create());
    QProcess child;
    // The test program starts itself again; main() sees "--pipe-peer" and plays the peer. The
    // descriptor numbers mean something there only because the child inherits them.
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({ QStringLiteral("--pipe-peer"), p.peerReadEnd, p.peerWriteEnd });
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    QVERIFY(child.waitForStarted());
    QVERIFY(p.writeRequest(request(QStringLiteral("ListDevices"))));
    const PlistCFType resp = p.readReponse();
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(resp.get(QStringLiteral("Echo")).CFStringQString(), QStringLiteral("ListDevices"));
    QCOMPARE(resp.get(QStringLiteral("Peer")).CFStringQString(), QStringLiteral("child"));
}

void tst_mobiledevice_pipe::badLengthsGiveEmptyWithoutReading_data()
{
    QTest::addColumn<qint32>("length");
    QTest::newRow("zero") << qint32(0);
    QTest::newRow("negative") << qint32(-5);
    // One byte over the limit: 16,777,217.
    QTest::newRow("above 16 MiB") << qint32(16 * 1024 * 1024 + 1);
    QTest::newRow("largest") << qint32(0x7fffffff);
}

void tst_mobiledevice_pipe::badLengthsGiveEmptyWithoutReading()
{
    QFETCH(qint32, length);
    // No time limit: reading on after the length would hang the test.
    mobiledevice_pipe p(0);
    QVERIFY(p.create());
    const int w = p.peerWriteEnd.toInt();
    QVERIFY(writeAll(w, framed(QByteArray(), length)));
    // The refused length has been consumed and nothing more, so the next message on the same pipe
    // is read from its proper start.
    QVERIFY(!p.readReponse().ref());

    // At the limit the body is read.
    const QByteArray body = PlistCFType::createCFString(QStringLiteral("ok")).CFPropertyListToBytes(100);
    QVERIFY(writeAll(w, framed(body)));
    QCOMPARE(p.readReponse().CFStringQString(), QStringLiteral("ok"));
}

void tst_mobiledevice_pipe::emptySerialisationSendsNothing()
{
    mobiledevice_pipe p(1000);
    QVERIFY(p.create());
    // An empty value counts as success although no bytes go out, not even a length of 0. The real
    // request below shows that hasData() does notice traffic.
    QVERIFY(p.writeRequest(PlistCFType()));
    QVERIFY(!hasData(p.peerReadEnd.toInt()));
    QVERIFY(p.writeRequest(request(QStringLiteral("x"))));
    QVERIFY(hasData(p.peerReadEnd.toInt()));
}

void tst_mobiledevice_pipe::partialResponseTimesOut()
{
    mobiledevice_pipe p(200);
    QVERIFY(p.create());
    const int w = p.peerWriteEnd.toInt();
    const QByteArray body = PlistCFType::createCFString(QStringLiteral("a longer answer")).CFPropertyListToBytes(100);
    // The length announces the full body, but only 10 of its bytes follow, so the reader waits
    // until its time limit and gives an empty value.
    QVERIFY(writeAll(w, framed(body).left(4 + 10)));
    QVERIFY(!p.readReponse().ref());

    // A fresh pipe, because the cut message has already passed through the first one.
    mobiledevice_pipe q(200);
    QVERIFY(q.create());
    QVERIFY(writeAll(q.peerWriteEnd.toInt(), QByteArray(2, '\1'))); // half a length
    QVERIFY(!q.readReponse().ref());
}

void tst_mobiledevice_pipe::closeResetsDescriptors()
{
    mobiledevice_pipe p(100);
    QVERIFY(p.create());
    // Noted before close(), to be compared with the numbers handed out afterwards.
    const int r = p.peerReadEnd.toInt();
    p.close();
    QCOMPARE(p.write("x", 1, false), 0);
    QVERIFY(!p.readReponse().ref());
    // The descriptor is really closed: a new pipe may take its number again.
    int fds[2];
    // POSIX hands out the lowest free descriptors. If r was 5 and is free again, at least one end
    // of the new pipe gets 5 or lower.
    QCOMPARE(::pipe(fds), 0);
    QVERIFY(fds[0] <= r || fds[1] <= r);
    ::close(fds[0]);
    ::close(fds[1]);
}

int main(int argc, char** argv)
{
    // The peer role is handled before any Qt application or test object exists, and its result
    // becomes the exit code that roundTripWithChildProcess() checks.
    if (argc == 4 && strcmp(argv[1], "--pipe-peer") == 0)
        return servePeer(atoi(argv[2]), atoi(argv[3]), "child");
    QCoreApplication app(argc, argv);
    tst_mobiledevice_pipe t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_mobiledevice_pipe.moc"
