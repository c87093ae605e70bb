/*
 * Checks how settings are resolved: a value given to a setter wins over the environment variable,
 * and the Kik group domain falls back to a built-in one when nothing usable is set. The first test
 * needs an environment free of the program's variables, while the later ones set a variable
 * themselves and unset it at their end. Variables are read at each call, so a change shows at
 * once. The last test covers the look-up of texts in the English catalogue.
 */
#include "foundation/AppSettings.h"
#include "resources/Catalogue.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QtTest>

class tst_AppSettings : public QObject
{
    Q_OBJECT

private slots:
    void emptyByDefault();
    void hostAndPort_data();
    void hostAndPort();
    void setterOverridesEnvironment();
    void kikGroupDomainHasDefault();
    void englishCatalogue();
};

void tst_AppSettings::emptyByDefault()
{
    // The test launcher clears every address: nothing may be sent anywhere.
    QVERIFY(AppSettings::webServiceHost().isEmpty());
    // With no host the whole URL is empty, not just a path, so a caller can test the result for
    // emptiness before sending.
    QVERIFY(AppSettings::webServiceUrl(QStringLiteral("/err_report.php")).isEmpty());
    QVERIFY(AppSettings::supportAddress().isEmpty());
    QVERIFY(AppSettings::smileyImageServer().isEmpty());
    QVERIFY(AppSettings::memeServer().isEmpty());
    QVERIFY(AppSettings::emojiImageServer().isEmpty());
    QVERIFY(AppSettings::backupHelpUrl().isEmpty());
    QVERIFY(AppSettings::lockdownHelpUrl().isEmpty());
    QVERIFY(AppSettings::transferTutorialUrl().isEmpty());
    QVERIFY(AppSettings::findMyIphoneHelpUrl().isEmpty());
    QCOMPARE(AppSettings::kikGroupDomain(), QStringLiteral("groups.kik.com"));
    // CTest starts this test with every setting set, as a developer's shell
    // may have them: the launcher must have removed them all.
    const QStringList names = QProcessEnvironment::systemEnvironment().keys();
    for (const QString& name : names)
        QVERIFY2(!name.startsWith(QLatin1String("VELLOMARINE_")), qPrintable(name));
}

// The port defaults to 80, and port 80 is left out of the URL even when it was named. An unusable
// port is reported as -1 and makes the URL empty, though the host name is still returned.
void tst_AppSettings::hostAndPort_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("url");

    QTest::newRow("host alone") << "example.test"
                                << "example.test" << 80 << "http://example.test/adv.php";
    QTest::newRow("host and port") << "127.0.0.1:8080"
                                   << "127.0.0.1" << 8080 << "http://127.0.0.1:8080/adv.php";
    QTest::newRow("port 80 named") << "h:80"
                                   << "h" << 80 << "http://h/adv.php";
    QTest::newRow("bad port") << "h:abc"
                              << "h" << -1 << "";
    // Numeric, but above 65535, the highest TCP port, so it is treated like a port that is no
    // number.
    QTest::newRow("port out of range") << "h:70000"
                                       << "h" << -1 << "";
    QTest::newRow("blanks trimmed") << "  h:81 "
                                    << "h" << 81 << "http://h:81/adv.php";
}

void tst_AppSettings::hostAndPort()
{
    QFETCH(QString, setting);
    QFETCH(QString, hostName);
    QFETCH(int, port);
    QFETCH(QString, url);

    qputenv("VELLOMARINE_WEB_HOST", setting.toUtf8());
    QCOMPARE(AppSettings::webServiceHostName(), hostName);
    QCOMPARE(AppSettings::webServicePort(), port);
    QCOMPARE(AppSettings::webServiceUrl(QStringLiteral("/adv.php")), url);
    // The slash between host and path is added when the caller leaves it out, so both spellings
    // give the same URL.
    QCOMPARE(AppSettings::webServiceUrl(QStringLiteral("adv.php")), url);
    qunsetenv("VELLOMARINE_WEB_HOST");
}

void tst_AppSettings::setterOverridesEnvironment()
{
    qputenv("VELLOMARINE_SUPPORT_ADDRESS", "env@example.test");
    QCOMPARE(AppSettings::supportAddress(), QStringLiteral("env@example.test"));
    AppSettings::setSupportAddress(QStringLiteral("set@example.test"));
    QCOMPARE(AppSettings::supportAddress(), QStringLiteral("set@example.test"));
    // An empty value given to the setter still counts as set: it hides the variable, which at this
    // point still holds an address.
    AppSettings::setSupportAddress(QString());
    QVERIFY(AppSettings::supportAddress().isEmpty());
    qunsetenv("VELLOMARINE_SUPPORT_ADDRESS");
}

void tst_AppSettings::kikGroupDomainHasDefault()
{
    QCOMPARE(AppSettings::kikGroupDomain(), QStringLiteral("groups.kik.com"));
    // The surrounding blanks are trimmed before use.
    qputenv("VELLOMARINE_KIK_GROUP_DOMAIN", " groups.example.test ");
    QCOMPARE(AppSettings::kikGroupDomain(), QStringLiteral("groups.example.test"));
    // Empty is not a domain: every group would become a person.
    qputenv("VELLOMARINE_KIK_GROUP_DOMAIN", "");
    QCOMPARE(AppSettings::kikGroupDomain(), QStringLiteral("groups.kik.com"));
    AppSettings::setKikGroupDomain(QStringLiteral("g.example.test"));
    QCOMPARE(AppSettings::kikGroupDomain(), QStringLiteral("g.example.test"));
    // Unlike the support address, an empty value here does not stay empty but brings back the
    // default.
    AppSettings::setKikGroupDomain(QString());
    QCOMPARE(AppSettings::kikGroupDomain(), QStringLiteral("groups.kik.com"));
    qunsetenv("VELLOMARINE_KIK_GROUP_DOMAIN");
}

void tst_AppSettings::englishCatalogue()
{
    // The catalogue is installed on the application object, which must exist first; the main macro
    // below creates it.
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
    QCOMPARE(QCoreApplication::translate("BackupKikMessagesThread", "IDS_BACKING_UP_KIK_MESSAGES"),
        QStringLiteral("Backing up Kik messages..."));
    // A text without an entry shows as written.
    QCOMPARE(QCoreApplication::translate("ProgressForm", "Are You Sure You Want To Cancel?"),
        QStringLiteral("Are You Sure You Want To Cancel?"));
}

QTEST_GUILESS_MAIN(tst_AppSettings)
#include "tst_AppSettings.moc"
