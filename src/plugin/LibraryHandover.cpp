#include "plugin/OrganProcessor.h"
#include "library/LibraryPaths.h"
#include <cstdio>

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

// Whether a voice or a click still plays from library: the hand-over holds a replaced
// library until this is false.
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
    // The folder this one replaces is no longer wanted: a load of it still running stops,
    // and its library leaves the cache (what plays it keeps it until the hand-over).
    const auto previous = getSampleFolder();
    if (previous != chosen)
        library.cache->forget (previous);
    setSampleFolder (chosen);
    // Choosing a folder always reads it again, so edits on disk show up; the old library
    // keeps sounding until the new one is handed over.
    library.cache->forget (chosen);
    library.cache->requestLoad (chosen, library.preparedRate.load());
    page.postStatus ("Loading sample folder: " + chosen);
    page.libraryGeneration.fetch_add (1);
}

juce::var OrganProcessor::makeLibraryStatus()
{
    auto* record = new juce::DynamicObject();
    juce::var result (record);
    auto& cache = *library.cache;
    const auto folder = getSampleFolder();
    const auto progress = cache.progressOf (folder);
    record->setProperty ("folder", folder);
    record->setProperty ("loading", progress.loading);
    record->setProperty ("done", (int) progress.done);
    record->setProperty ("total", (int) progress.total);

    const auto* current = library.current.get();
    record->setProperty ("loaded", current != nullptr && current->filledBanks > 0);
    if (current == nullptr)
        return result;
    record->setProperty ("demo", current->isBuiltInDemo);

    int filledPercussion = 0;
    for (const auto& set : current->percussion)
        filledPercussion += set.empty() ? 0 : 1;
    record->setProperty ("files", current->loadedFiles);
    record->setProperty ("banks", current->filledBanks);
    record->setProperty ("perc", filledPercussion);
    record->setProperty ("click", current->hasClick);
    return result;
}

void OrganProcessor::pollLibraryHandover()
{
    library.handover.releaseRetired();

    const auto folder = getSampleFolder();
    auto found = library.findCached (folder);
    if (found == nullptr || found == library.current)
        return;

    // The same recordings, converted further to the session's rate: the page has had their news.
    const bool sameRecordingsConverted = library.current != nullptr && library.current->buildId != 0
                                         && library.current->buildId == found->buildId;
    library.current = found;
    library.handover.publish (std::move (found));
    library.setLoadedFolder (folder);
    if (sameRecordingsConverted)
        return;

    const auto& arrived = *library.current;
    if (arrived.statusNote.isNotEmpty())
        page.postStatus (arrived.statusNote);
    else if (arrived.loadedFiles == 0)
        page.postStatus ("No WAV files found in the sample folder: " + folder);
    page.libraryGeneration.fetch_add (1);

    // What the page shows goes to a host without a window too, where it means silence or
    // sounds the user did not choose.
    if (arrived.isBuiltInDemo)
        logToHost (arrived.statusNote);
    else if (arrived.filledBanks == 0)
        logToHost ("No drawbar bank loaded: no playable drawbar recording in the sample folder " + folder
                   + (arrived.statusNote.isNotEmpty() ? " (" + arrived.statusNote + ")" : juce::String())
                   + ". Notes stay silent until a folder of drawbar samples is chosen.");
}

void OrganProcessor::logToHost (const juce::String& text)
{
    if (hostLog)
        hostLog (text);
    else
        std::fprintf (stderr, "Maltrey Vodivu Organ: %s\n", text.toRawUTF8());
}

void OrganProcessor::reportSilentRender()
{
    if (! offlineMidiSeen.exchange (false, std::memory_order_relaxed))
        return;
    const auto* playing = library.current.get();
    if (playing != nullptr && playing->filledBanks > 0)
        return;
    // Once for each library (or its absence), however many notes the render holds.
    const OrganLibrary* key = playing != nullptr ? playing : reinterpret_cast<const OrganLibrary*> (&library);
    if (silentRenderReportedFor == key)
        return;
    silentRenderReportedFor = key;
    const auto folder = getSampleFolder();
    logToHost (library.cache->isPending (folder)
                   ? "Rendering notes while the sample folder is still loading: the render is silent until it is in: " + folder
                   : "Rendering notes with no drawbar samples loaded from " + folder + ": the render is silent.");
}

void OrganProcessor::handOverLibraryOnAudioThread()
{
    library.handover.retireUnused ([this] (const OrganLibrary& held) { return isPlayingFrom (engine, held); });

    // Offline the cache is the newer word: the message thread may still hold the library
    // as recorded while the one converted to this rate is already there.
    if (isNonRealtime() && takePendingLibraryOffline())
        return;

    library.handover.takeNewest();
}

bool OrganProcessor::takePendingLibraryOffline()
{
    // A bounce must not start silent, or with the samples of a folder that is being
    // replaced: rendering offline may wait, so wait here for the selected folder's load
    // instead of going on without it. The message thread may be the one calling us, so
    // take the library from the cache directly rather than from its hand-over.
    auto& cache = *library.cache;
    const auto folder = getSampleFolder();
    auto& gaveUpOn = library.offlineWaitGaveUpOn;
    const int waitMs = library.offlineLoadWaitMs;
    if (folder != gaveUpOn && ! cache.waitUntilLoaded (folder, waitMs))
    {
        gaveUpOn = folder;
        page.postStatus ("The sample folder took more than " + juce::String (waitMs / 1000.0, 1)
                         + " s to load; rendering went on without it: " + folder);
    }
    if (gaveUpOn == folder && ! cache.isPending (folder))
        gaveUpOn = {};
    if (auto found = library.findCached (folder))
        return library.handover.adopt (found);
    return false;
}
