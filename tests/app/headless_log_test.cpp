// The runner's log: what a person reads by default, in verbose mode and in
// the journal; and its command line.
#include "app/headless/log.h"
#include "app/headless/options.h"
#include "monitor/inert_text.h"
#include "monitor/status_texts.h"
#include "support/file_lines.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

namespace {

using headless::RunnerOutput;
using Lines = std::vector<std::string>;
namespace s = monitor::status;

// Built by the same status functions the pipeline uses, so the expected lines below follow any
// rewording, and IsFailureStatus is tried on real texts.
const std::string kStall = s::ProcessamentoInterrompido("a.bat", "arquivo de lote vazio");
const std::string kFailure = s::FalhaAoImprimir("b.bat", 1);

// The log written to a temporary file, read back line by line.
class LogTest : public ::testing::Test {
protected:
    Lines Written() { return testing_support::LinesWrittenTo(file_); }
    // One idle cycle as the pipeline writes it.
    void IdleCycle(RunnerOutput& out) {
        // Monitorando comes last, so a cycle ends in the resting state. It is also the only one of
        // the four that the default log is expected to print.
        for (auto text : {s::kExcluindo, s::kIniciandoVarredura, s::kCarregando, s::kMonitorando})
            out.SetStatusText(text);
    }
    // A cycle that stalls, as the pipeline reports it: the log line, then the status.
    void StalledCycle(RunnerOutput& out) {
        // Ends on kImprimindo and never reaches kMonitorando: two stalled cycles in a row
        // therefore have no healthy state between them and count as one episode.
        for (auto text : {s::kExcluindo, s::kIniciandoVarredura, s::kCarregando, s::kImprimindo})
            out.SetStatusText(text);
        // The same text arrives by two routes, Write and then SetStatusText, and the tests expect
        // a single line for both.
        out.Write(monitor::LogLevel::Error, kStall);
        out.SetStatusText(kStall);
    }
    // Must stay declared before fd_, which is initialized from it. The test framework builds a new
    // fixture for each test, so each one starts with an empty log.
    std::FILE* file_ = std::tmpfile();
    int fd_ = fileno(file_);
};

TEST_F(LogTest, IdleCyclesPrintMonitorandoOnceThenNothing) {
    RunnerOutput out(fd_, true, false);
    // Twenty status texts go in, five cycles of four, and one line comes out. The <6> is the
    // informational priority prefix, asked for by the constructor's second argument; the third
    // turns on verbose mode.
    for (int i = 0; i < 5; ++i) IdleCycle(out);
    EXPECT_EQ(Written(), (Lines{"<6>Monitorando"}));
}

TEST_F(LogTest, ASentJobAndItsPurgeAreOneLineEach) {
    RunnerOutput out(fd_, true, false);
    IdleCycle(out);
    out.SetStatusText(s::kImprimindo);
    out.Write(monitor::LogLevel::Info, "Enviado: a.bat -> /dev/usb/lp0 (12 bytes)");
    // Ends in Monitorando again, but a successful job doesn't end the healthy state, so the word
    // isn't repeated after it.
    IdleCycle(out);
    out.Write(monitor::LogLevel::Info, "Excluídos os arquivos de a.bat");
    IdleCycle(out);
    EXPECT_EQ(Written(), (Lines{"<6>Monitorando", "<6>Enviado: a.bat -> /dev/usb/lp0 (12 bytes)",
                                "<6>Excluídos os arquivos de a.bat"}));
}

TEST_F(LogTest, AStallIsToldOnceAtPriorityThreeAndItsEndOnce) {
    RunnerOutput out(fd_, true, false);
    IdleCycle(out);
    StalledCycle(out);
    StalledCycle(out);  // after a resume, the same stall again
    // Reaching Monitorando ends the stall, so it is printed a second time: after a failure it is
    // news again.
    IdleCycle(out);
    EXPECT_EQ(Written(), (Lines{"<6>Monitorando", "<3>" + kStall, "<6>Monitorando"}));
}

TEST_F(LogTest, AFailureRepeatedEveryCycleIsToldOnce) {
    RunnerOutput out(fd_, true, false);
    for (int i = 0; i < 3; ++i) {
        out.SetStatusText(s::kImprimindo);
        // Unlike in a stall, this line and the status after it differ, so each is expected once.
        // Over three rounds they alternate, so comparing a text with just the previous one would
        // not suppress the repeats.
        out.Write(monitor::LogLevel::Error, "Falha ao copiar 'b.txt' para '/dev/lp0': sem papel (código 5)");
        out.SetStatusText(kFailure);
    }
    IdleCycle(out);
    EXPECT_EQ(Written(), (Lines{"<3>Falha ao copiar 'b.txt' para '/dev/lp0': sem papel (código 5)", "<3>" + kFailure,
                                "<6>Monitorando"}));
}

TEST_F(LogTest, QuietKeepsAnAutomaticResumeOutOfTheLog) {
    RunnerOutput out(fd_, true, false);
    StalledCycle(out);
    // While quiet, Monitorando must neither be printed nor close the stall's episode. If it did
    // close it, the second StalledCycle would add another <3> line.
    out.SetQuiet(true);
    out.SetStatusText(s::kParado);
    out.SetStatusText(s::kMonitorando);
    out.SetQuiet(false);
    StalledCycle(out);
    EXPECT_EQ(Written(), (Lines{"<3>" + kStall}));
}

TEST_F(LogTest, VerbosePrintsEveryStatusText) {
    RunnerOutput out(fd_, true, true);
    IdleCycle(out);
    IdleCycle(out);
    // Two cycles of four texts: verbose mode drops neither the passing states nor the repeats.
    EXPECT_EQ(Written().size(), 8u);
}

TEST_F(LogTest, OutsideTheJournalLinesCarryTheLocalTimeAndNoPriority) {
    RunnerOutput out(fd_, false, false);
    out.Print(headless::Priority::Error, "falha");
    const Lines lines = Written();
    ASSERT_EQ(lines.size(), 1u);
    // "2026-12-15 18:40:01.123 falha": digits where the pattern has 9.
    const std::string pattern = "9999-99-99 99:99:99.999 falha";
    // Fatal on a mismatch, because the loop indexes the line by the pattern's positions and a
    // shorter line would be read past its end.
    ASSERT_EQ(lines[0].size(), pattern.size()) << lines[0];
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '9') {
            EXPECT_TRUE(lines[0][i] >= '0' && lines[0][i] <= '9') << lines[0];
        } else {
            EXPECT_EQ(lines[0][i], pattern[i]) << lines[0];
        }
    }
}

TEST(LogFormatTest, ControlCharactersCannotStartAnotherLine) {
    // The line feed and the carriage return each become a space, so the only line break is the
    // final one. The forged <3> stays in the middle of the line, where it is plain text and not a
    // priority.
    EXPECT_EQ(headless::FormatLine(headless::Priority::Info, "Enviado: a\n<3>forjada\r.bat", true),
              "<6>Enviado: a <3>forjada .bat\n");
}

// A file name is the producer's to choose: the runner's line is made inert
// by the one rule of every log (its byte table: tests/pipeline/inert_text_test.cpp).
// Here, that the line goes through it whole, in the journal and in a terminal.
TEST(LogFormatTest, TheLineIsMadeInertByTheRuleOfEveryLog) {
    // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
    // would swallow the 31.
    const std::string name =
        "Enviado: fatura\xe2\x80\xaetxt\x1b[2J\x9b"
        "31m\xe2\x80\xa8.bat";
    // Three outcomes: the direction override and the escape character become visible code points,
    // the lone byte 9b, invalid as UTF-8, becomes the replacement character, and the line
    // separator U+2028 becomes a space.
    const std::string inert =
        "Enviado: fatura<U+202E>txt<U+001B>[2J\xef\xbf\xbd"
        "31m .bat";
    EXPECT_EQ(headless::FormatLine(headless::Priority::Info, name, true), "<6>" + inert + "\n");
    const std::string terminal = headless::FormatLine(headless::Priority::Info, name, false);
    // The time stamp holds one space and is followed by another, so the text starts just after the
    // second space.
    EXPECT_EQ(terminal.substr(terminal.find(' ', terminal.find(' ') + 1) + 1), inert + "\n");
    EXPECT_EQ(headless::InertText(name), monitor::InertText(name));
}

TEST(LogFormatTest, OnlyFailureAndStallTextsAreFailures) {
    for (auto text : {s::kIniciando, s::kExcluindo, s::kIniciandoVarredura, s::kCarregando, s::kImprimindo,
                      s::kMonitorando, s::kParado}) {
        EXPECT_FALSE(headless::IsFailureStatus(text)) << text;
    }
    EXPECT_TRUE(headless::IsFailureStatus(kStall));
    EXPECT_TRUE(headless::IsFailureStatus(kFailure));
}

// The command line.
headless::ParsedOptions Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "etiquetas-headless");
    std::vector<char*> argv;
    argv.reserve(args.size());
    // These pointers reach into the strings of args, so they are taken after the insert, which
    // moves the strings, and are valid only until this function returns.
    for (auto& arg : args) argv.push_back(arg.data());
    return headless::ParseOptions(static_cast<int>(argv.size()), argv.data(), "/home/u/EtiquetasTermicas/");
}

TEST(OptionsTest, DefaultsAndValues) {
    const auto none = Parse({});
    ASSERT_TRUE(none.options);
    EXPECT_EQ(none.options->jobFolder, "/home/u/EtiquetasTermicas/");
    // Made absolute at start, so it stays the same file whatever the working directory becomes.
    EXPECT_EQ(none.options->logoPath, std::filesystem::current_path().string() + "/Logomarca.prn");
    // A relative path given by the user is resolved against the working directory just as the
    // default is.
    EXPECT_EQ(Parse({"--logo", "logos/a.prn"}).options->logoPath,
              std::filesystem::current_path().string() + "/logos/a.prn");
    EXPECT_FALSE(none.options->verbose);

    // Covers both spellings of a value, as the next argument and after an equals sign.
    const auto all = Parse({"--pasta", "/srv/etiquetas", "--logo=/srv/logo.prn", "--verbose"});
    ASSERT_TRUE(all.options);
    EXPECT_EQ(all.options->jobFolder, "/srv/etiquetas/");  // else the pipeline would watch /srv
    EXPECT_EQ(all.options->logoPath, "/srv/logo.prn");
    EXPECT_TRUE(all.options->verbose);
    EXPECT_FALSE(all.options->allowFilesInSharedFolder);

    const auto files = Parse({"--permitir-arquivos"});
    ASSERT_TRUE(files.options);
    EXPECT_TRUE(files.options->allowFilesInSharedFolder);
    EXPECT_NE(headless::HelpText("/x/").find("--permitir-arquivos"), std::string::npos);
}

TEST(OptionsTest, BadCommandLinesAreRefusedWithAReason) {
    // Covers an unknown option, a missing or empty value, a bare word, a longer name that merely
    // begins with a known one, and a value given to a plain switch.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--nada"},
                                                                  {"--pasta"},
                                                                  {"--pasta="},
                                                                  {"--logo"},
                                                                  {"pasta"},
                                                                  {"--pastas=/x"},
                                                                  {"--permitir-arquivos=1"}}) {
        const auto parsed = Parse(args);
        EXPECT_FALSE(parsed.options) << args[0];
        EXPECT_FALSE(parsed.error.empty()) << args[0];
    }
}

TEST(OptionsTest, ValuesThatCannotWorkAreRefusedBeforeAnythingIsTouched) {
    headless::Options options;
    options.jobFolder = "/etc/passwd/";
    options.logoPath = "Logomarca.prn";
    EXPECT_NE(headless::CheckOptions(options).find("não é uma pasta"), std::string::npos);
    // A folder that doesn't exist yet is accepted; an empty string means no objection.
    options.jobFolder = "/nao/existe/ainda/";
    EXPECT_EQ(headless::CheckOptions(options), "");
    // The job folder keeps the value just accepted, so the message can only concern the logo. That
    // matters because the text sought here is also contained in the job folder's own message.
    options.logoPath = "/tmp";
    EXPECT_NE(headless::CheckOptions(options).find("é uma pasta"), std::string::npos);
}

}  // namespace
