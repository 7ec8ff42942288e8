#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "legacy/CQoStringW.h"

namespace KivLegacy {

class CQoVariant;

// State of one parse of the XML variant text form.
struct SQoXMLParseContext
{
    // Stack count of a temporary variant that the reader owns: an element
    // that a struct's schema lacks is read into it and dropped at its end.
    static constexpr unsigned int TemporaryMarker = static_cast<unsigned int>(-2);

    SQoXMLParseContext() = default;
    SQoXMLParseContext(const SQoXMLParseContext&) = delete;
    SQoXMLParseContext& operator=(const SQoXMLParseContext&) = delete;
    // Deletes the temporaries still on the stack when a parse stops early.
    ~SQoXMLParseContext();

    // One entry per open element below the root: its variant and the
    // variant's member count when the element started (-1 for a variant
    // that is not a list, TemporaryMarker for a temporary).
    std::vector<std::pair<CQoVariant*, unsigned int>> stack;
    CQoVariant* target = nullptr;
    int depth = -1;  // -1 before the root element, 0 inside it
    // 0 while reading; 100 once the first element inside the root has
    // ended; -100 when the root is not "variant"; -101 when the root has
    // no version "1.0".
    int status = 0;
    bool savedTypeChange = false;
    bool typeChangeSaved = false;

    // Name lookups in a list that already held members when its element
    // started. Such a list can be opened again and again and grow to any
    // length, so its members are looked up through an index (the first
    // member of each name) instead of one scan per element. The reader only
    // appends to lists, so each index is completed from `indexed` on. The
    // names come from the document, so an ordered map: no hash collisions
    // to aim at.
    struct MemberIndex
    {
        std::map<std::wstring, CQoVariant*> byName;
        int indexed = 0;
    };
    std::unordered_map<const CQoVariant*, MemberIndex> memberIndex;
};

// The parser callbacks that rebuild a variant tree from the XML text form,
// and the escaping of attribute values.
class CQoXMLAPI
{
public:
    static void StartElement(void* context, const wchar_t* name, const wchar_t** attributes);
    static void EndElement(void* context, const wchar_t* name);

    // Escapes a value for a double-quoted attribute, in place. The result
    // always parses and reads back to the same text (after
    // RevalidateXML_AttValue).
    static void ValidateXML_AttValue(CQoStringW& text);
    // Undoes what parsing leaves of the escaping of a string value, in place.
    static void RevalidateXML_AttValue(CQoStringW& text);
};

} // namespace KivLegacy
