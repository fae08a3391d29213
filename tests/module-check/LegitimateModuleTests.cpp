// Modules as the linkers and options in use write them: each must pass the
// check before dlopen and load, its code having run.
#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One build under test. The name also chooses which symbol the test looks up and whether the
// constructor check applies.
struct Variant {
    std::string name;
    std::string path;
};

// "name=path|name=path", as CMake lists the builds.
std::vector<Variant> Variants(const std::string& list) {
    // Splits at '|' and then at the first '=', so a path may itself contain '='. "a=/x|b=/y" gives
    // two variants; an item without '=', such as an empty one, is skipped.
    std::vector<Variant> variants;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, '|')) {
        const std::size_t equals = item.find('=');
        if (equals != std::string::npos) {
            variants.push_back({item.substr(0, equals), item.substr(equals + 1)});
        }
    }
    return variants;
}

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class LegitimateModules : public testing::TestWithParam<Variant> {};

TEST_P(LegitimateModules, PassTheCheckAndLoad) {
    const Variant& variant = GetParam();
    // The variable belongs to the whole process, so a value left by an earlier case would satisfy
    // the constructor check below.
    unsetenv("QAPI_TEST_MODULE_RAN");
    void* library = nullptr;
    // ASSERT rather than EXPECT: the later steps need a loaded library.
    ASSERT_EQ(qDynamicLib_Construct(&library, variant.path.c_str(), qAllocator_Application()), StatusOk)
        << variant.name << ": " << qError_Reason();
    void* function = nullptr;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    const char* symbol = variant.name.rfind("plugin-", 0) == 0 ? "OrvPlugin_Create" : "qApiTestModule_Answer";
    EXPECT_EQ(qDynamicLib_FindFunction(library, symbol, &function), StatusOk) << qError_Reason();
    if (variant.name.rfind("plugin-", 0) != 0) {
        EXPECT_NE(std::getenv("QAPI_TEST_MODULE_RAN"), nullptr) << "the module's constructor did not run";
    }
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

INSTANTIATE_TEST_SUITE_P(Builds, LegitimateModules, testing::ValuesIn(Variants(ORVPLUGIN_MODULE_VARIANTS)),
                         [](const testing::TestParamInfo<Variant>& param) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "plugin-a" becomes "plugin_a". Names must still differ after the
                             // replacement.
                             std::string name = param.param.name;
                             for (char& c : name) {
                                 // The cast is needed because std::isalnum is undefined for
                                 // negative char values.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

}  // namespace
