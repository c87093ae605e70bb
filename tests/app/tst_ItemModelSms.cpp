// The message list model: its shape under Qt's model checker, what each
// column and role shows for sent, received and group messages, and the rows
// that the main window finds by position.
#include "app/ItemModelSms.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/TestTools.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBrush>
#include <QImage>
#include <QPixmap>
#include <QtTest>

namespace {

// Ann's chat (one received, one sent message), a group "Crew" with Bob, whose
// message names him, and a message whose chat has no user.
struct Fixture
{
    // The order of the list fixes the row numbers used by the tests: row 0 is received from Ann,
    // row 1 sent to her, row 2 is Bob's message in the group and row 3 belongs to the chat without
    // a user.
    Fixture()
    {
        _KikUser* ann = b.user(QStringLiteral("Ann"));
        _KikUser* bob = b.user(QStringLiteral("Bob"));
        _KikUser* crew = b.group(QStringLiteral("Crew"), { bob });
        _KikChat* annChat = b.chat(ann, KikDataBuilder::at(300));
        _KikChat* crewChat = b.chat(crew, KikDataBuilder::at(300));
        _KikChat* noUser = b.chat(nullptr, KikDataBuilder::at(300));
        list << b.message(annChat, KikDataBuilder::at(10), QStringLiteral("from ann"))
             << b.message(annChat, KikDataBuilder::at(20), QStringLiteral("to ann"), true)
             << b.message(crewChat, KikDataBuilder::at(30), QStringLiteral("bob says"), false, bob)
             << b.message(noUser, KikDataBuilder::at(40), QStringLiteral("who?"));
    }
    // The messages in the list are made by this builder and held there as plain pointers, so the
    // builder has to stay alive for as long as they are used.
    KikDataBuilder b;
    QList<_KikMessage*> list;
};

using TestTools::sl;

// Both icon helpers end in ARGB32, because images of different pixel formats do not compare equal.
QImage shownIcon(const QVariant& v) { return v.value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32); }

QImage expectedIcon(const char* path)
{
    return QPixmap(QString::fromLatin1(path))
        .scaledToWidth(18, Qt::FastTransformation)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class tst_ItemModelSms : public QObject
{
    Q_OBJECT

private slots:
    void shapeUnderModelTester();
    void texts_data();
    void texts();
    void iconsColoursAndHeight();
    void otherRolesAndHeader();
    void positions();
};

// The checker follows every reset and asks every index and role.
void tst_ItemModelSms::shapeUnderModelTester()
{
    // The model holds on to the message pointers it is given. The fixture is therefore declared
    // before the model and destroyed after it, here and in the other tests.
    Fixture f;
    ItemModelSms model;
    // Attached while the model is still empty, the checker also sees the first load.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.loadSMS(f.list);
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.columnCount(), 4);
    // This takes the messages of rows 1 and 2. A load replaces what was there, so the row count
    // goes from 4 to 2 and not to 6.
    model.loadSMS(f.list.mid(1, 2));
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.messages, f.list.mid(1, 2));
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    // Loading an empty list into an already empty model must work as well.
    model.loadSMS({});
    QCOMPARE(model.rowCount(), 0);
}

void tst_ItemModelSms::texts_data()
{
    QTest::addColumn<int>("row");
    // The date is left out of the table because it depends on the system locale; texts() puts it
    // in front, which makes four columns.
    QTest::addColumn<QStringList>("columns"); // Flag, Contact, Content

    QTest::newRow("received") << 0 << sl({ "From", "Ann", "from ann" });
    // The contact of a sent message is still the other side of the chat; only the flag tells the
    // direction.
    QTest::newRow("sent") << 1 << sl({ "To", "Ann", "to ann" });
    // In a group the contact is the member who wrote the message, so "Bob" is expected and not the
    // group's name "Crew".
    QTest::newRow("group: the sender") << 2 << sl({ "From", "Bob", "bob says" });
    QTest::newRow("no user") << 3 << sl({ "From", "Unknown", "who?" });
}

void tst_ItemModelSms::texts()
{
    QFETCH(int, row);
    QFETCH(QStringList, columns);
    Fixture f;
    ItemModelSms model;
    model.loadSMS(f.list);
    const _KikMessage* m = f.list.at(row);
    // The date in the system locale's short form.
    const QString date = QLocale::system().toString(m->ts, QLocale::ShortFormat);
    // Without this check an empty date would match an empty cell, and the comparison below would
    // prove nothing.
    QVERIFY(!date.isEmpty());
    const QStringList expected = QStringList { date } + columns;
    for (int column = 0; column < 4; ++column) {
        const QModelIndex index = model.index(row, column);
        QCOMPARE(index.data(Qt::DisplayRole).toString(), expected.at(column));
        QCOMPARE(index.data(Qt::ToolTipRole).toString(), expected.at(column));
    }
}

void tst_ItemModelSms::iconsColoursAndHeight()
{
    Fixture f;
    ItemModelSms model;
    model.loadSMS(f.list);
    const QImage received = expectedIcon(":/res/icon_sms-receive.png");
    const QImage sent = expectedIcon(":/res/icon_sms-sent.png");
    // Two null images compare equal, so missing resources would let the icon checks pass
    // unnoticed.
    QVERIFY(!received.isNull() && !sent.isNull());
    QCOMPARE(received.width(), 18);
    // If both icons looked alike, a mix-up of sent and received could not be found.
    QVERIFY(received != sent);

    QCOMPARE(shownIcon(model.index(0, 0).data(Qt::DecorationRole)), received);
    QCOMPARE(shownIcon(model.index(1, 0).data(Qt::DecorationRole)), sent);
    for (int row = 0; row < 2; ++row) {
        // Row 1 is the sent message and has the tinted background; the received one in row 0 is
        // white.
        const QColor colour = row == 1 ? QColor(245, 255, 226) : QColor(255, 255, 255);
        for (int column = 0; column < 4; ++column) {
            const QModelIndex index = model.index(row, column);
            if (column > 0)
                QVERIFY(!index.data(Qt::DecorationRole).isValid());
            const QBrush brush = index.data(Qt::BackgroundRole).value<QBrush>();
            QCOMPARE(brush.style(), Qt::SolidPattern);
            QCOMPARE(brush.color(), colour);
            // The text's colour goes with the fixed background.
            const QBrush text = index.data(Qt::ForegroundRole).value<QBrush>();
            // A default brush is black too but has the style NoBrush, so the colour alone could
            // not tell a missing foreground from a real one.
            QCOMPARE(text.style(), Qt::SolidPattern);
            QCOMPARE(text.color(), QColor(0, 0, 0));
            QCOMPARE(index.data(Qt::SizeHintRole).toSize(), QSize(0, 23));
        }
    }
}

void tst_ItemModelSms::otherRolesAndHeader()
{
    Fixture f;
    ItemModelSms model;
    model.loadSMS(f.list);
    // For these roles the model must return an invalid variant, which leaves the view to its
    // defaults. The number of the failing role is printed with a failure.
    for (int role : { int(Qt::EditRole), int(Qt::FontRole), int(Qt::TextAlignmentRole), int(Qt::CheckStateRole), 14, 15,
             int(Qt::UserRole) }) {
        for (int column = 0; column < 4; ++column)
            QVERIFY2(!model.index(0, column).data(role).isValid(), qPrintable(QString::number(role)));
    }
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Date"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Flag"));
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Contact"));
    QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QStringLiteral("Content"));
    // The sections run from 0 to 3, so 4 is the first one past the end.
    QVERIFY(!model.headerData(4, Qt::Horizontal).isValid());
    QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
    QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

// Column 0 carries the message; a message row has no children; positions
// outside the list give nothing.
void tst_ItemModelSms::positions()
{
    Fixture f;
    ItemModelSms model;
    model.loadSMS(f.list);
    for (int row = 0; row < 4; ++row) {
        QCOMPARE(model.index(row, 0).internalPointer(), static_cast<void*>(f.list.at(row)));
        // Code that wants the message has to go through column 0, since the pointer of this column
        // is null.
        QCOMPARE(model.index(row, 3).internalPointer(), nullptr);
        QCOMPARE(model.rowCount(model.index(row, 0)), 0);
        QVERIFY(!model.parent(model.index(row, 2)).isValid());
        // The index found by position is the one in column 0, so the message can be taken from it
        // directly.
        const QModelIndex pos = model.indexOfPos(row);
        QCOMPARE(pos, model.index(row, 0));
        QCOMPARE(pos.internalPointer(), static_cast<void*>(f.list.at(row)));
    }
    // With four messages the valid positions are 0 to 3; -1 and 4 are the nearest ones outside on
    // either side.
    QVERIFY(!model.indexOfPos(-1).isValid());
    QVERIFY(!model.indexOfPos(4).isValid());
    QVERIFY(!model.index(4, 0).isValid());
    QVERIFY(!model.index(0, 4).isValid());
    // A message row is a leaf, so asking for a child below it gives an invalid index, in line with
    // its row count of 0.
    QVERIFY(!model.index(0, 0, model.index(0, 0)).isValid());
}

QTEST_MAIN(tst_ItemModelSms)
#include "tst_ItemModelSms.moc"
