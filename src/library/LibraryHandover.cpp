/*
 * Selects and requests a sample folder, queues status texts for the page, and copies
 * currentLibrary to the audio thread without blocking on libraryLock.
 */
#include "engine/OrganProcessor.h"
#include "library/LibraryPaths.h"

// Placeholders until the library loader lands.
juce::String defaultSampleFolder()
{
    return juce::File::getSpecialLocation (juce::File::commonApplicationDataDirectory)
        .getChildFile ("VELDRA/Maltrey Vodivu Organ/Samples").getFullPathName();
}

void OrganProcessor::loadFolder (const juce::String& folder)
{
    // An empty folder means the default one, and the cache is asked for the folder as stored.
    setSampleFolder (folder.isEmpty() ? defaultSampleFolder() : folder);
    libraryCache->requestLoad (getSampleFolder());
    libraryGeneration.fetch_add (1);
}

void OrganProcessor::postStatus (const juce::String& text)
{
    const juce::ScopedLock sl (statusLock);
    // Once eight texts are waiting, newer ones are dropped and the oldest are kept.
    if (statusMessages.size() < 8)
        statusMessages.add (text);
}

std::optional<juce::String> OrganProcessor::takeOldestStatus()
{
    const juce::ScopedLock sl (statusLock);
    if (statusMessages.isEmpty())
        return std::nullopt;
    auto first = statusMessages[0];
    statusMessages.remove (0);
    return first;
}

juce::var OrganProcessor::makeLibraryStatus()
{
    return juce::var (new juce::DynamicObject());
}

void OrganProcessor::pollLibraryHandover() {}

void OrganProcessor::handOverLibraryOnAudioThread()
{
    // tryEnter never waits: while the lock is busy, the audio thread keeps its previous library
    // until a later call.
    if (libraryLock.tryEnter())
    {
        audioLibrary = currentLibrary;
        libraryLock.exit();
    }
}
