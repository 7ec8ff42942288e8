// The lite-variant reader over the input bytes (plain, compressed "LV0Z" or
// in the older level form): a whole walk with every getter, searches by
// name and path, the conversion to a variant tree and to text, extraction
// and the rewriting edits, and the writer copying items out of it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoStringW.h"
#include "legacy/LiteVariantTree.h"

namespace {

using namespace KivLegacy;
using Fuzz::guarded;
using Fuzz::touch;

void load(CQoLiteVariantR& r, const std::uint8_t* data, std::size_t size)
{
    if (size)
        r.SetData(data, static_cast<unsigned long>(size), 0, 0);
}

// Every getter on every item, levels entered; the reader bounds the depth.
void walk(CQoLiteVariantR& r)
{
    for (int guard = 0; r.IsNextValue() && guard < 100000; ++guard) {
        const unsigned char type = r.GetCurrentType();
        wchar_t name[256];
        r.GetCurrentName(name, 256);
        r.GetCurrentName();
        r.GetCurrentValue(false);
        r.GetCurrentValue(0);
        r.GetCurrentValue(0u);
        r.GetCurrentValue(0ll);
        r.GetCurrentValue(0ull);
        r.GetCurrentValue(0.0);
        r.GetCurrentValue(static_cast<void*>(nullptr));
        r.GetCurrentValue(static_cast<const char16_t*>(nullptr));
        guarded([&] {
            CQoStringW text;
            r.GetCurrentValueCQoStringW(text, L"");
            wchar_t buffer[8];
            r.GetCurrentValueIntoBuffer(buffer, 8, L"");
        });
        unsigned long long size = 0;
        const void* block = r.GetCurrentValue(&size);
        touch(block, static_cast<std::size_t>(size));
        CQoByteArray bytes;
        r.GetCurrentValue(bytes);
        unsigned char head[8];
        r.GetCurrentValue(head, sizeof head);
        unsigned long long value = 0;
        r.ReadCurrentValue(&value, sizeof value);
        if (type == 10 || type == 11) {
            // The level's subtree alone, converted as a tree and as text
            // (from a copy: the walk goes on in this reader).
            guarded([&] {
                CQoLiteVariantR level;
                if (r.ExtractCurrent(level) != 0)
                    return;
                CQoVariant tree;
                level.GetCurrentValue(tree);
                CQoStringW text;
                level.LiteVariantToXML(text);
            });
            unsigned int count = 0;
            if (r.CurrentLevelBegin(&count) == 0) {
                walk(r);
                r.LevelEnd();
            }
        }
        if (r.NextValue() != 0)
            break;
    }
}

} // namespace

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
    // Each use works on its own reader: reading may rewrite the bytes
    // (decompression, older levels converted in place).
    guarded([&] {
        CQoLiteVariantR r;
        load(r, data, size);
        walk(r);
    });

    std::wstring first;
    guarded([&] {
        CQoLiteVariantR r;
        load(r, data, size);
        first = r.GetCurrentName().GetString();
        const std::wstring path = L"\\" + first + L"\\";
        for (const std::wstring& name : {first, path + L"x", path, std::wstring(L"\\\\")}) {
            unsigned long long offset = 0;
            r.Find(name.c_str(), offset);
            r.IsValueSet(name.c_str());
            r.Get(name.c_str(), 0);
            r.Get(name.c_str(), 0ll);
            r.Get(name.c_str(), 0.0);
            unsigned long long blockSize = 0;
            touch(r.Get(name.c_str(), &blockSize), static_cast<std::size_t>(blockSize));
            CQoStringW text;
            r.GetCQoStringW(text, name.c_str(), L"");
            unsigned int count = 0;
            if (r.LevelBegin(name.c_str(), &count) == 0)
                r.LevelEnd();
            r.Reset();
        }
    });

    guarded([&] {
        CQoLiteVariantR r;
        load(r, data, size);
        CQoVariant tree;
        if (r.GetCurrentValue(tree) == 0) {
            CQoLiteVariantW w;
            w.Set(tree, nullptr);
            CQoLiteVariantR back;
            w.Finalize(back, 0);
        }
    });

    guarded([&] {
        CQoLiteVariantR r;
        load(r, data, size);
        CQoStringW text;
        if (r.LiteVariantToXML(text) == 0) {
            CQoLiteVariantR back;
            back.LiteVariantFromXML(text);
        }
    });

    guarded([&] {
        CQoLiteVariantR r;
        load(r, data, size);
        CQoLiteVariantR item;
        r.ExtractCurrent(item);
        CQoLiteVariantW w;
        w.Append(r);
        CQoLiteVariantR copy(r);
        r.Merge(copy);
    });

    guarded([&] {
        CQoLiteVariantR r;
        load(r, data, size);
        CQoLiteVariantR source;
        load(source, data, size);
        const std::wstring path = L"\\" + first + L"\\";
        r.Replace((path + L"x").c_str(), source);
        r.Remove(path.c_str());
    });
    return 0;
}
