// qlx-initstring: encodes the names of the three configured servers into an
// init string, and decodes an init string back into its text.
//
//   qlx-initstring encode "host1,host2,host3,"
//   qlx-initstring decode TEXT
//   qlx-initstring --version
//
// Bad input: one line on stderr, nothing on stdout, exit status 2.

#include "frame/frame_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum { EXIT_BAD_INPUT = 2, DECODED_MAX = 128 };

// Initialize refuses init strings longer than this many letters.
const size_t kInitializeMaxLetters = QLX_INITSTRING_MAX;

const char kUsage[] = "usage: qlx-initstring encode TEXT   print the init string of TEXT\n"
                      "       qlx-initstring decode CODE   print the text of the init string CODE\n"
                      "       qlx-initstring --version\n"
                      "       qlx-initstring --help\n"
                      "\n"
                      "TEXT names the three servers, each followed by a comma, for example\n"
                      "\"host1,host2,host3,\". The names use letters, digits, \"@\", \"_\", \"-\" and\n"
                      "\".\"; anything after the third comma is carried but not used. TEXT must be\n"
                      "shorter than 128 bytes. CODE is an even number of letters 'A' to 'P'.\n";

int Fail(const char *why)
{
    std::fprintf(stderr, "qlx-initstring: %s\n", why);
    return EXIT_BAD_INPUT;
}

// The checks only: every name counts as resolved, so nothing is looked up.
int32_t AcceptAnyName(const char *, st_IPa *)
{
    return 0;
}

// Runs the library's own parser on an init string. 0 or -1 as the parser.
int32_t GrammarCheck(const std::string &code)
{
    st_IPa records[3];
    std::memset(records, 0, sizeof records);
    QLX_gResolve = AcceptAnyName;
    return __QLX_API_PharseInitString(code.c_str(), records);
}

int Encode(const char *text)
{
    size_t n = std::strlen(text);
    if (n >= DECODED_MAX) return Fail("text is 128 bytes or longer");
    std::string code(2 * n + 1, '\0');
    QLX_InitStringEncode(text, &code[0]);
    code.resize(2 * n);
    if (GrammarCheck(code) != 0)
        return Fail("text needs three names of letters, digits, @ _ - . each followed by a comma");
    if (code.size() > kInitializeMaxLetters)
        std::fprintf(stderr, "qlx-initstring: note: init string is longer than %zu letters; Initialize refuses it\n",
                     kInitializeMaxLetters);
    std::printf("%s\n", code.c_str());
    return 0;
}

int Decode(const char *code)
{
    size_t n = std::strlen(code);
    if (n % 2 != 0) return Fail("init string has an odd number of letters");
    for (size_t i = 0; i < n; i++) {
        if (code[i] < 'A' || code[i] > 'P') return Fail("init string has a character outside 'A' to 'P'");
    }
    if (n / 2 >= DECODED_MAX) return Fail("init string decodes to 128 bytes or more");
    if (GrammarCheck(code) != 0) return Fail("init string does not decode to three comma-terminated server names");
    uint8_t text[DECODED_MAX];
    std::memset(text, 0, sizeof text);
    _QLX_InitString_Decode(code, text, DECODED_MAX);
    // The part after the third comma is carried as it is, zero bytes included.
    std::fwrite(text, 1, n / 2, stdout);
    std::fputc('\n', stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        uint32_t v = 0;
        QLX_ZEPA_GetAPIVersion(&v);
        std::printf("qlx-initstring %s (library %u.%u.%u.%u)\n", QLX_TOOLS_VERSION, unsigned(v >> 24 & 0xffu),
                    unsigned(v >> 16 & 0xffu), unsigned(v >> 8 & 0xffu), unsigned(v & 0xffu));
        return 0;
    }
    if (argc != 3) return Fail("expects: encode TEXT | decode CODE | --version | --help");
    if (std::strcmp(argv[1], "encode") == 0) return Encode(argv[2]);
    if (std::strcmp(argv[1], "decode") == 0) return Decode(argv[2]);
    return Fail("unknown command (expects encode, decode or --help)");
}
