// The backup password dialog, driven through the modal watcher against an
// encrypted fixture backup.
#include "backup/PasscodeDlg.h"

#include "backup/BackupManifest.h"
#include "resources/Catalogue.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/ModalWatcher.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QQueue>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace BackupFixture;
using Kind = ModalWatcher::Kind;

class tst_PasscodeDlg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void form();
    void triesUntilRight();
    void emptyField();
    void cancelAfterWrongTry();
    void passwordTakenAsTyped();
    void failedCheckToldOnce();

private:
    // Queues: type text into the field, then press OK.
    void typeAndOk(ModalWatcher& w, const QString& text, QStringList* fieldBefore = nullptr);
    void typeAndOkNow(QPointer<QWidget> dlg, const QString& text, QStringList* fieldBefore);
    void runNextTry();
    struct Try
    {
        QPointer<QWidget> dlg;
        QString text;
        QStringList* fieldBefore;
    };
    // Tries in the order the watcher handed them out; one runs at a time.
    QQueue<Try> m_tries;
    bool m_inCheck = false;

    QTemporaryDir m_tmp;
    std::optional<BackupFolderBuilder> m_builder;
    std::unique_ptr<BackupManifest> m_manifest;
    QString m_password;
};

void tst_PasscodeDlg::initTestCase() { QVERIFY(installEnglishCatalogue(qApp)); }

void tst_PasscodeDlg::init()
{
    m_builder.emplace(m_tmp.path());
    m_builder->manifest = Manifest::Db;
    m_builder->add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("Library/a"), "a"));
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    bag.password = " pass word ";
    m_builder->encryptWith(bag);
    m_builder->writeThrow();
    m_password = QString::fromUtf8(bag.password);

    m_manifest = std::make_unique<BackupManifest>(m_tmp.path());
    m_manifest->info.IsEncrypted = true;
    m_manifest->info.BackupKeyBag = *m_builder->info.backupKeyBag;
    m_manifest->info.ManifestKey = *m_builder->info.manifestKey;
}

void tst_PasscodeDlg::typeAndOk(ModalWatcher& w, const QString& text, QStringList* fieldBefore)
{
    w.answer(
        Kind::Dialog, QStringLiteral("PasscodeDlg"),
        [this, text, fieldBefore](QWidget* dlg) { typeAndOkNow(dlg, text, fieldBefore); },
        QStringLiteral("type and press OK"));
}

void tst_PasscodeDlg::typeAndOkNow(QPointer<QWidget> dlg, const QString& text, QStringList* fieldBefore)
{
    // The watcher may hand out the next try while the dialog, still inside the
    // previous check, shows between the progress dialog and the warning, and
    // again once the warning is gone. Queue the tries so that they run one
    // after the other in the order they were given.
    m_tries.enqueue(Try { dlg, text, fieldBefore });
    runNextTry();
}

void tst_PasscodeDlg::runNextTry()
{
    if (m_inCheck || m_tries.isEmpty())
        return;
    const Try t = m_tries.dequeue();
    if (t.dlg) {
        auto* edit = t.dlg->findChild<QLineEdit*>(QStringLiteral("txtPasscode"));
        if (t.fieldBefore)
            t.fieldBefore->append(edit->text());
        edit->setText(t.text);
        m_inCheck = true;
        // The button acts on press, not on release.
        QTest::mousePress(t.dlg->findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        m_inCheck = false;
    }
    if (!m_tries.isEmpty())
        QTimer::singleShot(0, this, [this]() { runNextTry(); });
}

void tst_PasscodeDlg::form()
{
    PasscodeDlg dlg(m_manifest.get(), nullptr);
    QCOMPARE(dlg.objectName(), QStringLiteral("PasscodeDlg"));
    QVERIFY(dlg.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(dlg.findChild<QLabel*>(QStringLiteral("lbTitle2"))->text(),
        QStringLiteral("This iTunes Backup is encrypted. Please enter password:"));
    auto* edit = dlg.findChild<QLineEdit*>(QStringLiteral("txtPasscode"));
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->placeholderText(), QStringLiteral("Enter password"));
    QCOMPARE(dlg.findChild<QPushButton*>(QStringLiteral("btnOK"))->text(), QStringLiteral("OK"));
    QCOMPARE(dlg.findChild<QPushButton*>(QStringLiteral("btnCancel"))->text(), QStringLiteral("Cancel"));
    QVERIFY(dlg.passcode.isEmpty());
}

void tst_PasscodeDlg::triesUntilRight()
{
    ModalWatcher w;
    QStringList fieldBefore;
    for (int i = 0; i < 3; ++i) {
        typeAndOk(w, QStringLiteral("wrong %1").arg(i), &fieldBefore);
        w.pressButton(QMessageBox::Ok);
    }
    typeAndOk(w, m_password, &fieldBefore);

    PasscodeDlg dlg(m_manifest.get(), nullptr);
    QCOMPARE(dlg.exec(), 1);
    QCOMPARE(dlg.passcode, m_password);
    QCOMPARE(m_manifest->passcode, m_password);
    QCOMPARE(w.messageTexts(), QStringList(3, QStringLiteral("Invalid password.")));
    // Each wrong try emptied the field.
    QCOMPARE(fieldBefore, QStringList(4, QString()));
    QVERIFY(w.problems().isEmpty());
    QCOMPARE(w.pendingAnswers(), 0);
}

void tst_PasscodeDlg::emptyField()
{
    ModalWatcher w;
    typeAndOk(w, QString());
    w.pressButton(QMessageBox::Ok);
    w.pressDialogButton(QStringLiteral("PasscodeDlg"), QStringLiteral("btnCancel"));

    PasscodeDlg dlg(m_manifest.get(), nullptr);
    QCOMPARE(dlg.exec(), 0);
    QCOMPARE(w.messageTexts(), QStringList { QStringLiteral("Password is required.") });
    // Nothing was checked: the keybag was never parsed, no password kept.
    QVERIFY(m_manifest->passcode.isEmpty());
    QVERIFY(m_manifest->keybag.classKeys.isEmpty());
    QVERIFY(w.problems().isEmpty());
}

void tst_PasscodeDlg::cancelAfterWrongTry()
{
    ModalWatcher w;
    typeAndOk(w, QStringLiteral("wrong"));
    w.pressButton(QMessageBox::Ok);
    w.pressDialogButton(QStringLiteral("PasscodeDlg"), QStringLiteral("btnCancel"));

    PasscodeDlg dlg(m_manifest.get(), nullptr);
    QCOMPARE(dlg.exec(), 0);
    QVERIFY(dlg.passcode.isEmpty());
    QVERIFY(m_manifest->passcode.isEmpty());
    QCOMPARE(w.messageTexts(), QStringList { QStringLiteral("Invalid password.") });
    QVERIFY(w.problems().isEmpty());
}

void tst_PasscodeDlg::passwordTakenAsTyped()
{
    // The password has blanks around it; trimmed it would be wrong.
    ModalWatcher w;
    typeAndOk(w, m_password.trimmed());
    w.pressButton(QMessageBox::Ok);
    typeAndOk(w, m_password);

    PasscodeDlg dlg(m_manifest.get(), nullptr);
    QCOMPARE(dlg.exec(), 1);
    QCOMPARE(dlg.passcode, m_password);
    QCOMPARE(w.messageTexts(), QStringList { QStringLiteral("Invalid password.") });
    QVERIFY(w.problems().isEmpty());
}

// A check that fails (the manifest does not decrypt) tells its error once:
// no "Invalid password." follows it, and the dialog stays open.
void tst_PasscodeDlg::failedCheckToldOnce()
{
    QFile db(m_tmp.filePath(QStringLiteral("Manifest.db")));
    QVERIFY(db.open(QIODevice::ReadWrite));
    QVERIFY(db.resize(db.size() - 3));
    db.close();

    ModalWatcher w;
    typeAndOk(w, m_password);
    w.pressButton(QMessageBox::Ok);
    w.pressDialogButton(QStringLiteral("PasscodeDlg"), QStringLiteral("btnCancel"));

    PasscodeDlg dlg(m_manifest.get(), nullptr);
    QCOMPARE(dlg.exec(), 0);
    const QStringList texts = w.messageTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().contains(QLatin1String("can not decrypt ")), qPrintable(texts.first()));
    QVERIFY2(!texts.first().contains(QLatin1String("::")), qPrintable(texts.first()));
    QVERIFY(w.problems().isEmpty());
}

QTEST_MAIN(tst_PasscodeDlg)
#include "tst_PasscodeDlg.moc"
