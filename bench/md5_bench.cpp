// MD5 of a 256 MiB file: TFileHelper::MD5 against the md5sum command on the same file.
// Prints "md5_vs_md5sum <md5sum time / our time> x" (higher is better; best of three runs each).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "system/Utils.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
    return out;
}

}  // namespace

int main() {
    const char* work = std::getenv("NIMBO_BENCH_WORK");
    const std::string path = std::string(work && *work ? work : "/tmp") + "/md5_bench.bin";
    const std::size_t size = 256u << 20;
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::mt19937_64 rng(1);
        for (std::size_t done = 0; done < size; done += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                std::uint64_t v = rng();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!out) {
            std::cerr << "md5_bench: cannot write " << path << "\n";
            return 1;
        }
    }
    double ours = 1e9, theirs = 1e9;
    std::string ourDigest, theirDigest;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        theirDigest = RunCommand("md5sum '" + path + "'");
        theirs = std::min(theirs, Seconds(t0));
        auto t1 = std::chrono::steady_clock::now();
        ourDigest = tessel::TFileHelper::MD5(path);
        ours = std::min(ours, Seconds(t1));
    }
    std::remove(path.c_str());
    if (theirDigest.substr(0, 32) != ourDigest) {
        std::cerr << "md5_bench: digests differ: md5sum " << theirDigest.substr(0, 32) << ", ours " << ourDigest
                  << "\n";
        return 1;
    }
    std::printf("md5_vs_md5sum %.2f x\n", theirs / ours);
    return 0;
}
