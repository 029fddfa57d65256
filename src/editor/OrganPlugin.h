// The organ as the plug-in wrappers and the standalone application create it: the processor
// with its editor. The processor knows no window, so it builds and is tested without one;
// this thin layer on the editor's side adds the window. The framework's factory
// (createPluginFilter, in OrganPlugin.cpp) makes one on the message thread.
#pragma once
#include "plugin/OrganProcessor.h"

class OrganPlugin : public OrganProcessor
{
public:
    bool hasEditor() const override { return true; }
    // [message] The page in a web view; the framework owns and deletes it.
    juce::AudioProcessorEditor* createEditor() override;
};
