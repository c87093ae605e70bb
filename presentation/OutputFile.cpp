#include "presentation/OutputFile.h"

#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Large enough that a PDF's many small writes cost few system calls.
constexpr qsizetype kBufferSize = 64 * 1024;

} // namespace

OutputFile::OutputFile(const QString& path)
    : m_path(path)
{
}

// Whatever is still buffered is written: a PDF writer completes its file
// while it is destroyed.
OutputFile::~OutputFile() { finish(); }

bool OutputFile::open(OpenMode mode)
{
    if (m_fd >= 0 || (mode & ReadOnly) || !(mode & WriteOnly)) {
        m_error = EINVAL;
        return false;
    }
    m_error = 0;
    m_buffer.clear();
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        m_error = errno;
        setErrorString(reason());
        return false;
    }
    m_fd = fd;
    return QIODevice::open(mode | Unbuffered);
}

bool OutputFile::writeOut(const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing has no reason of its own: the
            // device is full.
            m_error = n < 0 ? errno : ENOSPC;
            setErrorString(reason());
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

qint64 OutputFile::writeData(const char* data, qint64 size)
{
    if (m_fd < 0 || m_error != 0)
        return -1;
    if (m_buffer.size() + size > kBufferSize) {
        if (!flush())
            return -1;
        if (size >= kBufferSize)
            return writeOut(data, size) ? size : -1;
    }
    m_buffer.append(data, size);
    return size;
}

qint64 OutputFile::readData(char*, qint64) { return -1; }

bool OutputFile::flush()
{
    if (m_error != 0)
        return false;
    if (m_fd < 0 || m_buffer.isEmpty())
        return true;
    const bool ok = writeOut(m_buffer.constData(), m_buffer.size());
    m_buffer.clear();
    return ok;
}

bool OutputFile::finish()
{
    if (m_fd < 0)
        return m_error == 0;
    flush();
    // close reports what a network or quota file system found only then.
    if (::close(m_fd) != 0 && m_error == 0) {
        m_error = errno;
        setErrorString(reason());
    }
    m_fd = -1;
    QIODevice::close();
    return m_error == 0;
}

void OutputFile::close() { finish(); }

QString OutputFile::reason() const { return QString::fromLocal8Bit(std::strerror(m_error)); }

QString writeFailureText(const QString& shownPath, const QString& reason)
{
    return QCoreApplication::translate("ExportMessagesThread", "Failed to write the file %1: %2")
        .arg(QDir::toNativeSeparators(shownPath), reason);
}

void failWrite(const QString& shownPath, int err)
{
    vm::fail(writeFailureText(shownPath, QString::fromLocal8Bit(std::strerror(err))));
}
