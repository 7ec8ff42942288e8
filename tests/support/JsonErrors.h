#pragma once

#include <nlohmann/json.hpp>

namespace Qv3Test {

// The id of the JSON library exception that f raises (302 for a wrong type,
// 306 for value() on a non-object, ...), or 0 when it raises none.
template <typename F>
int jsonErrorId(F&& f)
{
    try {
        f();
    } catch (const nlohmann::json::exception& e) {
        return e.id;
    }
    return 0;
}

} // namespace Qv3Test
