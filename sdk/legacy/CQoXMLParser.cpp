#include "legacy/CQoXMLParser.h"

#include <climits>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <expat.h>

#include "io/StringConversions.h"

namespace KivLegacy {

namespace {

struct Adapter
{
    XML_Parser parser = nullptr;
    void* context = nullptr;
    CQoXMLParser::StartHandler start = nullptr;
    CQoXMLParser::EndHandler end = nullptr;
    int depth = 0;
    bool stopped = false;
    std::exception_ptr error;
    // Reused between elements: the wide names and values of one element and
    // the null-terminated pointer list handed to the callback.
    std::wstring name;
    std::vector<std::wstring> attributeTexts;
    std::vector<const wchar_t*> attributes;

    void stop()
    {
        stopped = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

// Expat hands out UTF-8 that it has already validated, so the conversion
// cannot fail on its output.
std::wstring widen(const XML_Char* text)
{
    return Kiv::StringConversions::utf8_to_wstring(text);
}

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** atts)
{
    auto& a = *static_cast<Adapter*>(userData);
    if (a.stopped)
        return;
    if (++a.depth > CQoXMLParser::MaxDepth) {
        a.stop();
        return;
    }
    try {
        a.name = widen(name);
        a.attributeTexts.clear();
        for (const XML_Char** p = atts; *p; ++p)
            a.attributeTexts.push_back(widen(*p));
        a.attributes.clear();
        for (const auto& t : a.attributeTexts)
            a.attributes.push_back(t.c_str());
        a.attributes.push_back(nullptr);
        a.start(a.context, a.name.c_str(), a.attributes.data());
    } catch (...) {
        a.error = std::current_exception();
        a.stop();
    }
}

void XMLCALL onEnd(void* userData, const XML_Char* name)
{
    auto& a = *static_cast<Adapter*>(userData);
    if (a.stopped)
        return;
    --a.depth;
    try {
        a.name = widen(name);
        a.end(a.context, a.name.c_str());
    } catch (...) {
        a.error = std::current_exception();
        a.stop();
    }
}

// The variant text form never has a document type declaration, and what one
// can declare multiplies the input: an internal entity lets a few hundred
// bytes expand into megabytes of elements before expat's amplification limit
// engages (it starts counting at 8 MiB), and a default attribute turns every
// "<a/>" into an element naming a schema sample of about a hundred variants.
// Either way a small document could allocate gigabytes, so a document with a
// DOCTYPE is refused before its declarations are read.
void XMLCALL onDoctype(void* userData, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                       const XML_Char* /*publicId*/, int /*hasInternalSubset*/)
{
    static_cast<Adapter*>(userData)->stop();
}

} // namespace

bool CQoXMLParser::Parse(const char* text, std::size_t length, const char* encoding,
                         void* context, StartHandler start, EndHandler end)
{
    // XML_Parse takes the length as int.
    if (length > static_cast<std::size_t>(INT_MAX) || (text == nullptr && length != 0))
        return false;

    Adapter a;
    a.parser = XML_ParserCreate(encoding);
    if (!a.parser)
        throw std::bad_alloc();
    a.context = context;
    a.start = start;
    a.end = end;

    // Without an external entity handler expat reads no external entity;
    // parameter entities and the external DTD subset are never parsed (and
    // onDoctype refuses the document before any of them is seen).
    XML_SetParamEntityParsing(a.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUserData(a.parser, &a);
    XML_SetElementHandler(a.parser, onStart, onEnd);
    XML_SetStartDoctypeDeclHandler(a.parser, onDoctype);
    const XML_Status status = XML_Parse(a.parser, text, static_cast<int>(length), XML_TRUE);
    XML_ParserFree(a.parser);

    if (a.error)
        std::rethrow_exception(a.error);
    return status == XML_STATUS_OK && !a.stopped;
}

} // namespace KivLegacy
