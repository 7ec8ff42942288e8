/*
 * Checks that JsonFields::read into a uint64 takes every JSON value that fits, truncating floating
 * values toward zero, and rejects negative, too large, NaN, string and null values with the JSON
 * library's error id.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "io/JsonFields.h"
#include "support/JsonErrors.h"

using nlohmann::json;

namespace {

TEST(JsonFieldsUnsigned64, TakesEveryValueThatFitsAndRefusesTheRest)
{
    struct Case {
        json value;
        std::uint64_t expected;
        int error; // JSON library error id, 0 for none
    };
    // -0.5 truncates to 0 and is accepted while -1.0 fails; 2^64 is one past the largest value.
    const Case cases[] = {
        {json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max(), 0},
        {json(std::int64_t{7}), 7, 0},
        {json(std::int64_t{-1}), 0, 406},
        {json(true), 1, 0},
        {json(12.9), 12, 0},
        {json(-0.5), 0, 0},
        {json(-1.0), 0, 406},
        {json(18446744073709551616.0), 0, 406}, // 2^64
        {json(std::numeric_limits<double>::quiet_NaN()), 0, 406},
        {json("5"), 0, 302},
        {json(nullptr), 0, 302},
    };
    for (const Case& c : cases) {
        std::uint64_t out = 0;
        // jsonErrorId runs the read and yields 0 when nothing throws; out is compared only when no
        // error is expected.
        const int id = Qv3Test::jsonErrorId([&] { Kiv::JsonFields::read(c.value, out); });
        EXPECT_EQ(id, c.error) << c.value.dump();
        if (c.error == 0) {
            EXPECT_EQ(out, c.expected) << c.value.dump();
        }
    }
}

} // namespace
