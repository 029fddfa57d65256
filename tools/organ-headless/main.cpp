// organ-headless: the organ without a window. Plays through JACK (when a server
// runs) or ALSA, serves its page on 127.0.0.1 for any browser, and keeps its
// state in the same settings file as the standalone application.

#include "standalone/StandaloneSettings.h"
#include "editor/PageBridge.h"
#include "plugin/OrganProcessor.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace
{

struct Options
{
    int port = -1; // none given: the same fixed ports as the editor's
    bool audio = true;
    bool midiInputs = false;
    juce::String samples;
};

void printUsage (std::ostream& out)
{
    out << "usage: organ-headless [--port N] [--no-audio] [--midi] [--samples DIR]\n"
           "\n"
           "Runs the organ with no window and serves its page to a browser on this machine;\n"
           "prints the page's address with its access token. Ctrl+C or SIGTERM stops it and\n"
           "saves the organ's state to the standalone application's settings file.\n"
           "  --port N       serve the page on 127.0.0.1:N (0 picks any free port; by default the\n"
           "                 first free port of "
        << PageBridge::preferredPort << "-" << PageBridge::preferredPort + PageBridge::preferredPortCount - 1
        << ", so the page keeps its address)\n"
           "  --no-audio     do not open an audio device\n"
           "  --midi         open every MIDI input device\n"
           "  --samples DIR  load this sample folder instead of the saved one\n";
}

bool parseOptions (int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);

        if (arg == "--port" && i + 1 < argc)
        {
            const juce::String value (argv[++i]);

            if (! value.containsOnly ("0123456789") || value.isEmpty() || value.getLargeIntValue() > 65535)
                return false;

            options.port = value.getIntValue();
        }
        else if (arg == "--no-audio")
            options.audio = false;
        else if (arg == "--midi")
            options.midiInputs = true;
        else if (arg == "--samples" && i + 1 < argc)
            options.samples = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]).getFullPathName();
        else
            return false;
    }

    return true;
}

void restoreState (OrganProcessor& processor, juce::PropertiesFile& settings)
{
    juce::MemoryBlock data;

    if (data.fromBase64Encoding (settings.getValue (standaloneStateKey)) && data.getSize() > 0)
        processor.setStateInformation (data.getData(), (int) data.getSize());
}

void saveState (OrganProcessor& processor, juce::PropertiesFile& settings)
{
    juce::MemoryBlock data;
    processor.getStateInformation (data);
    settings.setValue (standaloneStateKey, data.toBase64Encoding());

    if (! settings.saveIfNeeded())
        std::cerr << "organ-headless: could not write " << settings.getFile().getFullPathName() << "\n";
}

bool jackServerRuns (juce::AudioDeviceManager& devices)
{
    for (auto* type : devices.getAvailableDeviceTypes())
    {
        if (type->getTypeName() != "JACK")
            continue;

        type->scanForDevices();
        return ! type->getDeviceNames (false).isEmpty();
    }

    return false;
}

// Opens the output; returns false (and says why) when there is none to open.
bool openAudio (juce::AudioDeviceManager& devices, bool openMidiInputs)
{
    if (jackServerRuns (devices))
        devices.setCurrentAudioDeviceType ("JACK", true);

    const auto error = devices.initialise (0, 2, nullptr, true);
    auto* device = devices.getCurrentAudioDevice();

    if (device == nullptr)
    {
        std::cerr << "organ-headless: no audio device ("
                  << (error.isNotEmpty() ? error : juce::String ("none found")) << "); carrying on without sound\n";
        return false;
    }

    std::cerr << "organ-headless: audio " << devices.getCurrentAudioDeviceType() << " \"" << device->getName()
              << "\" at " << device->getCurrentSampleRate() << " Hz, " << device->getCurrentBufferSizeSamples()
              << " samples\n";

    if (openMidiInputs)
        for (const auto& input : juce::MidiInput::getAvailableDevices())
            devices.setMidiInputDeviceEnabled (input.identifier, true);

    return true;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;

    if (argc == 2 && (std::strcmp (argv[1], "--help") == 0 || std::strcmp (argv[1], "-h") == 0))
    {
        printUsage (std::cout);
        return 0;
    }

    if (! parseOptions (argc, argv, options))
    {
        printUsage (std::cerr);
        return 2;
    }

    // Signals go to one waiting thread only; block them before any other thread
    // (audio, loader, server) exists so that every thread inherits the mask.
    // A shell starts background jobs with SIGINT ignored, and an ignored signal
    // never reaches sigwait; we want Ctrl+C and kill -INT to stop us either way.
    std::signal (SIGINT, SIG_DFL);
    std::signal (SIGTERM, SIG_DFL);

    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGINT);
    sigaddset (&stopSignals, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto* messageManager = juce::MessageManager::getInstance();

    juce::ApplicationProperties properties;
    properties.setStorageParameters (standaloneSettingsOptions());
    auto* settings = properties.getUserSettings();

    auto processor = std::make_unique<OrganProcessor>();
    restoreState (*processor, *settings);

    if (options.samples.isNotEmpty())
        processor->loadFolder (options.samples);

    juce::AudioDeviceManager devices;
    juce::AudioProcessorPlayer player;
    bool audioOpen = false;

    if (options.audio)
    {
        audioOpen = openAudio (devices, options.midiInputs);

        if (audioOpen)
        {
            player.setProcessor (processor.get());
            devices.addAudioCallback (&player);
            devices.addMidiInputDeviceCallback ({}, &player);
        }
    }
    else
    {
        std::cerr << "organ-headless: audio disabled\n";
    }

    if (! audioOpen)
    {
        // Prepared all the same, so the page's keyboard queue has a rate to work with.
        processor->setRateAndBufferSizeDetails (44100.0, 512);
        processor->prepareToPlay (44100.0, 512);
    }

    // A browser keeps the page's own settings per address: coming back on the same port after
    // a restart keeps them.
    auto bridge = options.port >= 0 ? std::make_unique<PageBridge> (*processor, nullptr, options.port)
                                    : PageBridge::startOnPreferredPort (*processor);

    if (! bridge->getServer().isRunning())
    {
        std::cerr << "organ-headless: could not serve the page on 127.0.0.1"
                  << (options.port > 0 ? ":" + juce::String (options.port) : juce::String()) << "\n";
    }
    else
    {
        std::cout << bridge->pageAddress() << std::endl;
    }

    std::atomic<bool> signalled { false };
    std::thread signalWaiter ([&stopSignals, &signalled, messageManager]
    {
        int received = 0;
        sigwait (&stopSignals, &received);
        signalled = true;
        messageManager->stopDispatchLoop();
    });

    messageManager->runDispatchLoop();

    // Should the loop ever end on its own, wake the waiter so it can be joined.
    if (! signalled)
        pthread_kill (signalWaiter.native_handle(), SIGTERM);

    signalWaiter.join();

    bridge.reset();

    if (audioOpen)
    {
        devices.removeMidiInputDeviceCallback ({}, &player);
        devices.removeAudioCallback (&player);
        player.setProcessor (nullptr);
        devices.closeAudioDevice();
    }

    saveState (*processor, *settings);
    processor.reset();
    std::cerr << "organ-headless: stopped\n";
    return 0;
}
