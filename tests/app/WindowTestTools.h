#pragma once

#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "foundation/FileUtils.h"
#include "resources/Catalogue.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include <memory>

// What the main-window tests of the local-database and backup-folder flows
// share: the fake phone service the window subscribes to, the tree's nodes,
// and the rows of a database read by the sqlite3 shell.
namespace WindowTestTools {

// The fake phone service for the whole test; start() in initTestCase.
struct FakeWindowEnv
{
    std::unique_ptr<fakedevice::FakeDevice> fake;

    // Installs the English catalogue and starts the service; the error, or
    // an empty text.
    QString start()
    {
        if (!installEnglishCatalogue(QCoreApplication::instance()))
            return QStringLiteral("the English catalogue did not install");
        fake = std::make_unique<fakedevice::FakeDevice>();
        if (!fake->start())
            return fake->error();
        fake->exportAddress();
        return QString();
    }

    // A window that has subscribed to device events.
    std::unique_ptr<MainWindow> build() const
    {
        auto w = std::make_unique<MainWindow>();
        if (!QTest::qWaitFor([this] { return fake->listenerCount() > 0; }, 10000))
            qWarning("the window did not subscribe to device events");
        return w;
    }
};

inline AbsTreeItemModel::_ItemNode* childNamed(AbsTreeItemModel::_ItemNode* node, const QString& name)
{
    for (auto* c : node->children)
        if (c->name == name)
            return c;
    return nullptr;
}

inline AbsTreeItemModel::_ItemNode* currentTreeNode(const MainWindow& w)
{
    const QModelIndex index = w.ui->treeViewDS->currentIndex();
    return index.isValid() ? static_cast<AbsTreeItemModel::_ItemNode*>(index.internalPointer()) : nullptr;
}

inline AbsTreeItemModel::_ItemNode* selectNode(MainWindow& w, AbsTreeItemModel::_ItemNode* node)
{
    w.ui->treeViewDS->setCurrentIndex(w.modelMain->indexOfItemNode(node));
    return node;
}

// Reads the node's database as its first selection does and lists its chats.
inline void loadLocalDbNode(MainWindow& w, _LocalDbItemNode* node)
{
    KikData data;
    KikLocalDb db { QDir(g_localDbDir().absoluteFilePath(node->name)) };
    db.loadDataThrow(data);
    node->kikData = data;
    w.modelMain->listChats(node);
}

inline QString localDbPath(const QString& name)
{
    return QDir(g_localDbDir().absoluteFilePath(name)).absoluteFilePath(LocalDbFixture::dbFileName());
}

// The number of rows of a table of the named database; -1 when unreadable.
inline int localDbRows(const QString& name, const char* table)
{
    const QStringList lines = TestTools::sqlite3Lines(
        localDbPath(name), QStringLiteral("select count(*) from %1;").arg(QLatin1String(table)));
    return lines.size() == 1 ? lines.first().toInt() : -1;
}

} // namespace WindowTestTools

// The watcher met no window it had no answer for and used every answer.
#define VERIFY_WATCHER_DONE(watcher)                                                                                 \
    QVERIFY2((watcher).problems().isEmpty(), qPrintable((watcher).problems().join(QLatin1Char('\n'))));            \
    QCOMPARE((watcher).pendingAnswers(), 0)
