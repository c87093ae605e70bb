#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

// A named pipe that holds a job at the file it reads (or writes) until the
// test lets it go: release() opens the other end from a thread of its own, so
// that the job's open returns and its copy ends. The destructor lets go too,
// when the job never reached the pipe, and joins the thread.
class PipeHold
{
public:
    // jobReads: the job opens the pipe for reading (the test then writes
    // nothing); otherwise the job writes and the test drains it.
    PipeHold(QString path, bool jobReads) : m_path(std::move(path)), m_jobReads(jobReads) { }

    ~PipeHold()
    {
        // An end opened without blocking wakes the thread's blocked open.
        const int fd = ::open(QFile::encodeName(m_path).constData(), (m_jobReads ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
        if (m_thread.joinable())
            m_thread.join();
        if (fd >= 0)
            ::close(fd);
    }

    void release()
    {
        if (m_thread.joinable())
            return;
        m_thread = std::thread([path = m_path, jobReads = m_jobReads] {
            const int fd = ::open(QFile::encodeName(path).constData(), jobReads ? O_WRONLY : O_RDONLY);
            char buffer[4096];
            while (fd >= 0 && !jobReads && ::read(fd, buffer, sizeof buffer) > 0) { }
            if (fd >= 0)
                ::close(fd);
        });
    }

private:
    QString m_path;
    bool m_jobReads;
    std::thread m_thread;

    PipeHold(const PipeHold&) = delete;
    PipeHold& operator=(const PipeHold&) = delete;
};
