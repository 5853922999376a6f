// The shared library's export table: the sixteen functions of the public
// interface and nothing else (no internal C name, no test hook, no C++
// symbol), and the one list of exports (the .def file) naming the same.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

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
    if (p == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream in(line);
        std::string value, type, name;
        if (in >> value >> type >> name) names.insert(name);
    }
    pclose(p);
    return names;
}

// The names of `wanted` that `have` lacks, in order.
std::string Missing(const std::set<std::string> &have, const std::set<std::string> &wanted)
{
    std::string missing;
    for (const std::string &n : wanted)
        if (have.count(n) == 0) missing += " " + n;
    return missing;
}

const std::set<std::string> kPublic = {
    "QLX_ZEPA_GetAPIVersion", "QLX_ZEPA_Initialize", "QLX_ZEPA_DeInitialize",   "QLX_ZEPA_StatusCheck",
    "QLX_ZEPA_NetworkDetect", "RunQLX_SM",           "QLX_ZEPA_SendTo",         "QLX_ZEPA_SendToByServer",
    "QLX_ZEPA_SendTo_Break",  "QLX_ZEPA_RecvFrom",   "QLX_ZEPA_RecvFrom_Break", "QLX_ZEPA_Recv",
    "QLX_ZEPA_Recv_Break",    "QLX_ZEPA_SendBack",   "QLX_ZEPA_SendBack_Break", "QLX_ZEPA_CloseHandle",
};

// The names under EXPORTS of the .def file, the one list every build's
// exports are made from.
std::set<std::string> DefNames()
{
#ifdef _WIN32
    std::ifstream def(std::string("Z:") + QLX_EXPORTS_DEF);
#else
    std::ifstream def(QLX_EXPORTS_DEF);
#endif
    std::set<std::string> names;
    bool inExports = false;
    for (std::string line; std::getline(def, line);) {
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word[0] == ';') continue;
        if (word == "EXPORTS") inExports = true;
        else if (inExports) names.insert(word);
    }
    return names;
}

} // namespace

TEST(Exports, PublicFunctions)
{
    const std::set<std::string> &wanted = kPublic;
    ASSERT_EQ(16u, wanted.size());
#ifdef _WIN32
    /* The DLL as an application loads it: each public function is found by
       name. (Its export table holding exactly these is checked by
       tests/cross/windows-build.sh.) */
    std::string path = std::string("Z:") + QLX_SHARED_LIBRARY;
    for (char &c : path)
        if (c == '/') c = '\\';
    HMODULE dll = LoadLibraryA(path.c_str());
    ASSERT_NE(dll, nullptr) << path;
    std::string missing;
    for (const std::string &name : wanted)
        if (GetProcAddress(dll, name.c_str()) == nullptr) missing += name + " ";
    EXPECT_EQ("", missing);
    typedef char *(*VersionFn)(uint32_t *);
    VersionFn version = (VersionFn)(void *)GetProcAddress(dll, "QLX_ZEPA_GetAPIVersion");
    ASSERT_NE(version, nullptr);
    uint32_t v = 0;
    EXPECT_NE(version(&v), nullptr);
    EXPECT_EQ(0x00060400u, v) << "the version number through the DLL";
    FreeLibrary(dll);
    return;
#endif
    std::set<std::string> exported = Exported();
    ASSERT_FALSE(exported.empty()) << "nm -D found no symbols in " << QLX_SHARED_LIBRARY;
    EXPECT_EQ("", Missing(exported, wanted));
}

TEST(Exports, TheListOfExportsNamesThePublicFunctions)
{
    std::set<std::string> def = DefNames();
    ASSERT_FALSE(def.empty()) << QLX_EXPORTS_DEF;
    EXPECT_EQ("", Missing(def, kPublic)) << "missing from the list";
    EXPECT_EQ("", Missing(kPublic, def)) << "in the list, not public";
}

TEST(Exports, NothingButThePublicFunctions)
{
#ifdef _WIN32
    GTEST_SKIP() << "the DLL's export table is read by tests/cross/windows-build.sh";
#endif
    std::set<std::string> exported = Exported();
    ASSERT_FALSE(exported.empty()) << "nm -D found no symbols in " << QLX_SHARED_LIBRARY;
    EXPECT_EQ("", Missing(exported, kPublic)) << "public, not exported";
    EXPECT_EQ("", Missing(kPublic, exported)) << "exported, not public";
}
