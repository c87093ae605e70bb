// The windows' light look under the desktop's palette. The style sheet gives
// the main window, the message boxes and the progress dialog fixed light
// backgrounds, and the message list fixed light rows: every text over them
// must read as well under a dark desktop palette as under a light one. Each
// text's contrast with its background is measured on the window's own
// picture, under the platform's light palette and under a dark one like
// Breeze Dark's.
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "tests/app/WindowTestTools.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QScopeGuard>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QtTest>

#include <algorithm>
#include <cmath>

namespace {

// A dark desktop palette, with the colours of KDE's Breeze Dark scheme.
QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x2A, 0x2E, 0x32), text(0xFC, 0xFC, 0xFC), base(0x1B, 0x1E, 0x20), button(0x31, 0x36, 0x3B),
        disabled(0x6E, 0x71, 0x75);
    for (QPalette::ColorGroup g : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        const bool off = g == QPalette::Disabled;
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::WindowText, off ? disabled : text);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, window);
        p.setColor(g, QPalette::Text, off ? disabled : text);
        p.setColor(g, QPalette::Button, button);
        p.setColor(g, QPalette::ButtonText, off ? disabled : text);
        p.setColor(g, QPalette::Highlight, QColor(0x3D, 0xAE, 0xE9));
        p.setColor(g, QPalette::HighlightedText, text);
        p.setColor(g, QPalette::ToolTipBase, window);
        p.setColor(g, QPalette::ToolTipText, text);
        p.setColor(g, QPalette::PlaceholderText, disabled);
    }
    return p;
}

double luminance(QRgb c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// The contrast ratio (as the web's accessibility guidelines count it, 1 to
// 21) between the most frequent colour inside the rectangle, its background,
// and the pixel farthest from it in brightness, the core of the text's
// strokes. 1 when the rectangle is flat or empty.
double contrastInside(const QImage& image, const QRect& rect)
{
    const QRect r = rect.intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000];
    }
    if (counts.isEmpty())
        return 1;
    QRgb background = counts.constBegin().key();
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        if (it.value() > counts.value(background))
            background = it.key();
    }
    const double lb = luminance(background);
    double farthest = lb;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        const double l = luminance(it.key());
        if (std::abs(l - lb) > std::abs(farthest - lb))
            farthest = l;
    }
    return (std::max(lb, farthest) + 0.05) / (std::min(lb, farthest) + 0.05);
}

// Where an item view's delegate paints an item's text, beside its icon.
class TextRect : public QStyledItemDelegate
{
public:
    QRect of(QAbstractItemView* view, const QModelIndex& index) const
    {
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.rect = view->visualRect(index);
        initStyleOption(&option, index);
        return view->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
    }
};

QRect inWindow(QWidget* child, const QRect& rect, QWidget* window)
{
    return QRect(child->mapTo(window, rect.topLeft()), rect.size());
}

QImage shot(QWidget* window, const QString& name)
{
    const QImage image = window->grab().toImage();
    const QString path = WindowTestTools::screenshotPath(name);
    if (!path.isEmpty())
        image.save(path);
    return image;
}

} // namespace

class tst_LightLook : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void textsReadTheSameUnderADarkPalette();

private:
    // The contrast of each text, under the application palette set now.
    QMap<QString, double> measure(const QString& paletteName);

    WindowTestTools::FakeWindowEnv env;
};

void tst_LightLook::initTestCase()
{
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(QStringLiteral("Talks")));
    const qint64 ann = b.addUser(QStringLiteral("Ann Example"), QStringLiteral("ann_a1@talk.kik.com"));
    const qint64 chat = b.addChat(ann, 1700000300000);
    b.addMessage(chat, 1700000100000, QStringLiteral("Received and read"));
    b.addMessage(chat, 1700000200000, QStringLiteral("Sent and read"), true);
    b.writeThrow();
}

void tst_LightLook::cleanupTestCase() { env.stop(); }

QMap<QString, double> tst_LightLook::measure(const QString& paletteName)
{
    QMap<QString, double> out;
    const QString prefix = QStringLiteral("tst_LightLook-%1-").arg(paletteName);

    // The main window with a database's chat listed.
    {
        std::unique_ptr<MainWindow> w = env.build();
        _LocalDbItemNode* db = static_cast<_LocalDbItemNode*>(w->modelMain->rootLocalDb->children.value(0));
        if (!db)
            return out;
        WindowTestTools::loadLocalDbNode(*w, db);
        AbsTreeItemModel::_ItemNode* chat = db->children.value(0);
        if (!chat)
            return out;
        w->ui->treeViewDS->expand(w->modelMain->indexOfItemNode(db));
        WindowTestTools::selectNode(*w, chat);
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get()) || w->modelSms->rowCount() != 2)
            return out;
        const QImage window = shot(w.get(), prefix + QStringLiteral("window.png"));
        TextRect texts;
        QTreeView* tree = w->ui->treeViewDS;
        // The database's node: the chat's is selected, in the palette's
        // highlight colours, which the style sheet leaves alone.
        out[QStringLiteral("database in the tree")] = contrastInside(
            window, inWindow(tree->viewport(), texts.of(tree, w->modelMain->indexOfItemNode(db)), w.get()));
        QTreeView* list = w->ui->treeViewSMS;
        for (int row = 0; row < 2; ++row) {
            for (int column : { 2, 3 }) {
                const QModelIndex index = w->modelSms->index(row, column);
                out[QStringLiteral("list row %1 column %2").arg(row).arg(column)]
                    = contrastInside(window, inWindow(list->viewport(), texts.of(list, index), w.get()));
            }
        }
        QLabel* count = w->ui->lbSMSCount;
        out[QStringLiteral("message count")] = contrastInside(window, inWindow(count, count->contentsRect(), w.get()));

        // The File menu: an entry that can be used and one that cannot now
        // (nothing is selected in the list, so no export of a selection).
        QMenu* file = w->menuBar()->actions().value(0) ? w->menuBar()->actions().value(0)->menu() : nullptr;
        if (!file)
            return out;
        file->popup(w->mapToGlobal(QPoint(10, 30)));
        if (!QTest::qWaitForWindowExposed(file))
            return out;
        const QImage menu = shot(file, prefix + QStringLiteral("menu.png"));
        QAction* enabled = nullptr;
        QAction* disabled = nullptr;
        for (QAction* a : file->actions()) {
            if (a->isSeparator() || a->text().isEmpty())
                continue;
            QAction*& slot = a->isEnabled() ? enabled : disabled;
            if (!slot || a->text().size() > slot->text().size())
                slot = a;
        }
        // The entries' right two thirds: their texts, without their icons.
        for (QAction* a : { enabled, disabled }) {
            if (!a)
                continue;
            const QRect r = file->actionGeometry(a);
            out[a == enabled ? QStringLiteral("menu entry") : QStringLiteral("disabled menu entry")]
                = contrastInside(menu, r.adjusted(r.width() / 3, 0, 0, 0));
        }
        file->close();
    }

    // A message box as the program builds it, with the start-up tip's text.
    {
        QWidget* label = nullptr;
        QSharedPointer<QMessageBox> box = g_messageBox(QMessageBox::Question,
            QStringLiteral("<b>Failed to Detect Your Phone.</b><br/><br/>For iPhone, please follow these steps."),
            QMessageBox::Ok, &label, false);
        if (!label)
            return out;
        box->show();
        if (!QTest::qWaitForWindowExposed(box.data()))
            return out;
        const QImage image = shot(box.data(), prefix + QStringLiteral("box.png"));
        out[QStringLiteral("message box")] = contrastInside(image, inWindow(label, label->rect(), box.data()));
        box->hide();
    }

    // The progress dialog with its status and progress lines.
    {
        ProgressForm form(QStringLiteral("Reading the database"), nullptr);
        form.invokeUpdateProgress(QString(), 45, QString());
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            return out;
        const QImage image = shot(&form, prefix + QStringLiteral("progress.png"));
        for (const char* name : { "lbStatus", "lbProgress" }) {
            QLabel* l = form.findChild<QLabel*>(QLatin1String(name));
            if (l)
                out[QLatin1String(name)] = contrastInside(image, inWindow(l, l->rect(), &form));
        }
        form.hide();
    }
    return out;
}

void tst_LightLook::textsReadTheSameUnderADarkPalette()
{
    const QPalette desktop = QApplication::palette();
    auto restore = qScopeGuard([&desktop] { QApplication::setPalette(desktop); });

    // The platform's own palette is light.
    const QMap<QString, double> light = measure(QStringLiteral("light"));
    QApplication::setPalette(darkPalette());
    const QMap<QString, double> dark = measure(QStringLiteral("dark"));

    const QStringList expected { QStringLiteral("database in the tree"), QStringLiteral("list row 0 column 2"),
        QStringLiteral("list row 0 column 3"), QStringLiteral("list row 1 column 2"),
        QStringLiteral("list row 1 column 3"), QStringLiteral("message count"), QStringLiteral("menu entry"),
        QStringLiteral("disabled menu entry"), QStringLiteral("message box"), QStringLiteral("lbStatus"),
        QStringLiteral("lbProgress") };
    QStringList got = light.keys();
    QStringList want = expected;
    got.sort();
    want.sort();
    QCOMPARE(got, want);
    QCOMPARE(dark.keys(), light.keys());

    QStringList faults;
    for (const QString& text : expected) {
        // Black on white is 21; grey #808080 on white about 4. Anti-aliased
        // strokes of a 12-pixel font reach a little less.
        const double floor = text.startsWith(QLatin1String("disabled")) ? 2.5 : 4.5;
        const QString figures = QStringLiteral("%1: light %2, dark %3").arg(text).arg(light[text]).arg(dark[text]);
        qInfo("%s", qPrintable(figures));
        if (light[text] < floor || dark[text] < floor || std::abs(light[text] - dark[text]) > 0.5)
            faults << figures;
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));
}

QTEST_MAIN(tst_LightLook)
#include "tst_LightLook.moc"
