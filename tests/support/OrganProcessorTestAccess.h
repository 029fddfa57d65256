// The one definition of the processor's test friend. Every test that needs a private
// member includes this header; add accessors here rather than defining the struct again.
#pragma once
#include "plugin/OrganProcessor.h"

struct OrganProcessorTestAccess
{
    static int parameterQueueReady (OrganProcessor& p) { return p.parameterQueue.getNumReady(); }
    static bool hostResyncPending (OrganProcessor& p) { return p.hostResyncPending.load(); }
    // Hands lib over as the message thread's tick does, whatever folder it came from.
    static void setLibraries (OrganProcessor& p, std::shared_ptr<OrganLibrary> lib)
    {
        p.library.current = lib;
        p.library.handover.publish (std::move (lib));
    }
    static void setOfflineLoadWaitMs (OrganProcessor& p, int ms) { p.library.offlineLoadWaitMs = ms; }
    static std::shared_ptr<OrganLibrary> audioLibrary (OrganProcessor& p) { return p.library.handover.audioPointer(); }
    // The expression controller's last gain (MIDI tests).
    static float expression (OrganProcessor& p) { return p.midiState.expression.load(); }
    static UiConfig* audioConfig (OrganProcessor& p) { return &p.configHandover.audioObject(); }
    static void runTimer (OrganProcessor& p) { p.timerCallback(); }
    // The timer's work apart from the library poll, which would bring in the default folder.
    static void messageThreadHousekeeping (OrganProcessor& p)
    {
        p.publishParameterChanges();
        p.library.handover.releaseRetired();
        p.releaseRetiredConfigs();
    }
    // Library hand-over and release (library tests).
    static void freeReleasedLibraries (OrganProcessor& p) { p.library.handover.releaseRetired(); }
    static void pollLibraryHandover (OrganProcessor& p) { p.pollLibraryHandover(); }
    // The rendered buses and the output stage (sound tests).
    static const juce::AudioBuffer<float>& organBus (OrganProcessor& p) { return p.organBus; }
    static EffectsChain& effects (OrganProcessor& p) { return p.effects; }
    static int librariesInUse (OrganProcessor& p) { return p.library.handover.numHeld(); }
};
