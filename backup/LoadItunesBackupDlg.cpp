/*
 * Fills a list with the backups found on disk, keeps it sorted by backup date and passes the
 * chosen one on as a shared pointer. The dialog's constructor scans the default folders and
 * btnAddOtherClicked takes one more by hand; both read a backup's info first and then insert it
 * through addBackup, which needs the date to find the row. The view asks data() for its cells, and
 * each index leads back to a node that shares ownership of its manifest. Queued test answers and
 * real clicks both end in btnLoadClicked, so they meet the same checks.
 */
#include "backup/LoadItunesBackupDlg.h"

#include "backup/BackupManifest.h"
#include "foundation/AppSettings.h"
#include "foundation/FileDialogs.h"
#include "foundation/PlatformTexts.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "foundation/WinMovable.h"

#include "ui_LoadItunesBackupDlg.h"

#include <QBrush>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QResizeEvent>
#include <QSize>
#include <QtDebug>

#include <exception>

namespace {

// Invalid dates count as earlier than every valid one.
bool earlier(const QDateTime& a, const QDateTime& b)
{
    // Tested before a: nothing is earlier than an invalid date, so two invalid dates count as
    // equal and neither is placed ahead of the other.
    if (!b.isValid())
        return false;
    if (!a.isValid())
        return true;
    return a < b;
}

} // namespace

// The base is initialised before the member, so displayName is read while the parameter still
// holds the manifest; only then is it moved away. A null manifest gives an empty name.
ItemModelLoadBk::_BKItemNode::_BKItemNode(AbsTreeItemModel::_ItemNode* parent, QSharedPointer<BackupManifest> manifest)
    : AbsTreeItemModel::_ItemNode(0, manifest ? manifest->displayName : QString(), parent)
    , manifest(std::move(manifest))
{
}

ItemModelLoadBk::_BKItemNode::~_BKItemNode() = default;

ItemModelLoadBk::ItemModelLoadBk(QObject* parent)
    : AbsTreeItemModel(parent)
{
}

ItemModelLoadBk::~ItemModelLoadBk() = default;

int ItemModelLoadBk::columnCount(QModelIndex const&) const { return 3; }

QSharedPointer<BackupManifest> ItemModelLoadBk::backupAt(QModelIndex const& index) const
{
    // The cast relies on every node of this model being a _BKItemNode, which holds because
    // addBackup creates them.
    auto* node = static_cast<_BKItemNode*>(nodeOf(index));
    return node ? node->manifest : QSharedPointer<BackupManifest>();
}

QVariant ItemModelLoadBk::data(QModelIndex const& index, int role) const
{
    auto* node = static_cast<_BKItemNode*>(nodeOf(index));
    if (!node)
        return QVariant();
    const BackupManifest* backup = node->manifest.data();

    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        if (!backup)
            return QString();
        switch (index.column()) {
        case 0:
            return backup->displayName;
        case 1:
            return QLocale::system().toString(backup->info.Date, QLocale::ShortFormat);
        case 2:
            return backup->dir.absolutePath();
        default:
            return QString();
        }
    case Qt::DecorationRole:
        if (index.column() != 0)
            return QVariant();
        // Loaded and scaled once, then reused for every row; the member is mutable because data()
        // is const.
        if (m_icon.isNull())
            m_icon = QPixmap(QStringLiteral(":/res/iphone.png")).scaledToWidth(18, Qt::FastTransformation);
        return m_icon;
    case Qt::BackgroundRole:
        return QBrush(index.row() % 2 == 0 ? QColor(250, 250, 250) : QColor(255, 255, 255));
    case Qt::ForegroundRole:
        return QBrush(QColor(0, 0, 0)); // goes with the fixed light rows
    case Qt::SizeHintRole:
        // Only the height matters here, as resizeEvent sets the column widths.
        return QSize(0, 25);
    default:
        return QVariant();
    }
}

QVariant ItemModelLoadBk::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0:
        return QStringLiteral("Name");
    case 1:
        return QStringLiteral("Backup Date");
    case 2:
        return QStringLiteral("Path");
    default:
        return QVariant();
    }
}

AbsTreeItemModel::_ItemNode* ItemModelLoadBk::addBackup(QSharedPointer<BackupManifest> manifest)
{
    // Taken before the manifest is moved into its node. A null manifest counts as having an
    // invalid date and so ends up last.
    const QDateTime date = manifest ? manifest->info.Date : QDateTime();
    int row = int(topNodes.size());
    for (int i = 0; i < topNodes.size(); ++i) {
        const auto* listed = static_cast<const _BKItemNode*>(topNodes.at(i));
        // Stops at the first strictly earlier row. With 5, 3 and 1 May listed, a new 3 May backup
        // passes the first two and goes in at row 2, below its equal.
        if (earlier(listed->manifest ? listed->manifest->info.Date : QDateTime(), date)) {
            row = i;
            break;
        }
    }
    // The insertion must stand between beginInsertRows and endInsertRows, or attached views lose
    // step with the rows; the final row therefore has to be known by now.
    beginInsertRows(QModelIndex(), row, row);
    auto* node = new _BKItemNode(nullptr, std::move(manifest));
    topNodes.insert(row, node);
    endInsertRows();
    return node;
}

LoadItunesBackupDlg::LoadItunesBackupDlg(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::LoadItunesBackupDlg>())
    , m_movable(std::make_unique<WinMovable>(this))
    , model(this)
{
    ui->setupUi(this);
    connect(ui->lbAddOther, &QLabel::linkActivated, this, &LoadItunesBackupDlg::btnAddOtherClicked);
    connect(ui->btnLoad, &QPushButton::pressed, this, &LoadItunesBackupDlg::btnLoadClicked);
    // Shares the Load button's slot. The index the signal carries is dropped, since the slot reads
    // the view's current index.
    connect(ui->listBackups, &QTreeView::doubleClicked, this, &LoadItunesBackupDlg::btnLoadClicked);

    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    ui->listBackups->setModel(&model);

    const QList<QDir> roots = BackupManifest::iTunesBackupDirs();
    for (const QDir& root : roots) {
        // Oldest first; addBackup puts them in date order, keeping this order among equal dates.
        const QFileInfoList folders
            = root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Time | QDir::Reversed);
        for (const QFileInfo& folder : folders) {
            const QString path = folder.absoluteFilePath();
            if (!BackupManifest::isBackupFolder(QDir(path)))
                continue;
            // Caught per folder, so one unreadable backup costs a message and the rest are still
            // listed. A failure comes before addBackup and leaves no row behind.
            try {
                QSharedPointer<BackupManifest> backup(new BackupManifest(path));
                backup->readManifestInfo();
                model.addBackup(backup);
            } catch (const std::exception& e) {
                qWarning("%s", e.what());
                Tips::error(tr("load %1 error. %2").arg(path, QString::fromUtf8(e.what())));
            }
        }
    }

    ui->listBackups->setCurrentIndex(QModelIndex());

    // Also true when backups were found but none could be read; this warning then follows their
    // error boxes.
    if (model.topNodes.isEmpty()) {
        // Without a configured help page the sentence that points at it is left out.
        Tips::warning(PlatformTexts::noBackupsFound(AppSettings::backupHelpUrl()));
    }
}

LoadItunesBackupDlg::~LoadItunesBackupDlg()
{
    // The model is a member and goes before the view, which is a child widget.
    ui->listBackups->setModel(nullptr);
}

void LoadItunesBackupDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // 80 pixels are held back from the columns. A width of 880 leaves 800, split into 320, 200 and
    // 280.
    const double w = width() - 80;
    QHeaderView* header = ui->listBackups->header();
    header->resizeSection(0, int(w * 0.4));
    header->resizeSection(1, int(w * 0.25));
    header->resizeSection(2, int(w * 0.35));
}

void LoadItunesBackupDlg::btnAddOtherClicked(QString link)
{
    Q_UNUSED(link);
    const QString path
        = FileDialogs::existingDirectory(nullptr, QString(), QDir::home().absolutePath(), QFileDialog::ShowDirsOnly);
    if (path.isEmpty())
        return;

    try {
        QSharedPointer<BackupManifest> backup(new BackupManifest(path));
        // Checked before the info is read, so a folder already listed gets the warning without
        // being read again.
        const QString md5 = backup->dirPathMd5();
        for (const AbsTreeItemModel::_ItemNode* node : std::as_const(model.topNodes)) {
            const auto* listed = static_cast<const ItemModelLoadBk::_BKItemNode*>(node);
            if (listed->manifest && listed->manifest->dirPathMd5() == md5) {
                Tips::warning(tr("IDS_LOAD_BK_EXISTS"));
                return;
            }
        }
        backup->readManifestInfo();
        AbsTreeItemModel::_ItemNode* node = model.addBackup(backup);
        // The row depends on the date, so the index is found from the node; making it current lets
        // Load take the new backup directly.
        ui->listBackups->setCurrentIndex(model.indexOfItemNode(node));
    } catch (const std::exception& e) {
        qWarning("%s", e.what());
        Tips::error(tr("load %1 error. %2").arg(path, QString::fromUtf8(e.what())));
    }
}

int LoadItunesBackupDlg::exec()
{
    TestSwitches::Switches& test = TestSwitches::get();
    if (!test.backupRowAnswers.empty())
        test.backupRowsListed.append(model.rowCount());
    while (!test.backupRowAnswers.empty()) {
        const int row = test.backupRowAnswers.front();
        // Removed before it is tried, so a row that lists no backup uses up its answer and the
        // loop moves on. With three rows and answers 7 and 1, 7 brings the warning and 1 is
        // accepted.
        test.backupRowAnswers.pop_front();
        if (row < 0)
            return QDialog::Rejected;
        ui->listBackups->setCurrentIndex(model.index(row, 0));
        btnLoadClicked();
        if (result() == QDialog::Accepted)
            return QDialog::Accepted;
    }
    // Reached with no answers queued, or when the queue ran out without one being accepted.
    return QDialog::exec();
}

void LoadItunesBackupDlg::setNextAnswer(int row) { TestSwitches::get().backupRowAnswers.push_back(row); }

int LoadItunesBackupDlg::pendingAnswers() { return int(TestSwitches::get().backupRowAnswers.size()); }

QList<int> LoadItunesBackupDlg::listedRows() { return TestSwitches::get().backupRowsListed; }

void LoadItunesBackupDlg::btnLoadClicked()
{
    const QSharedPointer<BackupManifest> backup = model.backupAt(ui->listBackups->currentIndex());
    if (!backup) {
        Tips::warning(tr("IDS_PLEASE_SELECT_ONE_ITUNES_BACKUP"));
        return;
    }
    // Set before accept() ends the dialog, so a caller that sees Accepted finds it filled.
    selected = backup;
    accept();
}
