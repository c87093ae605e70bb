/*
 * Checks the tree model that holds two fixed roots, one for devices and one for local databases,
 * with sources below them and chats below each source. Each test gets a fresh model from init(),
 * watched by Qt's model tester, and cleanup() takes both down again. The usual path is to add a
 * source, give its node data from a KikDataBuilder, call listChats() and read the outcome back
 * through indexes, as a view does, or from the nodes themselves. Signal spies check how changes
 * are announced. The icons are compared pixel by pixel with images scaled here in the same way.
 */
#include "app/ItemModelMain.h"
#include "device/IOSDevice.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/TestTools.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "resources/Catalogue.h"

namespace {

using TestTools::sl;

// The width of 18 and the unsmoothed scaling must match what the model does, since the results are
// compared pixel for pixel.
QImage scaledResource(const QString& path) { return QImage(path).scaledToWidth(18, Qt::FastTransformation); }

// The format argument decides the encoding, because the paths used here have no suffix. At 40
// pixels the picture is wider than an icon, so it has to be scaled down to 18.
bool writeImage(const QString& path, const QColor& color, const char* format)
{
    QImage img(40, 40, QImage::Format_RGB32);
    img.fill(color);
    return img.save(path, format);
}

// The udid follows from the name, "a" giving "a-udid", so devices with different names also differ
// in udid.
QSharedPointer<IOSDevice> device(const QString& name)
{
    QSharedPointer<IOSDevice> d(new IOSDevice);
    d->name = name;
    d->udid = name + QStringLiteral("-udid");
    return d;
}

} // namespace

class tst_ItemModelMain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void rootsWithIconsAndNoHeader();
    void nodesComeAndGo();
    void deviceCountCountsIPhonesOnly();
    void unknownNames();
    void chatPhoto_data();
    void chatPhoto();
    void listChatsNewestFirstOneLayoutChange();
    void listChatsOnEmptySourceStillAnnounces();
    void rowHeightAndIconWidth();

private:
    std::unique_ptr<ItemModelMain> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
    // One folder serves all tests and data rows and is deleted with the test object, so files
    // written by one row are still there for the next.
    QTemporaryDir dir;
};

void tst_ItemModelMain::initTestCase() { QVERIFY(installEnglishCatalogue(QCoreApplication::instance())); }

void tst_ItemModelMain::init()
{
    // The tester is attached before a test touches the model, so it follows every change that the
    // test makes. In QtTest mode a broken model rule fails the running test.
    model = std::make_unique<ItemModelMain>();
    tester = std::make_unique<QAbstractItemModelTester>(
        model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
}

void tst_ItemModelMain::cleanup()
{
    // The tester goes first, so that it is never left watching a destroyed model.
    tester.reset();
    model.reset();
}

void tst_ItemModelMain::rootsWithIconsAndNoHeader()
{
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->columnCount(), 1);
    const QModelIndex dev = model->index(0, 0);
    const QModelIndex db = model->index(1, 0);
    QCOMPARE(dev.data().toString(), QStringLiteral("Devices"));
    QCOMPARE(db.data().toString(), QStringLiteral("Local Databases"));
    QCOMPARE(dev.data(Qt::ToolTipRole).toString(), QStringLiteral("Devices"));
    QCOMPARE(model->rootDevice->type, int(ITEMNODE_ROOT_DEVICE));
    QCOMPARE(model->rootLocalDb->type, int(ITEMNODE_ROOT_LOCALDB));
    // QImage's comparison takes the pixel format into account, and the way through a pixmap may
    // change it, so both sides are brought to ARGB32 first.
    QCOMPARE(dev.data(Qt::DecorationRole).value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32),
        scaledResource(QStringLiteral(":res/devices.png")).convertToFormat(QImage::Format_ARGB32));
    QCOMPARE(db.data(Qt::DecorationRole).value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32),
        scaledResource(QStringLiteral(":res/databases.png")).convertToFormat(QImage::Format_ARGB32));
    // An invalid variant tells a view that the model has nothing to say for that section, index or
    // role.
    QVERIFY(!model->headerData(0, Qt::Horizontal, Qt::DisplayRole).isValid());
    QVERIFY(!model->data(QModelIndex(), Qt::DisplayRole).isValid());
    QVERIFY(!dev.data(Qt::UserRole).isValid());
    QVERIFY(!dev.data(Qt::FontRole).isValid());
}

void tst_ItemModelMain::nodesComeAndGo()
{
    // The spies exist before the first node is added, so the counts below start from zero and add
    // up over the whole test.
    QSignalSpy about(model.get(), &QAbstractItemModel::layoutAboutToBeChanged);
    QSignalSpy changed(model.get(), &QAbstractItemModel::layoutChanged);
    QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);

    _IOSDeviceItemNode* phone = model->addIOSDevice(device(QStringLiteral("Ann's iPhone")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(about.count(), 1);
    _LocalDbItemNode* db = model->addLocalDb(QStringLiteral("Friends"));
    QCOMPARE(changed.count(), 2);
    // Added nodes are announced by a layout change alone. Code that listens for rowsInserted would
    // not hear of them.
    QCOMPARE(inserted.count(), 0);

    QCOMPARE(phone->type, int(ITEMNODE_IOS_DEVICE));
    QCOMPARE(phone->parent, model->rootDevice);
    QCOMPARE(phone->device->udid, QStringLiteral("Ann's iPhone-udid"));
    // The device is renamed through the node after it was added, to show that the node took its
    // display name at that moment and does not follow the device.
    phone->device->name = QStringLiteral("renamed");
    // The inner index is the root, row 0 for devices and row 1 for databases; the outer one is its
    // first child.
    const QModelIndex phoneIndex = model->index(0, 0, model->index(0, 0));
    QCOMPARE(phoneIndex.data().toString(), QStringLiteral("Ann's iPhone")); // named once
    QCOMPARE(phoneIndex.data(Qt::DecorationRole).value<QPixmap>().width(), 18);
    QCOMPARE(db->type, int(ITEMNODE_LOCALDB));
    const QModelIndex dbIndex = model->index(0, 0, model->index(1, 0));
    QCOMPARE(dbIndex.data().toString(), QStringLiteral("Friends"));
    QCOMPARE(dbIndex.data(Qt::DecorationRole).value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32),
        scaledResource(QStringLiteral(":res/database.png")).convertToFormat(QImage::Format_ARGB32));

    // A source with chats, then removed through the base model.
    KikDataBuilder b;
    _KikUser* ann = b.user(QStringLiteral("Ann"));
    b.message(b.chat(ann, b.at(5)), b.at(1), QStringLiteral("hi"));
    // The node needs its data before listChats(), which builds the chat children from it.
    db->kikData = b.data;
    model->listChats(db);
    QCOMPARE(model->rowCount(dbIndex), 1);
    // Two added sources and one listing make three layout changes.
    QCOMPARE(changed.count(), 3);
    model->addIOSDevice(device(QStringLiteral("second")));
    QCOMPARE(model->rowCount(model->index(0, 0)), 2);
    // The phone was the first child, so "second" moves up from row 1 to row 0.
    model->removeNode(phone);
    QCOMPARE(model->rowCount(model->index(0, 0)), 1);
    QCOMPARE(model->index(0, 0, model->index(0, 0)).data().toString(), QStringLiteral("second"));
    // Clearing takes away the chats but leaves the database node in the tree, so dbIndex can still
    // be asked.
    model->clearChilds(db);
    QCOMPARE(model->rowCount(dbIndex), 0);
    model->removeNode(db);
    // The root is asked here, because dbIndex stood for the row that has just been removed.
    QCOMPARE(model->rowCount(model->index(1, 0)), 0);
}

void tst_ItemModelMain::deviceCountCountsIPhonesOnly()
{
    QCOMPARE(model->rootDevice->deviceCount(ITEMNODE_IOS_DEVICE), 0);
    model->addIOSDevice(device(QStringLiteral("a")));
    QCOMPARE(model->rootDevice->deviceCount(ITEMNODE_IOS_DEVICE), 1);
    model->addIOSDevice(device(QStringLiteral("b")));
    model->addIOSDevice(device(QStringLiteral("c")));
    // A child of another type is not counted.
    model->rootDevice->children.append(
        new AbsTreeItemModel::_ItemNode(ITEMNODE_ANDROID_DEVICE, QStringLiteral("android"), model->rootDevice));
    // Four children hang under the root by now, three of them iPhones. The count goes by the type
    // asked for, not by the number of children.
    QCOMPARE(model->rootDevice->deviceCount(ITEMNODE_IOS_DEVICE), 3);
    QCOMPARE(model->rootDevice->deviceCount(ITEMNODE_ANDROID_DEVICE), 1);
    QCOMPARE(model->rootDevice->deviceCount(ITEMNODE_LOCALDB), 0);
}

void tst_ItemModelMain::unknownNames()
{
    KikDataBuilder b;
    _KikUser* nameless = b.user(QString());
    _KikUser* emptyGroup = b.group(QString());
    _KikUser* bob = b.user(QStringLiteral("Bob"));
    _KikUser* carl = b.user(QStringLiteral("Carl"));
    _KikUser* namedByMembers = b.group(QString(), { bob, carl });
    // The times fall from 40 to 10, so newest first keeps the chats in the order they are made
    // here, and the expected names can be read off in that order.
    b.chat(nullptr, b.at(40));
    b.chat(nameless, b.at(30));
    b.chat(emptyGroup, b.at(20));
    b.chat(namedByMembers, b.at(10));
    _LocalDbItemNode* db = model->addLocalDb(QStringLiteral("x"));
    db->kikData = b.data;
    model->listChats(db);
    const QModelIndex parent = model->indexOfItemNode(db);
    QStringList names;
    for (int r = 0; r < model->rowCount(parent); ++r)
        names << model->index(r, 0, parent).data().toString();
    // No user at all, a user without a name and a group with neither name nor members all end up
    // as "Unknown". A nameless group with members takes their names, joined by a comma.
    QCOMPARE(names, sl({ "Unknown", "Unknown", "Unknown", "Bob,Carl" }));
    const QImage contact = scaledResource(QStringLiteral(":res/contact.png"));
    // Row 0 is the chat without a user, which must still get the contact icon. Chat icons are read
    // as QImage, those of roots and sources as QPixmap.
    QCOMPARE(model->index(0, 0, parent).data(Qt::DecorationRole).value<QImage>(), contact);
}

void tst_ItemModelMain::chatPhoto_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected"); // a resource, or "photo"
    QTest::newRow("missing file") << "missing"
                                  << ":res/contact.png";
    // The file holds plain text behind a GIF signature, so it exists and can be read but yields no
    // picture.
    QTest::newRow("neither JPEG nor PNG") << "garbage"
                                          << ":res/contact.png";
    QTest::newRow("empty file") << "empty"
                                << ":res/contact.png";
    QTest::newRow("JPEG") << "jpeg"
                          << "photo";
    QTest::newRow("PNG after the JPEG attempt") << "png"
                                                << "photo";
    // The group's photo is a valid PNG, so the group icon shows that the photo is ignored for
    // groups and not that it failed to load.
    QTest::newRow("group with a photo") << "group"
                                        << ":res/group.png";
}

void tst_ItemModelMain::chatPhoto()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    const QString photo = dir.filePath(QStringLiteral("photo-") + kind);
    // The "missing" row depends on there being no file at this path.
    QFile::remove(photo);
    if (kind == QLatin1String("garbage")) {
        QFile f(photo);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("GIF89a not really a picture");
    } else if (kind == QLatin1String("empty")) {
        QFile f(photo);
        // Opening for writing is enough to create a file of zero bytes.
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == QLatin1String("png") || kind == QLatin1String("group")) {
        QVERIFY(writeImage(photo, Qt::red, "PNG"));
    } else if (kind == QLatin1String("jpeg")) {
        QVERIFY(writeImage(photo, Qt::blue, "JPEG"));
    }
    KikDataBuilder b;
    _KikUser* u = kind == QLatin1String("group") ? b.group(QStringLiteral("G"), {}) : b.user(QStringLiteral("P"));
    u->photo_path = photo;
    b.chat(u, b.at(1));
    _IOSDeviceItemNode* phone = model->addIOSDevice(device(QStringLiteral("p")));
    phone->kikData = b.data;
    model->listChats(phone);
    const QModelIndex chat = model->index(0, 0, model->indexOfItemNode(phone));
    const QImage shown = chat.data(Qt::DecorationRole).value<QImage>();
    // A missing icon would come out as a null image of width 0 and fail here, before the pixels
    // are compared.
    QCOMPARE(shown.width(), 18);
    // The expected picture is decoded from the same file, so the loss of JPEG encoding is the same
    // on both sides.
    const QImage want = expected == QLatin1String("photo") ? QImage(photo).scaledToWidth(18, Qt::FastTransformation)
                                                           : scaledResource(expected);
    QCOMPARE(shown, want);
}

void tst_ItemModelMain::listChatsNewestFirstOneLayoutChange()
{
    KikDataBuilder b;
    // The times are distinct and out of order: i from 0 to 4 gives 0, 200, 400, 100 and 300. A
    // listing that kept the order of creation would fail.
    for (int i = 0; i < 5; ++i)
        b.chat(b.user(QStringLiteral("u%1").arg(i)), b.at((i * 7) % 5 * 100));
    _IOSDeviceItemNode* phone = model->addIOSDevice(device(QStringLiteral("p")));
    phone->kikData = b.data;
    // The spy is made after the device was added, so that layout change is not counted.
    QSignalSpy changed(model.get(), &QAbstractItemModel::layoutChanged);
    model->listChats(phone);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(phone->children.size(), 5);
    // The start value is the latest second that a signed 32-bit count can hold, so the first chat
    // passes and each later one is measured against the chat before it.
    QDateTime last = QDateTime::fromSecsSinceEpoch(std::numeric_limits<qint32>::max());
    for (auto* node : phone->children) {
        QCOMPARE(node->type, int(ITEMNODE_CHAT));
        // The type check on the line above is what makes this cast valid.
        auto* chatNode = static_cast<_ChatSessionItemNode*>(node);
        QVERIFY(chatNode->chat->last_ts <= last);
        QCOMPARE(chatNode->name, chatNode->chat->user->display());
        last = chatNode->chat->last_ts;
    }
}

void tst_ItemModelMain::listChatsOnEmptySourceStillAnnounces()
{
    _LocalDbItemNode* db = model->addLocalDb(QStringLiteral("empty"));
    QSignalSpy about(model.get(), &QAbstractItemModel::layoutAboutToBeChanged);
    QSignalSpy changed(model.get(), &QAbstractItemModel::layoutChanged);
    // The node was given no data, yet listeners still get one complete pair of signals: each
    // layoutAboutToBeChanged must be followed by its layoutChanged.
    model->listChats(db);
    QCOMPARE(about.count(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(db->children.size(), 0);
}

void tst_ItemModelMain::rowHeightAndIconWidth()
{
    model->addIOSDevice(device(QStringLiteral("p")));
    model->addLocalDb(QStringLiteral("d"));
    // Roots and sources must agree in row height and icon width, so the loop covers whatever
    // nodes() lists and not just the two nodes added here.
    for (const AbsTreeItemModel::_ItemNode* node : model->nodes()) {
        const QModelIndex idx = model->indexOfItemNode(node);
        QCOMPARE(idx.data(Qt::SizeHintRole).toSize(), QSize(0, 25));
        QCOMPARE(idx.data(Qt::DecorationRole).value<QPixmap>().width(), 18);
    }
}

QTEST_MAIN(tst_ItemModelMain)
#include "tst_ItemModelMain.moc"
