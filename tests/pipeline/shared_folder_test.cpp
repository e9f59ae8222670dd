// The job folder as a trust boundary, as the scan cycle applies it: a folder
// judged shared sends only to printers unless its owner opted in to files; a
// refused job is a failed job whose files stay; the log tells the judgement
// when it changes and, once per episode, why a job was refused and what to do.
#include "monitor/scan_cycle.h"
#include "support/native.h"
#include "support/pipeline_fixture.h"

#include <gtest/gtest.h>

namespace {

const monitor::FolderJudgement kPrivate{false, "só o dono grava nela"};
const monitor::FolderJudgement kShared{true, "outros usuários podem gravar nela; chmod 700 /pasta"};

class SharedFolderTest : public testing_support::PipelineFixture {
protected:
    SharedFolderTest() {
        // Made before the first cycle, which judges the folder it finds.
        temp.MakeFolder("jobs");
        // The copy's own refusal, as each platform's copy makes it for a
        // destination that is no printer: here, anything under out/.
        files.copyRefusal = [this](const std::string& to,
                                   const monitor::CopyOptions& options) -> std::optional<monitor::FileFailure> {
            if (!options.printingOnly || to.rfind(temp.PathOf("out"), 0) != 0) return std::nullopt;
            return monitor::RefusedFailure(monitor::Refusal::SharedFolder, "não é uma impressora");
        };
    }

    // A job sent wherever the test says, its data named after it.
    void DropJob(const std::string& name, const std::string& destination) {
        DropJobTo(name, "dados " + name, destination);
    }
    void RemoveJob(const std::string& name) {
        std::filesystem::remove(testing_support::FromUtf8(Job(name + ".bat")));
        std::filesystem::remove(testing_support::FromUtf8(Job(name + ".txt")));
    }
    void Cycle() { RunCycleAfter(2000); }
    // A device every platform's copy takes from a folder that may only print.
    std::string Printer() const { return files.Style() == monitor::PathStyle::Windows ? "NUL" : "/dev/null"; }
    std::string OptIn() const {
        return files.Style() == monitor::PathStyle::Windows
                   ? "PermitirArquivos = 1 em HKCU\\Software\\EtiquetasTermicas"
                   : "--permitir-arquivos";
    }
};

// Whether the copy is told to print only, and what comes of a job to a file.
struct PolicyCase {
    const char* name;
    monitor::FolderJudgement judgement;
    bool filesAllowed;
    bool printingOnly;
};

class PolicyTest : public SharedFolderTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, TheCopyIsToldToPrintOnlyExactlyInASharedFolderWithoutTheOptIn) {
    files.judgement = GetParam().judgement;
    pipeline.SetFilesAllowedInSharedFolder(GetParam().filesAllowed);
    DropJob("a", temp.PathOf("out/a.prn"));
    DropJob("b", Printer());
    Cycle();

    ASSERT_EQ(files.asked.size(), 2u);
    for (const auto& asked : files.asked) EXPECT_EQ(asked.printingOnly, GetParam().printingOnly) << asked.to;
    ASSERT_FALSE(files.copies.empty());
    EXPECT_EQ(files.copies.back().to, Printer());
    EXPECT_EQ(temp.Exists("out/a.prn"), !GetParam().printingOnly);
    EXPECT_EQ(pipeline.Register().Count(), GetParam().printingOnly ? 1u : 2u);
    EXPECT_EQ(log.Matching("Recusado: a.bat"), GetParam().printingOnly ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolicyTest,
                         ::testing::Values(PolicyCase{"Private", kPrivate, false, false},
                                           PolicyCase{"PrivateWithOptIn", kPrivate, true, false},
                                           PolicyCase{"Shared", kShared, false, true},
                                           PolicyCase{"SharedWithOptIn", kShared, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedFolderTest, ARefusedJobIsAFailedJobThatKeepsItsFilesAndTurnsTheStatusRed) {
    files.judgement = kShared;
    DropJob("a", temp.PathOf("out/a.prn"));
    Cycle();

    EXPECT_FALSE(temp.Exists("out/a.prn"));
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));
    EXPECT_TRUE(temp.Exists("jobs/a.txt"));
    EXPECT_EQ(pipeline.Register().Count(), 0u);
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat.");
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
    EXPECT_TRUE(window.timer.enabled) << "a refused job is no stall";

    // Tried again in the next cycle, and refused again while the folder stays shared.
    Cycle();
    EXPECT_EQ(files.asked.size(), 2u);
    EXPECT_FALSE(temp.Exists("out/a.prn"));
}

// Refused jobs in a shared folder: each job is named once per episode of its
// own; why and what to do once per episode of refusals, which ends with a
// cycle that refuses nothing.
TEST_F(SharedFolderTest, WhyAJobWasRefusedAndWhatToDoIsToldOncePerEpisode) {
    files.judgement = kShared;
    DropJob("a", temp.PathOf("out/a.prn"));
    Cycle();
    Cycle();
    DropJob("b", temp.PathOf("out/b.prn"));
    Cycle();

    EXPECT_EQ(log.Matching("Recusado: a.bat -> " + temp.PathOf("out/a.prn") + ": não é uma impressora (código 0)"), 1);
    EXPECT_EQ(log.Matching("Recusado: b.bat"), 1);
    const std::string why = "Por que a pasta é compartilhada: " + kShared.fixedReason;
    EXPECT_EQ(log.Matching(why), 1);
    EXPECT_EQ(log.Matching(OptIn()), 1);

    RemoveJob("a");
    RemoveJob("b");
    Cycle();  // nothing refused: the episode is over
    DropJob("c", temp.PathOf("out/c.prn"));
    Cycle();
    EXPECT_EQ(log.Matching(why), 2);
}

TEST_F(SharedFolderTest, TheJudgementIsLoggedAtTheFirstCycleAndWhenItChanges) {
    const std::string folder = temp.PathOf("jobs/");
    const struct {
        monitor::FolderJudgement judgement;
        bool filesAllowed;
        std::vector<std::string> logged;
    } steps[] = {
        {kPrivate, false, {"A pasta de trabalhos " + folder + " é particular: só o dono grava nela."}},
        {kPrivate, false, {}},
        {kShared,
         false,
         {"A pasta de trabalhos " + folder + " é compartilhada: " + kShared.fixedReason + ". Os trabalhos"}},
        {kShared, false, {}},
        {kPrivate, false, {"é particular"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.judgement.fixedReason);
        files.judgement = step.judgement;
        log.lines.clear();
        Cycle();
        ASSERT_EQ(log.lines.size(), step.logged.size());
        for (std::size_t i = 0; i < step.logged.size(); ++i) {
            EXPECT_NE(log.lines[i].find(step.logged[i]), std::string::npos) << log.lines[i];
        }
        ASSERT_TRUE(pipeline.FolderJudged());
        EXPECT_EQ(*pipeline.FolderJudged(), step.judgement);
    }
}

// The folder is judged at every cycle (on Windows on the window's thread);
// its text, which names accounts, is made only when the log needs it.
TEST_F(SharedFolderTest, TheReasonIsMadeOnlyWhenTheLogTellsIt) {
    int made = 0;
    const auto judged = [&made](const std::string& facts) {
        monitor::FolderJudgement judgement;
        judgement.shared = true;
        judgement.facts = facts;
        judgement.explain = [&made, facts] {
            ++made;
            return "segundo os fatos " + facts;
        };
        return judgement;
    };
    files.judgement = judged("grupo 0775");
    Cycle();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(log.Matching("é compartilhada: segundo os fatos grupo 0775. Os trabalhos"), 1);
    for (int cycle = 0; cycle < 20; ++cycle) Cycle();
    EXPECT_EQ(made, 1) << "the same facts judged again made the text again";

    // A refusal explains itself once, with the text made then.
    DropJob("a", temp.PathOf("out/a.prn"));
    Cycle();
    Cycle();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(log.Matching("Por que a pasta é compartilhada: segundo os fatos grupo 0775"), 1);

    files.judgement = judged("outros 0777");
    Cycle();
    EXPECT_EQ(log.Matching("é compartilhada: segundo os fatos outros 0777. Os trabalhos"), 1);
}

TEST_F(SharedFolderTest, WithTheOptInASharedFolderIsLoggedAsSharedWithFilesAllowed) {
    files.judgement = kShared;
    pipeline.SetFilesAllowedInSharedFolder(true);
    Cycle();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("é compartilhada: " + kShared.fixedReason), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("permitidos por"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find(OptIn()), std::string::npos) << log.lines[0];
}

// A refusal the copy makes for its own reasons in a private folder is no
// shared-folder refusal: it is told as the copy's failure.
TEST_F(SharedFolderTest, ARefusalInAPrivateFolderIsToldAsTheCopysOwnFailure) {
    files.judgement = kPrivate;
    files.copyRefusal = [](const std::string&, const monitor::CopyOptions&) {
        return std::optional<monitor::FileFailure>(
            monitor::RefusedFailure(monitor::Refusal::Link, "o arquivo de dados é um link simbólico", 40));
    };
    DropJob("a", temp.PathOf("out/a.prn"));
    Cycle();
    EXPECT_EQ(log.Matching("Recusado"), 0);
    EXPECT_EQ(log.Matching("o arquivo de dados é um link simbólico (código 40)"), 1);
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat.");
}

}  // namespace
