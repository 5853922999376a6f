// The installed codes header: QLX_ResultName names every result code that
// the public header defines, with its own number, in C and in C++; every
// code has a meaning of its own; other values are no code.
#include "QLX_API_ZEPA64_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

extern "C" const char *qlx_c_result_name(int32_t rc);
extern "C" const char *qlx_c_result_text(int32_t rc);

namespace {

// name -> number, read from the public header's text.
std::map<std::string, int32_t> HeaderCodes()
{
    std::ifstream in(QLX_PUBLIC_HEADER);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    std::map<std::string, int32_t> codes;
    const std::regex define(R"(#define (QLX_(?:OK|ERR_\w+))\s+\(?(-?\d+)\)?)");
    for (std::sregex_iterator it(text.begin(), text.end(), define), end; it != end; ++it)
        codes[(*it)[1]] = std::stoi((*it)[2]);
    return codes;
}

} // namespace

TEST(ResultNames, EveryCodeOfThePublicHeader)
{
    const std::map<std::string, int32_t> codes = HeaderCodes();
    ASSERT_GT(codes.size(), 30u) << QLX_PUBLIC_HEADER;
    std::set<std::string> texts;
    for (const auto &code : codes) {
        SCOPED_TRACE(code.first);
        EXPECT_EQ(code.first, QLX_ResultName(code.second));
        EXPECT_EQ(code.first, qlx_c_result_name(code.second));
        const std::string text = QLX_ResultText(code.second);
        EXPECT_EQ(text, qlx_c_result_text(code.second));
        EXPECT_EQ(texts.count(text), 0u) << "two codes share the text: " << text;
        EXPECT_NE(text, QLX_ResultText(-8));
        texts.insert(text);
    }
}

TEST(ResultNames, ValuesThatAreNoCode)
{
    const struct {
        int32_t value;
        const char *name;
    } rows[] = {{-8, "an unknown code"},   {-14, "an unknown code"}, {-38, "an unknown code"},
                {-100, "an unknown code"}, {1, "a handle"},          {QLX_DEVICE_HANDLE_BASE, "a handle"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(row.name, QLX_ResultName(row.value));
        EXPECT_STREQ(row.name, qlx_c_result_name(row.value));
    }
}
