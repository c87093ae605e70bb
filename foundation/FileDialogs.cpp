/*
 * Shows the save and folder dialogs, or answers them from a queue kept in TestSwitches without
 * opening a window. Each call looks at the queue first: when it is empty, Qt's dialog runs,
 * otherwise one answer is used up and the request recorded, even if the answer then counts as a
 * cancel.
 */
#include "foundation/FileDialogs.h"

#include "foundation/TestSwitches.h"

namespace {

using TestSwitches::FileDialogAnswer;

// Takes the next queued answer and records the dialog it stands in for.
FileDialogAnswer takeAnswer(const QString& caption, const QString& dir, const QStringList& filters)
{
    // Callers check first that an answer is queued, since front() on an empty queue is undefined.
    TestSwitches::Switches& test = TestSwitches::get();
    FileDialogAnswer answer = test.fileAnswers.front();
    test.fileAnswers.pop_front();
    test.fileAsked.append(FileDialogs::Asked { caption, dir, filters });
    return answer;
}

} // namespace

QString FileDialogs::saveFileName(
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selectedFilter)
{
    if (TestSwitches::get().fileAnswers.empty())
        return QFileDialog::getSaveFileName(parent, caption, dir, filter, selectedFilter);

    // An empty filter must give an empty list: split would return one empty entry, which would
    // count as an offered filter.
    const QStringList filters = filter.isEmpty() ? QStringList() : filter.split(QStringLiteral(";;"));
    const FileDialogAnswer answer = takeAnswer(caption, dir, filters);
    if (answer.path.isEmpty())
        return QString();
    // With A and B offered and no filter queued, a preselected B stays B; a null or unknown
    // preselection gives A.
    QString chosen = answer.filter;
    if (chosen.isEmpty())
        chosen = selectedFilter && filters.contains(*selectedFilter) ? *selectedFilter : filters.value(0);
    else if (!filters.contains(chosen))
        return QString();
    if (selectedFilter && !filters.isEmpty())
        *selectedFilter = chosen;
    return answer.path;
}

QString FileDialogs::existingDirectory(
    QWidget* parent, const QString& caption, const QString& dir, QFileDialog::Options options)
{
    if (TestSwitches::get().fileAnswers.empty())
        return QFileDialog::getExistingDirectory(parent, caption, dir, options);
    return takeAnswer(caption, dir, QStringList()).path;
}

void FileDialogs::setNextAnswer(const QString& path, const QString& filter)
{
    TestSwitches::get().fileAnswers.push_back(FileDialogAnswer { path, filter });
}

int FileDialogs::pendingAnswers() { return int(TestSwitches::get().fileAnswers.size()); }

QList<FileDialogs::Asked> FileDialogs::asked() { return TestSwitches::get().fileAsked; }
