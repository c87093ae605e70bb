/*
 * Queues data sets and drops them one by one on a worker thread. Each releaser guards its queue
 * with its own mutex, while one count shared by all releasers serves waitForAll(). The two mutexes
 * are never held together.
 */
#include "chat/KikDataReleaser.h"

namespace {

// The sets handed to any releaser and not yet dropped.
std::mutex g_inFlightMutex;
std::condition_variable g_allDropped;
int g_inFlight = 0;

} // namespace

void KikDataReleaser::waitForAll()
{
    std::unique_lock<std::mutex> lock(g_inFlightMutex);
    g_allDropped.wait(lock, [] { return g_inFlight == 0; });
}

KikDataReleaser::~KikDataReleaser()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void KikDataReleaser::release(KikData set)
{
    if (set.isNull())
        return;
    {
        // Counted before it is queued: otherwise the worker could drop the set first and take the
        // count from 0 to -1.
        std::lock_guard<std::mutex> inFlight(g_inFlightMutex);
        ++g_inFlight;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(set));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_changed.notify_all();
}

void KikDataReleaser::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queue.empty() && !m_dropping; });
}

void KikDataReleaser::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // The queue is emptied before a stop is obeyed.
        if (m_queue.empty())
            return;
        KikData set = std::move(m_queue.front());
        m_queue.pop_front();
        // Set under the same lock as the pop, so wait() cannot take the empty queue for a finished
        // drop.
        m_dropping = true;
        // A long drop then does not block release() on the queue's mutex.
        lock.unlock();
        set = KikData(nullptr);
        {
            std::lock_guard<std::mutex> inFlight(g_inFlightMutex);
            --g_inFlight;
        }
        g_allDropped.notify_all();
        lock.lock();
        m_dropping = false;
        m_changed.notify_all();
    }
}
