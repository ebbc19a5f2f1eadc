// The write limit of a split: writes `planes` files of `bytes` bytes each, as a
// split of that many planes writes them, in large sequential writes, so that the
// table can show how far the program is from what the file system allows.
//
//   writelimit BASE PLANES BYTES THREADS
//       removes BASE-1.pbm .. BASE-PLANES.pbm, then writes each anew in 1 MiB writes;
//       THREADS workers take the files in turn (1: one after another).
// Standalone on purpose: the harness must not depend on the code it measures.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "writelimit: %s\n", what.c_str());
    std::exit(1);
}

long parse(const char* s, long lo, const char* what) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*s == '\0' || *end != '\0' || v < lo) fail(std::string("bad ") + what);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: writelimit BASE PLANES BYTES THREADS");
    const std::string base = argv[1];
    const long planes = parse(argv[2], 1, "plane count");
    const long bytes = parse(argv[3], 0, "byte count");
    const long threads = parse(argv[4], 1, "thread count");
    constexpr size_t kChunk = 1 << 20;
    std::atomic<long> next{1};
    std::atomic<bool> failed{false};
    auto work = [&] {
        // Mostly white planes: the bytes a split writes are mostly zero too.
        std::vector<unsigned char> chunk(kChunk, 0);
        for (long i; (i = next.fetch_add(1)) <= planes;) {
            const std::string name = base + "-" + std::to_string(i) + ".pbm";
            unlink(name.c_str());
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) { failed = true; return; }
            for (long left = bytes; left > 0;) {
                size_t n = left < long(kChunk) ? size_t(left) : kChunk;
                ssize_t w = write(fd, chunk.data(), n);
                if (w <= 0) { failed = true; break; }
                left -= w;
            }
            if (close(fd) != 0) failed = true;
        }
    };
    std::vector<std::thread> pool;
    for (long t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (failed) fail("a write failed");
    return 0;
}
