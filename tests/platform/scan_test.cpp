/* Socket, thread and sleep calls belong to the platform layer alone: this
   scans the library's sources and fails on any such call outside
   src/platform/. Comments and string literals are not looked at. */
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Function names the scan searches for. PlatformCallsIn matches them as whole identifiers, so a
// new entry needs only the bare name.
static const char *const kPlatformCalls[] = {
    "socket", "sendto", "recvfrom", "select", "usleep", "pthread_create", "pthread_mutex_lock",
};

/* The source without comments and with string and character literals blanked. */
static std::string CodeOnly(const std::string &src)
{
    // One pass that tests for a comment first and a literal next. A literal is consumed whole, so
    // comment marks inside it are never taken for a comment, and quotes inside a comment are
    // skipped with it.
    std::string out;
    out.reserve(src.size());
    size_t i = 0;
    while (i < src.size()) {
        if (src.compare(i, 2, "//") == 0) {
            while (i < src.size() && src[i] != '\n') i++;
        } else if (src.compare(i, 2, "/*") == 0) {
            size_t end = src.find("*/", i + 2);
            // A block comment without an end swallows the rest of the source.
            i = end == std::string::npos ? src.size() : end + 2;
            // The blank keeps the tokens on both sides apart, so that removing a comment cannot
            // join two names into one.
            out += ' ';
        } else if (src[i] == '"' || src[i] == '\'') {
            char quote = src[i++];
            while (i < src.size() && src[i] != quote && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
            // Steps over the closing quote. For a literal cut off by the end of the source this
            // goes past the end, which the loop condition takes as finished.
            i++;
            out += "\"\"";
        } else {
            out += src[i++];
        }
    }
    return out;
}

static bool IsIdentChar(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    return isalnum((unsigned char)c) || c == '_';
}

/* Names of platform calls in code: the name as a whole identifier followed,
   after optional blanks, by an opening parenthesis. */
static std::vector<std::string> PlatformCallsIn(const std::string &src)
{
    std::vector<std::string> found;
    std::string code = CodeOnly(src);
    for (const char *name : kPlatformCalls) {
        size_t len = strlen(name);
        for (size_t pos = code.find(name); pos != std::string::npos; pos = code.find(name, pos + 1)) {
            // Rejects a name that is only the tail of a longer one, as sendto in my_sendto.
            if (pos > 0 && IsIdentChar(code[pos - 1])) continue;
            // No separate check of the right edge is needed: in socket_count the next character is
            // an underscore, neither a blank nor a parenthesis, so it does not match.
            size_t after = pos + len;
            while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) after++;
            if (after < code.size() && code[after] == '(') found.push_back(name);
        }
    }
    return found;
}

static fs::path SourceRoot(void)
{
    // Drops the file name, then platform, then tests, to reach the directory that holds src. The
    // path in __FILE__ must therefore still lead to the sources when the test runs.
    return fs::path(__FILE__).parent_path().parent_path().parent_path() / "src";
}

static std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SourceScan, FinderRecognisesCallsOnly)
{
    // Expected number of hits per snippet, covering qualified calls, a blank before the
    // parenthesis, longer names, comments and literals.
    struct Row {
        const char *code;
        size_t calls;
    } rows[] = {
        {"int s = socket(AF_INET, SOCK_DGRAM, 0);", 1},
        {"n = ::select (fd + 1, &r, 0, 0, &tv);", 1},
        {"usleep(1000); pthread_create(&t, 0, f, 0);", 2},
        {"rc = _QLX_ArchAPI_Socket(1, 0);", 0},
        {"RunSM_APS_Select();", 0},
        {"aps_select(); my_sendto(x);", 0},
        {"/* waits in select() */ x = 1;", 0},
        {"// recvfrom(skt, ...)", 0},
        {"printf(\"socket(%d)\", 1);", 0},
        {"int socket_count = 0;", 0},
        {"pthread_mutex_lock(&m); /* sendto( */", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(PlatformCallsIn(r.code).size(), r.calls);
    }
}

TEST(SourceScan, PlatformCallsOnlyInPlatformLayer)
{
    fs::path root = SourceRoot();
    // Stops here if the source root is wrong, before the directory walk would fail on it.
    ASSERT_TRUE(fs::is_directory(root / "platform")) << root;
    fs::path platform = fs::weakly_canonical(root / "platform");
    int scanned = 0, platformHits = 0;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".hpp") continue;
        fs::path file = fs::weakly_canonical(e.path());
        std::vector<std::string> calls = PlatformCallsIn(ReadFile(file));
        std::string rel = fs::relative(file, platform).string();
        // A path relative to the platform directory starts with two dots when the file lies
        // outside it, as ../core/x.cpp would; x.cpp alone lies inside.
        bool inPlatform = rel.compare(0, 2, "..") != 0;
        scanned++;
        if (inPlatform) {
            platformHits += (int)calls.size();
            continue;
        }
        // ADD_FAILURE does not end the test, so one run reports every stray call.
        for (const std::string &name : calls) ADD_FAILURE() << file << " calls " << name << "()";
    }
    // An empty walk would find no stray calls and pass, so at least one file must have been
    // scanned.
    EXPECT_GT(scanned, 0);
    /* The platform layer itself makes these calls, so the scan sees them. */
    EXPECT_GT(platformHits, 0);
}
