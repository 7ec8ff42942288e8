#pragma once

#include <gtest/gtest.h>

#include <string>

// EXPECT_THROW_MSG(statement, ExceptionType, "message"): the statement throws
// exactly that exception type (or a subclass) with exactly that what() text.
#define EXPECT_THROW_MSG(statement, ExceptionType, message)                        \
    do {                                                                           \
        bool qv3Caught = false;                                                    \
        try {                                                                      \
            statement;                                                             \
        } catch (const ExceptionType& qv3Error) {                                  \
            qv3Caught = true;                                                      \
            EXPECT_EQ(std::string(qv3Error.what()), std::string(message));         \
        } catch (const std::exception& qv3Other) {                                 \
            ADD_FAILURE() << "unexpected exception: " << qv3Other.what();          \
            qv3Caught = true;                                                      \
        }                                                                          \
        if (!qv3Caught)                                                            \
            ADD_FAILURE() << "no exception from: " #statement;                     \
    } while (0)
