// The one per-process cache of sample libraries with the pool of loader threads that builds
// them. Shared by every OrganProcessor of the process; requestLoad, lookup and newest from
// the message thread (newest also from an offline render's audio thread), builds on the
// loader threads. Destroyed with the last processor.
#pragma once
#include "library/FolderScan.h"
#include "library/OrganLibrary.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class LibraryCache
{
public:
    // Loader threads: as many as the machine has cores, below the audio thread's priority.
    LibraryCache();
    explicit LibraryCache (int loaderThreads);
    ~LibraryCache();

    // [message] The process-wide cache, made when no processor holds one.
    static std::shared_ptr<LibraryCache> sharedInstance();

    // [message] Makes sure folder is loaded for a session at rate (0: the recordings as
    // they are), unless it is already, or being loaded for that rate. The files are read in
    // parallel; once all are read, the library as recorded is there to play (see newest);
    // then its recordings are converted to rate in parallel, each replacing its original in
    // the newest copy as it is done, so the two never exist whole at once. The cache keeps
    // one library per folder: a request at another rate cancels a load still running for the
    // old one and drops what it made (converting again from the recordings as they are when
    // those are cached whole, else reading the folder again).
    void requestLoad (const juce::String& folder, double rate = 0.0);

    // [message] The folder's library, complete for rate, or null.
    std::shared_ptr<OrganLibrary> lookup (const juce::String& folder, double rate = 0.0);

    // [message, audio offline] The library to play folder with now: the complete one, else
    // while its recordings are converted the newest copy (as recorded, then converted more
    // and more). Null while the files are read or when nothing was asked for.
    std::shared_ptr<OrganLibrary> newest (const juce::String& folder);

    // [message] Drops folder's library and cancels its load, so the next request reads it afresh.
    void forget (const juce::String& folder);

    // [any] Whether a load of folder is queued or running.
    bool isPending (const juce::String& folder);

    // [any] Waits until no load of folder is queued or running, at most timeoutMs;
    // false when the time ran out first.
    bool waitUntilLoaded (const juce::String& folder, int timeoutMs);

    // [any] Lock-free: whether any load is queued or running.
    bool isLoading() const { return loading.load(); }

    // How far a folder's load has got: files read of those listed, or while converting
    // recordings converted of those to convert. Each folder counts its own, so an organ shows
    // its own load, whatever other folders load beside it; once a load ends, its last figures.
    struct Progress
    {
        bool loading = false, converting = false;
        int32_t done = 0, total = 0;
    };
    // [message]
    Progress progressOf (const juce::String& folder) const;

private:
    struct Job;
    struct Entry
    {
        double rate = 0.0;                     // what it is (being) built for
        std::shared_ptr<OrganLibrary> library; // the newest library, complete or on its way
        bool isComplete = false;
        std::shared_ptr<Job> job; // running or queued, or null
        int32_t lastDone = 0, lastTotal = 0; // the figures of the load that ended last
    };

    void start (const std::shared_ptr<Job>& job, int workers);
    void listFiles (const std::shared_ptr<Job>& job);     // [loader]
    void readFiles (const std::shared_ptr<Job>& job);     // [loader]
    void convertFiles (const std::shared_ptr<Job>& job);  // [loader]
    void finishReading (const std::shared_ptr<Job>& job); // [loader] by the last reader
    // [loader] Hands the folder's recordings over as they are, then converts them when the
    // session's rate asks for it.
    void playOrConvert (const std::shared_ptr<Job>& job, std::shared_ptr<OrganLibrary> asRecorded);
    void startConverting (const std::shared_ptr<Job>& job, std::shared_ptr<OrganLibrary> asRecorded, double rate);
    double fixRate (Job& job);                            // [loader]
    void publishConverted (Job& job, bool complete);      // [loader]
    void end (const std::shared_ptr<Job>& job, std::shared_ptr<OrganLibrary> result, bool complete);
    bool isWanted (const Job& job) const;
    void updateLoading();                                 // under lock
    void gate (int stage, const Job& job);                // [loader]

    std::atomic<bool> loading { false };

    // Guards entries.
    mutable juce::CriticalSection lock;
    std::map<juce::String, Entry> entries;

    int workers = 1;
    std::unique_ptr<juce::ThreadPool> pool;
    std::atomic<bool> shuttingDown { false };

    // Wakes waitUntilLoaded whenever a load ends.
    std::mutex loadEndedMutex;
    std::condition_variable loadEnded;

    // Tests set the progress every folder shows (under lock).
    std::unique_ptr<Progress> testProgress;

    // Tests hold the loader here, before each file it reads (stage 0) or converts (1).
    std::atomic<const std::function<void (int stage, const juce::String& folder)>*> testGate { nullptr };

    friend struct LibraryCacheTestAccess;
    JUCE_DECLARE_NON_COPYABLE (LibraryCache)
};
