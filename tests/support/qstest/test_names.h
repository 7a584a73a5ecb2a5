// Names of parameterised cases, as the run and CTest's list show them.
// Usage: INSTANTIATE_TEST_SUITE_P(Prefix, Suite, testing::Values(...), qstest::ByName) names each case after its
// `name` member; a generator of its own (a tuple, a case without `name`) returns qstest::TestName(text).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace qstest {

// GoogleTest takes letters, digits and '_' in a name; anything else becomes '_'.
inline std::string TestName(std::string_view text) {
    std::string name(text);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

struct ByNameGenerator {
    template <class Param>
    std::string operator()(const testing::TestParamInfo<Param>& info) const {
        return TestName(info.param.name);
    }
};
inline constexpr ByNameGenerator ByName{};

}  // namespace qstest
