// The shared library's export table: every exported function of the public
// interface, and on this platform every named function and global of the
// library as well (exports_names.txt), with C linkage.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Defined symbols of the dynamic symbol table, from nm.
std::set<std::string> Exported()
{
    std::set<std::string> names;
    std::string cmd = std::string("nm -D --defined-only '") + QLX_SHARED_LIBRARY + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream in(line);
        std::string value, type, name;
        if (in >> value >> type >> name)
            names.insert(name);
    }
    pclose(p);
    return names;
}

std::string Missing(const std::set<std::string> &exported, const std::set<std::string> &wanted)
{
    std::string missing;
    for (const std::string &n : wanted)
        if (exported.count(n) == 0)
            missing += " " + n;
    return missing;
}

} // namespace

TEST(Exports, PublicFunctions)
{
    const std::set<std::string> wanted = {
        "QLX_ZEPA_GetAPIVersion", "QLX_ZEPA_Initialize",     "QLX_ZEPA_DeInitialize",   "QLX_ZEPA_StatusCheck",
        "QLX_ZEPA_NetworkDetect", "RunQLX_SM",               "QLX_ZEPA_SendTo",         "QLX_ZEPA_SendToByServer",
        "QLX_ZEPA_SendTo_Break",  "QLX_ZEPA_RecvFrom",       "QLX_ZEPA_RecvFrom_Break", "QLX_ZEPA_Recv",
        "QLX_ZEPA_Recv_Break",    "QLX_ZEPA_SendBack",       "QLX_ZEPA_SendBack_Break", "QLX_ZEPA_CloseHandle",
    };
    ASSERT_EQ(16u, wanted.size());
    std::set<std::string> exported = Exported();
    ASSERT_FALSE(exported.empty()) << "nm -D found no symbols in " << QLX_SHARED_LIBRARY;
    EXPECT_EQ("", Missing(exported, wanted));
}

TEST(Exports, EveryNamedFunctionAndGlobal)
{
    std::ifstream list(QLX_EXPORT_NAMES);
    ASSERT_TRUE(list.good()) << QLX_EXPORT_NAMES;
    std::set<std::string> wanted;
    for (std::string name; std::getline(list, name);)
        if (!name.empty())
            wanted.insert(name);
    ASSERT_GT(wanted.size(), 150u);
    std::set<std::string> exported = Exported();
    ASSERT_FALSE(exported.empty()) << "nm -D found no symbols in " << QLX_SHARED_LIBRARY;
    EXPECT_EQ("", Missing(exported, wanted));
}
