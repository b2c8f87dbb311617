// The two meanings of a switch and the number rules, over the values that tell them apart.
#include "env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char kName[] = "VXRECOMP_ENV_TEST_SWITCH";

// A null value removes the variable, so the tables can tell unset from empty. The overwrite flag 1
// lets each case replace the value the previous one left.
void put(const char *value) {
    if (value)
        setenv(kName, value, 1);
    else
        unsetenv(kName);
}

TEST(Env, SetAndSetNotEmptyDiffer) {
    struct Case {
        const char *value;
        bool defined, nonempty;
    } cases[] = {{nullptr, false, false}, {"", true, false}, {"0", true, true}, {" ", true, true}};
    for (const Case &c : cases) {
        put(c.value);
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(env_defined(kName), c.defined);
        EXPECT_EQ(env_nonempty(kName), c.nonempty);
        // The empty string separates the two getters: env_text gives null for it, like an unset
        // variable, while env_value still gives a pointer.
        EXPECT_EQ(env_text(kName) != nullptr, c.nonempty);
        EXPECT_EQ(env_value(kName) != nullptr, c.defined);
    }
    put(nullptr);
}

TEST(Env, NumbersFallBackWithOneLineUnderTheCallersTag) {
    struct Case {
        const char *value;
        double expect;
        bool line;
    } cases[] = {{nullptr, 7, false}, {"", 7, false}, {"2.5", 2.5, false}, {"0x10 \t", 16, false},
                 {"3s", 7, true},     {"nan", 7, true}, {"-", 7, true}};
    for (const Case &c : cases) {
        put(c.value);
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        testing::internal::CaptureStderr();
        EXPECT_EQ(env_number_tagged("hang", kName, 7), c.expect);
        std::string err = testing::internal::GetCapturedStderr();
        // Comparing the search result with c.line checks both ways: "3s" must be reported, while
        // unset and empty values must fall back to 7 silently.
        EXPECT_EQ(err.find(std::string("[hang] ") + kName + "=") != std::string::npos, c.line) << err;
        testing::internal::CaptureStderr();
        EXPECT_EQ(env_number(kName, 7), c.expect);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(std::string("[env] ") + kName + "=") != std::string::npos, c.line) << err;
    }
    put("12x");
    EXPECT_EQ(env_int(kName, -1), -1);
    put("0x7fffffffffffffff");
    // The largest 64-bit value has to come back exactly; a detour through double would round it up
    // to 2^63.
    EXPECT_EQ(env_int(kName, -1), INT64_MAX);
    put("99999999999999999999");
    // Twenty nines exceed the 64-bit range, so the fallback is returned, not a clamped maximum.
    EXPECT_EQ(env_int(kName, -1), -1);
    put(nullptr);
}

} // namespace
