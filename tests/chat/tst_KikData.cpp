/*
 * Checks the chat data model: names and summaries built from entities, file names and links taken
 * from attachments, and the lifetime of the shared sets that hold them. The text tests are mostly
 * table driven: a row is turned into an entity on the stack and the result is compared with the
 * row's expected column. The lifetime tests build sets on the heap, copy or move their handles and
 * count what is left. Two of them also hand sets to a KikDataReleaser, steering its thread through
 * a process-wide observer that must be cleared before the locals it captures go away.
 */
#include "chat/KikData.h"
#include "chat/KikDataReleaser.h"
#include "foundation/TestSwitches.h"

#include <QMutex>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// A plain int, so the counting entities may be deleted only on the test thread. The test that uses
// it sets it to 0 first.
int g_destroyed = 0;

// Entities that count their deletion.
struct CountedUser : _KikUser
{
    // Compiles with override only because the base destructor is virtual, which is also what lets
    // a deletion through a _KikUser pointer reach this count.
    ~CountedUser() override { ++g_destroyed; }
};
struct CountedChat : _KikChat
{
    ~CountedChat() override { ++g_destroyed; }
};
struct CountedMessage : _KikMessage
{
    ~CountedMessage() override { ++g_destroyed; }
};

// Only fills in the two raw pointers. The caller still has to append the result to the group's
// list, and member may be null for a membership without a user.
_KikMember membership(_KikUser* group, _KikUser* member)
{
    _KikMember m;
    m.group = group;
    m.member = member;
    return m;
}

// Builds one element of an attachment's "uri" list. Both keys are set even when value is empty, so
// a row can tell an empty value from an entry that is no hash at all.
QVariantHash uriEntry(const QString& type, const QString& value)
{
    QVariantHash h;
    h.insert(QStringLiteral("file-content-type"), type);
    h.insert(QStringLiteral("value"), value);
    return h;
}

} // namespace

// Qt Test runs each private slot and pairs it with the slot of the same name ending in _data. The
// class is defined in a .cpp file, so its moc output has to be included at the end.
class tst_KikData : public QObject
{
    Q_OBJECT

private slots:
    void display_data();
    void display();
    void displayNestedAndCycles();
    void summary_data();
    void summary();
    // Shares the rows of summary(), so a row added there is also run through the search test and
    // has to suit both.
    void summaryContains_data() { summary_data(); }
    void summaryContains();
    void attaContentIdFileName_data();
    void attaContentIdFileName();
    void fileUrl();
    void gifUrl_data();
    void gifUrl();
    void dataSetDeletesEachEntityOnce();
    void nullHandle();
    void releaserDropsOnItsThread_data();
    void releaserDropsOnItsThread();
    void setOffWindowThreadWaitsForReleases();
};

void tst_KikData::display_data()
{
    // Members are given by name; "<null>" is a membership without a user and
    // "<self>" the group itself.
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QStringList>("members");
    QTest::addColumn<QString>("expected");
    QTest::newRow("name") << QStringLiteral("Ann") << QStringList() << QStringLiteral("Ann");
    QTest::newRow("group name wins") << QStringLiteral("Team") << QStringList { QStringLiteral("Bo") }
                                     << QStringLiteral("Team");
    // An empty member list gives "Unknown", whereas a list whose entries are all skipped, as in
    // "only null members" below, gives an empty string.
    QTest::newRow("no name, no members") << QString() << QStringList() << QStringLiteral("Unknown");
    QTest::newRow("members joined") << QString() << QStringList { QStringLiteral("Bo"), QStringLiteral("Cy") }
                                    << QStringLiteral("Bo,Cy");
    QTest::newRow("null members skipped")
        << QString() << QStringList { QStringLiteral("<null>"), QStringLiteral("Bo"), QStringLiteral("<null>") }
        << QStringLiteral("Bo");
    QTest::newRow("only null members") << QString()
                                       << QStringList { QStringLiteral("<null>"), QStringLiteral("<null>") }
                                       << QString();
    // The first member has neither a name nor members, so it contributes "Unknown" like a lone
    // user would, and is not dropped as a null member is.
    QTest::newRow("nameless member without members")
        << QString() << QStringList { QString(), QStringLiteral("Bo") } << QStringLiteral("Unknown,Bo");
    QTest::newRow("group among its own members")
        << QString() << QStringList { QStringLiteral("<self>"), QStringLiteral("Bo") } << QStringLiteral("Bo");
}

void tst_KikData::display()
{
    QFETCH(QString, displayName);
    QFETCH(QStringList, members);
    // Holding the users by pointer keeps their addresses fixed while the vector grows, since the
    // memberships store raw pointers to them. Declared before group, they also outlive it.
    std::vector<std::unique_ptr<_KikUser>> people;
    _KikUser group;
    // Follows from the member list, so the rows without members run with the flag off.
    group.is_group = !members.isEmpty();
    group.display_name = displayName;
    for (const QString& name : members) {
        _KikUser* member = nullptr;
        if (name == QStringLiteral("<self>")) {
            member = &group;
        } else if (name != QStringLiteral("<null>")) {
            people.push_back(std::make_unique<_KikUser>());
            people.back()->display_name = name;
            member = people.back().get();
        }
        group.members.append(membership(&group, member));
    }
    QTEST(group.display(), "expected");
}

// Leaves is_group untouched throughout, so the expected names must come from the member lists
// alone.
void tst_KikData::displayNestedAndCycles()
{
    _KikUser ann, bo, inner, outer;
    ann.display_name = QStringLiteral("Ann");
    bo.display_name = QStringLiteral("Bo");
    inner.members = { membership(&inner, &ann), membership(&inner, &bo) };
    // Inner expands to "Ann,Bo" in place and Ann follows as a direct member, giving "Ann,Bo,Ann":
    // a name reached by two routes is kept twice.
    outer.members = { membership(&outer, &inner), membership(&outer, &ann) };
    // A nameless group member contributes its own members' names.
    QCOMPARE(outer.display(), QStringLiteral("Ann,Bo,Ann"));

    // A cycle through two groups ends: each skips the way back to itself.
    _KikUser a, b;
    // From a, the member b expands to "Bo" because its way back to a is skipped, then Ann follows.
    // From b the same walk gives "Ann" first and then "Bo", so the result depends on where it
    // starts.
    a.members = { membership(&a, &b), membership(&a, &ann) };
    b.members = { membership(&b, &a), membership(&b, &bo) };
    QCOMPARE(a.display(), QStringLiteral("Bo,Ann"));
    QCOMPARE(b.display(), QStringLiteral("Ann,Bo"));

    // A long chain of nameless groups does not exhaust the stack.
    std::vector<std::unique_ptr<_KikUser>> chain;
    // All groups are made before any is linked, since each link needs the address of the next
    // group.
    for (int i = 0; i < 100000; ++i)
        chain.push_back(std::make_unique<_KikUser>());
    for (int i = 0; i + 1 < int(chain.size()); ++i)
        chain[i]->members.append(membership(chain[i].get(), chain[i + 1].get()));
    // Closes the chain into a ring of 100000 groups. No group in it has a name and the last one
    // leads only back to the first, so the expected result is empty and not "Unknown".
    chain.back()->members.append(membership(chain.back().get(), chain.front().get()));
    QCOMPARE(chain.front()->display(), QString());
}

void tst_KikData::summary_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("subAppId");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("renderIns");
    QTest::addColumn<QString>("expected");
    // The rows with an app id share this body, so a result of "[IMAGE]" shows that the body was
    // replaced, and "hello" that it was kept.
    const QString body = QStringLiteral("hello");
    // One render instruction: start 2, end 7, name "smile", optional alternative.
    auto ins = [](const QByteArray& alt) {
        QByteArray r = QByteArray::fromHex("0000000200070005") + "smile";
        // The size of alt is written as a single byte, so alt has to stay below 256 bytes. An
        // empty alt adds a zero size and nothing after it.
        r += QByteArray::fromHex("00") + char(alt.size()) + alt;
        return r;
    };

    QTest::newRow("camera") << QStringLiteral("com.kik.ext.camera") << QString() << body << QByteArray()
                            << QStringLiteral("[IMAGE]");
    // The app id is matched by its beginning and without regard to case, so both the capitals and
    // the trailing ".v2" are accepted.
    QTest::newRow("gallery in capitals, longer")
        << QStringLiteral("COM.KIK.EXT.GALLERY.v2") << QString() << body << QByteArray() << QStringLiteral("[IMAGE]");
    QTest::newRow("video") << QStringLiteral("com.kik.ext.video") << QString() << body << QByteArray()
                           << QStringLiteral("[VIDEO]");
    QTest::newRow("card") << QStringLiteral("com.kik.cards") << QStringLiteral("Memes") << body << QByteArray()
                          << QStringLiteral("[Memes]");
    // An empty sub app id still gets its brackets; there is no fallback to the body.
    QTest::newRow("card without a name") << QStringLiteral("Com.Kik.Cards.x") << QString() << body << QByteArray()
                                         << QStringLiteral("[]");
    QTest::newRow("gifs") << QStringLiteral("com.kik.ext.gifs") << QString() << body << QByteArray()
                          << QStringLiteral("[GIF]");
    QTest::newRow("other app keeps the body")
        << QStringLiteral("com.kik.ext.stickers") << QString() << body << QByteArray() << body;
    // The given id is shorter than the camera id. It has to start with the whole known id, and
    // being the start of one is not enough.
    QTest::newRow("not quite a prefix") << QStringLiteral("com.kik.ext.cam") << QString() << body << QByteArray()
                                        << body;
    // The four UTF-8 bytes become two UTF-16 units, yet one marker is expected for them. The tag
    // and the line break after the second emoji must come through unchanged.
    QTest::newRow("text with emoji characters") << QString() << QString()
                                                << QStringLiteral("hi ") + QString::fromUtf8("\xF0\x9F\x98\x80")
            + QStringLiteral(" ") + QChar(0xE001) + QStringLiteral("<b>\nx")
                                                << QByteArray() << QStringLiteral("hi [EMOJI] [EMOJI]<b>\nx");
    // Puts the replacements at the first and the last character, with 600 plain characters between
    // them that must all survive.
    QTest::newRow("long text with emoji at both ends")
        << QString() << QString() << QChar(0x3030) + QString(600, QLatin1Char('w')) + QChar(0xE537) << QByteArray()
        << QStringLiteral("[EMOJI]") + QString(600, QLatin1Char('w')) + QStringLiteral("[EMOJI]");
    QTest::newRow("pair starts: a lone one at the end stays")
        << QString() << QString()
        << QStringLiteral("a") + QChar(0xD83D) + QChar(0x2714) + QStringLiteral("b") + QChar(0xD83C) << QByteArray()
        << QStringLiteral("a[EMOJI]EMOJI]b") + QChar(0xD83C);
    QTest::newRow("line breaks stay") << QString() << QString() << QStringLiteral("a\nb & c") << QByteArray()
                                      << QStringLiteral("a\nb & c");
    // Start 2 points at X, which alone gives way to the name: "ab" + "[smile]" + "cd". The end of
    // 7 lies past this five-character body and does not take "cd" with it.
    QTest::newRow("render instruction by name")
        << QString() << QString() << QStringLiteral("abXcd") << ins("") << QStringLiteral("ab[smile]cd");
    // With an alternative of "42" the marker carries that id instead of the name. The emoji
    // character behind it is still replaced, although the inserted marker shifts its position.
    QTest::newRow("render instruction with smiley id")
        << QString() << QString() << QStringLiteral("abXc") + QChar(0x2714) << ins("42")
        << QStringLiteral("ab[EMOJI:42]c[EMOJI]");
}

void tst_KikData::summary()
{
    QFETCH(QString, appId);
    QFETCH(QString, subAppId);
    QFETCH(QString, body);
    QFETCH(QByteArray, renderIns);
    _KikMessage m;
    m.app_id = appId;
    m.sub_app_id = subAppId;
    m.body = body;
    m.render_ins = renderIns;
    QTEST(m.summary(), "expected");
}

// The search's test gives what a search of the summary would, for words that
// lie in the body, in what replaces it, across an emoji, or nowhere.
void tst_KikData::summaryContains()
{
    QFETCH(QString, appId);
    QFETCH(QString, subAppId);
    QFETCH(QString, body);
    QFETCH(QByteArray, renderIns);
    // The expected summary serves as the reference: whatever QString::contains finds in it, the
    // search must find too, and nothing else.
    QFETCH(QString, expected);
    _KikMessage m;
    m.app_id = appId;
    m.sub_app_id = subAppId;
    m.body = body;
    m.render_ins = renderIns;
    // The upper-case variants separate the two case modes. The fixed words also run against rows
    // they do not belong to, where the answer is mostly no.
    QStringList words = { expected, expected.toUpper(), body, body.toUpper(), QStringLiteral("HELLO"),
        QStringLiteral("[EMOJI]"), QStringLiteral("emoji:42"), QStringLiteral("[smile]"), QStringLiteral("bX"),
        QStringLiteral("IMAGE"), QStringLiteral("memes"), QStringLiteral("absent") };
    // Adds each pair of neighbouring body characters, to probe the edges of replaced parts.
    // "abXcd" gives ab, bX, Xc and cd, of which only ab and cd occur in "ab[smile]cd". A pair may
    // also cut an emoji in half.
    for (qsizetype i = 0; i + 2 <= body.size(); ++i)
        words << body.mid(i, 2);
    for (const QString& word : std::as_const(words)) {
        // Many words are checked within one row, so the message names the word that failed; the
        // row's name alone would not tell.
        for (Qt::CaseSensitivity cs : { Qt::CaseInsensitive, Qt::CaseSensitive })
            QVERIFY2(m.summaryContains(word, cs) == expected.contains(word, cs), qPrintable(word));
    }
}

void tst_KikData::attaContentIdFileName_data()
{
    QTest::addColumn<QString>("contentId");
    // A QVariant, so that a row can leave the file name out altogether: an invalid one is not
    // inserted into the attachment.
    QTest::addColumn<QVariant>("fileName");
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("expected");
    const QString abc = QStringLiteral("ab:c");
    const QString camera = QStringLiteral("com.kik.ext.camera");
    // The content id loses its colon, "ab:c" becoming "abc", and the suffix keeps its capitals.
    QTest::newRow("suffix of the file name")
        << abc << QVariant(QStringLiteral("photo.PNG")) << QString() << QStringLiteral("abc.PNG");
    QTest::newRow("camera without file name") << abc << QVariant() << camera << QStringLiteral("abc.jpg");
    // Unlike in the summary, the app id is compared here with regard to case, so the capitals
    // yield no suffix.
    QTest::newRow("camera in capitals") << abc << QVariant() << camera.toUpper() << QStringLiteral("abc");
    QTest::newRow("gallery") << abc << QVariant() << QStringLiteral("com.kik.ext.gallery") << QStringLiteral("abc.jpg");
    QTest::newRow("video") << abc << QVariant() << QStringLiteral("com.kik.ext.video.x") << QStringLiteral("abc.mp4");
    QTest::newRow("file name wins over the app")
        << abc << QVariant(QStringLiteral("clip.mov")) << camera << QStringLiteral("abc.mov");
    QTest::newRow("last suffix only") << QStringLiteral("id") << QVariant(QStringLiteral("a.tar.gz")) << QString()
                                      << QStringLiteral("id.gz");
    // The suffix is cleaned in the same way as the id: "j:p*g" loses the colon and the asterisk
    // and becomes "jpg".
    QTest::newRow("suffix cleaned") << QStringLiteral("id") << QVariant(QStringLiteral("x.j:p*g")) << QString()
                                    << QStringLiteral("id.jpg");
    QTest::newRow("no suffix, other app")
        << QStringLiteral("id") << QVariant(QStringLiteral("README")) << QString() << QStringLiteral("id");
    QTest::newRow("slashes dropped") << QStringLiteral("../x/y") << QVariant() << camera << QStringLiteral("..xy.jpg");
    // Without a content id the result is empty, even though both the file name and the app could
    // supply a suffix.
    QTest::newRow("no content id") << QString() << QVariant(QStringLiteral("photo.png")) << camera << QString();
    // Names of folders, never of a file: no name at all.
    QTest::newRow("dot") << QStringLiteral(".") << QVariant() << QString() << QString();
    QTest::newRow("dot dot") << QStringLiteral("..") << QVariant() << QString() << QString();
    // Dropping the blank, the slash and the tab leaves "..", so the test for folder names has to
    // come after the cleaning.
    QTest::newRow("dot dot after cleaning") << QStringLiteral(" ./.\t") << QVariant() << QString() << QString();
    // ".." plus ".jpg" makes "...jpg", which is an ordinary file name. The folder test therefore
    // applies to the finished name, not to the id alone.
    QTest::newRow("dot dot with a suffix is a name")
        << QStringLiteral("..") << QVariant() << camera << QStringLiteral("...jpg");
}

void tst_KikData::attaContentIdFileName()
{
    QFETCH(QString, contentId);
    QFETCH(QVariant, fileName);
    QFETCH(QString, appId);
    _KikMessage m;
    m.content_id = contentId;
    m.app_id = appId;
    if (fileName.isValid())
        m.attachment.insert(QStringLiteral("string:file-name"), fileName);
    QTEST(m.attaContentIdFileName(), "expected");
}

// Goes through three states of one message: no attachment data, data without the wanted key, and
// the key present. The first two must both give an empty string.
void tst_KikData::fileUrl()
{
    _KikMessage m;
    QCOMPARE(m.fileUrl(), QString());
    m.attachment.insert(QStringLiteral("string:title"), QStringLiteral("t"));
    QCOMPARE(m.fileUrl(), QString());
    m.attachment.insert(QStringLiteral("string:file-url"), QStringLiteral("http://example.invalid/f"));
    QCOMPARE(m.fileUrl(), QStringLiteral("http://example.invalid/f"));
}

void tst_KikData::gifUrl_data()
{
    QTest::addColumn<QVariant>("uri");
    QTest::addColumn<QString>("expected");
    const QString mp4 = QStringLiteral("video/mp4");
    QTest::newRow("no uri") << QVariant() << QString();
    QTest::newRow("not a list") << QVariant(QStringLiteral("a")) << QString();
    QTest::newRow("type matches ignoring case")
        << QVariant(QVariantList { uriEntry(QStringLiteral("image/gif"), QStringLiteral("a")),
               uriEntry(QStringLiteral("VIDEO/MP4"), QStringLiteral("b")) })
        << QStringLiteral("b");
    // No entry has the requested type. The first value is empty and is passed over, so "c" is
    // taken, and the later "d" does not replace it.
    QTest::newRow("first non-empty value as fallback") << QVariant(QVariantList {
        uriEntry(QStringLiteral("image/gif"), QString()), uriEntry(QStringLiteral("image/png"), QStringLiteral("c")),
        uriEntry(QStringLiteral("image/jpeg"), QStringLiteral("d")) })
                                                       << QStringLiteral("c");
    // An entry of the requested type decides the result even when its value is empty; "a" must not
    // be returned in its place.
    QTest::newRow("a match wins over the fallback") << QVariant(
        QVariantList { uriEntry(QStringLiteral("image/gif"), QStringLiteral("a")), uriEntry(mp4, QString()) })
                                                    << QString();
    // A string and a number in the list are passed over without ending the search, so "e" behind
    // them is still found.
    QTest::newRow("entries that are not hashes")
        << QVariant(QVariantList { QStringLiteral("x"), 5, uriEntry(QStringLiteral("image/gif"), QStringLiteral("e")) })
        << QStringLiteral("e");
    QTest::newRow("empty list") << QVariant(QVariantList()) << QString();
}

void tst_KikData::gifUrl()
{
    QFETCH(QVariant, uri);
    _KikMessage m;
    if (uri.isValid())
        m.attachment.insert(QStringLiteral("uri"), uri);
    QTEST(m.gifUrl(QStringLiteral("video/mp4")), "expected");
}

void tst_KikData::dataSetDeletesEachEntityOnce()
{
    // The counter is global, so it is cleared here to make the comparison at the end exact.
    g_destroyed = 0;
    int created = 0;
    {
        KikData outer;
        {
            KikData data;
            // A raw pointer that holds no share in the set. It is used only while data, or outer
            // after the assignment, keeps the set alive.
            __KikData* d = data.p();
            QVERIFY(d);
            auto* group = new CountedUser;
            group->id = 1;
            auto* person = new CountedUser;
            person->id = 2;
            group->members.append(membership(group, person));
            // The group is its own member, so a deletion that followed memberships would come back
            // to where it began.
            group->members.append(membership(group, group));
            d->users.insert(group->id, group);
            d->users.insert(person->id, person);
            // The same pointer under a second key is still deleted once.
            d->users.insert(3, person);
            d->users.insert(4, nullptr);
            // Four keys were inserted for two users: one key repeats a pointer and one holds null.
            created += 2;
            for (qint64 c = 1; c <= 3; ++c) {
                auto* chat = new CountedChat;
                chat->id = c;
                // Chats 2 and 3 share one user, who is also in the user table and the target of
                // every message, so the same pointer is reachable by many paths.
                chat->user = c == 1 ? group : person;
                d->chats.insert(c, chat);
                ++created;
                for (int i = 0; i < 50; ++i) {
                    auto* m = new CountedMessage;
                    // Chat 2 gets ids 2000 to 2049, for example. With 50 messages per chat the
                    // ranges cannot meet, so no insert replaces an earlier message.
                    m->id = c * 1000 + i;
                    m->chat = chat;
                    m->target_user = person;
                    // The message is appended twice on purpose: it sits in the chat's list two
                    // times and once in the table, and still counts as one deletion.
                    chat->messages.append(m);
                    chat->messages.append(m);
                    d->messages.insert(m->id, m);
                    ++created;
                }
            }
            QCOMPARE(data.chats().size(), 3);
            QCOMPARE(data.messages().size(), 150);
            // Copying a handle shares the set and does not duplicate it, so both handles then give
            // the same pointer. The set that outer held before contains no counted entities.
            outer = data;
            QCOMPARE(outer.p(), d);
        }
        // One handle is left: nothing is deleted yet.
        QCOMPARE(g_destroyed, 0);
        QCOMPARE(outer.messages().size(), 150);
    }
    // 2 users, 3 chats and 150 messages make 155. A higher count would mean a double deletion, a
    // lower one a leak.
    QCOMPARE(g_destroyed, created);
}

// A null handle must still answer chats() and messages() with empty results, while a default-made
// handle comes with a real, empty set.
void tst_KikData::nullHandle()
{
    KikData none(nullptr);
    QVERIFY(none.isNull());
    QVERIFY(!none.p());
    QVERIFY(none.chats().isEmpty());
    QVERIFY(none.messages().isEmpty());
    KikData fresh;
    QVERIFY(fresh.p());
    QVERIFY(fresh.chats().isEmpty());
}

// Expands to a main() that runs the slots under a QCoreApplication, without a GUI. It needs only
// the class declaration, so the remaining slots can be defined after it.
QTEST_GUILESS_MAIN(tst_KikData)
void tst_KikData::releaserDropsOnItsThread_data()
{
    QTest::addColumn<int>("sets");
    QTest::addColumn<bool>("waitFirst"); // wait() before the releaser goes
    // With no sets handed over, wait() has nothing to wait for and must still return.
    QTest::newRow("none") << 0 << true;
    QTest::newRow("one, waited for") << 1 << true;
    QTest::newRow("three, waited for") << 3 << true;
    QTest::newRow("three, at the end") << 3 << false;
}

// The sets handed over go on the releaser's thread, each once, and all of
// them are gone when wait() returns or the releaser has gone. The first one
// is held back until all have been handed over, so a wait that returned
// early, or an end that did not wait, would find sets still alive.
void tst_KikData::releaserDropsOnItsThread()
{
    QFETCH(int, sets);
    QFETCH(bool, waitFirst);
    // The count covers the whole process, so the checks compare against this starting value and
    // not against zero.
    const int before = __KikData::live();
    // Guards the two lists, which the observer fills on the releaser's thread.
    QMutex mutex;
    QList<qsizetype> dropped;
    QList<bool> onTestThread;
    QSemaphore handedOver;
    QThread* const testThread = QThread::currentThread();
    // Captures locals by reference. The releaser lives in an inner block and the guard below is
    // declared after these locals, so both the thread and the observer are finished with them
    // before they are destroyed.
    TestSwitches::get().releaseObserver = [&](qsizetype n) {
        // Set number i holds i messages, so n tells the sets apart and 1 is the first one. The
        // semaphore is taken before the mutex, so nothing is locked while the thread is held back.
        if (n == 1)
            handedOver.acquire();
        QMutexLocker lock(&mutex);
        dropped.append(n);
        onTestThread.append(QThread::currentThread() == testThread);
    };
    // A failing check returns from the function at once; the guard makes sure the observer is
    // cleared on that path too.
    auto restore = qScopeGuard([] { TestSwitches::get().releaseObserver = nullptr; });
    {
        KikDataReleaser releaser;
        // Runs before the releaser waits, also when a check fails.
        auto unblock = qScopeGuard([&] { handedOver.release(); });
        releaser.release(KikData(nullptr)); // ignored
        for (int i = 1; i <= sets; ++i) {
            KikData data;
            for (int m = 0; m < i; ++m) {
                auto* msg = new _KikMessage;
                msg->id = m + 1;
                data.p()->messages.insert(msg->id, msg);
            }
            // The handle is moved, not copied. A copy left in data would keep a share in the set,
            // and the last share might then go on the test thread.
            releaser.release(std::move(data));
        }
        // Holds only while the first set is stuck in the observer with the others queued behind
        // it, so this check has to come before the semaphore is released.
        QCOMPARE(__KikData::live(), before + sets);
        unblock.dismiss();
        // Done here and not left to the guard, which runs only at the end of the block: wait()
        // below would otherwise block on a first set that nobody lets go.
        handedOver.release();
        if (waitFirst) {
            releaser.wait();
            QCOMPARE(__KikData::live(), before);
        }
    }
    QCOMPARE(__KikData::live(), before);
    TestSwitches::get().releaseObserver = nullptr;
    // For three sets this is 1, 2, 3, so the comparison checks the order of the hand-over as well
    // as that each set is dropped once.
    QList<qsizetype> expected;
    for (int i = 1; i <= sets; ++i)
        expected << i;
    QCOMPARE(dropped, expected);
    QVERIFY(!onTestThread.contains(true));
}

// A job about to read a history makes its set only once the releases in
// flight have ended: the old history is gone before the new one grows, in
// every run. The release is held until the job's thread is about to make its
// set; dropping the large set then takes far longer than making a set.
void tst_KikData::setOffWindowThreadWaitsForReleases()
{
    // Taken before old is made, so that set counts as one above this value until it is dropped.
    const int before = __KikData::live();
    KikData old;
    for (int m = 1; m <= 200000; ++m) {
        auto* msg = new _KikMessage;
        msg->id = m;
        msg->body = QStringLiteral("message %1").arg(m);
        old.p()->messages.insert(msg->id, msg);
    }
    QSemaphore dropping;
    QSemaphore jobStarts;
    // Acts only on the large set, recognised by its 200000 messages. It reports that the drop has
    // begun, then waits for the job, for 20 seconds at most so that a job that does not start
    // cannot hang the releaser.
    TestSwitches::get().releaseObserver = [&](qsizetype n) {
        if (n != 200000)
            return;
        dropping.release();
        jobStarts.tryAcquire(1, 20000);
    };
    auto restore = qScopeGuard([] { TestSwitches::get().releaseObserver = nullptr; });
    // Written on the job's thread and read on this one. A value of -1 at the end means that the
    // job did not get as far as making its set.
    std::atomic<int> liveAtMaking { -1 };
    {
        KikDataReleaser releaser;
        releaser.release(std::move(old));
        // Starts the job only once the release has reached the observer, so there is certain to be
        // one in flight.
        QVERIFY(dropping.tryAcquire(1, 20000));
        std::unique_ptr<QThread> job(QThread::create([&] {
            // Lets the held release go on just before the set is made, so the two overlap unless
            // making the set waits.
            jobStarts.release();
            KikData fresh;
            // The new set counts itself. If the old one were still alive the value would be before
            // + 2.
            liveAtMaking = __KikData::live();
        }));
        job->start();
        QVERIFY(job->wait(60000));
    }
    QCOMPARE(liveAtMaking.load(), before + 1); // the old set had gone
    QCOMPARE(__KikData::live(), before);
}

#include "tst_KikData.moc"
