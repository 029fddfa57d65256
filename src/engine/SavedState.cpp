/*
 * Keeps the page configuration text behind a lock and saves or restores the parameter tree as XML
 * inside the host's binary state blob.
 */
#include "engine/OrganProcessor.h"

// Placeholder until the configuration parser and saved state land.
void OrganProcessor::applyConfigJson (const juce::String& text)
{
    const juce::ScopedLock sl (uiConfigTextLock);
    uiConfigText = text;
}

const UiConfig& OrganProcessor::handOverConfigOnAudioThread()
{
    return *audioConfig;
}

void OrganProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    auto state = valueTreeState.copyState();
    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destination);
}

void OrganProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Restores only when the blob decodes to XML whose root tag matches the state's type; anything
    // else leaves the parameters as they were.
    if (auto xml = getXmlFromBinary (data, sizeInBytes))
        if (xml->hasTagName (valueTreeState.state.getType()))
            valueTreeState.replaceState (juce::ValueTree::fromXml (*xml));
}
