// The lock at start-up is never silent: held or impossible to open, the log says which and why, at AVISO.
#include "app/job_folder_lock.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using app::win32::TakeJobFolderLock;
using monitor::LogLevel;
using testing_support::TempFolder;

// Keeps the messages with their levels in the order they came, so a test can check both what was
// said and that nothing more was said.
class RecordingLog final : public monitor::DiagnosticLog {
public:
    // The view is copied, since the characters behind it need not outlive the call.
    void Write(LogLevel level, std::string_view text) override { lines.emplace_back(level, std::string(text)); }
    std::vector<std::pair<LogLevel, std::string>> lines;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both judgements are handed in ready-made, so these tests need no real permissions on the folder.
// The shared one carries S-1-5-11 in its reason, which the held-lock test then looks for in the
// log.
const monitor::FolderJudgement kPrivate{false, "a pasta pertence a X"};
const monitor::FolderJudgement kShared{true, "a permissão herdada de Usuários autenticados (S-1-5-11) permite excluir"};

TEST(JobFolderLock, AFreeFolderIsTakenWithoutAWord) {
    TempFolder temp;
    RecordingLog log;
    // The returned lock is a temporary and is let go at the end of this statement; nothing here
    // needs it held.
    EXPECT_NE(TakeJobFolderLock(temp.Text(), kPrivate, &log), nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST(JobFolderLock, AHeldLockIsAWarningThatNamesItAndInASharedFolderAnotherAccount) {
    for (const monitor::FolderJudgement& judgement : {kPrivate, kShared}) {
        SCOPED_TRACE(judgement.shared ? "shared folder" : "private folder");
        // A new folder for each round, declared before the lock so that it outlives it.
        TempFolder temp;
        // Held by this same process: the refusal comes from the file being open, whoever asks for
        // it.
        const auto first = platform::instance::TryLockJobFolder(temp.Text());
        ASSERT_NE(first, nullptr);
        RecordingLog log;
        EXPECT_EQ(TakeJobFolderLock(temp.Text(), judgement, &log), nullptr);
        // Fatal, because lines[0] below needs an entry to refer to.
        ASSERT_EQ(log.lines.size(), 1u);
        const auto& [level, text] = log.lines[0];
        EXPECT_EQ(level, LogLevel::Warning);
        EXPECT_TRUE(Contains(text, temp.Text() + ".etiquetas-monitor.lock")) << text;
        EXPECT_TRUE(Contains(text, "está em uso")) << text;
        // Compared with the flag instead of expected true: in the private round both phrases must
        // be missing, in the shared round both must be there.
        EXPECT_EQ(Contains(text, "Outra conta"), judgement.shared) << text;
        EXPECT_EQ(Contains(text, "S-1-5-11"), judgement.shared) << text;
    }
}

// What another account can leave in a shared folder: a folder where the lock
// file should be.
TEST(JobFolderLock, ALockThatCannotBeOpenedIsAWarningWithItsCauseAndStillAnError) {
    for (const monitor::FolderJudgement& judgement : {kPrivate, kShared}) {
        SCOPED_TRACE(judgement.shared ? "shared folder" : "private folder");
        TempFolder temp;
        // A folder cannot be opened as a file, so the open fails with ERROR_ACCESS_DENIED, which
        // is 5; the text looked for below is thus "(código 5)".
        temp.MakeFolder(".etiquetas-monitor.lock");
        RecordingLog log;
        // An exception here, against the null pointer of a held lock, keeps "cannot tell" apart
        // from "another one runs". The warning has to be logged before the exception leaves.
        EXPECT_THROW(TakeJobFolderLock(temp.Text(), judgement, &log), std::system_error);
        ASSERT_EQ(log.lines.size(), 1u);
        const auto& [level, text] = log.lines[0];
        EXPECT_EQ(level, LogLevel::Warning);
        EXPECT_TRUE(Contains(text, "Não foi possível abrir o arquivo de trava")) << text;
        // Built piece by piece: GCC 12's 32-bit build warns (falsely) about overlapping copies in a + b + c.
        std::string code = "(código ";
        code += std::to_string(ERROR_ACCESS_DENIED);
        code += ')';
        EXPECT_TRUE(Contains(text, code)) << text;
        EXPECT_EQ(Contains(text, "Outra conta"), judgement.shared) << text;
    }
}

// A hard link planted under the lock file's name: the warning says what it is.
TEST(JobFolderLock, ALinkUnderTheLockFilesNameIsTold) {
    TempFolder temp;
    temp.Write("alheio.txt", "de outra pessoa");
    const std::wstring victim = testing_support::FromUtf8(temp.PathOf("alheio.txt")).wstring();
    const std::wstring lock = testing_support::FromUtf8(temp.PathOf(".etiquetas-monitor.lock")).wstring();
    // From here on both names lead to one file with two links, which is what the lock has to
    // notice. Without the link the lock would simply be taken and nothing thrown.
    ASSERT_TRUE(CreateHardLinkW(lock.c_str(), victim.c_str(), nullptr)) << GetLastError();
    RecordingLog log;
    EXPECT_THROW(TakeJobFolderLock(temp.Text(), kShared, &log), std::system_error);
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string& text = log.lines[0].second;
    EXPECT_TRUE(Contains(text, "o arquivo de trava é outro nome (um link físico)")) << text;
    EXPECT_TRUE(Contains(text, "Outra conta")) << text;
}

}  // namespace
