// The one ending of every job: a cancel ends it without a word, any exception
// becomes its error, a job that returns has reported for itself. Run with a
// recorder in place of the progress dialog, without a window.
#include "foundation/JobThread.h"

#include "tests/support/JobRecorder.h"

#include <QtTest>

#include <functional>
#include <stdexcept>

namespace {

class ScriptedJob : public JobThread
{
public:
    ScriptedJob(JobProgress& progress, std::function<void(ScriptedJob&)> body, QString prefix = QString())
        : JobThread(progress, nullptr)
        , m_body(std::move(body))
        , m_prefix(std::move(prefix))
    {
    }
    using JobThread::jobProgress;
    using JobThread::throwIfCancelled;

protected:
    void work() override { m_body(*this); }
    QString errorText(const std::exception& e) const override
    {
        return m_prefix.isEmpty() ? JobThread::errorText(e) : m_prefix + QString::fromUtf8(e.what());
    }

private:
    std::function<void(ScriptedJob&)> m_body;
    QString m_prefix;
};

struct Thrown
{
};

} // namespace

class tst_JobThread : public QObject
{
    Q_OBJECT

private slots:
    void endings_data();
    void endings();
    void cancelChecks();
};

void tst_JobThread::endings_data()
{
    QTest::addColumn<int>("how");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QStringList>("successes");

    const auto L = [](const char* t) { return QStringList { QString::fromLatin1(t) }; };
    QTest::newRow("returns after its success") << 0 << QString() << QStringList() << L("done");
    QTest::newRow("cancel ends it silently") << 1 << QString() << QStringList() << QStringList();
    QTest::newRow("an exception is its error") << 2 << QString() << L("disk full") << QStringList();
    // Only the cancel's own type is a cancel: any other thrown value is a fault the user hears of.
    QTest::newRow("a thrown int is an error, not a cancel")
        << 4 << QString() << L("Unexpected error.") << QStringList();
    QTest::newRow("so is a thrown -1") << 5 << QString() << L("Unexpected error.") << QStringList();
    QTest::newRow("the job words its error")
        << 2 << QStringLiteral("Please restart: ") << L("Please restart: disk full") << QStringList();
    QTest::newRow("an unknown exception still ends it") << 3 << QString() << L("Unexpected error.") << QStringList();
}

void tst_JobThread::endings()
{
    QFETCH(int, how);
    QFETCH(QString, prefix);
    QFETCH(QStringList, errors);
    QFETCH(QStringList, successes);

    JobRecorder recorder;
    ScriptedJob job(
        recorder,
        [how](ScriptedJob& self) {
            self.jobProgress().invokeUpdateProgress(QStringLiteral("Working"), 10, QString());
            switch (how) {
            case 0:
                self.jobProgress().invokeSucceed(QStringLiteral("done"));
                return;
            case 1:
                throw JobCancelled {};
            case 2:
                throw std::runtime_error("disk full");
            case 4:
                throw 5;
            case 5:
                throw -1;
            default:
                throw Thrown {};
            }
        },
        prefix);
    QVERIFY(JobRecorder::runToEnd(job));
    QCOMPARE(recorder.texts(JobRecorder::Report::Progress), QStringList { QStringLiteral("Working") });
    QCOMPARE(recorder.texts(JobRecorder::Report::Error), errors);
    QCOMPARE(recorder.texts(JobRecorder::Report::Success), successes);
}

void tst_JobThread::cancelChecks()
{
    // A step after the user's cancel never runs. The cancel handler (an
    // engine of the dialog's thread) is told first, before the flag the job
    // and its fakes wait for, as the dialog's Cancel does it.
    JobRecorder recorder;
    QObject engine;
    QList<bool> flagAtHandler;
    recorder.connectUserCancel(&engine, [&] {
        QCOMPARE(QThread::currentThread(), engine.thread());
        flagAtHandler << recorder.cancelled;
    });
    bool secondStep = false;
    ScriptedJob job(recorder, [&](ScriptedJob& self) {
        self.throwIfCancelled();
        recorder.cancel();
        self.throwIfCancelled();
        secondStep = true;
    });
    QVERIFY(JobRecorder::runToEnd(job));
    QVERIFY(!secondStep);
    QVERIFY(recorder.reports().isEmpty());
    QCOMPARE(flagAtHandler, QList<bool> { false });
    // The dialog has ended: a second cancel calls nobody.
    recorder.cancel();
    QCOMPARE(flagAtHandler.size(), 1);
}

QTEST_GUILESS_MAIN(tst_JobThread)
#include "tst_JobThread.moc"
