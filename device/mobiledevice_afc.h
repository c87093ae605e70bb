#pragma once

#include "device/iDevice.h"

#include <libimobiledevice/afc.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;

// What the device's file service says about one path. An empty record (ifmt empty) holds nothing.
struct _AfcFileInfo
{
    _AfcFileInfo() = default;
    explicit _AfcFileInfo(const QString& path)
        : path(path)
    {
    }

    bool isValid() const { return !ifmt.isEmpty(); }
    bool isFile() const;
    bool isDir() const;
    bool isLink() const;

    QString path;
    qint64 size = 0;
    QDateTime mtime;
    QString ifmt; // "S_IFREG", "S_IFDIR", "S_IFLNK", ...
};

// An open file on the device; owns it and closes it when it goes. Close it before its client is freed.
class AfcFile
{
public:
    AfcFile() = default;
    ~AfcFile();
    AfcFile(const AfcFile&) = delete;
    AfcFile& operator=(const AfcFile&) = delete;

    int read(char* buf, int len); // bytes read, 0 at the end of the file, -1 on error or when not open
    int write(const char* buf, int len); // bytes written, -1 on error or when not open
    int lock(afc_lock_op_t op); // the library's result; 1 when not open
    void close();

    afc_client_t client = nullptr;
    uint64_t handle = 0;
};

// Client of the device's AFC file service ("com.apple.afc"). Every operation needs startService() first and
// otherwise fails at once without device traffic. Nothing throws: results are bool, empty values or -1, and the
// client's lastFailure() tells what the last call met (the connection's failure when startService() could not open
// it, the file service's otherwise).
class mobiledevice_afc : public iDevice
{
public:
    explicit mobiledevice_afc(const QString& udid);
    ~mobiledevice_afc() override;

    bool startService();
    void closeService();

    _AfcFileInfo fileInfo(const QString& path);
    QStringList ls(const QString& path, bool skipDots);
    QList<_AfcFileInfo> ls_finfo(const QString& path);
    bool mkdir(const QString& path);
    bool del(const QString& path); // the file, or the folder with everything below it
    bool rename(const QString& from, const QString& to);

    bool openFile(const QString& path, afc_file_mode_t mode, AfcFile& file);
    bool readFile(const QString& path, AfcFile& file); // read only
    bool readWriteFile(const QString& path, AfcFile& file); // read and write, created when missing
    bool writeFile(const QString& path, AfcFile& file); // write only, created or truncated

    // Whole-file copies in 8 KiB steps. Reading stops at the first read that fails or gives nothing; writing
    // stops when the input ends or fails, or when a device write fails. The device file is closed afterwards.
    void readFileContent(const QString& path, QIODevice& out);
    QByteArray readFileContent(const QString& path);
    void writeFileContent(const QString& path, QIODevice& in);
    void writeFileContent(const QString& path, const QByteArray& data);

    afc_client_t afc = nullptr;
};
