/*
 * Runs a dialog that takes a database name from a combo box. The OK button and the queued test
 * answers both go through onBtnOkPress, which stores the text in m_name and accepts the dialog
 * once nameProblem returns an empty text. The queue and the recorded proposals live in
 * TestSwitches, so they outlast a single dialog.
 */
#include "app/LocalDbSelForm.h"

#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "ui_LocalDbSelForm.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("LocalDbSelForm", key); }

} // namespace

LocalDbSelForm::LocalDbSelForm(QStringList names, QString defName, QWidget* parent)
    : QDialog(parent)
    , m_movable(this)
    , ui(new Ui_LocalDbSelForm)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    connect(ui->btnOK, &QPushButton::pressed, this, &LocalDbSelForm::onBtnOkPress);
    ui->cbLocalDbNames->addItem(QString());
    ui->cbLocalDbNames->addItems(names);
    // Filling an empty combo box selects its first entry; -1 takes that back before the default
    // name is put in.
    ui->cbLocalDbNames->setCurrentIndex(-1);
    if (!defName.isEmpty())
        ui->cbLocalDbNames->setEditText(defName);
}

LocalDbSelForm::~LocalDbSelForm() { delete ui; }

QString LocalDbSelForm::execGetDbName()
{
    TestSwitches::Switches& test = TestSwitches::get();
    if (!test.dbNameAnswers.empty()) {
        test.dbNamesProposed.append(ui->cbLocalDbNames->currentText());
        // An answer leaves the queue before it is tried. With "a:b" then "ab" queued, the first
        // brings the warning and the second is returned; when refused names use up the queue, the
        // dialog is shown after all.
        while (!test.dbNameAnswers.empty()) {
            const QString name = test.dbNameAnswers.front();
            test.dbNameAnswers.pop_front();
            if (name.isEmpty())
                return QString();
            ui->cbLocalDbNames->setEditText(name);
            onBtnOkPress();
            if (result() == QDialog::Accepted)
                return m_name;
        }
    }
    if (exec() == 1 && !m_name.isEmpty())
        return m_name;
    return QString();
}

void LocalDbSelForm::setNextAnswer(const QString& name) { TestSwitches::get().dbNameAnswers.push_back(name); }

int LocalDbSelForm::pendingAnswers() { return int(TestSwitches::get().dbNameAnswers.size()); }

QStringList LocalDbSelForm::proposedNames() { return TestSwitches::get().dbNamesProposed; }

QString LocalDbSelForm::nameProblem(const QString& name)
{
    // Trimmed for this test only: a name of blanks is refused, while " a " passes unchanged.
    if (name.trimmed().isEmpty())
        return translated(QT_TRANSLATE_NOOP("LocalDbSelForm", "IDS_PLEASE_SELECT_DATABASE_OR_INPUT_NEW_NAME"));
    static const QRegularExpression refused(QStringLiteral("[\\\\/:*?\"<>|\\n\\r\\t]+"));
    // A folder name must also stay a plain, visible entry of the database
    // folder: no "." or "..", no hidden folder (those are never listed).
    if (name.contains(refused) || name.startsWith(QLatin1Char('.'))
        || g_joinPathInside(g_localDbDir().absolutePath(), name).isNull())
        return translated(QT_TRANSLATE_NOOP("LocalDbSelForm", "IDS_INVALID_LOCALDB_NAME"));
    return QString();
}

void LocalDbSelForm::onBtnOkPress()
{
    // Stored before the check, so m_name can hold a refused name after a cancel; execGetDbName
    // therefore tests the dialog's result too.
    m_name = ui->cbLocalDbNames->currentText();
    const QString problem = nameProblem(m_name);
    if (!problem.isEmpty()) {
        Tips::warning(problem);
        return;
    }
    accept();
}
