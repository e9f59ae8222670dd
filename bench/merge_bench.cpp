// The logo merge over the real file layer, the label streamed from the data
// file to its destination in one pass: to a printer (a FIFO drained by a
// reader) beside `cat data > fifo`, and to a new file beside `dd bs=1M
// conv=fdatasync`, the same one pass and flush without the merge.
#include "bench_files.h"

#include "monitor/logo_merge.h"
#include "platform/files.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kLogoBytes = 4096;
constexpr std::size_t kMarkerEvery = 1000;  // about one logo per 35 KiB of labels

struct MergeSetup {
    explicit MergeSetup(benchmark::State& state)
        : mebibytes(static_cast<std::uint64_t>(state.range(0))),
          markers(state.range(1) != 0),
          data(bench::DataFile("data-" + std::to_string(mebibytes) + (markers ? "-m" : "-n") + ".txt", mebibytes << 20,
                               markers ? kMarkerEvery : 0)),
          logoPath(bench::ScratchFolder() + "Logomarca.prn") {
        bench::WriteWhole(logoPath, bench::BinaryLogo(kLogoBytes));
    }
    std::uint64_t mebibytes;
    bool markers;
    std::string data;
    std::string logoPath;
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
};

void Args(benchmark::internal::Benchmark* b) {
    for (const int mib : {1, 64, 256}) {
        for (const int markers : {0, 1}) b->Args({mib, markers});
    }
    b->ArgNames({"MiB", "markers"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

// Opens the label as a job's is opened: the data file checked, the logo
// spliced in as it is read.
std::shared_ptr<monitor::LabelSource> OpenLabel(MergeSetup& setup, monitor::LogoMerge& merge) {
    return merge.InserirLogomarca(setup.data, setup.files->Stamp(setup.data).value());
}

// The merge alone: the label read to its end and dropped.
void BM_Merge(benchmark::State& state) {
    MergeSetup setup(state);
    monitor::LogoMerge merge(*setup.files, setup.logoPath);
    std::vector<char> buffer(std::size_t{1} << 16);
    for (auto _ : state) {
        const auto label = OpenLabel(setup, merge);
        std::uint64_t total = 0;
        while (const std::size_t got = label->Read(buffer.data(), buffer.size())) total += got;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_Merge)->Apply(Args);

// Merge and copy to a new file, as a job with a file destination is sent:
// written under a hidden name, flushed, then given its name.
void BM_MergeAndCopy(benchmark::State& state) {
    MergeSetup setup(state);
    monitor::LogoMerge merge(*setup.files, setup.logoPath);
    const std::string destination = bench::ScratchFolder() + "delivered.prn";
    for (auto _ : state) {
        const monitor::CopyResult copy = setup.files->CopyNoOverwrite(OpenLabel(setup, merge), destination, {});
        if (!copy.Delivered()) state.SkipWithError("copy failed");
        state.PauseTiming();
        ::unlink(destination.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_MergeAndCopy)->Apply(Args);

// A printer that takes everything: a FIFO drained by a reader thread.
class DrainedFifo {
public:
    // Opened read-write, so the reader never sees an end between two labels,
    // and before any copy, whose non-blocking open needs a reader there.
    DrainedFifo()
        : path_(bench::ScratchFolder() + "printer.fifo"),
          fd_((::unlink(path_.c_str()), ::mkfifo(path_.c_str(), 0600), ::open(path_.c_str(), O_RDWR | O_CLOEXEC))),
          reader_([this] {
              std::vector<char> buffer(std::size_t{1} << 16);
              while (!stop_ && ::read(fd_, buffer.data(), buffer.size()) >= 0) {
              }
          }) {
        // Its own name, so a profile tells the printer's side apart.
        (void)::pthread_setname_np(reader_.native_handle(), "printer");
    }
    ~DrainedFifo() {
        stop_ = true;
        // Wakes a reader blocked on an empty FIFO. The reader may also stop
        // while the FIFO still holds a copy's last bytes, with nobody left to
        // read them: a blocking write would then wait forever. Non-blocking
        // (for the reader's reads too, which then end the loop), the byte is
        // written only where there is room, and a full FIFO needs no wake.
        (void)::fcntl(fd_, F_SETFL, O_NONBLOCK);
        (void)::write(fd_, "x", 1);
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    DrainedFifo(const DrainedFifo&) = delete;
    DrainedFifo& operator=(const DrainedFifo&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Merge and copy to a printer (a FIFO drained by a reader).
void BM_MergeToFifo(benchmark::State& state) {
    MergeSetup setup(state);
    monitor::LogoMerge merge(*setup.files, setup.logoPath);
    DrainedFifo printer;
    for (auto _ : state) {
        const monitor::CopyResult copy = setup.files->CopyNoOverwrite(OpenLabel(setup, merge), printer.Path(), {});
        if (!copy.Delivered()) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_MergeToFifo)->Apply(Args);

// Read and write, 1 MiB at a time (as dd does).
bool CopyFd(int from, int to) {
    static std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

// Opens both files, copies one into the other, closes both.
template <typename Copy>
bool CopyPath(const std::string& from, const std::string& to, Copy copy) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool ok = in >= 0 && out >= 0 && copy(in, out);
    if (in >= 0) ::close(in);
    return out >= 0 && ::close(out) == 0 && ok;
}

// The reference for a printer: `cat data > fifo`, 128 KiB at a time as cat
// reads and writes.
void BM_ReferenceCatToFifo(benchmark::State& state) {
    MergeSetup setup(state);
    DrainedFifo printer;
    static std::string buffer(std::size_t{128} << 10, '\0');
    for (auto _ : state) {
        const int in = ::open(setup.data.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(printer.Path().c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = in >= 0 && out >= 0;
        while (ok) {
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            for (ssize_t done = 0; ok && done < got;) {
                const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
                ok = put > 0;
                done += put;
            }
            if (!ok) break;
        }
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (!ok) state.SkipWithError("reference copy failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_ReferenceCatToFifo)->Apply(Args);

// The reference for a file destination: `dd if=data of=dest bs=1M
// conv=fdatasync`, the same one pass and the same flush.
void BM_ReferenceDdFdatasync(benchmark::State& state) {
    MergeSetup setup(state);
    const std::string destination = bench::ScratchFolder() + "reference.prn";
    const auto copyAndFlush = [](int from, int to) { return CopyFd(from, to) && ::fdatasync(to) == 0; };
    for (auto _ : state) {
        if (!CopyPath(setup.data, destination, copyAndFlush)) state.SkipWithError("reference copy failed");
        state.PauseTiming();
        ::unlink(destination.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_ReferenceDdFdatasync)->Apply(Args);

// Splices a text held in memory, block by block as the merge reads a file.
void SpliceInMemory(benchmark::State& state, const std::string& text) {
    const std::string logo = bench::BinaryLogo(kLogoBytes);
    constexpr std::size_t kBlock = monitor::kMergeBlockBytes;
    std::uint64_t out = 0;
    for (auto _ : state) {
        monitor::MarkerSplicer splicer(logo, [&](std::string_view bytes) { out += bytes.size(); });
        for (std::size_t at = 0; at < text.size(); at += kBlock)
            splicer.Feed(std::string_view(text).substr(at, kBlock));
        splicer.Finish();
    }
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The splice alone, in memory: what the merge costs beyond the disk.
void BM_MarkerSplicer(benchmark::State& state) {
    const bool markers = state.range(0) != 0;
    SpliceInMemory(state, bench::LabelText(64 << 20, markers ? kMarkerEvery : 0));
}
BENCHMARK(BM_MarkerSplicer)->Arg(0)->Arg(1)->ArgName("markers")->Unit(benchmark::kMillisecond);

// The splice of one block that is in the cache, as it is right after the
// block was read: what the merge adds to a copy to a printer, per block.
void BM_MarkerSplicerInCache(benchmark::State& state) {
    SpliceInMemory(state, bench::LabelText(64 << 10, kMarkerEvery));
}
BENCHMARK(BM_MarkerSplicerInCache);

// LF-only data (as written by Unix tools): every line end found without
// searching past it for a CR.
void BM_MarkerSplicerLfOnly(benchmark::State& state) {
    std::string text = bench::LabelText(16 << 20, kMarkerEvery);
    std::erase(text, '\r');
    SpliceInMemory(state, text);
}
BENCHMARK(BM_MarkerSplicerLfOnly)->Unit(benchmark::kMillisecond);

}  // namespace
