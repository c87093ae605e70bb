#include "tests/support/TestTools.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs one statement through the sqlite3 shell: an independent reader of our files.
QStringList shell(const QString& dbPath, const QString& sql)
{
    const TestTools::ProcessResult r =
        TestTools::run(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), dbPath, sql});
    if (!r.started || r.exitCode != 0)
        qWarning("sqlite3 failed: %s", r.err.constData());
    QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class tst_KikLocalDb : public QObject
{
    Q_OBJECT

private:
    void verifySchema(const QString& dbPath);

private slots:
    void initTestCase();
    void schemaResource();
};

void tst_KikLocalDb::initTestCase()
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is not installed (scripts/install-deps.sh installs it)");
}

// The tables, their columns in order with declared types and keys, and the
// indexes, in the order the script creates them, as the sqlite3 shell sees them.
void tst_KikLocalDb::verifySchema(const QString& dbPath)
{
    QCOMPARE(shell(dbPath,
                   QStringLiteral("select type || ' ' || name || ' ' || tbl_name from sqlite_master "
                                  "where name not like 'sqlite_%' order by rowid")),
             QStringList({
                 QStringLiteral("table kik_user kik_user"),
                 QStringLiteral("index index_kik_user_jid kik_user"),
                 QStringLiteral("table kik_user_members kik_user_members"),
                 QStringLiteral("table kik_chat kik_chat"),
                 QStringLiteral("index index_kik_chat_last_ts kik_chat"),
                 QStringLiteral("index index_kik_chat_user_id kik_chat"),
                 QStringLiteral("table kik_message kik_message"),
                 QStringLiteral("index index_kik_message_uid kik_message"),
                 QStringLiteral("index index_kik_message_ts kik_message"),
                 QStringLiteral("table kik_chat_messages kik_chat_messages"),
                 QStringLiteral("index index_kik_chat_messages_chat_id_ts kik_chat_messages"),
             }));

    const QList<QPair<QString, QStringList>> tables = {
        {QStringLiteral("kik_user"),
         {QStringLiteral("_id INTEGER 1"), QStringLiteral("display_name VARCHAR 0"), QStringLiteral("jid VARCHAR 0"),
          QStringLiteral("photo_url VARCHAR 0"), QStringLiteral("photo_ts LONG 0"),
          QStringLiteral("user_name VARCHAR 0"), QStringLiteral("is_group BOOLEAN 0"),
          QStringLiteral("group_tab VARCHAR 0"), QStringLiteral("is_group_admin BOOLEAN 0"),
          QStringLiteral("other BLOB 0")}},
        {QStringLiteral("kik_user_members"),
         {QStringLiteral("user_id INTEGER 1"), QStringLiteral("member_id INTEGER 2"),
          QStringLiteral("is_admin BOOLEAN 0"), QStringLiteral("is_banned BOOLEAN 0")}},
        {QStringLiteral("kik_chat"),
         {QStringLiteral("_id INTEGER 1"), QStringLiteral("last_ts LONG 0"), QStringLiteral("user_id INTEGER 0"),
          QStringLiteral("other BLOB 0")}},
        {QStringLiteral("kik_message"),
         {QStringLiteral("_id INTEGER 1"), QStringLiteral("ts LONG 0"), QStringLiteral("rec_ts LONG 0"),
          QStringLiteral("target_user INTEGER 0"), QStringLiteral("uid VARCHAR 0"),
          QStringLiteral("is_sysmsg BOOLEAN 0"), QStringLiteral("was_me BOOLEAN 0"), QStringLiteral("body TEXT 0"),
          QStringLiteral("content_id VARCHAR 0"), QStringLiteral("app_id VARCHAR 0"),
          QStringLiteral("sub_app_id VARCHAR 0"), QStringLiteral("render_ins BLOB 0"),
          QStringLiteral("attachment BLOB 0"), QStringLiteral("other BLOB 0")}},
        {QStringLiteral("kik_chat_messages"),
         {QStringLiteral("chat_id INTEGER 1"), QStringLiteral("message_id INTEGER 2"), QStringLiteral("ts LONG 0")}},
    };
    for (const auto& t : tables) {
        QCOMPARE(shell(dbPath, QStringLiteral("select name || ' ' || type || ' ' || pk from pragma_table_info('%1') "
                                              "order by cid")
                                   .arg(t.first)),
                 t.second);
    }

    const QList<QPair<QString, QString>> indexes = {
        {QStringLiteral("index_kik_user_jid"), QStringLiteral("jid")},
        {QStringLiteral("index_kik_chat_last_ts"), QStringLiteral("last_ts")},
        {QStringLiteral("index_kik_chat_user_id"), QStringLiteral("user_id")},
        {QStringLiteral("index_kik_message_uid"), QStringLiteral("uid")},
        {QStringLiteral("index_kik_message_ts"), QStringLiteral("ts")},
        {QStringLiteral("index_kik_chat_messages_chat_id_ts"), QStringLiteral("chat_id,ts")},
    };
    for (const auto& ix : indexes) {
        QCOMPARE(shell(dbPath, QStringLiteral("select group_concat(name, ',') from "
                                              "(select name from pragma_index_info('%1') order by seqno)")
                                   .arg(ix.first))
                     .value(0),
                 ix.second);
    }

    // AUTOINCREMENT keeps row ids from being reused after deletes.
    QCOMPARE(shell(dbPath, QStringLiteral("select count(*) from sqlite_master where name='sqlite_sequence'")),
             QStringList{QStringLiteral("1")});
}

void tst_KikLocalDb::schemaResource()
{
    QFile res(QStringLiteral(":res/kiklocaldb.sql"));
    QVERIFY2(res.open(QIODevice::ReadOnly), qPrintable(res.errorString()));
    const QByteArray script = res.readAll();
    QVERIFY(!script.isEmpty());
    // ASCII text with CR LF line ends.
    for (char c : script)
        QVERIFY(static_cast<unsigned char>(c) < 0x80 && c != '\0');
    QVERIFY(script.endsWith("\r\n"));
    QCOMPARE(script.count('\n'), script.count("\r\n"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString dbPath = dir.filePath(QStringLiteral("shell.db"));
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), dbPath}, script);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(r.err.isEmpty());
    verifySchema(dbPath);
}

QTEST_GUILESS_MAIN(tst_KikLocalDb)
#include "tst_KikLocalDb.moc"
