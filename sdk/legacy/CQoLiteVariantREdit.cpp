// Copying items out of a lite variant and rewriting its bytes: extract,
// merge, replace and remove. A rewrite walks the existing bytes, writes the
// new tree with a fresh writer and hands the result back to the reader only
// when the whole walk succeeded.
//
// Items are copied whole with the writer's Append and re-found by their
// stored name units (the item under the cursor, then the level's table),
// never through a path search: a stored name may begin with a backslash.

#include "legacy/CQoLiteVariantR.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/CQoLiteVariantW.h"
#include "legacy/LiteVariantFormat.h"

namespace KivLegacy {

using namespace LiteVariant;

namespace {

constexpr int kFailed = -9;

// Gives readers their positions back when an operation fails or throws
// part of the way; a successful rewrite dismisses it.
class PositionKeeper
{
public:
    using Restore = std::function<void()>;
    explicit PositionKeeper(Restore restore) : m_restore(std::move(restore)) {}
    ~PositionKeeper()
    {
        if (m_restore)
            m_restore();
    }
    void dismiss() { m_restore = nullptr; }
    PositionKeeper(const PositionKeeper&) = delete;
    PositionKeeper& operator=(const PositionKeeper&) = delete;

private:
    Restore m_restore;
};

} // namespace

int CQoLiteVariantR::ExtractCurrent(CQoLiteVariantR& out)
{
    Item item;
    if (!wholeCurrentItem(item))
        return kFailed;
    // Copied aside first: out may be this reader, whose bytes go next.
    const std::vector<unsigned char> copy(bytes() + item.offset, bytes() + item.end);
    out.Clear();
    if (out.SetData(copy.data(), static_cast<unsigned long>(copy.size()), 0, 0) != 0) {
        out.Clear();
        return kFailed;
    }
    return 0;
}

int CQoLiteVariantR::Extract(const wchar_t* name, CQoLiteVariantR& out)
{
    int rc = moveTo(name);
    if (rc != 0)
        return rc;
    rc = ExtractCurrent(out);
    if (rc != 0)
        return rc;
    NextValue();
    return 0;
}

int CQoLiteVariantR::MergeLevel(CQoLiteVariantW& out, CQoLiteVariantR& a, CQoLiteVariantR& b)
{
    if (&a == &b) {
        // One reader cannot stand in two levels at once: merge with a copy.
        CQoLiteVariantR copy(b);
        copy.setCursor(b.cursor());
        return MergeLevel(out, a, copy);
    }
    return a.restoringOnThrow([&] { return b.restoringOnThrow([&] { return a.mergeWith(out, b); }); });
}

int CQoLiteVariantR::mergeWith(CQoLiteVariantW& out, CQoLiteVariantR& b)
{
    CQoLiteVariantR& a = *this;
    // a's items in a's order; a level that b has too is merged with it.
    int rc = a.walkLevel([&](const Item& item) {
        if (item.type != TypeLevel)
            return out.Append(a);
        const std::u16string units = nameUnits(a.bytes(), item);
        const Position bStart = b.position();
        unsigned long long found = 0;
        const bool bHasLevel = b.findHere(units, found) == 0 &&
                               (b.bytes()[found] == TypeLevel || b.bytes()[found] == TypeLevelLV31);
        if (!bHasLevel)
            return out.Append(a);
        // Both are levels: one that cannot be entered (too deep, damaged)
        // fails the merge rather than losing b's items.
        b.setCursor(found);
        if (b.CurrentLevelBegin(nullptr) != 0 || a.CurrentLevelBegin(nullptr) != 0) {
            b.restorePosition(bStart);
            return kFailed;
        }
        int merged = out.levelBegin(units);
        if (merged == 0) {
            merged = MergeLevel(out, a, b);
            out.LevelEnd();
        }
        a.LevelEnd();
        b.LevelEnd();
        return merged;
    });
    if (rc != 0)
        return rc;
    if (a.FirstValue() != 0 || b.FirstValue() != 0)
        return kFailed;
    // Then b's named items that a lacks.
    return b.walkLevel([&](const Item& item) {
        const std::u16string units = nameUnits(b.bytes(), item);
        unsigned long long found = 0;
        if (units.empty() || a.findHere(units, found) == 0)
            return 0;
        return out.Append(b);
    });
}

int CQoLiteVariantR::Merge(CQoLiteVariantR& other)
{
    if (&other == this) {
        CQoLiteVariantR copy(other);
        copy.setCursor(other.cursor());
        return Merge(copy);
    }
    const Position start = position();
    const Position otherStart = other.position();
    PositionKeeper keeper([&] {
        restorePosition(start);
        other.restorePosition(otherStart);
    });
    if (FirstValue() != 0)
        return kFailed;
    Item level;
    if (!IsNextValue() || !wholeCurrentItem(level) || level.type != TypeLevel)
        return kFailed;
    const std::u16string units = nameUnits(bytes(), level);
    unsigned long long found = 0;
    if (CurrentLevelBegin(nullptr) != 0 || other.findHere(units, found) != 0)
        return kFailed;
    other.setCursor(found);
    if (other.CurrentLevelBegin(nullptr) != 0)
        return kFailed;
    CQoLiteVariantW writer;
    writer.levelBegin(units);
    const int rc = MergeLevel(writer, *this, other);
    if (rc != 0)
        return rc;
    writer.LevelEnd();
    LevelEnd();
    other.LevelEnd();
    keeper.dismiss();
    writer.Finalize(*this, 0);
    return 0;
}

int CQoLiteVariantR::MergeLevelEx(CQoLiteVariantW& out, CQoLiteVariantR& a, CQoLiteVariantR& source, const wchar_t* path)
{
    if (!path)
        return kFailed;
    if (&source == &a) {
        CQoLiteVariantR copy(source);
        copy.setCursor(source.cursor());
        return MergeLevelEx(out, a, copy, path);
    }
    return a.rewriteGuarded(out, &source, path);
}

int CQoLiteVariantR::RemoveLevelEx(CQoLiteVariantW& out, CQoLiteVariantR& a, const wchar_t* path)
{
    if (!path)
        return kFailed;
    return a.rewriteGuarded(out, nullptr, path);
}

int CQoLiteVariantR::rewriteGuarded(CQoLiteVariantW& out, CQoLiteVariantR* source, const std::wstring& path)
{
    return restoringOnThrow([&] { return rewrite(out, source, path); });
}

// Copies the items from the cursor to the end of the level into out: the
// item named by the whole path is replaced by source's current item (or
// left out without a source); a level named by the path's first component
// is entered and rewritten with the rest of the path.
int CQoLiteVariantR::rewrite(CQoLiteVariantW& out, CQoLiteVariantR* source, const std::wstring& path)
{
    const std::size_t slash = path.find(L'\\');
    return walkLevel([&](const Item& item) {
        const std::u16string units = nameUnits(bytes(), item);
        const std::wstring name = namesToWide(units);
        if (name == path)
            return source ? out.Append(*source) : 0;
        if (item.type == TypeLevel && slash != std::wstring::npos && name == path.substr(0, slash)) {
            if (CurrentLevelBegin(nullptr) != 0)
                return kFailed;
            int rc = out.levelBegin(units);
            if (rc == 0) {
                rc = rewrite(out, source, path.substr(slash + 1));
                out.LevelEnd();
            }
            LevelEnd();
            return rc;
        }
        return out.Append(*this);
    });
}

int CQoLiteVariantR::Replace(const wchar_t* path, CQoLiteVariantR& source)
{
    if (!path || path[0] != L'\\')
        return kFailed;
    if (&source == this) {
        CQoLiteVariantR copy(source);
        copy.setCursor(source.cursor());
        return Replace(path, copy);
    }
    Reset();
    PositionKeeper keeper([&] { Reset(); });
    CQoLiteVariantW writer;
    const int rc = MergeLevelEx(writer, *this, source, path + 1);
    if (rc != 0)
        return rc;
    keeper.dismiss();
    writer.Finalize(*this, 0);
    return 0;
}

int CQoLiteVariantR::Remove(const wchar_t* path)
{
    if (!path || path[0] != L'\\')
        return kFailed;
    Reset();
    PositionKeeper keeper([&] { Reset(); });
    CQoLiteVariantW writer;
    const int rc = RemoveLevelEx(writer, *this, path + 1);
    if (rc != 0)
        return rc;
    keeper.dismiss();
    writer.Finalize(*this, 0);
    return 0;
}

} // namespace KivLegacy
