// The backup's file tree (BackupManifest::parseInfo, BackupManifest::_FileNode).
#include "backup/BackupManifest.h"
#include "tests/support/BackupFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <stdexcept>

using namespace BackupFixture;

namespace {

using Rec = QPair<QString, QString>; // domain, relative path

// The tree as lines "a/b/c <- domain:path" in tree order; top nodes and the
// folders made for records without their own (synthetic folder records) as
// "a <- made".
void dump(const BackupManifest::_FileNode& node, const QString& prefix, QStringList& out)
{
    // The walk is depth-first and writes a node before its children, so the list shows the order
    // of siblings as well as the nesting. The node passed in gets no line itself: called with the
    // root and an empty prefix, it starts with the top nodes.
    for (const BackupManifest::_FileNode* child : node.children) {
        const QString path = prefix.isEmpty() ? child->name : prefix + QLatin1Char('/') + child->name;
        // A wrong parent link adds a line that no expected tree has, so the plain list comparison
        // in the callers checks the parent pointers too.
        if (child->parent != &node)
            out << QStringLiteral("BAD PARENT ") + path;
        // A made folder has no record behind it, which shows as an absent domain (length 0xFFFF)
        // together with the bare folder mode 0x4000. Both must hold, so a folder with a record of
        // its own is printed with its domain and path.
        const bool synthetic = child->item.domain.length == 0xFFFF && child->item.mode == 0x4000;
        out << path + QStringLiteral(" <- ")
                + (synthetic ? QStringLiteral("made")
                             : child->item.domain.toString() + QLatin1Char(':') + child->item.relativePath.toString());
        dump(*child, path, out);
    }
}

// Writes a backup with these records, parses it and returns the tree as text. The strings outlive
// the manifest and the temporary folder, which both go when the function returns. An exception
// from writing or parsing passes through to the test.
QStringList treeOf(const QList<Rec>& records, Manifest manifest = Manifest::Mbdb)
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = manifest;
    // An empty path or one that ends in "/" becomes a folder record, anything else a file record.
    // So { home, "Library" } is written as a file, and the tests still expect
    // "Library/Preferences" below it: the nesting comes from the paths, not from the type of the
    // record.
    for (const Rec& r : records)
        b.add(r.second.endsWith(QLatin1Char('/')) || r.second.isEmpty() ? Entry::folder(r.first, r.second)
                                                                        : Entry::file(r.first, r.second, "x"));
    b.writeThrow();
    BackupManifest m(tmp.path());
    m.parseInfo();
    QStringList out;
    dump(m.root, QString(), out);
    return out;
}

QList<Rec> recs(std::initializer_list<std::pair<const char*, const char*>> list)
{
    QList<Rec> out;
    for (const auto& p : list)
        out.append({ QString::fromUtf8(p.first), QString::fromUtf8(p.second) });
    return out;
}

QStringList lines(std::initializer_list<const char*> list)
{
    QStringList out;
    for (const char* l : list)
        out.append(QString::fromUtf8(l));
    return out;
}

} // namespace

// The tests share no backup and no nodes: each works on its own temporary folder or on nodes it
// makes by hand, so one can be run alone or moved.
class tst_BackupFileTree : public QObject
{
    Q_OBJECT

private slots:
    void build_data();
    void build();
    void everyNameIsPlain_data();
    void everyNameIsPlain();
    void kikContainers();
    void builtOnce();
    void failedParseLeavesNoTree();
    void nodesOwnTheirChildren();
    void deepTreeIsFreed();
    void pathBounds_data();
    void pathBounds();
    void deepRowCostsLittle();
    void madeFoldersBounded_data();
    void madeFoldersBounded();
};

void tst_BackupFileTree::build_data()
{
    QTest::addColumn<QList<Rec>>("records");
    QTest::addColumn<QStringList>("tree");

    const char* kik = "AppDomain-com.kik.chat";
    const char* group = "AppDomainGroup-group.com.kik.chat";
    const char* home = "HomeDomain";
    const char* x = "XDomain";
    // Covers how a domain maps to the tree: "AppDomain-" goes under "Applications", another app
    // kind under its own name, HomeDomain straight into the root, and XDomain below a node of its
    // name. A record with an empty path gives a container node its record, but adds nothing for
    // HomeDomain and leaves XDomain's top node "made".
    QTest::newRow("the examples")
        << recs({ { kik, "" }, { kik, "Documents" }, { group, "" }, { home, "" }, { home, "Library" },
               { home, "Library/Preferences" }, { x, "" }, { x, "a" }, { x, "a/b" } })
        << lines({ "Applications <- made", "Applications/com.kik.chat <- AppDomain-com.kik.chat:",
               "Applications/com.kik.chat/Documents <- AppDomain-com.kik.chat:Documents", "AppDomainGroup <- made",
               "AppDomainGroup/group.com.kik.chat <- AppDomainGroup-group.com.kik.chat:",
               "Library <- HomeDomain:Library", "Library/Preferences <- HomeDomain:Library/Preferences",
               "XDomain <- made", "XDomain/a <- XDomain:a", "XDomain/a/b <- XDomain:a/b" });
    QTest::newRow("no app domain, no Applications")
        << recs({ { home, "Library" } }) << lines({ "Library <- HomeDomain:Library" });
    QTest::newRow("no records") << QList<Rec>() << QStringList();
    // An app domain needs the "-" and a name after it. "AppDomain" lacks both and "AppDomain-" has
    // an empty name, so each becomes an ordinary top node. Case counts as well: "homedomain" does
    // not merge into the root the way HomeDomain does.
    QTest::newRow("not app domains, not known domains")
        << recs({ { "AppDomain", "a" }, { "AppDomain-", "b" }, { "homedomain", "c" } })
        << lines({ "AppDomain <- made", "AppDomain/a <- AppDomain:a", "AppDomain- <- made",
               "AppDomain-/b <- AppDomain-:b", "homedomain <- made", "homedomain/c <- homedomain:c" });
    // Two records claim "Library". They are taken in domain order, so HomeDomain's record stays on
    // the node although RootDomain's was added first. RootDomain's "Library/Preferences" then
    // hangs below that same node.
    QTest::newRow("known domains share one namespace")
        << recs({ { "RootDomain", "Library" }, { home, "Library" }, { "RootDomain", "Library/Preferences" } })
        << lines({ "Library <- HomeDomain:Library", "Library/Preferences <- RootDomain:Library/Preferences" });
    // Folders without records of their own are made, as if the records were there.
    QTest::newRow("missing folder records: made")
        << recs({ { home, "Library/Preferences" }, { kik, "Documents/x" }, { x, "a/b/c" } })
        << lines({ "Applications <- made", "Applications/com.kik.chat <- made",
               "Applications/com.kik.chat/Documents <- made",
               "Applications/com.kik.chat/Documents/x <- AppDomain-com.kik.chat:Documents/x", "Library <- made",
               "Library/Preferences <- HomeDomain:Library/Preferences", "XDomain <- made", "XDomain/a <- made",
               "XDomain/a/b <- made", "XDomain/a/b/c <- XDomain:a/b/c" });
    // Three records need "cores" and two need "cores/a", yet each folder may appear just once: a
    // later record has to find the node made for an earlier one.
    QTest::newRow("a made folder is found again")
        << recs({ { group, "cores/a/kik.sqlite" }, { group, "cores/a/kik.sqlite-wal" }, { group, "cores/b" } })
        << lines({ "AppDomainGroup <- made", "AppDomainGroup/group.com.kik.chat <- made",
               "AppDomainGroup/group.com.kik.chat/cores <- made", "AppDomainGroup/group.com.kik.chat/cores/a <- made",
               "AppDomainGroup/group.com.kik.chat/cores/a/kik.sqlite <- "
               "AppDomainGroup-group.com.kik.chat:cores/a/kik.sqlite",
               "AppDomainGroup/group.com.kik.chat/cores/a/kik.sqlite-wal <- "
               "AppDomainGroup-group.com.kik.chat:cores/a/kik.sqlite-wal",
               "AppDomainGroup/group.com.kik.chat/cores/b <- AppDomainGroup-group.com.kik.chat:cores/b" });
    // The parent "f" is itself a file record. It keeps that record and takes the child, and no
    // second "f" is made as a folder.
    QTest::newRow("below a file") << recs({ { home, "f" }, { home, "f/g" } })
                                  << lines({ "f <- HomeDomain:f", "f/g <- HomeDomain:f/g" });
    // The plugin record is added first but listed last, because the tree follows the sorted
    // domains and "AppDomainG" comes before "AppDomainP".
    QTest::newRow("plugin and group kinds")
        << recs({ { "AppDomainPlugin-com.x.ext", "" }, { group, "" } })
        << lines({ "AppDomainGroup <- made", "AppDomainGroup/group.com.kik.chat <- AppDomainGroup-group.com.kik.chat:",
               "AppDomainPlugin <- made", "AppDomainPlugin/com.x.ext <- AppDomainPlugin-com.x.ext:" });
    // Relative paths and identifiers from the manifest never climb out of the tree.
    QTest::newRow("paths that leave the tree are skipped")
        << recs({ { kik, "" }, { kik, "../../etc/passwd" }, { kik, "Documents/../../x" }, { kik, "./y" },
               { "AppDomain-..", "z" }, { "AppDomain-com.kik.chat/../..", "w" }, { "..", "v" }, { home, "/etc/hosts" },
               { home, "Library/ok" } })
        << lines({ "Applications <- made", "Applications/com.kik.chat <- AppDomain-com.kik.chat:", "Library <- made",
               "Library/ok <- HomeDomain:Library/ok" });
}

void tst_BackupFileTree::build()
{
    QFETCH(QList<Rec>, records);
    QFETCH(QStringList, tree);
    const QStringList got = treeOf(records);
    // The whole tree is logged before QCOMPARE, which leaves the function on a mismatch and
    // reports just the first difference of two lists.
    if (got != tree)
        qWarning("%s", qPrintable(got.join(QLatin1Char('\n'))));
    QCOMPARE(got, tree);
}

void tst_BackupFileTree::everyNameIsPlain_data()
{
    QTest::addColumn<Manifest>("manifest");
    QTest::addColumn<QList<Rec>>("records");
    QTest::addColumn<QStringList>("tree");
    // The kind of an app domain, its container and any other domain become
    // node names: one that is no plain name (a "/" in it, "." or "..") refuses
    // its record, whatever its path.
    const QList<Rec> hostile
        = recs({ { "AppDomainGroup/../../x-com.example", "" }, { "AppDomainGroup/../../x-com.example", "Library/a" },
            { "AppDomainGroup/x-com.example", "b" }, { "AppDomain-com.kik.chat/sub", "c" }, { "Other/Domain", "d" },
            { "AppDomainGroup-group.com.kik.chat", "" }, { "AppDomainGroup-group.com.kik.chat", "Library" } });
    // An app domain is split at its "-": "AppDomainGroup/../../x-com.example" has the bad kind
    // "AppDomainGroup/../../x", while "AppDomain-com.kik.chat/sub" has a plain kind and a bad
    // container. The two good records must come through, and no made folder may remain from the
    // refused ones.
    const QStringList kept
        = lines({ "AppDomainGroup <- made", "AppDomainGroup/group.com.kik.chat <- AppDomainGroup-group.com.kik.chat:",
            "AppDomainGroup/group.com.kik.chat/Library <- AppDomainGroup-group.com.kik.chat:Library" });
    // Both layouts get the same records and the same expected tree, so neither way of reading may
    // let a name through that the other refuses.
    QTest::newRow("Manifest.mbdb") << Manifest::Mbdb << hostile << kept;
    QTest::newRow("Manifest.db") << Manifest::Db << hostile << kept;
}

void tst_BackupFileTree::everyNameIsPlain()
{
    QFETCH(Manifest, manifest);
    QFETCH(QList<Rec>, records);
    QFETCH(QStringList, tree);
    const QStringList got = treeOf(records, manifest);
    if (got != tree)
        qWarning("%s", qPrintable(got.join(QLatin1Char('\n'))));
    QCOMPARE(got, tree);
}

void tst_BackupFileTree::kikContainers()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(QStringLiteral("AppDomainGroup-group.com.kik.chat"), QString()));
    // This file is added before the records of its folders "cores/a" and "cores". The lookups
    // below expect one chain of nodes all the same.
    b.add(Entry::file(QStringLiteral("AppDomainGroup-group.com.kik.chat"), QStringLiteral("cores/a/kik.sqlite"), "s"));
    b.add(Entry::folder(QStringLiteral("AppDomainGroup-group.com.kik.chat"), QStringLiteral("cores/a")));
    b.add(Entry::folder(QStringLiteral("AppDomainGroup-group.com.kik.chat"), QStringLiteral("cores")));
    b.add(Entry::folder(QStringLiteral("AppDomain-com.kik.chat"), QString()));
    b.add(Entry::folder(QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents")));
    b.add(Entry::file(QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"), "k"));
    b.writeThrow();
    BackupManifest m(tmp.path());
    m.parseInfo();

    // Gives null for a null node as well as for a missing name, so in the nested calls below a
    // miss at any level reaches the QVERIFY instead of being dereferenced.
    const auto child = [](const BackupManifest::_FileNode* n, const char* name) -> const BackupManifest::_FileNode* {
        if (!n)
            return nullptr;
        for (const BackupManifest::_FileNode* c : n->children)
            if (c->name == QLatin1String(name))
                return c;
        return nullptr;
    };
    // Top nodes in the order of their first record (records sort by domain).
    QCOMPARE(m.root.children.size(), 2);
    // "-" sorts before "G", so "AppDomain-com.kik.chat" precedes the group domain and
    // "Applications" comes first, though the group's records were added first.
    QCOMPARE(m.root.children.at(0)->name, QStringLiteral("Applications"));
    QCOMPARE(m.root.children.at(1)->name, QStringLiteral("AppDomainGroup"));
    const auto* app = child(child(&m.root, "Applications"), "com.kik.chat");
    QVERIFY(app);
    QVERIFY(app->item.isFolder());
    const auto* db = child(child(app, "Documents"), "kik.sqlite");
    QVERIFY(db);
    QVERIFY(!db->item.isFolder());
    // The name of the data file depends on the full domain and relative path, so the node has to
    // keep its record: its own name, "kik.sqlite", would not be enough.
    QCOMPARE(db->item.backupFileName(),
        MBDBParser::getFileHashName(QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite")));
    const auto* store = child(
        child(child(child(child(&m.root, "AppDomainGroup"), "group.com.kik.chat"), "cores"), "a"), "kik.sqlite");
    QVERIFY(store);
    QCOMPARE(store->parent->name, QStringLiteral("a"));
    // Five steps up: "a", "cores", "group.com.kik.chat", "AppDomainGroup" and the root. Top nodes
    // point at the manifest's own root member, so that member must stay in place as long as nodes
    // refer to it.
    QCOMPARE(store->parent->parent->parent->parent->parent, &m.root);
}

// A second parseInfo on the same object must leave the tree alone, as pointers to nodes taken
// after the first one would otherwise dangle.
void tst_BackupFileTree::builtOnce()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("a"), "x"));
    b.writeThrow();
    BackupManifest m(tmp.path());
    m.parseInfo();
    QCOMPARE(m.root.children.size(), 1);
    const BackupManifest::_FileNode* first = m.root.children.first();

    // The builder still holds "a", so the manifest on disk now lists two files. Had the second
    // parse read it, the root would have two children instead of one.
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("b"), "y"));
    b.writeManifestMbdbThrow();
    m.parseInfo();
    QCOMPARE(m.root.children.size(), 1);
    // Compares the node itself and not its name, since a tree built anew would have a node of the
    // same name.
    QCOMPARE(m.root.children.first(), first);
}

void tst_BackupFileTree::failedParseLeavesNoTree()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("a"), "x"));
    // The length 0x000A promises ten bytes of domain, but four follow. The size 6 has to be given,
    // or the array would end at its leading zero byte. The record for "a" is intact, so the parse
    // fails with something already readable.
    b.mbdbTrailingBytes = QByteArray("\x00\x0a"
                                     "Home",
        6); // a record cut in its domain
    b.writeThrow();
    BackupManifest m(tmp.path());
    bool threw = false;
    try {
        m.parseInfo();
    } catch (const std::runtime_error&) {
        threw = true;
    }
    QVERIFY(threw);
    // "a" could be read, but part of a manifest must not pass for a whole, smaller one.
    QVERIFY(m.root.children.isEmpty());

    // The same object is used again: a failed parse must not count as the one parse that builtOnce
    // describes, or a retry would leave the tree empty.
    b.mbdbTrailingBytes.clear();
    b.writeManifestMbdbThrow();
    m.parseInfo();
    QCOMPARE(m.root.children.size(), 1);
}

void tst_BackupFileTree::nodesOwnTheirChildren()
{
    // Under the sanitizer build a leak or a double delete shows here.
    auto* top = new BackupManifest::_FileNode(nullptr, MBDBParser::_MBDBItem(), QStringLiteral("t"));
    // The parent link goes in through the constructor, the entry in the parent's list is appended
    // separately. Both are needed: the link to walk up, the list to walk down and to free the
    // node.
    auto* mid = new BackupManifest::_FileNode(top, MBDBParser::_MBDBItem(), QStringLiteral("m"));
    top->children.append(mid);
    mid->children.append(new BackupManifest::_FileNode(mid, MBDBParser::_MBDBItem(), QStringLiteral("l")));
    QCOMPARE(mid->parent, top);
    QVERIFY(top->children.first()->children.first()->children.isEmpty());
    // This frees mid and the leaf through the lists of children, so neither may be deleted here as
    // well.
    delete top;

    // A manifest for a folder that does not exist can still be constructed. Until parseInfo runs,
    // its root is a node without name, parent, mode or children.
    BackupManifest m(QStringLiteral("/nonexistent"));
    QCOMPARE(m.root.name, QString());
    QVERIFY(m.root.parent == nullptr);
    QCOMPARE(m.root.item.mode, quint16(0));
    QVERIFY(m.root.children.isEmpty());
}

void tst_BackupFileTree::deepTreeIsFreed()
{
    // A chain far deeper than a thread's stack holds frames for: freeing it
    // must not recurse.
    auto* top = new BackupManifest::_FileNode(nullptr, MBDBParser::_MBDBItem(), QStringLiteral("t"));
    BackupManifest::_FileNode* last = top;
    // Even at 64 bytes a frame, a million nested destructor calls would take about 64 MB of stack,
    // against the 8 MB that is usual on Linux.
    for (int i = 0; i < 1000000; ++i) {
        auto* next = new BackupManifest::_FileNode(last, MBDBParser::_MBDBItem(), QStringLiteral("d"));
        last->children.append(next);
        last = next;
    }
    // Two leaves make the last node branch, so the freeing is also tried where more than one child
    // is pending.
    last->children.append(new BackupManifest::_FileNode(last, MBDBParser::_MBDBItem(), QStringLiteral("a")));
    last->children.append(new BackupManifest::_FileNode(last, MBDBParser::_MBDBItem(), QStringLiteral("b")));
    // There is nothing to compare afterwards: the test passes when this delete returns.
    delete top;
}

namespace {

// count components of name, joined by "/".
QString pathOf(int count, const QString& name)
{
    // count names have count - 1 separators between them: 200 names of 15 letters give 200 * 15 +
    // 199 = 3,199 bytes.
    QStringList parts(count, name);
    return parts.join(QLatin1Char('/'));
}

} // namespace

void tst_BackupFileTree::pathBounds_data()
{
    QTest::addColumn<QString>("path"); // below Kik's container
    QTest::addColumn<bool>("kept");
    // The "/" at the end brings 3,199 bytes to 3,200. With one more name the path has 201
    // components, below the component bound, so the next two rows test the byte bound alone: 3,200
    // + 896 = 4,096.
    const QString folders = pathOf(200, QString(15, QLatin1Char('d'))) + QLatin1Char('/'); // 3,200 bytes
    QTest::newRow("4,096 bytes") << folders + QString(896, QLatin1Char('n')) << true;
    QTest::newRow("4,097 bytes") << folders + QString(897, QLatin1Char('n')) << false;
    QTest::newRow("4,097 bytes in one name") << QString(4097, QLatin1Char('n')) << false;
    // 256 names of one letter take 511 bytes, so this row and the next test the component bound
    // alone. Only the relative path counts toward the bounds, not the domain or the container
    // above it.
    QTest::newRow("256 components") << pathOf(256, QStringLiteral("d")) << true;
    QTest::newRow("257 components") << pathOf(257, QStringLiteral("d")) << false;
}

// A path that no file system holds is a damaged record: skipped and logged,
// the rest of the manifest kept.
void tst_BackupFileTree::pathBounds()
{
    QFETCH(QString, path);
    QFETCH(bool, kept);
    const char* kik = "AppDomain-com.kik.chat";
    QList<Rec> records = recs({ { kik, "" }, { kik, "Documents/ok" } });
    records.append({ QString::fromUtf8(kik), path });
    // This must come before treeOf, which triggers the message. It is a check too: Qt Test fails
    // the test when an announced message does not arrive.
    if (!kept)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipped a damaged record")));
    const QStringList tree = treeOf(records, Manifest::Db);
    QVERIFY(
        tree.contains(QStringLiteral("Applications/com.kik.chat/Documents/ok <- AppDomain-com.kik.chat:Documents/ok")));
    // This is the line dump writes for the record if it has a node, so looking for it answers both
    // the kept and the refused case.
    const QString line = QStringLiteral("Applications/com.kik.chat/") + path + QStringLiteral(" <- ")
        + QString::fromUtf8(kik) + QLatin1Char(':') + path;
    QCOMPARE(tree.contains(line), kept);
    // A fifth line would be a folder made for the refused path before its bounds were checked.
    if (!kept) // nothing of it: the container, its Documents and "ok"
        QCOMPARE(tree.size(), 4);
}

// One row 50,000 components deep (a 240 KB manifest): the tree is built at
// once, with little memory, and the row is left out.
void tst_BackupFileTree::deepRowCostsLittle()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    const QString kik = QStringLiteral("AppDomain-com.kik.chat");
    b.add(Entry::folder(kik, QString()));
    b.add(Entry::file(kik, QStringLiteral("Documents/ok"), "ok"));
    // 50,000 names of four letters and 49,999 separators make 249,999 bytes, so the row breaks
    // both bounds. Keeping the full path of each of its folders would take 50,000 times about
    // 125,000 characters, over six thousand million. The data file is named by a hash, so the long
    // path never becomes a file name.
    b.add(Entry::file(kik, pathOf(50000, QStringLiteral("abcd")), "deep"));
    b.writeThrow();
    BackupManifest m(tmp.path());

    // The pattern asks for the number of components, so the log has to say why the row was left
    // out and not just that it was.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("skipped a damaged record.*50000 components")));
    // ru_maxrss is the peak of the whole process and does not fall; on Linux it is in KiB. The
    // difference is therefore growth above any earlier peak, and the first sample belongs right
    // before the parse.
    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    QElapsedTimer clock;
    clock.start();
    m.parseInfo();
    const qint64 ms = clock.elapsed();
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Bounds that only a build with the square of the depth reaches (about
    // ten seconds and gigabytes).
    QVERIFY2(ms < 5000, qPrintable(QString::number(ms)));
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    QVERIFY2(grownKiB < 200 * 1024, qPrintable(QString::number(grownKiB)));

    // The dump comes after both measurements, so its strings do not count as cost of the parse.
    QStringList tree;
    dump(m.root, QString(), tree);
    QCOMPARE(tree,
        lines({ "Applications <- made",
            "Applications/com.kik.chat <- AppDomain-com.kik.chat:", "Applications/com.kik.chat/Documents <- made",
            "Applications/com.kik.chat/Documents/ok <- AppDomain-com.kik.chat:Documents/ok" }));
}

namespace {

const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");

// rows rows below Kik's group container, each with folders of its own and a
// file at the end: "cores/private/c1/r<i>/d/.../d/f", depth components in
// all. Only the manifest is written: the tree reads no data file.
void addOwnFolderRows(BackupFolderBuilder& b, int rows, int depth)
{
    // At depth 255 a row is "cores", "private", "c1", "r<i>", 250 times "d" and "f". The first
    // three folders are common to the rows, and from "r<i>" down nothing is shared. A depth below
    // 5 would still give five components.
    for (int i = 0; i < rows; ++i) {
        QStringList parts { QStringLiteral("cores"), QStringLiteral("private"), QStringLiteral("c1"),
            QStringLiteral("r%1").arg(i) };
        while (parts.size() < depth - 1)
            parts.append(QStringLiteral("d"));
        parts.append(QStringLiteral("f"));
        Entry e = Entry::file(kGroup, parts.join(QLatin1Char('/')), "f");
        e.writeDataFile = false;
        b.add(e);
    }
}

// Counts the nodes below root, without root itself. The list serves as a stack of nodes still to
// visit, so a deep tree costs no call stack; the order of the visit does not matter for a count.
int nodesBelow(const BackupManifest::_FileNode& root)
{
    int n = 0;
    QList<const BackupManifest::_FileNode*> pending { &root };
    while (!pending.isEmpty()) {
        const BackupManifest::_FileNode* node = pending.takeLast();
        n += int(node->children.size());
        for (const BackupManifest::_FileNode* c : node->children)
            pending.append(c);
    }
    return n;
}

// The end of the expected message. Its "%1" is filled separately from the two in the first half,
// with the number of records plus 4,096.
const char kManyFolders[] = "would need more than %1 folders that none of them names.";

} // namespace

void tst_BackupFileTree::madeFoldersBounded_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("shared"); // else rows of folders of their own: files in each of `shared` folders
    QTest::addColumn<bool>("refused");
    // 16 rows need 1 + 16 * 254 = 4,065 folders no record names, within 16 + 4,096.
    QTest::newRow("16 rows of 255 components") << int(Manifest::Db) << 16 << 255 << 0 << false;
    // The top node, the container, three common folders and 251 folders for each row make 5 + 17 *
    // 251 = 4,272, above the bound of 17 + 4,096 = 4,113.
    QTest::newRow("17 rows of 255 components") << int(Manifest::Db) << 17 << 255 << 0 << true;
    QTest::newRow("17 rows of 255 components, mbdb") << int(Manifest::Mbdb) << 17 << 255 << 0 << true;
    // Each further record raises the bound by 1 but needs 251 more folders, so more rows of this
    // shape do not help: 2,000 of them need 502,005 folders against a bound of 6,096.
    QTest::newRow("2,000 rows of 255 components") << int(Manifest::Db) << 2000 << 255 << 0 << true;
    // A manifest without folder records: its files share their folders.
    QTest::newRow("10,000 files in 5,000 folders") << int(Manifest::Db) << 10000 << 0 << 5000 << false;
}

// Each row is held to the path bounds, and the manifest as a whole: a tree
// that needs far more folders than the manifest has records is damaged and
// refused before more is made, at little cost; the tree stays empty.
void tst_BackupFileTree::madeFoldersBounded()
{
    QFETCH(int, layout);
    QFETCH(int, rows);
    QFETCH(int, depth);
    QFETCH(int, shared);
    QFETCH(bool, refused);
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest(layout);
    // A shared of 0 selects the other layout. Here i % shared spreads the files evenly: with 5,000
    // folders, files 0 and 5,000 both go into folder "0". The tree needs 5,006 folders, well
    // within 10,000 + 4,096.
    if (shared) {
        for (int i = 0; i < rows; ++i) {
            Entry e = Entry::file(
                kGroup, QStringLiteral("cores/private/c1/attachments/%1/file%2").arg(i % shared).arg(i), "f");
            e.writeDataFile = false;
            b.add(e);
        }
    } else {
        addOwnFolderRows(b, rows, depth);
    }
    b.writeThrow();
    BackupManifest m(tmp.path());

    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    QElapsedTimer clock;
    clock.start();
    // Stays empty when the parse succeeds, so it tells both outcomes apart. Catching the exception
    // lets the time and memory checks run for a refused manifest too.
    QString error;
    try {
        m.parseInfo();
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    const qint64 ms = clock.elapsed();
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Bounds only a build of every row's folders reaches (2,000 rows: half a
    // million nodes).
    QVERIFY2(ms < 20000, qPrintable(QString::number(ms)));
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    QVERIFY2(grownKiB < 300 * 1024, qPrintable(QString::number(grownKiB)));

    if (!refused) {
        QCOMPARE(error, QString());
        // Top node, container, and the folders and files of the rows.
        const int expected = shared ? 2 + 4 + shared + rows : 2 + 3 + rows * (depth - 3);
        // The shared layout has four common folders, "attachments" being the fourth: 2 + 4 + 5,000
        // + 10,000 = 15,006 nodes. In the other, each row adds depth - 3 nodes, its file included:
        // 2 + 3 + 16 * 252 = 4,037.
        QCOMPARE(nodesBelow(m.root), expected);
        return;
    }
    // The whole text is compared, so the folder, the record count and the bound must all be right.
    // For 17 rows it ends in "Its 17 records would need more than 4113 folders that none of them
    // names."
    QCOMPARE(error,
        QStringLiteral("The backup %1 cannot be opened: its manifest is damaged. Its %2 records ")
                .arg(QDir::toNativeSeparators(tmp.path()))
                .arg(rows)
            + QString::fromLatin1(kManyFolders).arg(rows + 4096));
    QVERIFY(m.root.children.isEmpty());
}

QTEST_GUILESS_MAIN(tst_BackupFileTree)
#include "tst_BackupFileTree.moc"
