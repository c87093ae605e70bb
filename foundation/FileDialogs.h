#pragma once

#include "foundation/TestSwitches.h"

#include <QFileDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

// The program's file dialogs: QFileDialog's own static functions, unless a test
// has queued the answer (as Tips does for the message boxes). GUI thread only.
class FileDialogs
{
public:
    FileDialogs() = delete;

    // QFileDialog::getSaveFileName; filter lists the name filters joined by ";;".
    static QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
        const QString& filter = QString(), QString* selectedFilter = nullptr);
    // QFileDialog::getExistingDirectory.
    static QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir,
        QFileDialog::Options options = QFileDialog::ShowDirsOnly);

    // What a dialog answered through the switch was opened with.
    using Asked = TestSwitches::FileDialogAsked;

    // For tests: the next dialog is not shown but answers path (empty: the user
    // cancelled). A save dialog also reports filter as the one chosen; empty
    // leaves the caller's preselected filter, or else the first one offered. A
    // filter the dialog does not offer cancels it, as no user could choose it.
    // A folder dialog ignores filter.
    // Each call queues one answer; they are used in order, one per dialog.
    static void setNextAnswer(const QString& path, const QString& filter = QString());
    // Answers queued and not used yet.
    static int pendingAnswers();
    // The dialogs answered that way, oldest first. TestSwitches::reset()
    // forgets them and the queued answers.
    static QList<Asked> asked();
};
