#pragma once

#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Turns a wait on a named pipe into a failure after a bound, not a hang of the
// test: once timeoutMs have passed without disarm(), the pipes' other ends are
// opened and closed again and again, without blocking, until disarmed, so that
// code blocked in an open (or a read) of one goes on to the check that then
// fails. fired() tells whether it had to.
class PipeWatchdog
{
public:
    explicit PipeWatchdog(QStringList pipes, int timeoutMs = 30000)
        : m_pipes(std::move(pipes))
    {
        m_thread = std::thread([this, timeoutMs] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_disarmed; }))
                return;
            m_fired = true;
            while (!m_disarmed) {
                lock.unlock();
                for (const QString& pipe : std::as_const(m_pipes))
                    poke(pipe);
                lock.lock();
                m_cv.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_disarmed; });
            }
        });
    }

    ~PipeWatchdog() { disarm(); }

    void disarm()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disarmed = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    bool fired()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fired;
    }

private:
    // A writer lets a blocked open for reading return, and its close ends the
    // reads; a reader does the same for a blocked open for writing.
    static void poke(const QString& pipe)
    {
        const QByteArray name = QFile::encodeName(pipe);
        const int w = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (w >= 0)
            ::close(w);
        const int r = ::open(name.constData(), O_RDONLY | O_NONBLOCK);
        if (r >= 0)
            ::close(r);
    }

    QStringList m_pipes;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_disarmed = false;
    bool m_fired = false;
    std::thread m_thread;

    PipeWatchdog(const PipeWatchdog&) = delete;
    PipeWatchdog& operator=(const PipeWatchdog&) = delete;
};
