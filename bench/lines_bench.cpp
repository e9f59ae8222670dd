// The line reader over label text and over a batch file's few lines.
#include "bench_files.h"

#include "monitor/text_lines.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ForEachLine(benchmark::State& state) {
    std::string text = bench::LabelText(16 << 20, 1000);
    // For argument 0 the CRs are removed before timing starts, leaving lone LF line ends and a
    // text shorter than 16 MiB, so the throughput is worked out from text.size().
    if (state.range(0) == 0) std::erase(text, '\r');
    for (auto _ : state) {
        std::size_t lines = 0;
        // The extra 1 per line lets empty lines count in the sum too, which DoNotOptimize then
        // keeps alive.
        monitor::ForEachLine(text, monitor::NulByte::Ordinary,
                             [&](std::string_view line) { lines += line.size() + 1; });
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ForEachLine)->Arg(1)->Arg(0)->ArgName("crlf")->Unit(benchmark::kMillisecond);

void BM_SplitLinesBatchFile(benchmark::State& state) {
    const std::string batch = "@echo off\r\ncopy /b etiqueta-000123.txt > \\\\servidor\\Zebra-Expedicao\r\nexit\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(monitor::SplitLines(batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_SplitLinesBatchFile);

}  // namespace
