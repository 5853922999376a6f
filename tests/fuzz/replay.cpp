/* Runs a fuzz target's entry point once for every file of its committed
   corpus, in an ordinary build: each seed (and each input kept after a
   crash was fixed) stays a test without a fuzzing run. A target's own
   checks abort on a fault; this program fails when one does, and when the
   corpus is missing or empty. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    DIR *dir = opendir(argv[1]);
    if (dir == nullptr) {
        fprintf(stderr, "no corpus at %s\n", argv[1]);
        return 1;
    }
    for (dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        if (e->d_name[0] != '.') files.push_back(std::string(argv[1]) + "/" + e->d_name);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "the corpus at %s is empty\n", argv[1]);
        return 1;
    }
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        printf("%s: %zu bytes\n", f.c_str(), bytes.size());
        fflush(stdout);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("%zu inputs replayed\n", files.size());
    return 0;
}
