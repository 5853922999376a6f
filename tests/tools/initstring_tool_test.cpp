// qlx-initstring as a user runs it: encode and decode, --help, and the exit
// status, stdout and stderr of every kind of bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    int status; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef _WIN32
// The program's path as Windows names it: the build's Unix path under Wine's
// drive of the root directory.
std::string WindowsPath(const std::string &unixPath)
{
    std::string p = "Z:" + unixPath;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// Windows starts a program with its standard handles from the caller's own,
// so they are pointed at the two files around the start and put back.
ToolRun Tool(const std::vector<std::string> &args)
{
    ToolRun r{-1, "", ""};
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) return r;
    const std::string base = std::string(dir) + "qlx-initstring-test-" + std::to_string(GetCurrentProcessId());
    const std::string outPath = base + ".out", errPath = base + ".err";
    const std::string program = WindowsPath(QLX_INITSTRING_TOOL);
    // The C runtime joins the arguments with blanks: each is quoted, with
    // its own quotes escaped, so that it arrives as one.
    std::vector<std::string> quoted;
    quoted.push_back("\"" + program + "\"");
    for (const std::string &a : args) {
        std::string q = "\"";
        for (char c : a) {
            if (c == '"') q += '\\';
            q += c;
        }
        quoted.push_back(q + "\"");
    }
    std::vector<const char *> argv;
    for (const std::string &q : quoted) argv.push_back(q.c_str());
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    int out = _open(outPath.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    int err = _open(errPath.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    int savedOut = _dup(1), savedErr = _dup(2);
    _dup2(out, 1);
    _dup2(err, 2);
    intptr_t status = _spawnv(_P_WAIT, program.c_str(), argv.data());
    _dup2(savedOut, 1);
    _dup2(savedErr, 2);
    _close(savedOut);
    _close(savedErr);
    _close(out);
    _close(err);
    if (status >= 0) r.status = (int)status;
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    // The program writes in text mode: its line ends are CR LF.
    for (std::string *text : {&r.out, &r.err}) text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    _unlink(outPath.c_str());
    _unlink(errPath.c_str());
    return r;
}
#else
ToolRun Tool(const std::vector<std::string> &args)
{
    char dir[] = "/tmp/qlx-initstring-test-XXXXXX";
    ToolRun r{-1, "", ""};
    if (mkdtemp(dir) == nullptr) return r;
    const std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(QLX_INITSTRING_TOOL));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(QLX_INITSTRING_TOOL, argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir);
    return r;
}
#endif

// Made once with this library's table and start byte.
const char kPlain[] = "alpha,beta,gamma,";
const char kEncoded[] = "ABMGHLKICGLGAPCHKIFHCPPFEBKHFPHGLP";
const char kPlainShort[] = "alpha,beta"; // only two entries
const char kEncodedShort[] = "ABMGHLKICGLGAPCHKIFH";

size_t Lines(const std::string &s)
{
    return (size_t)std::count(s.begin(), s.end(), '\n');
}

} // namespace

TEST(InitStringTool, EncodeAndDecode)
{
    ToolRun enc = Tool({"encode", kPlain});
    EXPECT_EQ(0, enc.status);
    EXPECT_EQ(std::string(kEncoded) + "\n", enc.out);
    EXPECT_EQ("", enc.err);

    ToolRun dec = Tool({"decode", kEncoded});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ(std::string(kPlain) + "\n", dec.out);
    EXPECT_EQ("", dec.err);
}

TEST(InitStringTool, RoundTrip)
{
    const std::string texts[] = {
        "127.0.0.1,127.0.0.2,127.0.0.3,",
        "a@b_c-d.e,X9,,",
        ",,,",
        "s1,s2,s3,anything after the third comma: / blanks ~",
        "a,b,c," + std::string(121, 'z'), // 127 bytes, the most the library decodes
    };
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        ToolRun enc = Tool({"encode", t});
        ASSERT_EQ(0, enc.status) << enc.err;
        ASSERT_FALSE(enc.out.empty());
        std::string code = enc.out.substr(0, enc.out.size() - 1);
        EXPECT_EQ(2 * t.size(), code.size());
        ToolRun dec = Tool({"decode", code});
        EXPECT_EQ(0, dec.status) << dec.err;
        EXPECT_EQ(t + "\n", dec.out);
    }
}

TEST(InitStringTool, WarnsWhenInitializeWouldRefuseTheLength)
{
    // 127 bytes encode to 254 letters: the library decodes them, but
    // Initialize takes at most 250.
    ToolRun enc = Tool({"encode", "a,b,c," + std::string(121, 'z')});
    EXPECT_EQ(0, enc.status);
    EXPECT_EQ(1u, Lines(enc.err));
    ToolRun fits = Tool({"encode", "a,b,c," + std::string(119, 'z')});
    EXPECT_EQ(0, fits.status);
    EXPECT_EQ("", fits.err);
}

TEST(InitStringTool, Help)
{
    ToolRun r = Tool({"--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("encode"));
    EXPECT_NE(std::string::npos, r.out.find("decode"));
    EXPECT_EQ("", r.err);
}

TEST(InitStringTool, BadInput)
{
    ASSERT_EQ(kEncodedShort, std::string(kEncoded).substr(0, 2 * std::string(kPlainShort).size()));
    struct Row {
        const char *why;
        std::vector<std::string> args;
    } rows[] = {
        {"no arguments", {}},
        {"command without text", {"encode"}},
        {"unknown command", {"frobnicate", "x"}},
        {"too many arguments", {"encode", kPlain, "extra"}},
        {"help with more", {"--help", "x"}},
        {"encode: two entries", {"encode", kPlainShort}},
        {"encode: no final comma", {"encode", "alpha,beta,gamma"}},
        {"encode: empty", {"encode", ""}},
        {"encode: blank in a name", {"encode", "alpha,be ta,gamma,"}},
        {"encode: slash in a name", {"encode", "alpha,beta,gam/ma,"}},
        {"encode: 128 bytes", {"encode", "a,b,c," + std::string(122, 'z')}},
        {"decode: odd length", {"decode", std::string(kEncoded) + "A"}},
        {"decode: letter beyond P", {"decode", std::string(kEncoded).substr(0, 32) + "QA"}},
        {"decode: small letters", {"decode", "abmghlkicglgapchkifhcppfebkhfphglp"}},
        {"decode: digits", {"decode", "0123"}},
        {"decode: grammar refused", {"decode", kEncodedShort}},
        {"decode: empty", {"decode", ""}},
        {"decode: 128 bytes", {"decode", std::string(256, 'A')}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        ToolRun run = Tool(r.args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(1u, Lines(run.err)) << run.err;
        EXPECT_EQ('\n', run.err.empty() ? 0 : run.err.back());
    }
}
