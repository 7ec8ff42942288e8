#pragma once

// Walks a whole lite-variant buffer the way the metadata reader does and
// describes what it saw, so tests compare trees as one string, e.g.
// "a{b=i32:7,c=txt:hi}". A walk is complete when every level's stated
// children were read and every step succeeded.

#include <string>

#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "support/LiteVariantBytes.h"

namespace LiteVariantTest {

struct Walk {
    bool complete = false;
    std::string text;
};

Walk walk(KivLegacy::CQoLiteVariantR& reader);
Walk walk(const LiteVariantBytes::Bytes& bytes);

void load(KivLegacy::CQoLiteVariantR& reader, const LiteVariantBytes::Bytes& bytes);
LiteVariantBytes::Bytes bytesOf(const KivLegacy::CQoByteArray& array);

} // namespace LiteVariantTest
