#include "foundation/FileDialogs.h"

#include <deque>

namespace {

struct Answer
{
    QString path;
    QString filter;
};

std::deque<Answer>& queuedAnswers()
{
    static std::deque<Answer> answers;
    return answers;
}

QList<FileDialogs::Asked>& askedDialogs()
{
    static QList<FileDialogs::Asked> asked;
    return asked;
}

// Takes the next queued answer and records the dialog it stands in for.
Answer takeAnswer(const QString& caption, const QString& dir, const QStringList& filters)
{
    Answer answer = queuedAnswers().front();
    queuedAnswers().pop_front();
    askedDialogs().append(FileDialogs::Asked { caption, dir, filters });
    return answer;
}

} // namespace

QString FileDialogs::saveFileName(
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selectedFilter)
{
    if (queuedAnswers().empty())
        return QFileDialog::getSaveFileName(parent, caption, dir, filter, selectedFilter);

    const QStringList filters = filter.isEmpty() ? QStringList() : filter.split(QStringLiteral(";;"));
    const Answer answer = takeAnswer(caption, dir, filters);
    if (answer.path.isEmpty())
        return QString();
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
    if (queuedAnswers().empty())
        return QFileDialog::getExistingDirectory(parent, caption, dir, options);
    return takeAnswer(caption, dir, QStringList()).path;
}

void FileDialogs::setNextAnswer(const QString& path, const QString& filter)
{
    queuedAnswers().push_back(Answer { path, filter });
}

int FileDialogs::pendingAnswers() { return int(queuedAnswers().size()); }

QList<FileDialogs::Asked> FileDialogs::asked() { return askedDialogs(); }

void FileDialogs::resetAnswers()
{
    queuedAnswers().clear();
    askedDialogs().clear();
}
