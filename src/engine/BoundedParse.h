// Parsing of text from outside (saved states, page configurations, page events) with
// bounds checked first. The framework's XML and JSON parsers recurse once per nesting
// level without a limit, and its XML attribute decoding and object key lookup grow with
// the square of their input, so a linear scan measures the text before they see it.
// Stateless free functions, safe on any thread.
#pragma once
#include <juce_core/juce_core.h>
#include <cstddef>
#include <memory>

// Far above any document of ours: states nest 2 deep, configurations 4, page events 5.
constexpr int maxTextNesting = 64;
// Keys in one JSON object or attributes on one XML element (a configuration's controller
// map has at most 128, the parameter list 43).
constexpr int maxTextKeys = 1024;
// Digits in a JSON number's whole part: the framework reads it into a 64-bit integer.
constexpr int maxNumberDigits = 18;
// A page configuration: the largest one the page can make is under 4 KB.
constexpr int maxConfigTextBytes = 32 * 1024;
// A saved state's XML: the parameters and one configuration, even one made of nothing but
// characters the XML writer escapes, stay far below this.
constexpr int maxStateXmlBytes = 256 * 1024;

// [any] The framework's parse of text when it is valid UTF-8, nests no deeper than
// maxTextNesting, no object has more than maxTextKeys keys and no number's whole part has
// more than maxNumberDigits digits; a void var otherwise and for text that is no JSON.
juce::var parseBoundedJson (const juce::String& text);

// [any] The XML of a state block in the framework's binary wrapper (magic number, length,
// text), unwrapped the way the framework does, when the text is at most maxStateXmlBytes,
// nests no deeper than maxTextNesting, has no element with more than maxTextKeys
// attributes, no document type declaration and no broken UTF-8; null otherwise and for
// broken XML.
std::unique_ptr<juce::XmlElement> parseBoundedStateXml (const void* data, int sizeInBytes);

// [any] The same tests on the text alone (exposed for tests).
bool jsonIsWithinBounds (const juce::String& text);
bool xmlIsWithinBounds (const char* text, size_t size);
