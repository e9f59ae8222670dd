// The logo merge over the real file layer: read the data file in blocks,
// splice, write the temporary file; and the same with the copy to a file
// destination, beside two references: the same disk work without the merge
// (write the file, copy it), and a plain copy of the data file, the floor.
#include "bench_files.h"

#include "monitor/logo_merge.h"
#include "platform/files.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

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

// Merge into the temporary file (as a job is merged; never synced to disk).
void BM_Merge(benchmark::State& state) {
    MergeSetup setup(state);
    monitor::LogoMerge merge(*setup.files, setup.logoPath);
    for (auto _ : state) {
        std::unique_ptr<monitor::TemporaryFile> out = merge.InserirLogomarca(setup.data);
        benchmark::DoNotOptimize(out.get());
        state.PauseTiming();
        out.reset();  // the temporary file goes
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_Merge)->Apply(Args);

// Merge and copy to a new file, as a job with a file destination is sent.
void BM_MergeAndCopy(benchmark::State& state) {
    MergeSetup setup(state);
    monitor::LogoMerge merge(*setup.files, setup.logoPath);
    const std::string destination = bench::ScratchFolder() + "delivered.prn";
    for (auto _ : state) {
        std::unique_ptr<monitor::TemporaryFile> out = merge.InserirLogomarca(setup.data);
        const monitor::CopyResult copy = setup.files->CopyNoOverwrite(out->Path(), destination, {});
        if (!copy.Delivered()) state.SkipWithError("copy failed");
        state.PauseTiming();
        out.reset();
        ::unlink(destination.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_MergeAndCopy)->Apply(Args);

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

// As cp copies a file: by the kernel where it can, else read and write.
bool CopyLikeCp(int from, int to) {
    for (bool first = true;; first = false) {
        const ssize_t done = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (done > 0) continue;
        if (done == 0) return true;
        if (errno == EINTR) continue;
        if (first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            return CopyFd(from, to);
        }
        return false;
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

// The same disk work as merge and copy with no merge: the data file written
// to a new file (dd, no sync, as the merge writes its temporary file), then
// that file copied to the destination (cp) and flushed, as the copy flushes a
// file destination before it gets its name.
void BM_ReferenceWriteThenCopy(benchmark::State& state) {
    MergeSetup setup(state);
    const std::string middle = bench::ScratchFolder() + "reference.tmp";
    const std::string destination = bench::ScratchFolder() + "reference.prn";
    const auto copyAndFlush = [](int from, int to) { return CopyLikeCp(from, to) && ::fdatasync(to) == 0; };
    for (auto _ : state) {
        const bool ok = CopyPath(setup.data, middle, CopyFd) && CopyPath(middle, destination, copyAndFlush);
        if (!ok) state.SkipWithError("reference copy failed");
        state.PauseTiming();
        ::unlink(middle.c_str());
        ::unlink(destination.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_ReferenceWriteThenCopy)->Apply(Args);

// The floor: `cp data destination`, one read and one write of the label,
// which a merge written straight to the destination could approach.
void BM_ReferencePlainCopy(benchmark::State& state) {
    MergeSetup setup(state);
    const std::string destination = bench::ScratchFolder() + "reference.prn";
    for (auto _ : state) {
        if (!CopyPath(setup.data, destination, CopyLikeCp)) state.SkipWithError("reference copy failed");
        state.PauseTiming();
        ::unlink(destination.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (setup.mebibytes << 20)));
}
BENCHMARK(BM_ReferencePlainCopy)->Apply(Args);

// Splices a text held in memory, block by block as the merge reads a file.
void SpliceInMemory(benchmark::State& state, const std::string& text) {
    const std::string logo = bench::BinaryLogo(kLogoBytes);
    constexpr std::size_t kBlock = std::size_t{256} * 1024;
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

// LF-only data (as written by Unix tools): every line end found without
// searching past it for a CR.
void BM_MarkerSplicerLfOnly(benchmark::State& state) {
    std::string text = bench::LabelText(16 << 20, kMarkerEvery);
    std::erase(text, '\r');
    SpliceInMemory(state, text);
}
BENCHMARK(BM_MarkerSplicerLfOnly)->Unit(benchmark::kMillisecond);

}  // namespace
