/*
 * Supplies the organ's editor window and the framework's factory for new organ instances.
 */
#include "editor/OrganPlugin.h"
#include "editor/OrganEditor.h"

juce::AudioProcessorEditor* OrganPlugin::createEditor()
{
    return new OrganEditor (*this);
}

// Each call makes a fresh organ, which the calling wrapper then owns.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OrganPlugin();
}
