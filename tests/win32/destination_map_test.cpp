// The Windows destination map: what its values mean and which are left out (named in the log), the read of a real
// registry key (Wine's, a scratch key), the change notification and the re-read at a resume, and the copy to a mapped
// destination from a job folder that may only print.
#include "app/destination_map.h"
#include "app/printing_file_system.h"
#include "monitor/logo_merge.h"
#include "platform/win32/files.h"
#include "platform/win32/text.h"
#include "support/fakes.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using app::win32::BuildDestinationMap;
using app::win32::DestinationMap;
using app::win32::MappedTarget;
using app::win32::RegistryText;
using Kind = MappedTarget::Kind;

struct ValueCase {
    const wchar_t* name;
    DWORD type;
    const wchar_t* data;
    const char* expected;  // taken: the target's kind and name, as "Printer:Zebra"; left out: part of why
    bool taken;
};

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Printer: return "Printer";
        case Kind::Port: return "Port";
        case Kind::SharedPrinter: return "SharedPrinter";
        case Kind::Nul: return "Nul";
    }
    return "?";
}

TEST(DestinationMapValues, MeanAPrinterAPortAShareOrNulAndAnythingElseIsLeftOutByName) {
    const ValueCase cases[] = {
        {L"ZEBRA", REG_SZ, L"impressora:Zebra ZT230", "Printer:Zebra ZT230", true},
        {L"LPT1", REG_SZ, L"  IMPRESSORA:  Balcão \t", "Printer:Balcão", true},
        {L"LPT2", REG_SZ, L"impressora:\\\\servidor\\Zebra", "Printer:\\\\servidor\\Zebra", true},
        {L"\\\\servidor\\Zebra", REG_SZ, L"COM3", "Port:COM3", true},
        {L"COM1", REG_SZ, L"\\\\.\\COM12", "Port:\\\\.\\COM12", true},
        {L"LPT3", REG_EXPAND_SZ, L"lpt1:", "Port:lpt1:", true},
        {L"PRN", REG_SZ, L"\\\\servidor\\Zebra", "SharedPrinter:\\\\servidor\\Zebra", true},
        {L"TESTE", REG_SZ, L"nul", "Nul:nul", true},
        // A file, a file on a share or a pipe is never a target: the map only leads to printers.
        {L"RUIM", REG_SZ, L"C:\\saida.prn", "não é um alvo conhecido", false},
        {L"PASTA", REG_SZ, L"\\\\servidor\\pasta\\a.prn", "não é um alvo conhecido", false},
        {L"CANO", REG_SZ, L"\\\\.\\pipe\\etiquetas", "não é um alvo conhecido", false},
        {L"VAZIO", REG_SZ, L"   ", "falta o alvo", false},
        {L"SEMNOME", REG_SZ, L"impressora:  ", "falta o nome da impressora", false},
        {L"CONTROLE", REG_SZ, L"impressora:Zebra\x1b[2J", "caractere de controle", false},
        {L"NUMERO", REG_DWORD, L"", "REG_SZ", false},
        {L"", REG_SZ, L"COM3", "sem nome", false},
    };
    for (const ValueCase& c : cases) {
        const std::string name = platform::win32::Narrow(c.name);
        SCOPED_TRACE(name);
        const auto reading = BuildDestinationMap({RegistryText{c.name, c.type, c.data}});
        EXPECT_FALSE(reading.failure.has_value());
        if (c.taken) {
            ASSERT_EQ(reading.map.Mappings().size(), 1u);
            EXPECT_TRUE(reading.ignored.empty()) << reading.ignored.front();
            const MappedTarget& target = reading.map.Mappings().front().target;
            EXPECT_EQ(std::string(KindName(target.kind)) + ":" + target.name, c.expected);
            EXPECT_EQ(reading.map.Mappings().front().destination, name);
        } else {
            EXPECT_TRUE(reading.map.Mappings().empty());
            ASSERT_EQ(reading.ignored.size(), 1u);
            const std::string shown = name.empty() ? "(Padrão)" : name;
            EXPECT_NE(reading.ignored.front().find("O valor '" + shown + "'"), std::string::npos)
                << reading.ignored.front();
            EXPECT_NE(reading.ignored.front().find(c.expected), std::string::npos) << reading.ignored.front();
        }
    }
}

TEST(DestinationMapValues, TwoValuesForOneDestinationAreBothLeftOutAndTheRestIsKept) {
    const auto reading = BuildDestinationMap({{L"LPT1", REG_SZ, L"COM3"},
                                              {L"ZEBRA", REG_SZ, L"impressora:Zebra"},
                                              {L"lpt1:", REG_SZ, L"COM4"},
                                              {L"\\\\.\\LPT1", REG_SZ, L"NUL"}});
    ASSERT_EQ(reading.map.Mappings().size(), 1u);
    ASSERT_EQ(reading.ignored.size(), 1u);
    EXPECT_NE(reading.ignored.front().find("'LPT1', 'lpt1:' e '\\\\.\\LPT1'"), std::string::npos)
        << reading.ignored.front();
    EXPECT_EQ(reading.map.Find("LPT1"), nullptr) << "nobody can tell which of the three was meant";
    // The rule both platforms' maps share decides what a batch file's destination finds.
    ASSERT_NE(reading.map.Find(" zebra"), nullptr);
    EXPECT_EQ(reading.map.Find("zebra")->name, "Zebra");
}

// A scratch key of this process's own under HKEY_CURRENT_USER, removed at both ends.
class ScratchKey : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, parent.c_str()); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, parent.c_str()); }

    void Set(const std::wstring& name, const std::wstring& data, bool withTerminatingNul = true) const {
        const auto bytes = static_cast<DWORD>((data.size() + (withTerminatingNul ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), REG_SZ, data.c_str(), bytes),
                  ERROR_SUCCESS);
    }

    const std::wstring parent = L"Software\\EtiquetasTermicasTests-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring key = parent + L"\\Destinos";
};

using DestinationMapRegistry = ScratchKey;

TEST_F(DestinationMapRegistry, ReadsEveryValueOfTheKeyAndAMissingKeyIsAnEmptyMap) {
    const auto missing = app::win32::ReadDestinationMap(key);
    EXPECT_FALSE(missing.failure.has_value());
    EXPECT_TRUE(missing.map.Mappings().empty());
    EXPECT_TRUE(missing.ignored.empty());

    Set(L"ZEBRA", L"impressora:Zebra");
    Set(L"LPT1", L"COM3", false);
    // Longer than the first buffers the read tries: read again with room for them.
    const std::wstring longName(300, L'N');
    const std::wstring longPrinter(1500, L'P');
    Set(longName, L"impressora:" + longPrinter);
    const DWORD number = 3;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"RUIM", REG_DWORD, &number, sizeof number),
              ERROR_SUCCESS);

    const auto reading = app::win32::ReadDestinationMap(key);
    EXPECT_FALSE(reading.failure.has_value());
    ASSERT_EQ(reading.map.Mappings().size(), 3u);
    ASSERT_NE(reading.map.Find("lpt1"), nullptr);
    EXPECT_EQ(reading.map.Find("lpt1")->name, "COM3") << "data stored without its NUL";
    ASSERT_NE(reading.map.Find("zebra"), nullptr);
    EXPECT_EQ(reading.map.Find("zebra")->name, "Zebra");
    ASSERT_NE(reading.map.Find(platform::win32::Narrow(longName)), nullptr);
    EXPECT_EQ(reading.map.Find(platform::win32::Narrow(longName))->name, platform::win32::Narrow(longPrinter));
    ASSERT_EQ(reading.ignored.size(), 1u);
    EXPECT_NE(reading.ignored.front().find("'RUIM'"), std::string::npos) << reading.ignored.front();
}

class DestinationMapKeeperTest : public ScratchKey {
protected:
    // Looks again before each scan cycle until the notification arrives: Windows signals it right after the
    // change, but not from inside the call that made it.
    bool RefreshUntil(const std::function<bool()>& seen) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            keeper.Refresh();
            if (seen()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    testing_support::CollectingLog log;
    std::vector<DestinationMap> applied;
    app::win32::DestinationMapKeeper keeper{[this](DestinationMap map) { applied.push_back(std::move(map)); }, &log,
                                            key};
};

TEST_F(DestinationMapKeeperTest, LogsTheMapAtStartFollowsEveryChangeAndRereadsAtAResume) {
    keeper.Start();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(applied.back().Mappings().empty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines.back().find("Destinos), lido ao iniciar: vazio"), std::string::npos) << log.lines.back();
    platform::win32::UniqueKey made;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, made.Out()), ERROR_SUCCESS)
        << "the key is made at start, ready for values";

    // Nothing changed: nothing read, nothing said.
    keeper.Refresh();
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_EQ(log.lines.size(), 1u);

    Set(L"ZEBRA", L"impressora:Zebra");
    ASSERT_TRUE(RefreshUntil([&] { return applied.size() == 2; })) << "the change was never noticed";
    EXPECT_NE(applied.back().Find("ZEBRA"), nullptr);
    EXPECT_EQ(log.Matching("alterado: ZEBRA -> impressora:Zebra."), 1);

    // A change that leaves the values as they were (a subkey, which the map does not read): read again, but
    // nothing new to say.
    platform::win32::UniqueKey subkey;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\Notas").c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              subkey.Out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_TRUE(RefreshUntil([&] { return applied.size() == 3; }));
    EXPECT_EQ(log.lines.size(), 2u);

    Set(L"RUIM", L"C:\\saida.prn");
    ASSERT_TRUE(RefreshUntil([&] { return log.Matching("'RUIM'") == 1; })) << "the bad value was not named";
    EXPECT_NE(applied.back().Find("ZEBRA"), nullptr) << "a bad value leaves the good ones in use";

    // The whole key deleted: an empty map, and the key watched again once it is there anew.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()), ERROR_SUCCESS);
    ASSERT_TRUE(RefreshUntil([&] { return applied.back().Mappings().empty(); })) << "the deletion was not noticed";
    Set(L"LPT1", L"NUL");
    ASSERT_TRUE(RefreshUntil([&] { return applied.back().Find("LPT1:") != nullptr; }))
        << "a value in the key made again was not noticed";

    // Stop and start: read and told again, changed or not.
    const std::size_t before = log.lines.size();
    keeper.Reload();
    ASSERT_EQ(log.lines.size(), before + 1);
    EXPECT_NE(log.lines.back().find("relido ao retomar o processamento: LPT1 -> NUL."), std::string::npos)
        << log.lines.back();
}

// Mapped destinations are the owner's printers: a job folder that may only print still sends to them, and a
// destination without a value behaves exactly as before.
TEST(PrintingFileSystemTest, AMappedDestinationIsSentFromAFolderThatMayOnlyPrintAndTheRestIsAsBefore) {
    testing_support::TempFolder temp;
    const std::string label = "^XA^FDmapa^FS^XZ\r\n";
    temp.Write("job.txt", label);
    const auto native = platform::files::win32::MakeFileSystem({});
    app::win32::PrintingFileSystem files(*native, {});
    const std::string named = temp.PathOf("saida.prn");
    files.ReplaceMap(
        BuildDestinationMap({{L"ZEBRA", REG_SZ, L"NUL"}, {platform::win32::Widen(named), REG_SZ, L"nul:"}}).map);
    const monitor::CopyOptions shared{.printingOnly = true};

    const monitor::CopyResult zebra = monitor::SendFile(files, temp.PathOf("job.txt"), "zebra", shared);
    EXPECT_TRUE(zebra.Delivered()) << (zebra.failure ? zebra.failure->detail : "");
    EXPECT_EQ(zebra.bytesDelivered, label.size());
    EXPECT_EQ(zebra.note, "NUL");

    // Even a destination that reads like a file goes to the printer it is mapped to, and no file appears.
    const monitor::CopyResult file = monitor::SendFile(files, temp.PathOf("job.txt"), named, shared);
    EXPECT_TRUE(file.Delivered()) << (file.failure ? file.failure->detail : "");
    EXPECT_FALSE(temp.Exists("saida.prn"));

    const monitor::CopyResult unmapped =
        monitor::SendFile(files, temp.PathOf("job.txt"), temp.PathOf("outro.prn"), shared);
    ASSERT_TRUE(unmapped.failure.has_value());
    EXPECT_EQ(unmapped.failure->kind, monitor::FileErrorKind::Refused);
    EXPECT_FALSE(temp.Exists("outro.prn"));

    const monitor::CopyResult mine = monitor::SendFile(files, temp.PathOf("job.txt"), temp.PathOf("outro.prn"), {});
    EXPECT_TRUE(mine.Delivered()) << (mine.failure ? mine.failure->detail : "");
    EXPECT_EQ(temp.Read("outro.prn"), label);
}

}  // namespace
