// The password-check job, run without a window, and BackupManifest::setPasscode,
// which runs it behind a progress dialog.
#include "backup/BackupManifest.h"
#include "backup/IOSiTunesBKSetPasswordThread.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "resources/Catalogue.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/JobRecorder.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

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
    // The progress dialog came and went (caught as it is shown), without a
    // Cancel the user could press.
    QCOMPARE(spy.shown, QStringList { QStringLiteral("ProgressForm") });
    QCOMPARE(spy.cancelHidden, QList<bool> { true });
    QCOMPARE(boxes.size(), which == 2 ? 1 : 0);
    if (which == 2)
        QVERIFY2(boxes.first().contains(QStringLiteral("can not decrypt ")), qPrintable(boxes.first()));
    if (expected)
        QVERIFY(!MBDBParser::parse(m).items.isEmpty());
}

QTEST_MAIN(tst_IOSiTunesBKSetPasswordThread)
#include "tst_IOSiTunesBKSetPasswordThread.moc"
