// Lite variants to and from variant trees (LiteVariantTree.h).

#include "legacy/LiteVariantTree.h"

#include <string>
#include <vector>

#include "io/StringConversions.h"
#include "legacy/CQoByteArray.h"
#include "legacy/CQoStringA.h"
#include "legacy/CQoStringW.h"
#include "legacy/LiteVariantFormat.h"

namespace KivLegacy {

using namespace LiteVariant;

namespace {

constexpr int kFailed = -9;

enum class Kind { Level, Value, Nothing };

// A list or struct is a level; a basic value its item; anything else (a
// null variant) an empty level when it has a name, else nothing.
Kind kindOf(const CQoVariant& v, const wchar_t* name)
{
    if (v.GetCount() >= 0)
        return Kind::Level;
    static const char* const basic[] = {"bool", "qo_int32", "qo_uint32", "qo_int64", "qo_uint64",
                                        "double", "voidPtr", "CQoByteArray", "CQoStringW"};
    const CQoStringA& runtype = v.GetRunType().GetName();
    for (const char* b : basic)
        if (runtype.Equals(b))
            return Kind::Value;
    return name && *name ? Kind::Level : Kind::Nothing;
}

int writeValue(CQoLiteVariantW& w, const CQoVariant& v, const wchar_t* name)
{
    const CQoStringA& runtype = v.GetRunType().GetName();
    if (runtype.Equals("bool"))
        return w.Set(v.GetBool(), name);
    if (runtype.Equals("qo_int32"))
        return w.Set(v.GetQo_int32(), name);
    if (runtype.Equals("qo_uint32"))
        return w.Set(v.GetQo_uint32(), name);
    if (runtype.Equals("qo_int64"))
        return w.Set(v.GetQo_int64(), name);
    if (runtype.Equals("qo_uint64"))
        return w.Set(v.GetQo_uint64(), name);
    if (runtype.Equals("double"))
        return w.Set(v.GetDouble(), name);
    if (runtype.Equals("voidPtr"))
        return w.Set(v.GetVoidPtr(), name);
    if (runtype.Equals("CQoByteArray"))
        return w.Set(v.GetCQoByteArray(), name);
    CQoStringW text;
    v.Write(text);
    return w.Set(text.GetString(), name);
}

// Gives a variant its type-change flag back when the conversion ends, also
// by an exception.
class TypeChangeRestorer
{
public:
    explicit TypeChangeRestorer(CQoVariant& v) : m_v(v), m_saved(v.EnableTypeChange(true)) {}
    ~TypeChangeRestorer() { m_v.EnableTypeChange(m_saved); }
    TypeChangeRestorer(const TypeChangeRestorer&) = delete;
    TypeChangeRestorer& operator=(const TypeChangeRestorer&) = delete;

private:
    CQoVariant& m_v;
    bool m_saved;
};

} // namespace

int CQoLiteVariantW::Set(const CQoVariant& value, const wchar_t* name)
{
    const std::wstring rootName = name ? std::wstring(name) : std::wstring(value.GetName().GetString());
    const Kind root = kindOf(value, rootName.c_str());
    // Only the outermost level can be refused (at the top after other
    // items); refuse before anything of the tree is written.
    if (root == Kind::Level && m_iTop < 0 && m_nLength != 0)
        return kFailed;
    if (root == Kind::Nothing)
        return 0;
    if (root == Kind::Value)
        return writeValue(*this, value, rootName.c_str());

    // Trees can be thousands of levels deep: the walk keeps its own stack.
    struct Frame {
        const CQoVariant* list;
        int next;
    };
    std::vector<Frame> stack;
    auto open = [&](const CQoVariant& v, const wchar_t* levelName) {
        LevelBegin(levelName);
        if (v.GetCount() < 0)
            return;  // a named null variant: an empty level
        const CQoStringA& runtype = v.GetRunType().GetName();
        if (!runtype.Equals("CQoListVariant")) {
            const std::wstring wide = Kiv::StringConversions::utf8_to_wstring(runtype.GetString());
            Set(wide.c_str(), kRunTypeName);
        }
        stack.push_back({&v, 0});
    };
    open(value, rootName.c_str());
    if (stack.empty())
        LevelEnd();
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.list->GetCount()) {
            LevelEnd();
            stack.pop_back();
            continue;
        }
        const CQoVariant* member = top.list->IndexPtr(top.next++);
        if (!member)
            continue;
        const wchar_t* memberName = member->GetName().GetString();
        switch (kindOf(*member, memberName)) {
        case Kind::Level:
            open(*member, memberName);  // `top` is not used after this
            if (member->GetCount() < 0)
                LevelEnd();
            break;
        case Kind::Value:
            writeValue(*this, *member, memberName);
            break;
        case Kind::Nothing:
            break;
        }
    }
    return 0;
}

// Builds the item under the cursor into v (a null variant whose type change
// is enabled). Levels are entered with CurrentLevelBegin, whose depth bound
// also bounds this recursion.
int CQoLiteVariantR::readVariant(CQoVariant& v)
{
    Item head;
    if (!parseHead(bytes(), regionEnd(), cursor(), head))
        return kFailed;
    v.SetName(CQoStringW(namesToWide(nameUnits(bytes(), head)).c_str(), 0));
    unsigned char type = head.type;
    if (type == TypeLevelLV31) {
        if (!convertUnderCursor())
            return kFailed;
        type = TypeLevel;
    }
    if (type < TypeBool || type > TypeLevel)
        return 0;  // no value this library knows: a null variant of that name
    Item item;
    if (!currentItem(item, false))
        return kFailed;
    switch (type) {
    case TypeBool:
        v = GetCurrentValue(false);
        return 0;
    case TypeInt32:
        v = GetCurrentValue(0);
        return 0;
    case TypeUInt32:
        v = GetCurrentValue(0u);
        return 0;
    case TypeInt64:
        v = GetCurrentValue(0ll);
        return 0;
    case TypeUInt64:
        v = GetCurrentValue(0ull);
        return 0;
    case TypeDouble:
        v = GetCurrentValue(0.0);
        return 0;
    case TypePointer:
        v = GetCurrentValue(static_cast<void*>(nullptr));
        return 0;
    case TypeText: {
        CQoStringW text;
        v = GetCurrentValueCQoStringW(text, L"");
        return 0;
    }
    case TypeBlock: {
        CQoByteArray block;
        if (GetCurrentValue(block) != 0)
            return kFailed;
        v = block;
        return 0;
    }
    default:
        break;
    }

    if (CurrentLevelBegin(nullptr) != 0)
        return kFailed;
    v = CQoListVariant();  // also an empty level reads as an empty plain list
    std::wstring runtype;
    const bool typed = currentRunType(runtype);
    if (typed && NextValue() != 0)
        return kFailed;
    const int rc = walkLevel([&](const Item&) {
        CQoVariant& member = v.Append(CQoVariant());
        if (&member == &CQoVariant::SharedNullVariant())
            return kFailed;
        member.EnableTypeChange(true);
        const int memberRc = readVariant(member);
        member.EnableTypeChange(false);
        if (memberRc != 0)
            v.Delete(static_cast<unsigned int>(v.GetCount() - 1));
        return memberRc;
    });
    if (rc != 0)
        return rc;
    if (typed)
        v.SetRunTypeCompatible(CQoVariantRunType(CQoStringA(runtype.c_str())));
    LevelEnd();
    return 0;
}

int CQoLiteVariantR::GetCurrentValue(CQoVariant& out)
{
    if (&out == &CQoVariant::SharedNullVariant())
        return kFailed;
    decompressUnderCursor();
    if (!onItem())
        return kFailed;
    // The tree is built aside, so that damaged data leaves out unchanged.
    CQoVariant value;
    value.EnableTypeChange(true);
    const Position start = position();
    const int rc = restoringOnThrow([&] { return readVariant(value); });
    restorePosition(start);
    if (rc != 0)
        return rc;
    TypeChangeRestorer restorer(out);
    out = value;
    out.SetName(value.GetName());
    return 0;
}

int CQoLiteVariantR::Get(const wchar_t* name, CQoVariant& out)
{
    const int rc = moveTo(name);
    return rc != 0 ? rc : GetCurrentValue(out);
}

} // namespace KivLegacy
