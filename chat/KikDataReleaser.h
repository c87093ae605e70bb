#pragma once

#include "chat/KikData.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Drops data sets on a thread of its own: releasing a large history takes a
// while (about 0.4 s per million messages), which the window is spared when a
// node goes with no job following. Whoever hands a set over has emptied
// everything that borrows from it first. The destructor waits until every set
// handed over is gone, so none outlives the program.
class KikDataReleaser
{
public:
    KikDataReleaser() = default;
    ~KikDataReleaser();

    // Takes the handle; the set goes once no other handle holds it. A null
    // handle is ignored.
    void release(KikData set);
    // Returns once every set handed over so far has been dropped.
    void wait();
    // Returns once no set handed to any releaser waits or is being dropped.
    // A set made off the window's thread (a job about to read a history)
    // waits for this first, so that the old history is gone before the new
    // one grows.
    static void waitForAll();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<KikData> m_queue;
    bool m_dropping = false; // the thread holds a set taken from the queue
    bool m_stop = false;
    std::thread m_thread; // started with the first set

    KikDataReleaser(const KikDataReleaser&) = delete;
    KikDataReleaser& operator=(const KikDataReleaser&) = delete;
};
