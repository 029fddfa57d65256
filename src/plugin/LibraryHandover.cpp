#include "plugin/OrganProcessor.h"
#include "library/LibraryPaths.h"

namespace
{
// Whether sample points at one of the records of library that voices can play.
bool isSampleOf (const OrganSample* sample, const OrganLibrary& library)
{
    if (sample == &library.click)
        return true;
    auto inside = [sample] (const std::vector<OrganSample>& records)
    {
        return ! records.empty() && sample >= records.data() && sample < records.data() + records.size();
    };
    for (const auto& bank : library.banks)
        if (inside (bank))
            return true;
    for (const auto& set : library.percussion)
        if (inside (set))
            return true;
    return false;
}

bool isPlayingFrom (const VoiceEngine& engine, const OrganLibrary& library)
{
    for (int i = 0; i < maxVoices; ++i)
    {
        const auto& v = engine.voice (i);
        if (! v.active)
            continue;
        for (int j = 0; j < v.partialCount; ++j)
            if (! v.partials[j].finished && isSampleOf (v.partials[j].sample, library))
                return true;
    }
    for (int i = 0; i < clickPoolSize; ++i)
        if (! engine.clickEntry (i).finished && isSampleOf (engine.clickEntry (i).sample, library))
            return true;
    return false;
}
} // namespace

void OrganProcessor::loadFolder (const juce::String& folder)
{
    const auto chosen = folder.isEmpty() ? defaultSampleFolder() : folder;
    setSampleFolder (chosen);
    // Choosing a folder always reads it again, so edits on disk show up; the old library
    // keeps sounding until the new one is handed over.
    libraryCache->forget (chosen);
    libraryCache->requestLoad (chosen);
    page.postStatus ("Loading sample folder: " + chosen);
    page.libraryGeneration.fetch_add (1);
}

juce::var OrganProcessor::makeLibraryStatus()
{
    auto* record = new juce::DynamicObject();
    juce::var result (record);
    auto& cache = *libraryCache;
    record->setProperty ("folder", getSampleFolder());
    record->setProperty ("loading", cache.isLoading());
    record->setProperty ("done", (int) cache.filesDone());
    record->setProperty ("total", (int) cache.filesTotal());

    // Only the message thread replaces currentLibrary, so no lock is needed to read it here.
    const auto* library = currentLibrary.get();
    record->setProperty ("loaded", library != nullptr && library->filledBanks > 0);
    if (library == nullptr)
        return result;

    int filledPercussion = 0;
    for (const auto& set : library->percussion)
        filledPercussion += set.empty() ? 0 : 1;
    record->setProperty ("files", library->loadedFiles);
    record->setProperty ("banks", library->filledBanks);
    record->setProperty ("perc", filledPercussion);
    record->setProperty ("click", library->hasClick);
    return result;
}

void OrganProcessor::pollLibraryHandover()
{
    freeReleasedLibraries();

    const auto folder = getSampleFolder();
    auto found = libraryCache->lookup (folder);
    if (found == nullptr || found == currentLibrary)
        return;

    std::shared_ptr<OrganLibrary> previous;
    {
        const juce::SpinLock::ScopedLockType sl (libraryLock);
        previous = std::move (currentLibrary);
        currentLibrary = found;
        ++currentLibraryVersion;
    }
    // previous is released here, outside the lock the audio thread tries.
    previous.reset();
    {
        const juce::SpinLock::ScopedLockType sl (sampleFolderLock);
        loadedFolder = folder;
    }

    if (found->statusNote.isNotEmpty())
        page.postStatus (found->statusNote);
    else if (found->loadedFiles == 0)
        page.postStatus ("No WAV files found in the sample folder: " + folder);
    page.libraryGeneration.fetch_add (1);
}

void OrganProcessor::freeReleasedLibraries()
{
    while (libraryReleaseQueue.getNumReady() > 0)
    {
        std::shared_ptr<OrganLibrary> released;
        {
            const auto scope = libraryReleaseQueue.read (1);
            released = std::move (libraryReleaseSlots[(size_t) scope.startIndex1]);
        }
        // Freed here, on the message thread, when released goes out of scope.
    }
}

void OrganProcessor::retireUnusedLibraries()
{
    for (auto& held : librariesInUse)
    {
        if (held == nullptr || isPlayingFrom (engine, *held) || libraryReleaseQueue.getFreeSpace() == 0)
            continue;
        const auto scope = libraryReleaseQueue.write (1);
        libraryReleaseSlots[(size_t) scope.startIndex1] = std::move (held);
    }
}

void OrganProcessor::handOverLibraryOnAudioThread()
{
    retireUnusedLibraries();

    if (isNonRealtime())
        takePendingLibraryOffline();

    // Try once: one block with the old library is inaudible, a wait in the callback is not.
    if (! libraryLock.tryEnter())
        return;

    if (audioLibraryVersion != currentLibraryVersion && adoptLibraryOnAudioThread (currentLibrary))
        audioLibraryVersion = currentLibraryVersion;
    libraryLock.exit();
}

bool OrganProcessor::adoptLibraryOnAudioThread (const std::shared_ptr<OrganLibrary>& library)
{
    if (library == audioLibrary || library == nullptr)
        return true;
    if (audioLibrary == nullptr)
    {
        audioLibrary = library;
        return true;
    }
    // Voices started from the old library keep playing its samples, so it stays with us
    // until they have ended. Move, never drop: only the message thread frees.
    for (auto& held : librariesInUse)
    {
        if (held != nullptr)
            continue;
        held = std::move (audioLibrary);
        audioLibrary = library;
        return true;
    }
    // Every slot taken: the old library plays on for now and the swap comes later.
    return false;
}

void OrganProcessor::takePendingLibraryOffline()
{
    // A bounce must not start silent, or with the samples of a folder that is being
    // replaced: rendering offline may wait, so wait here for the selected folder's load
    // instead of going on without it. The message thread may be the one calling us, so
    // take the library from the cache directly rather than from its hand-over.
    auto& cache = *libraryCache;
    const auto folder = getSampleFolder();
    if (folder != offlineWaitGaveUpOn && ! cache.waitUntilLoaded (folder, offlineLoadWaitMs))
    {
        offlineWaitGaveUpOn = folder;
        page.postStatus ("The sample folder took more than " + juce::String (offlineLoadWaitMs / 1000.0, 1)
                    + " s to load; rendering went on without it: " + folder);
    }
    if (offlineWaitGaveUpOn == folder && ! cache.isPending (folder))
        offlineWaitGaveUpOn = {};
    if (auto found = cache.lookup (folder))
        adoptLibraryOnAudioThread (found);
}
