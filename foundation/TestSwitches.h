#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <atomic>
#include <deque>
#include <functional>

// The program's switches for tests, all in one place. In the program each is
// empty or zero, and the code that reads it behaves as if it were not there.
// A test sets what it needs on the GUI thread before the flow that reads it
// starts, and reset() puts them all back. The hooks are called on the
// thread named beside them.
namespace TestSwitches {

// A file dialog's queued answer: the path (empty: the user cancelled) and the
// filter chosen (empty: the preselected one).
struct FileDialogAnswer
{
    QString path;
    QString filter;
};

// What a dialog answered that way was opened with.
struct FileDialogAsked
{
    QString caption;
    QString dir;
    QStringList filters; // the name filters offered (save dialogs)
};

// Every switch but the clock, which is atomic: a fresh set of these is the
// reset state, so a new switch needs no line in reset().
struct Values
{
    // Tips: the answers (QMessageBox::StandardButton values) that stand in for
    // the user at the next boxes, used in order, and the texts, icons and
    // buttons of the boxes they answered, oldest first.
    std::deque<int> boxAnswers;
    QStringList boxTexts;
    QList<int> boxIcons;
    QList<int> boxButtons;

    // FileDialogs: the same for the file and folder dialogs.
    std::deque<FileDialogAnswer> fileAnswers;
    QList<FileDialogAsked> fileAsked;

    // LocalDbSelForm: the names typed and confirmed in the next database
    // dialogs (empty: the user cancelled), and the name each dialog proposed.
    std::deque<QString> dbNameAnswers;
    QStringList dbNamesProposed;

    // LoadItunesBackupDlg: the rows picked and loaded in the next backup
    // choosers (-1: the user closed it), and the number of rows each listed.
    std::deque<int> backupRowAnswers;
    QList<int> backupRowsListed;

    // DataSourceSelForm: the entries picked and confirmed in the next pickers
    // (-1: the user cancelled), the entries' texts each picker listed and the
    // entry it had selected as it came up (-1: none).
    std::deque<int> sourceAnswers;
    QList<QStringList> sourcesListed;
    QList<int> sourcesPreselected;

    // PasscodeDlg: the passwords typed and confirmed in the next password
    // dialogs (empty: the user cancelled).
    std::deque<QString> passwordAnswers;

    // Called by MainWindow::exitProgram instead of ending the program.
    std::function<void(int code)> exitFunction;
    // Called with what g_openFileOrFolder and g_openLink would hand to the
    // desktop; answers whether the desktop took it (false: as where xdg-open
    // is missing).
    std::function<bool(const QUrl&)> desktopOpener;

    // The total time limit of each request to the maker's web service, in
    // milliseconds (0: 30 s).
    int requestTimeLimitMs = 0;
    // Lists longer than this many messages are sorted behind a progress
    // dialog (0: 50,000).
    qsizetype sortInJobAbove = 0;
    // A message search looks at this many rows at once before it goes on
    // behind a progress dialog (0: 50,000).
    qsizetype searchInJobAbove = 0;

    // ExportMessagesThread: before each message, counted from 0 in the order
    // of the run; on the job's thread.
    std::function<void(int index)> beforeEachMessage;
    // BackupKikMessagesThread: before each file is copied into the local
    // database's folders, with its source path; on the job's thread.
    std::function<void(const QString& source)> beforeLocalDbFileCopy;
    // IOSLoadKikFromiTunesThread: before each file of the backup is copied
    // into the mirror, with the file's name in the manifest; on the job's
    // thread.
    std::function<void(const QString& name)> beforeBackupFileCopy;
    // IOSMergeWAFiles2iTunesBKThread: with false just before the merged files
    // and the new manifest are put into the backup folder, with true once
    // they are, before the job reports; on the job's thread.
    std::function<void(bool committed)> backupMergeCommit;
    // __KikData: when a set of messages is freed, with their number; on the
    // thread that drops the last handle.
    std::function<void(qsizetype messages)> releaseObserver;
    // KikOrder: before a list of messages is sorted, with its length; on the
    // sorting thread.
    std::function<void(qsizetype messages)> sortObserver;
    // KikSearch: before the search job looks at each stretch, with the
    // position it starts at; on the job's thread.
    std::function<void(qsizetype position)> stretchObserver;
    // The keybag's key derivation, when it runs on a thread of its own (the
    // password check): called first on that thread, before OpenSSL derives.
    std::function<void()> beforeKeyDerivation;
};

struct Switches : Values
{
    // The log handler's clock (local time) instead of the system's; read on
    // the thread that logs.
    std::atomic<QDateTime (*)()> logClock { nullptr };
};

// The one set of switches.
Switches& get();

// Puts every switch back as the program has it, and forgets the queued and
// recorded answers. GUI thread, while no job that reads a switch runs.
void reset();

} // namespace TestSwitches
