/*
 * Keeps a bounded queue of status texts under statusLock: postStatus appends and drops the oldest
 * beyond maxStatusMessages, while takeOldestStatus removes and returns the first.
 */
#include "engine/PageMailboxes.h"

void PageMailboxes::postStatus (const juce::String& text)
{
    const juce::ScopedLock sl (statusLock);
    statusMessages.add (text);
    while (statusMessages.size() > maxStatusMessages)
        statusMessages.remove (0);
}

std::optional<juce::String> PageMailboxes::takeOldestStatus()
{
    const juce::ScopedLock sl (statusLock);
    if (statusMessages.isEmpty())
        return std::nullopt;
    auto first = statusMessages[0];
    statusMessages.remove (0);
    return first;
}
