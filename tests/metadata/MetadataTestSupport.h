#pragma once

// Conversions between the fixture byte types and the SDK's blocks.

#include <string>

#include "io/DefaultInitAllocator.h"
#include "legacy/CQoByteArray.h"
#include "support/LiteVariantBytes.h"

namespace MetadataTest {

inline Kiv::ByteVector block(const LiteVariantBytes::Bytes& bytes)
{
    return Kiv::ByteVector(bytes.begin(), bytes.end());
}

inline Kiv::ByteVector block(const std::string& text)
{
    return Kiv::ByteVector(text.begin(), text.end());
}

inline LiteVariantBytes::Bytes bytesOf(const KivLegacy::CQoByteArray& array)
{
    const auto* p = static_cast<const unsigned char*>(array.GetData());
    return p ? LiteVariantBytes::Bytes(p, p + array.GetSize()) : LiteVariantBytes::Bytes();
}

// An XML variant text around one element.
inline std::string xmlVariant(const std::string& element)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">" + element + "</variant>";
}

} // namespace MetadataTest
