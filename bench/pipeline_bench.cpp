// The listing of a crowded job folder whose jobs were all sent, and the
// register's purge: both must cost O(1) per job.
#include "bench_files.h"

#include "monitor/printed_register.h"
#include "monitor/scan_cycle.h"
#include "platform/files.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

namespace {

struct Quiet final : monitor::StatusSink, monitor::EnabledFlag, monitor::EventPump, monitor::PeriodicTimer {
    void SetStatusText(std::string_view) override {}
    void SetStatusColor(monitor::StatusColor) override {}
    void SetEnabled(bool) override {}
    void ProcessMessages() override {}
};

struct Folder final : monitor::TextField {
    explicit Folder(std::string text) : text_(std::move(text)) {}
    std::string Text() const override { return text_; }
    void SetText(std::string text) override { text_ = std::move(text); }
    std::string text_;
};

// Time stands still, so nothing sent expires and the waits cost nothing.
struct StillClock final : monitor::Clock {
    std::uint32_t TickCount() override { return 5000000; }
    void Sleep(std::uint32_t) override {}
};

// A job folder of `count` jobs, all sent once (to /dev/null) by a first scan
// cycle, so the register holds every listed batch file.
struct SentFolder {
    explicit SentFolder(int count)
        : folder(bench::ScratchFolder() + "jobs-" + std::to_string(count) + "/"),
          text(folder),
          pipeline({quiet, quiet, quiet, quiet, text, *files, clock, nullptr}, bench::ScratchFolder() + "no-logo.prn") {
        std::filesystem::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            const std::string name = "job" + std::to_string(i);
            bench::WriteWhole(folder + name + ".txt", "^XA^FDx^FS^XZ\r\n");
            bench::WriteWhole(folder + name + ".bat", "copy /b " + name + ".txt > /dev/null\r\n");
        }
        pipeline.ProcessarDiretorio();
        if (pipeline.Register().Count() != static_cast<std::size_t>(count))
            throw std::runtime_error("setup: not every job was sent");
    }
    std::string folder;
    Quiet quiet;
    Folder text;
    StillClock clock;
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
    monitor::LabelPipeline pipeline;
};

SentFolder& Sent(int count) {
    static std::map<int, std::unique_ptr<SentFolder>> made;
    auto& slot = made[count];
    if (!slot) slot = std::make_unique<SentFolder>(count);
    return *slot;
}

// One listing: read the folder, and look up each batch file in the register
// (plus the stat that tells a rewritten job). Linear overall, O(1) per file.
void BM_ListingAllRegistered(benchmark::State& state) {
    SentFolder& sent = Sent(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (sent.pipeline.CarregarArquivos(sent.folder)) state.SkipWithError("a registered job was listed as new");
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListingAllRegistered)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The register's lookups alone, without the file system.
void BM_RegisterLookups(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    monitor::PrintedRegister reg;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back("/home/operador/EtiquetasTermicas/job" + std::to_string(i) + ".bat");
        reg.Add({paths.back(), 1, std::nullopt, std::nullopt});
    }
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& path : paths) found += reg.Contains(path) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RegisterLookups)->Arg(1000)->Arg(3000)->Arg(10000)->Complexity(benchmark::oN);

monitor::PrintedRegister FullRegister(int count) {
    monitor::PrintedRegister reg;
    for (int i = 0; i < count; ++i) {
        reg.Add({"/home/operador/EtiquetasTermicas/job" + std::to_string(i) + ".bat", static_cast<std::uint32_t>(i + 1),
                 std::nullopt, std::nullopt});
    }
    return reg;
}

// The purge of a cycle in which nothing is old enough: the usual case.
void BM_PurgeNoneExpired(benchmark::State& state) {
    monitor::PrintedRegister reg = FullRegister(static_cast<int>(state.range(0)));
    // Entries are stamped 1..n: a moment just after the last is within every one's retention.
    const auto now = static_cast<std::uint32_t>(state.range(0) + 1);
    for (auto _ : state)
        reg.RemoveExpired([now](const monitor::RegisterEntry& e) { return monitor::IsExpired(e.stamp, now); });
    if (reg.Count() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("entries lost");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PurgeNoneExpired)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Every entry goes (the register is refilled, untimed, before each purge).
void BM_PurgeAllExpired(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        monitor::PrintedRegister reg = FullRegister(static_cast<int>(state.range(0)));
        state.ResumeTiming();
        reg.RemoveExpired([](const monitor::RegisterEntry&) { return true; });
        if (!reg.Empty()) state.SkipWithError("entries left");
        state.PauseTiming();
        reg = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PurgeAllExpired)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
