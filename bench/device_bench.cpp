// What a printer that refuses data costs while the copy waits out its bound: a
// parallel port (no poll(): "ready" at once, every write EAGAIN), modelled over
// the real clock and the real sleeps, on the real character device /dev/null.
#include "bench_files.h"

#include "monitor/logo_merge.h"
#include "platform/posix/files_posix.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <cerrno>
#include <ctime>

namespace {

class RefusingParallelPort final : public platform::files::SystemCalls {
public:
    ssize_t Write(int, std::span<const std::string_view>) override {
        ++tries;
        errno = EAGAIN;
        return -1;
    }
    int Poll(int, short, int, short& revents) override {
        revents = POLLOUT;
        return 1;
    }
    std::int64_t tries = 0;
};

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One copy that fails after a bound of 2 s of refusal. The figure that
// matters is the share of a core it took (cpu_share), and how many writes
// it tried (tries_per_s).
void BM_RefusingDevice(benchmark::State& state) {
    const std::string data = bench::ScratchFolder() + "refused.txt";
    bench::WriteWhole(data, std::string(4096, 'E'));
    const auto port = std::make_shared<RefusingParallelPort>();
    const auto files = platform::files::MakePosixFileSystem(2000, port);
    double cpu = 0;
    for (auto _ : state) {
        const double before = ThreadCpuSeconds();
        const monitor::CopyResult result = monitor::SendFile(*files, data, "/dev/null");
        cpu += ThreadCpuSeconds() - before;
        if (!result.failure || result.failure->kind != monitor::FileErrorKind::TimedOut) {
            state.SkipWithError("the refusing device did not end in a timed-out copy");
        }
    }
    const double seconds = 2.0 * static_cast<double>(state.iterations());
    state.counters["cpu_share"] = cpu / seconds;
    state.counters["tries_per_s"] = static_cast<double>(port->tries) / seconds;
}
BENCHMARK(BM_RefusingDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
