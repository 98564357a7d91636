// What a durable commit costs on this disk by the number of pages it appends: a write
// transaction in WAL mode appends one frame per changed page and syncs the log once.
// One page is the bare floor; a sale changes nine (its row, event and receipt with
// their indexes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace mealtix::bench {
namespace {

namespace fs = std::filesystem;

void BM_SyncedAppend(benchmark::State& state) {
    const fs::path file = fs::temp_directory_path() / "mealtix-bench-sync.bin";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the scratch file");
        return;
    }
    const std::string page(4096, 'x');
    // Written once beforehand: the log reuses its file after each checkpoint, so its
    // commits overwrite blocks that exist and allocate none.
    constexpr off_t kLog = 1000 * 4096;
    for (off_t at = 0; at < kLog; at += 4096) ::pwrite(fd, page.data(), page.size(), at);
    ::fsync(fd);
    const auto pages = state.range(0);
    off_t at = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < pages; ++i, at = (at + 4096) % kLog)
            if (::pwrite(fd, page.data(), page.size(), at) != static_cast<ssize_t>(page.size()))
                state.SkipWithError("write failed");
        ::fdatasync(fd);
    }
    ::close(fd);
    fs::remove(file);
}

BENCHMARK(BM_SyncedAppend)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace mealtix::bench
