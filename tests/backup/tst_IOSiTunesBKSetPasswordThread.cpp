// The password-check job, run without a window, and BackupManifest::setPasscode,
// which runs it behind a progress dialog.
#include "backup/BackupManifest.h"
#include "backup/IOSiTunesBKSetPasswordThread.h"
#include "backup/Keybag.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "resources/Catalogue.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/JobRecorder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <functional>
#include <memory>

using namespace BackupFixture;

namespace {

// Records the dialogs shown, as they are shown.
class ShowSpy : public QObject
{
public:
    ShowSpy() { qApp->installEventFilter(this); }
    ~ShowSpy() override { qApp->removeEventFilter(this); }
    QStringList shown;
    QList<bool> cancelHidden; // the user has no Cancel to press

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Show && qobject_cast<QDialog*>(o) && !qobject_cast<QMessageBox*>(o)) {
            shown << o->objectName();
            if (auto* b = o->findChild<QPushButton*>(QStringLiteral("btnCancel")))
                cancelHidden << (b->isHidden() || !b->isEnabled());
        }
        return false;
    }
};

// The keybag with the value of its record `tag` (a 32-bit count) replaced.
QByteArray withCount(QByteArray bag, const char* tag, quint32 count)
{
    qsizetype pos = 0;
    while (pos + 8 <= bag.size()) {
        const quint32 length = qFromBigEndian<quint32>(bag.constData() + pos + 4);
        if (bag.mid(pos, 4) == tag && length == 4) {
            qToBigEndian(count, bag.data() + pos + 8);
            return bag;
        }
        pos += 8 + qsizetype(length);
    }
    return QByteArray();
}

// Presses the progress dialog's Cancel once it is up, its button can be
// pressed and ready() holds.
void pressCancelWhenShown(QObject* owner, std::function<bool()> ready)
{
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, ready] {
        if (!ready())
            return;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* button = w->findChild<QPushButton*>(QStringLiteral("btnCancel"));
            if (w->objectName() == QLatin1String("ProgressForm") && w->isVisible() && button && button->isEnabled()) {
                timer->stop();
                button->click();
                return;
            }
        }
    });
    timer->start(10);
}

// Calls act() once the progress dialog is up and ready() holds.
void actWhenShown(QObject* owner, std::function<bool()> ready, std::function<void()> act)
{
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, ready, act] {
        if (!ready())
            return;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("ProgressForm") && w->isVisible()) {
                timer->stop();
                act();
                return;
            }
        }
    });
    timer->start(10);
}

} // namespace

class tst_IOSiTunesBKSetPasswordThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void reportsAndResult_data();
    void reportsAndResult();
    void failedCheckIsAnError();
    void setPasscode_data();
    void setPasscode();
    void damagedRoundCountsRefusedAtOnce_data();
    void damagedRoundCountsRefusedAtOnce();
    void cancelDuringKeyDerivation();
    void retryJoinsTheRunningDerivation_data();
    void retryJoinsTheRunningDerivation();

private:
    QTemporaryDir m_tmp;
    std::optional<BackupFolderBuilder> m_builder;
    QString password() const { return QString::fromUtf8(m_builder->keybag->password); }
    void takeInfo(BackupManifest& m) const
    {
        m.info.IsEncrypted = true;
        m.info.BackupKeyBag = *m_builder->info.backupKeyBag;
        m.info.ManifestKey = *m_builder->info.manifestKey;
    }
};

void tst_IOSiTunesBKSetPasswordThread::initTestCase() { QVERIFY(installEnglishCatalogue(qApp)); }

void tst_IOSiTunesBKSetPasswordThread::init()
{
    QVERIFY(m_tmp.isValid());
    m_builder.emplace(m_tmp.path());
    m_builder->manifest = Manifest::Db;
    m_builder->add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("Library/a"), "a"));
    m_builder->encryptWith(BackupFixtureCrypto::Keybag::standard());
    m_builder->writeThrow();
}

void tst_IOSiTunesBKSetPasswordThread::reportsAndResult_data()
{
    QTest::addColumn<bool>("right");
    QTest::newRow("right password") << true;
    QTest::newRow("wrong password") << false;
}

void tst_IOSiTunesBKSetPasswordThread::reportsAndResult()
{
    QFETCH(bool, right);
    BackupManifest m(m_tmp.path());
    takeInfo(m);
    JobRecorder progress;
    IOSiTunesBKSetPasswordThread job(m, right ? password() : QStringLiteral("nope"), progress);
    QVERIFY(JobRecorder::runToEnd(job));
    QCOMPARE(job.result, right);
    // One step of unknown length, then success without a message: a wrong
    // password is no error.
    const QList<JobRecorder::Report> reports = progress.reports();
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports[0].kind, JobRecorder::Report::Progress);
    QCOMPARE(reports[0].status, QStringLiteral("Verifying. Please wait..."));
    QCOMPARE(reports[0].percent, 99);
    QCOMPARE(reports[0].text, QString());
    QCOMPARE(reports[1].kind, JobRecorder::Report::Success);
    QCOMPARE(reports[1].status, QString());
    QCOMPARE(m.passcode, right ? password() : QString());
}

void tst_IOSiTunesBKSetPasswordThread::failedCheckIsAnError()
{
    QFile db(m_tmp.filePath(QStringLiteral("Manifest.db")));
    QVERIFY(db.open(QIODevice::ReadWrite));
    QVERIFY(db.resize(db.size() - 3));
    db.close();

    BackupManifest m(m_tmp.path());
    takeInfo(m);
    JobRecorder progress;
    IOSiTunesBKSetPasswordThread job(m, password(), progress);
    QVERIFY(JobRecorder::runToEnd(job));
    QVERIFY(!job.result);
    QCOMPARE(progress.texts(JobRecorder::Report::Success), QStringList());
    const QStringList texts = progress.texts(JobRecorder::Report::Error);
    QCOMPARE(texts.size(), 1);
    // What failed and why, with the path; no function's name.
    QVERIFY2(texts.first().contains(QStringLiteral("can not decrypt ")), qPrintable(texts.first()));
    QVERIFY2(texts.first().contains(QStringLiteral("Manifest.db. The data does not decrypt with its key")),
        qPrintable(texts.first()));
    QVERIFY2(!texts.first().contains(QStringLiteral("::")) && !texts.first().contains(QStringLiteral("Thread:")),
        qPrintable(texts.first()));
}

void tst_IOSiTunesBKSetPasswordThread::setPasscode_data()
{
    QTest::addColumn<int>("which"); // 0 right, 1 wrong, 2 right but Manifest.db damaged
    QTest::addColumn<bool>("expected");
    QTest::newRow("right") << 0 << true;
    QTest::newRow("wrong") << 1 << false;
    QTest::newRow("check throws") << 2 << false;
}

void tst_IOSiTunesBKSetPasswordThread::setPasscode()
{
    QFETCH(int, which);
    QFETCH(bool, expected);
    if (which == 2) {
        QFile db(m_tmp.filePath(QStringLiteral("Manifest.db")));
        QVERIFY(db.open(QIODevice::ReadWrite));
        QVERIFY(db.resize(db.size() - 3));
    }
    BackupManifest m(m_tmp.path());
    takeInfo(m);
    ShowSpy spy;
    // The answer to a box, should one come: only the failed check shows one.
    TestSwitches::reset();
    Tips::setNextAnswer(QMessageBox::Ok);
    QCOMPARE(m.setPasscode(which == 1 ? QStringLiteral("wrong") : password()), expected);
    const QStringList boxes = Tips::answeredTexts();
    TestSwitches::reset();
    // The progress dialog came and went (caught as it is shown), with a
    // Cancel the user can press.
    QCOMPARE(spy.shown, QStringList { QStringLiteral("ProgressForm") });
    QCOMPARE(spy.cancelHidden, QList<bool> { false });
    QCOMPARE(boxes.size(), which == 2 ? 1 : 0);
    if (which == 2)
        QVERIFY2(boxes.first().contains(QStringLiteral("can not decrypt ")), qPrintable(boxes.first()));
    if (expected)
        QVERIFY(!MBDBParser::parse(m).items.isEmpty());
}

void tst_IOSiTunesBKSetPasswordThread::damagedRoundCountsRefusedAtOnce_data()
{
    QTest::addColumn<quint32>("iter");
    QTest::addColumn<quint32>("dpic");
    QTest::newRow("both 100,000,000") << 100000000u << 100000000u;
    QTest::newRow("ITER 20,000,001") << 20000001u << 5u;
    QTest::newRow("DPIC 20,000,001") << 3u << 20000001u;
}

void tst_IOSiTunesBKSetPasswordThread::damagedRoundCountsRefusedAtOnce()
{
    QFETCH(quint32, iter);
    QFETCH(quint32, dpic);
    BackupManifest m(m_tmp.path());
    takeInfo(m);
    m.info.BackupKeyBag = withCount(withCount(m.info.BackupKeyBag, "ITER", iter), "DPIC", dpic);
    QVERIFY(!m.info.BackupKeyBag.isEmpty());
    TestSwitches::reset();
    Tips::setNextAnswer(QMessageBox::Ok);
    QElapsedTimer took;
    took.start();
    bool failed = false;
    QVERIFY(!m.setPasscode(password(), &failed));
    // One try at 100,000,000 rounds of each took minutes; the refusal needs
    // no derivation at all.
    QVERIFY2(took.elapsed() < 60000, qPrintable(QString::number(took.elapsed())));
    const QStringList boxes = Tips::answeredTexts();
    TestSwitches::reset();
    QVERIFY(failed);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("keybag is damaged")), qPrintable(boxes.first()));
    QVERIFY(m.passcode.isEmpty());
    QVERIFY(m.manifestDbKey.isEmpty());
}

void tst_IOSiTunesBKSetPasswordThread::cancelDuringKeyDerivation()
{
    BackupManifest m(m_tmp.path());
    takeInfo(m);
    // The derivation is held until the test lets it go; had the cancel to
    // wait for it, the check would only end when the hold runs out.
    auto gate = std::make_shared<QSemaphore>();
    auto started = std::make_shared<QSemaphore>();
    TestSwitches::reset();
    TestSwitches::get().beforeKeyDerivation = [gate, started] {
        started->release();
        gate->tryAcquire(1, 30000);
    };
    Tips::setNextAnswer(QMessageBox::Yes); // "Are You Sure You Want To Cancel?"
    QObject owner;
    pressCancelWhenShown(&owner, [started] { return started->available() > 0; });
    bool failed = false;
    const bool result = m.setPasscode(password(), &failed);
    // Back while the derivation is still held: nobody waited for it.
    const bool stillHeld = runningKeyDerivations() == 1 && gate->available() == 0;
    const QStringList boxes = Tips::answeredTexts();
    QVERIFY(!result);
    QVERIFY(failed); // no "wrong password" either
    QVERIFY(started->available() == 1);
    QVERIFY(stillHeld);
    QCOMPARE(boxes, QStringList { QStringLiteral("Are You Sure You Want To Cancel?") });
    QVERIFY(m.passcode.isEmpty());
    QVERIFY(m.manifestDbKey.isEmpty());
    QVERIFY(m.decryptedManifestPath.isEmpty());

    // Let go, the late key is dropped: the backup stays locked, nothing
    // written after the caller left.
    gate->release();
    QTRY_COMPARE_WITH_TIMEOUT(runningKeyDerivations(), 0, 30000);
    waitForKeyDerivations();
    for (const _KeybagPros& classKey : m.keybag.classKeys)
        QVERIFY(!classKey.contains(QStringLiteral("KEY")));
    QVERIFY(m.passcode.isEmpty());
    QVERIFY(m.manifestDbKey.isEmpty());

    // The same backup opens with the next try.
    TestSwitches::reset();
    QVERIFY(m.setPasscode(password()));
    QCOMPARE(m.passcode, password());
    QVERIFY(!MBDBParser::parse(m).items.isEmpty());
}

void tst_IOSiTunesBKSetPasswordThread::retryJoinsTheRunningDerivation_data()
{
    QTest::addColumn<bool>("samePassword");
    QTest::newRow("the same password joins") << true;
    QTest::newRow("another password derives its own") << false;
}

// A cancelled check leaves its derivation running; a retry with the same
// password takes that one's result instead of deriving again, so retries
// cost one core at most. Another password needs a derivation of its own.
void tst_IOSiTunesBKSetPasswordThread::retryJoinsTheRunningDerivation()
{
    QFETCH(bool, samePassword);
    BackupManifest m(m_tmp.path());
    takeInfo(m);
    auto gate = std::make_shared<QSemaphore>();
    auto started = std::make_shared<QSemaphore>();
    TestSwitches::reset();
    // Each derivation that runs passes here once: the count of derivations.
    TestSwitches::get().beforeKeyDerivation = [gate, started] {
        started->release();
        gate->tryAcquire(1, 30000);
    };
    Tips::setNextAnswer(QMessageBox::Yes); // "Are You Sure You Want To Cancel?"
    {
        QObject owner;
        pressCancelWhenShown(&owner, [started] { return started->available() > 0; });
        QVERIFY(!m.setPasscode(password()));
    }
    QCOMPARE(started->available(), 1);
    QCOMPARE(runningKeyDerivations(), 1);

    // The retry, while the first derivation is still held. Let go once its
    // dialog is up (and, for another password, its own derivation has
    // started): permits for two, so that a second derivation would not wait.
    const QString retry = samePassword ? password() : password() + QStringLiteral("x");
    const int expected = samePassword ? 1 : 2;
    bool ok = false;
    {
        QObject owner;
        actWhenShown(
            &owner, [started, expected] { return started->available() >= expected; }, [gate] { gate->release(2); });
        ok = m.setPasscode(retry);
    }
    QTRY_COMPARE_WITH_TIMEOUT(runningKeyDerivations(), 0, 30000);
    waitForKeyDerivations();
    const QStringList boxes = Tips::answeredTexts();
    TestSwitches::reset();

    QCOMPARE(started->available(), expected);
    // The cancel's question, and nothing from the retry.
    QCOMPARE(boxes, QStringList { QStringLiteral("Are You Sure You Want To Cancel?") });
    QCOMPARE(ok, samePassword);
    QCOMPARE(m.passcode, samePassword ? password() : QString());
    if (samePassword)
        QVERIFY(!MBDBParser::parse(m).items.isEmpty());
    else
        QVERIFY(m.manifestDbKey.isEmpty());
}

QTEST_MAIN(tst_IOSiTunesBKSetPasswordThread)
#include "tst_IOSiTunesBKSetPasswordThread.moc"
