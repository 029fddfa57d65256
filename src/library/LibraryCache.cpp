#include "library/LibraryCache.h"
#include "library/DemoSampleSet.h"
#include "library/LibraryPaths.h"
#include "library/RateConversion.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// A running load checks shuttingDown before every file, so it ends well inside this.
constexpr int shutdownWaitMs = 10000;

// How often a conversion hands its newest copy to the cache: each hand-over lets go of the
// recordings converted since the last, so this bounds how many of them wait to be freed.
constexpr auto publishInterval = std::chrono::milliseconds (40);

// The loader threads run niced, below everything else of the organ: a real-time audio
// thread outranks them anyway, and one that is not (an offline render) still comes first.
void lowerThisThreadsPriority()
{
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
    ::setpriority (PRIO_PROCESS, (id_t) ::syscall (SYS_gettid), 5);
}

double sessionRate (double rate) { return rate > 0.0 && std::isfinite (rate) ? rate : 0.0; }
} // namespace

struct LibraryCache::Job
{
    Job (const juce::String& f, double r, const juce::String& fallback) : folder (f), fallbackFolder (fallback), rate (r) {}

    const juce::String folder;
    // The default sample folder when the job was asked for: read on the message thread, as
    // the loader never reads the environment.
    const juce::String fallbackFolder;
    std::atomic<double> rate; // may still change while the files are read
    std::atomic<bool> cancelled { false };
    std::atomic<bool> rateFixed { false };
    ScanProgress progress; // files read, then recordings converted
    std::atomic<bool> converting { false };

    // Reading: the listed files, taken one at a time by the loader threads.
    LibraryBuild build;
    std::vector<size_t> order;
    std::atomic<size_t> nextRead { 0 };
    std::atomic<int> readersLeft { 0 };

    // Converting: one slot per played record. A converter takes the next slot, converts its
    // recording, lets the recording go and marks the slot; whoever publishes next moves the
    // converted ones into a new copy of the newest library.
    enum SlotState : int { waiting, converted, placed, unchanged };
    double convertingTo = 0.0;
    std::vector<OrganSample> sources, results;
    std::unique_ptr<std::atomic<int>[]> states;
    size_t slots = 0;
    std::atomic<size_t> nextConvert { 0 };
    std::atomic<int> convertersLeft { 0 };
    std::mutex publishLock; // guards published and lastPublished
    std::shared_ptr<OrganLibrary> published;
    std::chrono::steady_clock::time_point lastPublished;
};

LibraryCache::LibraryCache() : LibraryCache (juce::SystemStats::getNumCpus())
{
}

LibraryCache::LibraryCache (int loaderThreads)
    : workers (std::max (1, loaderThreads)),
      pool (std::make_unique<juce::ThreadPool> (workers))
{
}

LibraryCache::~LibraryCache()
{
    shuttingDown = true;
    pool->removeAllJobs (true, shutdownWaitMs);
    pool.reset();
}

std::shared_ptr<LibraryCache> LibraryCache::sharedInstance()
{
    static juce::SpinLock holderLock;
    static std::weak_ptr<LibraryCache> holder;
    const juce::SpinLock::ScopedLockType sl (holderLock);
    if (auto live = holder.lock())
        return live;
    auto made = std::make_shared<LibraryCache>();
    holder = made;
    return made;
}

void LibraryCache::requestLoad (const juce::String& folder, double requestedRate)
{
    const double rate = sessionRate (requestedRate);
    std::shared_ptr<Job> job, cancelled;
    std::shared_ptr<OrganLibrary> asRecorded;
    {
        const juce::ScopedLock sl (lock);
        auto& entry = entries[folder];
        if (entry.rate == rate && (entry.job != nullptr || entry.library != nullptr))
            return;
        if (entry.job != nullptr && ! entry.job->rateFixed.load())
        {
            // Still reading: the same files serve any rate, so only what comes after changes.
            entry.job->rate = rate;
            entry.rate = rate;
            return;
        }
        if (entry.job != nullptr)
        {
            // Converting to a rate no longer wanted: its work and its copies go.
            entry.job->cancelled = true;
            cancelled = std::move (entry.job);
        }
        else if (entry.isComplete && entry.rate == 0.0 && entry.library != nullptr)
        {
            asRecorded = entry.library; // converted from these, without reading again
        }
        entry.rate = rate;
        entry.isComplete = false;
        job = std::make_shared<Job> (folder, rate, defaultSampleFolder());
        entry.job = job;
        loading = true;
    }
    if (asRecorded != nullptr && (rate == 0.0 || ! needsRateConversion (*asRecorded, rate)))
        pool->addJob ([this, job, asRecorded] { end (job, asRecorded, true); });
    else if (asRecorded != nullptr)
        pool->addJob ([this, job, asRecorded] { startConverting (job, asRecorded, fixRate (*job)); });
    else
        pool->addJob ([this, job] { listFiles (job); });
}

bool LibraryCache::isWanted (const Job& job) const
{
    return ! shuttingDown.load() && ! job.cancelled.load();
}

void LibraryCache::gate (int stage, const Job& job)
{
    if (const auto* hold = testGate.load())
        (*hold) (stage, job.folder);
}

void LibraryCache::listFiles (const std::shared_ptr<Job>& job)
{
    lowerThisThreadsPriority();
    const auto stop = [this, &job] { return ! isWanted (*job); };
    if (isMissingOrEmptyFolder (job->folder) && isMissingOrEmptyFolder (job->fallbackFolder))
    {
        // No samples anywhere: the demo set, built in memory, stands in for the folder.
        std::shared_ptr<OrganLibrary> demo;
        try
        {
            demo = buildDemoLibraryFor (job->folder, job->progress, stop);
        }
        catch (...)
        {
            demo = nullptr;
        }
        playOrConvert (job, std::move (demo));
        return;
    }
    bool listed = false;
    try
    {
        listed = isWanted (*job) && listLibrary (juce::File (job->folder), job->build, stop);
    }
    catch (...)
    {
        listed = false;
    }
    if (! listed)
    {
        end (job, nullptr, false);
        return;
    }
    job->order = readingOrder (job->build);
    job->progress.total = (int32_t) job->order.size();
    job->progress.done = 0;
    job->readersLeft = workers;
    for (int i = 0; i < workers; ++i)
        pool->addJob ([this, job] { readFiles (job); });
}

void LibraryCache::readFiles (const std::shared_ptr<Job>& job)
{
    lowerThisThreadsPriority();
    try
    {
        while (isWanted (*job))
        {
            gate (0, *job);
            if (! isWanted (*job))
                break;
            const size_t next = job->nextRead.fetch_add (1);
            if (next >= job->order.size())
                break;
            readListedFile (job->build, job->order[next]);
            job->progress.done.fetch_add (1);
        }
    }
    catch (...)
    {
        // Out of memory mid-read: this load stores nothing, the organ plays on with what it had.
        job->cancelled = true;
    }
    if (job->readersLeft.fetch_sub (1) == 1)
        finishReading (job);
}

void LibraryCache::finishReading (const std::shared_ptr<Job>& job)
{
    std::shared_ptr<OrganLibrary> asRecorded;
    try
    {
        if (isWanted (*job))
            asRecorded = finishLibrary (job->build);
    }
    catch (...)
    {
        asRecorded = nullptr;
    }
    playOrConvert (job, std::move (asRecorded));
}

void LibraryCache::playOrConvert (const std::shared_ptr<Job>& job, std::shared_ptr<OrganLibrary> asRecorded)
{
    const double rate = fixRate (*job);
    if (asRecorded == nullptr || rate == 0.0 || ! needsRateConversion (*asRecorded, rate))
    {
        end (job, asRecorded, asRecorded != nullptr);
        return;
    }
    startConverting (job, std::move (asRecorded), rate);
}

double LibraryCache::fixRate (Job& job)
{
    // From here on a request at another rate cancels this job instead of changing it.
    const juce::ScopedLock sl (lock);
    job.rateFixed = true;
    job.convertingTo = job.rate.load();
    return job.convertingTo;
}

void LibraryCache::startConverting (const std::shared_ptr<Job>& job, std::shared_ptr<OrganLibrary> asRecorded, double rate)
{
    lowerThisThreadsPriority();
    jassert (job->rateFixed && job->convertingTo == rate);
    juce::ignoreUnused (rate);
    std::shared_ptr<OrganLibrary> dropped;
    {
        const juce::ScopedLock sl (lock);
        // Played as recorded meanwhile, at the right pitch: a chosen folder sounds as soon as
        // it is read.
        auto it = entries.find (job->folder);
        if (it != entries.end() && it->second.job == job && it->second.library != asRecorded)
        {
            dropped = std::move (it->second.library);
            it->second.library = asRecorded;
        }
    }
    dropped.reset();
    if (! isWanted (*job))
    {
        end (job, nullptr, false);
        return;
    }
    try
    {
        for (const auto* record : playedSamples (*asRecorded))
            job->sources.push_back (*record); // the record only: its frames are shared
        job->slots = job->sources.size();
        job->results.resize (job->slots);
        job->states = std::make_unique<std::atomic<int>[]> (job->slots);
        for (size_t i = 0; i < job->slots; ++i)
            job->states[i] = Job::waiting;
    }
    catch (...)
    {
        end (job, nullptr, false);
        return;
    }
    {
        const std::lock_guard<std::mutex> published (job->publishLock);
        job->published = std::move (asRecorded);
        job->lastPublished = std::chrono::steady_clock::now();
    }
    // The figures start again for the conversion, total first: done never passes total.
    job->progress.done = 0;
    job->progress.total = (int32_t) job->slots;
    job->converting = true;
    job->convertersLeft = workers;
    for (int i = 0; i < workers; ++i)
        pool->addJob ([this, job] { convertFiles (job); });
}

void LibraryCache::convertFiles (const std::shared_ptr<Job>& job)
{
    lowerThisThreadsPriority();
    try
    {
        while (isWanted (*job))
        {
            gate (1, *job);
            if (! isWanted (*job))
                break;
            const size_t next = job->nextConvert.fetch_add (1);
            if (next >= job->slots)
                break;
            OrganSample converted;
            const bool done = convertSampleRate (job->sources[next], job->convertingTo, converted);
            if (done)
                job->results[next] = std::move (converted);
            job->sources[next] = OrganSample(); // the recording goes once its copy is in place
            job->states[next].store (done ? Job::converted : Job::unchanged, std::memory_order_release);
            job->progress.done.fetch_add (1);

            std::unique_lock<std::mutex> publishing (job->publishLock, std::try_to_lock);
            if (publishing.owns_lock() && std::chrono::steady_clock::now() - job->lastPublished >= publishInterval)
                publishConverted (*job, false);
        }
    }
    catch (...)
    {
        job->cancelled = true;
    }
    if (job->convertersLeft.fetch_sub (1) != 1)
        return;
    std::shared_ptr<OrganLibrary> result;
    if (isWanted (*job))
    {
        try
        {
            const std::lock_guard<std::mutex> publishing (job->publishLock);
            publishConverted (*job, true);
            result = job->published;
        }
        catch (...)
        {
            result = nullptr;
        }
    }
    // Whether it is complete is read before the library moves into the call: the order in
    // which a call's arguments are evaluated is the compiler's choice.
    const bool complete = result != nullptr;
    end (job, std::move (result), complete);
}

void LibraryCache::publishConverted (Job& job, bool complete)
{
    // A copy of the records of the newest library, sharing their frames, with every recording
    // converted since in its place: once nothing plays the one before, the recordings it held
    // are freed.
    auto next = std::make_shared<OrganLibrary> (*job.published);
    const auto records = playedSamples (*next);
    for (size_t i = 0; i < job.slots && i < records.size(); ++i)
        if (job.states[i].load (std::memory_order_acquire) == Job::converted)
        {
            *records[i] = std::move (job.results[i]);
            job.states[i] = Job::placed;
        }
    if (complete)
        next->playbackRate = job.convertingTo;
    job.lastPublished = std::chrono::steady_clock::now();

    std::shared_ptr<OrganLibrary> dropped = std::move (job.published);
    job.published = next;
    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (job.folder);
        if (it != entries.end() && it->second.job.get() == &job && ! complete)
            std::swap (it->second.library, next); // next now holds the one replaced
    }
    // Freed outside the lock: a large library takes a while.
    next.reset();
    dropped.reset();
}

void LibraryCache::end (const std::shared_ptr<Job>& job, std::shared_ptr<OrganLibrary> result, bool complete)
{
    std::shared_ptr<OrganLibrary> dropped;
    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (job->folder);
        if (it != entries.end() && it->second.job == job)
        {
            if (result != nullptr)
            {
                dropped = std::move (it->second.library);
                it->second.library = std::move (result);
                it->second.isComplete = complete;
            }
            it->second.job = nullptr;
            it->second.lastDone = job->progress.done.load();
            it->second.lastTotal = job->progress.total.load();
        }
        updateLoading();
    }
    // What this job made and nobody took goes with it, outside the lock.
    dropped.reset();
    result.reset();
    {
        const std::lock_guard<std::mutex> publishing (job->publishLock);
        job->published.reset();
    }
    job->sources.clear();
    job->results.clear();
    // Taken so that a waiter between its check and its wait cannot miss this.
    const std::lock_guard<std::mutex> ended (loadEndedMutex);
    loadEnded.notify_all();
}

LibraryCache::Progress LibraryCache::progressOf (const juce::String& folder) const
{
    const juce::ScopedLock sl (lock);
    if (testProgress != nullptr)
        return *testProgress;
    const auto it = entries.find (folder);
    if (it == entries.end())
        return {};
    const auto& entry = it->second;
    if (entry.job == nullptr)
        return { false, false, entry.lastDone, entry.lastTotal };
    const auto& job = *entry.job;
    // Total first: a reader between the two loads may only have counted more.
    const int32_t total = job.progress.total.load();
    return { true, job.converting.load(), std::min (job.progress.done.load(), total), total };
}

void LibraryCache::updateLoading()
{
    loading = std::any_of (entries.begin(), entries.end(), [] (const auto& e) { return e.second.job != nullptr; });
}

bool LibraryCache::isPending (const juce::String& folder)
{
    const juce::ScopedLock sl (lock);
    auto it = entries.find (folder);
    return it != entries.end() && it->second.job != nullptr;
}

bool LibraryCache::waitUntilLoaded (const juce::String& folder, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    std::unique_lock<std::mutex> ended (loadEndedMutex);
    while (isPending (folder))
        if (loadEnded.wait_until (ended, deadline) == std::cv_status::timeout)
            return ! isPending (folder);
    return true;
}

std::shared_ptr<OrganLibrary> LibraryCache::lookup (const juce::String& folder, double rate)
{
    const juce::ScopedLock sl (lock);
    auto it = entries.find (folder);
    if (it == entries.end() || ! it->second.isComplete || it->second.rate != sessionRate (rate))
        return nullptr;
    return it->second.library;
}

std::shared_ptr<OrganLibrary> LibraryCache::newest (const juce::String& folder)
{
    const juce::ScopedLock sl (lock);
    auto it = entries.find (folder);
    return it == entries.end() ? nullptr : it->second.library;
}

void LibraryCache::forget (const juce::String& folder)
{
    Entry dropped;
    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (folder);
        if (it == entries.end())
            return;
        dropped = std::move (it->second);
        entries.erase (it);
        if (dropped.job != nullptr)
            dropped.job->cancelled = true;
        updateLoading();
    }
    // dropped goes out of scope here, outside the lock: freeing a large library takes a while.
}
