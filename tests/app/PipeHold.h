#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// A named pipe that holds a job at the file it reads (or writes) until the
// test lets it go: release() opens the other end from a thread of its own, so
// that the job's open returns and its copy ends, now or whenever the job comes
// to the pipe. The destructor lets go too, when the job never reached the
// pipe, and joins the thread.
class PipeHold
{
public:
    // jobReads: the job opens the pipe for reading (the test then writes
    // nothing); otherwise the job writes and the test drains it.
    PipeHold(QString path, bool jobReads)
        : m_path(std::move(path))
        , m_jobReads(jobReads)
    {
    }

    ~PipeHold()
    {
        m_stop = true;
        if (!m_jobReads) {
            // The draining thread never blocks: it ends at its next look.
            if (m_thread.joinable())
                m_thread.join();
            return;
        }
        // A read end opened without blocking wakes the thread's blocked open.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
        if (m_thread.joinable())
            m_thread.join();
        if (fd >= 0)
            ::close(fd);
    }

    void release()
    {
        if (m_thread.joinable())
            return;
        if (m_jobReads) {
            m_thread = std::thread([path = m_path] {
                const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
                if (fd >= 0)
                    ::close(fd);
            });
            return;
        }
        // The read end is held open, without blocking, for as long as the hold
        // lives: a job that reaches the pipe before or after the release finds
        // a reader, and all it writes is drained. A read of nothing says only
        // that no writer is there now, so the thread goes on until told to stop.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
        m_thread = std::thread([this, fd] {
            char buffer[4096];
            while (fd >= 0) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    continue;
                if (m_stop)
                    break;
                ::usleep(2000);
            }
            if (fd >= 0)
                ::close(fd);
        });
    }

private:
    QString m_path;
    bool m_jobReads;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;

    PipeHold(const PipeHold&) = delete;
    PipeHold& operator=(const PipeHold&) = delete;
};
