// The small mailboxes between the page's side (the page bridge and the editor, on the
// message thread) and the processor: requests the audio thread takes at its next block,
// what the audio thread publishes for the bridge's next tick, and status texts for the page.
// The processor owns one. Everything is atomic apart from zoom (message thread only) and
// the status list (message thread only, under its own lock).
#pragma once
#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>
#include <optional>

struct PageMailboxes
{
    // Page to audio thread.
    std::atomic<int32_t> pendingPresetOut { -1 }; // preset 0..9 to announce on the MIDI output
    std::atomic<bool> panicRequest { false };     // every note off at the next block
    std::atomic<bool> learnActive { false };      // controllers and SysEx go to the page only

    // Audio thread to page.
    std::atomic<uint64_t> keyMaskLow { 0 }, keyMaskHigh { 0 }; // sounding keys 0..63, 64..127
    std::atomic<int32_t> midiActivity { 0 };                   // counts messages received

    // Message thread to page: bumped whenever the library status should be sent again.
    std::atomic<int32_t> libraryGeneration { 0 };

    // The editor's zoom, kept here so a reopened editor and the saved state know it.
    float zoom = 0.0f;

    // [message] Adds a status text for the page; only the newest few are kept.
    void postStatus (const juce::String& text);
    // [message] Removes the oldest status text; nothing when there is none.
    std::optional<juce::String> takeOldestStatus();

private:
    static constexpr int maxStatusMessages = 8;
    juce::StringArray statusMessages;
    juce::CriticalSection statusLock;
};
