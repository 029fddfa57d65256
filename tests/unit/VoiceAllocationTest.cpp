// The voice engine inside a real processor never allocates on the audio thread: note
// storms with stealing, the sustain pedal, drawbar moves, and a library hand-over while
// notes sound, across sample rates and block sizes.
#include "support/AllocationCounter.h"
#include "support/OrganProcessorTestAccess.h"
#include "unit/VoiceTestLibrary.h"
#include <gtest/gtest.h>

using namespace voicetest;

namespace
{
// Each bank gets six sines rooted at 36, 48, 60, 72, 84 and 96 with 50 cycles each, each
// percussion set one unlooped 500-cycle sine, and the click a 7-frame-period sine looped or not as
// asked, so the two libraries built below differ in period and click looping.
std::shared_ptr<OrganLibrary> makeLibrary (int period, bool loopedClick)
{
    auto lib = std::make_shared<OrganLibrary>();
    for (auto& bank : lib->banks)
        for (int root = 36; root <= 96; root += 12)
            bank.push_back (makeSine (root, period, 50));
    for (auto& set : lib->percussion)
        set.push_back (makeSine (60, period, 500, false));
    lib->click = makeSine (60, 7, 100, loopedClick);
    lib->hasClick = true;
    return lib;
}

struct Scenario
{
    const char* name;
    // Runs before each measured block; spare holds the library to hand over next and receives the
    // one it replaces.
    void (*between) (OrganProcessor&, VoiceEngine&, int block, std::shared_ptr<OrganLibrary>& spare);
};

const Scenario scenarios[] = {
    { "note storm with stealing", [] (OrganProcessor&, VoiceEngine& e, int block, std::shared_ptr<OrganLibrary>&)
      {
          for (int k = 0; k < 40; ++k)
              e.noteOn ((k + block) % 3 == 0, (block * 37 + k * 11) % 140);
          for (int k = 0; k < 20; ++k)
              e.noteOff (k % 2 == 0, (block * 13 + k * 7) % 128);
      } },
    { "sustain pedal", [] (OrganProcessor&, VoiceEngine& e, int block, std::shared_ptr<OrganLibrary>&)
      {
          // The pedal is down for blocks 0 and 1, up for 2 and 3, and so on in fours.
          e.setSustain (block % 4 < 2);
          e.noteOn (false, 40 + block % 40);
          // Releases the key pressed 20 blocks earlier, e.g. block 25 releases 40 + 45 % 40 = 45,
          // the key block 5 pressed.
          e.noteOff (false, 40 + (block + 20) % 40);
          // Bend cycles through -2, -1, 0, 1, 2.
          e.setPitchBend ((float) (block % 5) - 2.0f);
      } },
    { "drawbars and all-notes-off", [] (OrganProcessor& p, VoiceEngine& e, int block, std::shared_ptr<OrganLibrary>&)
      {
          for (int k = 0; k < 8; ++k)
              e.noteOn (false, 50 + k);
          // Moves one of rows 7 to 17 to a level from 0 to 8 each block.
          p.setParameterFromMidi (drawbarParameter (7 + block % 11), (float) (block % 9));
          // Blocks 0, 7, 14 and so on clear all notes, with the flag alternating: true at 0, false
          // at 7, true at 14.
          if (block % 7 == 0)
              e.allNotesOff (block % 2 == 0);
      } },
    { "library hand-over while notes sound", [] (OrganProcessor& p, VoiceEngine& e, int block, std::shared_ptr<OrganLibrary>& spare)
      {
          for (int k = 0; k < 6; ++k)
              e.noteOn (k % 2 == 0, 48 + (block + k) % 24);
          // Hands over on blocks 0, 5, 10 and so on, bouncing between the two libraries.
          if (block % 5 == 0)
          {
              // The test keeps both libraries, so no reference dies here; what is checked
              // is that swapping and playing across the swap allocate nothing.
              auto next = spare;
              // The outgoing audio-side library becomes the spare, so the next swap brings it
              // back.
              spare = OrganProcessorTestAccess::audioLibrary (p);
              OrganProcessorTestAccess::setLibraries (p, next);
          }
      } },
};
} // namespace

TEST (VoiceAllocationTest, ProcessBlockNeverAllocatesWhileVoicesPlay)
{
    const auto first = makeLibrary (100, true);
    const auto second = makeLibrary (64, false);
    for (double sampleRate : { 44100.0, 48000.0, 96000.0 })
        for (int blockSize : { 32, 256, 1024 })
            for (const auto& scenario : scenarios)
            {
                // Names the scenario, rate and block size so a failure points at one case.
                SCOPED_TRACE (juce::String (scenario.name) + " at " + juce::String (sampleRate) + " Hz, "
                              + juce::String (blockSize));
                OrganProcessor processor;
                processor.prepareToPlay (sampleRate, blockSize);
                OrganProcessorTestAccess::setLibraries (processor, first);
                std::shared_ptr<OrganLibrary> spare = second;
                juce::AudioBuffer<float> buffer (2, blockSize);
                juce::MidiBuffer midi;
                auto& engine = processor.getVoiceEngine();
                for (int block = 0; block < 3; ++block) // warm-up: first hand-over and snapshot
                    processor.processBlock (buffer, midi);

                size_t allocations = 0;
                int peakVoices = 0;
                {
                    // Only the 60 blocks inside this scope are counted; setup, warm-up and the
                    // checks below fall outside it.
                    AllocationCounter counter;
                    for (int block = 0; block < 60; ++block)
                    {
                        scenario.between (processor, engine, block, spare);
                        processor.processBlock (buffer, midi);
                        // Proves the scenario really sounded voices, so zero allocations is not
                        // trivially met by silence.
                        peakVoices = std::max (peakVoices, engine.activeVoiceCount());
                    }
                    allocations = counter.count();
                }
                EXPECT_EQ (allocations, 0u);
                EXPECT_GT (peakVoices, 0) << "the scenario must actually play";
                processor.getVoiceEngine().allNotesOff (true);
            }
}
