// Names of parameterised cases, as the run and CTest's list show them.
// Usage: INSTANTIATE_TEST_SUITE_P(Prefix, Suite, testing::Values(...), qstest::ByName) names each case after its
// `name` member; a generator of its own (a tuple, a case without `name`) returns qstest::TestName(text).
//
// A failing case's message shows its parameter ("where GetParam() = ..."), a byte dump unless the parameter's
// type has a PrintTo beside it, in its own namespace, where GoogleTest looks for one:
//   void PrintTo(const Case& c, std::ostream* os) { qstest::PrintName(c, os); }
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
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

// The case's name as ByName gives it, for the parameter's PrintTo.
template <class Param>
void PrintName(const Param& param, std::ostream* os) {
    *os << TestName(param.name);
}

}  // namespace qstest
