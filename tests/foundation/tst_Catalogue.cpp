/*
 * Checks the English catalogue from two sides, using a small reader that turns the .ts XML into a
 * list of entries. One test runs lupdate over the program's source folders on a temporary copy and
 * reports texts it added or retired, so the real catalogue is not changed. The other installs the
 * compiled catalogue and looks up each IDS_ key through Qt. The paths, folder list and lupdate
 * program come from macros that the build must define.
 */
#include "resources/Catalogue.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

struct Entry
{
    QString context;
    QString source;
    QString translation;
    QString type; // the translation's type: empty when finished
};

// Gives an empty list when the file cannot be opened, and the entries read so far, with a warning,
// when the XML is broken. Callers must therefore check the number of entries.
QList<Entry> readCatalogue(const QString& path)
{
    QList<Entry> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    QXmlStreamReader xml(&file);
    QString context;
    Entry entry;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name")) {
            // The name stands once at the head of a context, before its messages, so it is
            // remembered for the messages that follow.
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            // Starts afresh, so that a message without a source does not inherit the text of the
            // one before.
            entry = Entry { context, QString(), QString(), QString() };
        } else if (xml.name() == QLatin1String("source")) {
            entry.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            // Must be read before the text: readElementText() moves the reader on to the end tag,
            // where the attributes are gone.
            entry.type = xml.attributes().value(QLatin1String("type")).toString();
            entry.translation = xml.readElementText();
            entries << entry;
        }
    }
    if (xml.hasError())
        qWarning("%s: %s", qPrintable(path), qPrintable(xml.errorString()));
    return entries;
}

QString catalogue() { return QStringLiteral(VM_SOURCE_ROOT "/resources/en.ts"); }

} // namespace

// The English catalogue is kept with lupdate: every text the program looks up
// is in it, and nothing in it has been left behind by the program.
class tst_Catalogue : public QObject
{
    Q_OBJECT

private slots:
    void lupdateKeepsItWhole();
    void everyKeyTranslated();
};

void tst_Catalogue::lupdateKeepsItWhole()
{
    const QList<Entry> before = readCatalogue(catalogue());
    // Guards against an unreadable catalogue, which would otherwise compare as an empty list.
    QVERIFY(before.size() > 100);

    QTemporaryDir tmp;
    const QString copy = tmp.filePath(QStringLiteral("en.ts"));
    QVERIFY(QFile::copy(catalogue(), copy));
    QStringList args { QStringLiteral("-locations"), QStringLiteral("none"), QStringLiteral("-extensions"),
        QStringLiteral("cpp,h,ui"), QStringLiteral("-I"), QStringLiteral(VM_SOURCE_ROOT) };
    const QStringList folders = QStringLiteral(VM_CATALOGUE_FOLDERS).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Shows that the macro really held folders; with an empty list lupdate would have no sources
    // to look through.
    QVERIFY(folders.contains(QStringLiteral("app")));
    for (const QString& folder : folders)
        args << QStringLiteral(VM_SOURCE_ROOT "/") + folder;
    args << QStringLiteral("-ts") << copy;
    QProcess lupdate;
    lupdate.start(QStringLiteral(VM_LUPDATE), args);
    QVERIFY2(lupdate.waitForFinished(120000), qPrintable(lupdate.errorString()));
    QCOMPARE(lupdate.exitCode(), 0);

    const QList<Entry> after = readCatalogue(copy);
    QStringList added;
    QStringList retired;
    for (const Entry& e : after) {
        const QString what = e.context + QStringLiteral(": ") + e.source;
        // lupdate marks a text it has just added as unfinished, and one it no longer finds in the
        // sources as vanished or obsolete.
        if (e.type == QLatin1String("unfinished"))
            added << what;
        else if (e.type == QLatin1String("obsolete") || e.type == QLatin1String("vanished"))
            retired << what;
    }
    QVERIFY2(added.isEmpty(),
        qPrintable(
            QStringLiteral("shown by the program but not in resources/en.ts:\n") + added.join(QLatin1Char('\n'))));
    QVERIFY2(retired.isEmpty(),
        qPrintable(QStringLiteral("in resources/en.ts but looked up nowhere lupdate can see (mark the look-up with "
                                  "QT_TRANSLATE_NOOP, or remove the entry):\n")
            + retired.join(QLatin1Char('\n'))));
    QCOMPARE(after.size(), before.size());
}

// The compiled catalogue turns every key into its text: a key shown as it
// stands would reach the user as "IDS_...".
void tst_Catalogue::everyKeyTranslated()
{
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
    int keys = 0;
    for (const Entry& e : readCatalogue(catalogue())) {
        QVERIFY2(e.type.isEmpty(),
            qPrintable(e.context + QStringLiteral(": ") + e.source + QStringLiteral(" is unfinished")));
        QVERIFY2(!e.translation.isEmpty(),
            qPrintable(e.context + QStringLiteral(": ") + e.source + QStringLiteral(" has no text")));
        // Other entries use the English text itself as their source, so showing them untranslated
        // would do no harm.
        if (!e.source.startsWith(QLatin1String("IDS_")))
            continue;
        ++keys;
        // Named variables keep the bytes alive while translate() uses the raw pointers.
        const QByteArray context = e.context.toUtf8();
        const QByteArray source = e.source.toUtf8();
        QCOMPARE(QCoreApplication::translate(context.constData(), source.constData()), e.translation);
    }
    // Without this the test would pass with nothing checked if the catalogue could not be read.
    QVERIFY(keys > 50);
}

QTEST_GUILESS_MAIN(tst_Catalogue)
#include "tst_Catalogue.moc"
