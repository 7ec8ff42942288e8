#pragma once

namespace KivLegacy {

class CQoVariant;

// Reads and writes variant trees in some text or binary form. Where the text
// comes from or goes to is named by members of the parameter variant.
class IQoSerializer
{
public:
    virtual int Load(CQoVariant& out, CQoVariant const& parameters) = 0;
    virtual int Save(CQoVariant& parameters, CQoVariant const& value) = 0;
    virtual ~IQoSerializer() = default;
};

} // namespace KivLegacy
