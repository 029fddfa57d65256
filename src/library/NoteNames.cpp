/*
 * Finds a MIDI note in a sample's file name by scanning for a note letter that starts no word, an
 * optional sharp or flat, an optional minus and one octave digit.
 */
#include "library/OrganSample.h"

namespace
{
bool isAsciiDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }
bool isLetter (juce::juce_wchar c) { return juce::CharacterFunctions::isLetter (c); }

// Semitones above C for a lowercase note letter, or -1 for any other character.
int pitchClass (juce::juce_wchar lower)
{
    switch (lower)
    {
        case 'c': return 0;
        case 'd': return 2;
        case 'e': return 4;
        case 'f': return 5;
        case 'g': return 7;
        case 'a': return 9;
        case 'b': return 11;
        default:  return -1;
    }
}
} // namespace

int parseNoteName (const juce::String& text)
{
    // Work on code points so a letter before a note name is recognised in any script.
    std::vector<juce::juce_wchar> chars;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        chars.push_back (p.getAndAdvance());
    const size_t size = chars.size();

    int result = -1;
    for (size_t j = 0; j < size; ++j)
    {
        const int pc = pitchClass (juce::CharacterFunctions::toLowerCase (chars[j]));
        // A note letter inside a word is skipped, so the b in "Sub" starts no note.
        if (pc < 0 || (j > 0 && isLetter (chars[j - 1])))
            continue;

        size_t k = j + 1;
        int accidental = 0;
        // A '#' or 's' raises the note a semitone and a 'b' lowers it, so "Bb2" gives 12 * 2 + 11
        // - 1 + 24 = 58.
        if (k < size && (chars[k] == '#' || chars[k] == 's'))
        {
            accidental = 1;
            ++k;
        }
        else if (k < size && chars[k] == 'b')
        {
            accidental = -1;
            ++k;
        }

        if (k >= size)
            continue;
        bool negative = false;
        if (chars[k] == '-')
        {
            negative = true;
            if (++k >= size)
                continue;
        }
        if (! isAsciiDigit (chars[k]))
            continue;
        // One digit only: "C10" is no octave ten, and "C3x" is a word, not a note.
        if (k + 1 < size && (isLetter (chars[k + 1]) || isAsciiDigit (chars[k + 1])))
            continue;

        const int octave = (int) (chars[k] - '0');
        // "C3" gives 12 * 3 + 0 + 24 = 60 and "C-1" gives 12. Results outside 0..127 are dropped,
        // and a later valid match overwrites an earlier one.
        const int note = 12 * (negative ? -octave : octave) + pc + accidental + 24;
        if (note >= 0 && note <= 127)
            result = note;
    }
    return result;
}
