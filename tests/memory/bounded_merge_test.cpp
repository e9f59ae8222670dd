// The logo merge of a data file far larger than the memory it is allowed: a
// child process whose address space is capped below the data file's size
// merges 256 MiB, which only a merge that streams in bounded blocks can do.
// Built without sanitizers: their shadow memory would not fit under the cap.
#include "monitor/logo_merge.h"
#include "monitor/text_lines.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::string_literals;

constexpr std::uint64_t kDataBytes = 256ull << 20;
// Room for the merge's own blocks and buffers on top of what the process
// already maps when it starts; far below the data file's size.
constexpr std::uint64_t kHeadroomBytes = 64ull << 20;

const std::string kMarker(monitor::kLogoMarker);

// A stretch of data file that ends at a line end, so the merge of the whole
// file is the merge of each stretch in turn: every kind of line end, marker
// lines, NUL bytes and a line longer than several read blocks.
std::string Stretch() {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "^FO50," + std::to_string(i) + "^FDProduto " + std::to_string(i * 7) + "^FS\r\n";
        if (i % 97 == 0) text += kMarker + "\r\n";
        if (i % 101 == 0) text += "lf only\n" + kMarker + "\n";
        if (i % 103 == 0) text += "cr only\r\0nul\r"s + kMarker + "\r";
    }
    text += std::string(std::size_t{700} * 1024, 'x') + "\r\n";  // straddles several blocks
    text += kMarker + "}\n";                                     // no marker: one character more
    return text;
}

std::string Logo() {
    std::string logo(4096, '\0');
    for (std::size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<char>(i * 31 + 7);
    return logo;
}

// The plain rule over a whole text: each line followed by CR LF, a marker line
// replaced by the logo.
std::string MergedWhole(const std::string& text, const std::string& logo) {
    std::string out;
    monitor::ForEachLine(text, monitor::NulByte::Ordinary, [&](std::string_view line) {
        out += line == monitor::kLogoMarker ? std::string_view(logo) : line;
        out += "\r\n";
    });
    return out;
}

// FNV-1a, 64 bits, fed in pieces.
struct Fnv {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t size = 0;
    void Add(std::string_view bytes) {
        for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        size += bytes.size();
    }
};

std::uint64_t VirtualMemoryBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

class BoundedMerge : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bounded-merge.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern + "/";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Runs `work` in a child whose address space is capped at what it maps
    // now plus `headroom`; returns its exit status (or 100 + a signal).
    template <typename Work>
    int InCappedChild(Work work, std::uint64_t headroom = kHeadroomBytes) {
        // The child starts as a copy of this process: what this one maps now
        // is what the child maps at its start.
        const std::uint64_t start = VirtualMemoryBytes();
        const rlimit cap{start + headroom, start + headroom};
        RecordProperty("address_space_cap_mib", std::to_string(cap.rlim_cur >> 20));
        // Output still buffered would be written twice, by both processes.
        EXPECT_EQ(std::fflush(nullptr), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (start == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(4);
            int code = 3;
            try {
                code = work();
            } catch (const std::bad_alloc&) {
                code = 2;
            } catch (...) {
                code = 3;
            }
            ::_exit(code);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    std::string folder_;
};

// The cap is real: a buffer the size of the data file does not fit under it.
TEST_F(BoundedMerge, TheCapRefusesABufferTheSizeOfTheDataFile) {
    EXPECT_EQ(InCappedChild([] {
                  std::string whole(kDataBytes, 'd');
                  return whole[kDataBytes / 2] == 'd' ? 0 : 1;
              }),
              2);
}

TEST_F(BoundedMerge, A256MiBDataFileMergesUnderTheCapIntoTheRightBytes) {
    const std::string stretch = Stretch();
    const std::string logo = Logo();
    const std::string mergedStretch = MergedWhole(stretch, logo);
    const std::string tail = "fim sem quebra de linha " + kMarker;  // the last line has no line end

    const std::string data = folder_ + "grande.txt";
    std::uint64_t stretches = 0;
    {
        std::ofstream out(data, std::ios::binary);
        for (std::uint64_t written = 0; written + tail.size() < kDataBytes; written += stretch.size(), ++stretches) {
            out.write(stretch.data(), static_cast<std::streamsize>(stretch.size()));
        }
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(out.flush());
    }
    {
        std::ofstream out(folder_ + "Logomarca.prn", std::ios::binary);
        out.write(logo.data(), static_cast<std::streamsize>(logo.size()));
        ASSERT_TRUE(out.flush());
    }
    ASSERT_GE(std::filesystem::file_size(data), kDataBytes - stretch.size());

    const int status = InCappedChild([&] {
        auto files = platform::files::MakeNativeFileSystem();
        monitor::LogoMerge merge(*files, folder_ + "Logomarca.prn");
        const auto label = merge.InserirLogomarca(data, files->Stamp(data).value());
        if (label->PlainSize()) return 5;
        // The label streams from the data file to the destination.
        return files->CopyNoOverwrite(label, folder_ + "etiqueta.prn", {}).Delivered() ? 0 : 3;
    });
    ASSERT_EQ(status, 0) << "2: out of memory under the cap, 3: the merge failed, 4: no cap, 5: no logo seen";

    Fnv expected;
    for (std::uint64_t i = 0; i < stretches; ++i) expected.Add(mergedStretch);
    expected.Add(MergedWhole(tail, logo));

    Fnv actual;
    std::ifstream in(folder_ + "etiqueta.prn", std::ios::binary);
    std::string block(1 << 20, '\0');
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        actual.Add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    EXPECT_EQ(actual.size, expected.size);
    EXPECT_EQ(actual.hash, expected.hash);
}

// Text rewritten line by line (every line end but CR LF) is the most pieces
// per byte: each line and the CR LF put after it. A label of such lines must
// cost no more than one of CR LF lines, to a file (written 1 MiB at a time)
// as to a printer.
TEST_F(BoundedMerge, LinesRewrittenOneByOneMergeInLittleMemory) {
    constexpr std::uint64_t kHeadroom = 16ull << 20;
    const std::string logo = Logo();
    {
        std::ofstream out(folder_ + "Logomarca.prn", std::ios::binary);
        out.write(logo.data(), static_cast<std::streamsize>(logo.size()));
        ASSERT_TRUE(out.flush());
    }
    for (const std::string& line : {"\n"s, "\r"s, "a\n"s, kMarker + "\n"}) {
        SCOPED_TRACE(::testing::PrintToString(line));
        const std::string data = folder_ + "linhas.txt";
        const std::string text = [&] {
            std::string one;
            while (one.size() < (std::size_t{1} << 20)) one += line;
            return one;
        }();
        {
            std::ofstream out(data, std::ios::binary | std::ios::trunc);
            for (int i = 0; i < 3; ++i) out.write(text.data(), static_cast<std::streamsize>(text.size()));
            ASSERT_TRUE(out.flush());
        }
        const std::string target = folder_ + "etiqueta.prn";
        std::filesystem::remove(target);
        const int status = InCappedChild(
            [&] {
                auto files = platform::files::MakeNativeFileSystem();
                monitor::LogoMerge merge(*files, folder_ + "Logomarca.prn");
                const auto label = merge.InserirLogomarca(data, files->Stamp(data).value());
                return files->CopyNoOverwrite(label, target, {}).Delivered() ? 0 : 3;
            },
            kHeadroom);
        ASSERT_EQ(status, 0) << "2: out of memory under the cap, 3: the merge failed, 4: no cap";
        std::string whole;
        for (int i = 0; i < 3; ++i) whole += text;
        EXPECT_EQ(std::filesystem::file_size(target), MergedWhole(whole, logo).size());
    }
}

}  // namespace
