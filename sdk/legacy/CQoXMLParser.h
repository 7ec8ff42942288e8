#pragma once

#include <cstddef>

namespace KivLegacy {

// Thin adapter over expat for the XML variant text form. Expat works on UTF-8
// (its XML_Char is char); the variant callbacks want element and attribute
// names and values as wide strings, one unit per code point, with entity and
// character references already replaced. Only element starts and ends are
// reported: character data, comments and processing instructions are ignored.
//
// Stored text is hostile input, so the adapter
// - refuses text longer than expat can take in one call (its length is int),
// - never resolves external entities or external DTD subsets,
// - refuses documents with a document type declaration (entities and
//   attribute defaults would multiply the input),
// - stops the parse when elements nest deeper than MaxDepth.
class CQoXMLParser
{
public:
    using StartHandler = void (*)(void* context, const wchar_t* name, const wchar_t** attributes);
    using EndHandler = void (*)(void* context, const wchar_t* name);

    // Deepest element nesting accepted, the root element counting as 1.
    // Metadata trees nest a few tens of levels; variant trees are copied and
    // destroyed recursively, so the bound also keeps their recursion shallow.
    static constexpr int MaxDepth = 256;

    // Parses `length` bytes as one complete document. `encoding` fixes the
    // input encoding ("UTF-8"), or is null to follow the document's byte-order
    // mark and declaration. Returns false when the text is refused, is not
    // well-formed or nests too deep. An exception thrown by a handler stops
    // the parse and is rethrown once the parser is freed.
    static bool Parse(const char* text, std::size_t length, const char* encoding,
                      void* context, StartHandler start, EndHandler end);
};

} // namespace KivLegacy
