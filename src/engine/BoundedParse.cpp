#include "engine/BoundedParse.h"
#include <cstring>

bool jsonIsWithinBounds (const juce::String& text)
{
    // Keys counted per open object: one ':' outside strings per key. Arrays count nothing
    // (the framework appends their items in constant time).
    int keys[maxTextNesting + 1] {};
    bool isObject[maxTextNesting + 1] {};
    int depth = 0;
    juce::juce_wchar quote = 0;
    // The framework reads a number's whole part into a 64-bit integer, digit by digit, before
    // it looks for a fraction or exponent: 19 digits or more overflow it.
    int wholeDigits = 0;
    bool pastWholePart = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (quote == 0)
        {
            if (c >= '0' && c <= '9')
            {
                if (! pastWholePart && ++wholeDigits > maxNumberDigits)
                    return false;
                continue;
            }
            if (c == '.' || c == 'e' || c == 'E')
                pastWholePart = wholeDigits > 0 || pastWholePart;
            else if (c != '+' && c != '-')
            {
                wholeDigits = 0;
                pastWholePart = false;
            }
        }
        if (quote != 0)
        {
            // The framework's strings take either quote; a backslash escapes the next
            // character (a \u escape's digits are plain characters to us).
            if (c == '\\')
            {
                if (p.isEmpty())
                    break;
                ++p;
            }
            else if (c == quote)
            {
                quote = 0;
            }
            continue;
        }

        switch (c)
        {
            case '"': case '\'':
                quote = c;
                break;
            case '{': case '[':
                if (++depth > maxTextNesting)
                    return false;
                keys[depth] = 0;
                isObject[depth] = c == '{';
                break;
            case '}': case ']':
                depth = depth > 0 ? depth - 1 : 0;
                break;
            case ':':
                if (depth > 0 && isObject[depth] && ++keys[depth] > maxTextKeys)
                    return false;
                break;
            default:
                break;
        }
    }
    return true;
}

juce::var parseBoundedJson (const juce::String& text)
{
    // The framework's readers step over a byte sequence by what its first byte announces,
    // so broken UTF-8 can walk them past the end of the text.
    if (! juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8())
        || ! jsonIsWithinBounds (text))
        return {};
    return juce::JSON::parse (text);
}

namespace
{
// Offset of the first occurrence of what at or after from, or size.
size_t find (const char* text, size_t size, size_t from, const char* what)
{
    const size_t n = std::strlen (what);
    for (size_t i = from; i + n <= size; ++i)
        if (std::memcmp (text + i, what, n) == 0)
            return i;
    return size;
}
} // namespace

bool xmlIsWithinBounds (const char* text, size_t size)
{
    // The framework reads up to the first zero byte; so do we.
    size = strnlen (text, size);
    int depth = 0;
    size_t i = 0;
    while (i < size)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }

        const char* at = text + i;
        const size_t left = size - i;
        if (left >= 4 && std::memcmp (at, "<!--", 4) == 0)
        {
            i = find (text, size, i + 4, "-->") + 3;
        }
        else if (left >= 9 && std::memcmp (at, "<![CDATA[", 9) == 0)
        {
            i = find (text, size, i + 9, "]]>") + 3;
        }
        else if (left >= 2 && at[1] == '!')
        {
            // A document type may declare entities that expand into more markup.
            return false;
        }
        else if (left >= 2 && at[1] == '?')
        {
            i = find (text, size, i + 2, "?>") + 2;
        }
        else if (left >= 2 && at[1] == '/')
        {
            depth = depth > 0 ? depth - 1 : 0;
            i = find (text, size, i + 2, ">") + 1;
        }
        else
        {
            // An opening tag: its attributes end at the first '>' outside quotes.
            if (++depth > maxTextNesting)
                return false;
            int attributes = 0;
            char quote = 0;
            bool selfClosing = false;
            for (++i; i < size; ++i)
            {
                const char c = text[i];
                if (quote != 0)
                {
                    if (c == quote)
                        quote = 0;
                }
                else if (c == '"' || c == '\'')
                {
                    quote = c;
                }
                else if (c == '=')
                {
                    if (++attributes > maxTextKeys)
                        return false;
                }
                else if (c == '>')
                {
                    selfClosing = text[i - 1] == '/';
                    ++i;
                    break;
                }
            }
            if (selfClosing)
                --depth;
        }
    }
    return true;
}

std::unique_ptr<juce::XmlElement> parseBoundedStateXml (const void* data, int sizeInBytes)
{
    // The framework's wrapper: "VC2!", the text's length, the text (its length cut to what
    // the block holds).
    constexpr uint32_t magic = 0x21324356;
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return nullptr;
    const auto stored = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (stored <= 0)
        return nullptr;
    const auto length = juce::jmin (sizeInBytes - 8, stored);
    const auto* text = static_cast<const char*> (data) + 8;
    if (length > maxStateXmlBytes || ! xmlIsWithinBounds (text, (size_t) length)
        || ! juce::CharPointer_UTF8::isValidString (text, length))
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (text, length));
}
