// The XML variant loader over the input as UTF-8 text, as the metadata
// conversion calls it, with the loaded tree traced, written back as XML and
// as a lite variant; and the lite variant's plain element text reader over
// the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoSerializerXMLString.h"
#include "legacy/CQoStringA.h"
#include "legacy/CQoStringW.h"
#include "legacy/LiteVariantTree.h"

using namespace KivLegacy;
using Fuzz::guarded;

// Registers the struct schemas (so that struct runtypes convert) and
// silences the legacy layer's diagnostics, which go to standard output;
// libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::prepareLegacyLayer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    guarded([&] {
        CQoVariant target;
        target.EnableTypeChange(true);
        CQoVariant parameters;
        parameters.Append(CQoVariant(static_cast<void*>(const_cast<std::uint8_t*>(data)), L"rawStringUTF8"));
        parameters.Append(CQoVariant(static_cast<unsigned int>(size), L"rawStringLen"));
        CQoSerializerXMLString serializer;
        if (serializer.Load(target, parameters) != 0)
            return;
        CQoStringW trace;
        CQoVariant::Trace(trace, target);
        CQoStringA utf8;
        serializer.VariantToXML_UTF8(utf8, target);
        CQoLiteVariantW w;
        w.Set(target, nullptr);
        CQoLiteVariantR r;
        w.Finalize(r, 0);
        CQoVariant back;
        r.GetCurrentValue(back);
    });

    guarded([&] {
        // Each byte as one character: the text reader sees every value.
        std::wstring text(data, data + size);
        for (wchar_t& c : text)
            if (c == 0)
                c = L' ';
        CQoLiteVariantR r;
        r.LiteVariantFromXML(CQoStringW(text.c_str()));
        CQoStringW again;
        r.LiteVariantToXML(again);
    });
    return 0;
}
