// The destination map: which lines it takes and what they mean, which it
// refuses and how the refusal names the line. How a batch file's destination
// finds its line is the rule both platforms' maps share
// (tests/pipeline/destination_match_test.cpp).
#include "app/headless/destination_map.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using headless::DestinationMap;
using headless::ParseDestinationMap;
using headless::PrinterTarget;
using Kind = PrinterTarget::Kind;

// Feeds map text to ParseDestinationMap and map files to ReadDestinationMap, then checks either
// the mappings that come back or the wording of the refusal. Most cases are table rows that hold
// an input beside its expected result, with one parameterised body per table. A body asserts that
// the reading has a map before it looks inside, and prints the reading's error otherwise. The
// cases that need real files work in a temporary folder; the ownership ones also set permission
// modes there before the map is read. Two small helpers are tested directly: the default path and
// the check for Windows-only destinations.
struct GoodLine {
    const char* line;
    const char* destination;
    Kind kind;
    const char* where;  // path, host or queue
    // Compared for sockets only; device and queue rows carry 0 as a filler.
    std::uint16_t port;
};

class GoodLines : public ::testing::TestWithParam<GoodLine> {};

TEST_P(GoodLines, AreTakenWithTheirMeaning) {
    const GoodLine& c = GetParam();
    const auto reading = ParseDestinationMap(c.line, "destinos.conf");
    ASSERT_TRUE(reading.map) << reading.error;
    // An assertion rather than an expectation, because front() on an empty list is undefined.
    ASSERT_EQ(reading.map->Mappings().size(), 1u);
    const auto& mapping = reading.map->Mappings().front();
    EXPECT_EQ(mapping.destination, c.destination);
    EXPECT_EQ(mapping.line, 1);
    const PrinterTarget& target = mapping.target;
    EXPECT_EQ(target.kind, c.kind);
    // Only the fields that belong to the expected kind are compared, so a row says nothing about
    // what the target's other fields hold.
    switch (c.kind) {
        case Kind::Device: EXPECT_EQ(target.path, c.where); break;
        case Kind::Socket:
            EXPECT_EQ(target.host, c.where);
            EXPECT_EQ(target.port, c.port);
            break;
        case Kind::Cups: EXPECT_EQ(target.queue, c.where); break;
    }
}

// The rows fix the less obvious rules. A socket without a port gets 9100, and brackets around an
// IPv6 address are dropped: [::1]:9101 gives host ::1 and port 9101. A # after a space starts a
// comment, but /dev/zebra#2 keeps its own. Blanks around both sides and a final carriage return
// go, while the space inside "/tmp/fila etiquetas" stays. The scheme may be in capitals, and a
// UTF-8 byte order mark before the first destination is skipped.
INSTANTIATE_TEST_SUITE_P(
    DestinationMap, GoodLines,
    ::testing::Values(GoodLine{"LPT1 = /dev/usb/lp0", "LPT1", Kind::Device, "/dev/usb/lp0", 0},
                      GoodLine{"\\\\servidor\\Zebra = socket://192.168.0.20:9100", "\\\\servidor\\Zebra", Kind::Socket,
                               "192.168.0.20", 9100},
                      GoodLine{"ZEBRA = cups:Zebra", "ZEBRA", Kind::Cups, "Zebra", 0},
                      GoodLine{"COM1=socket://zebra-balcao", "COM1", Kind::Socket, "zebra-balcao", 9100},
                      GoodLine{"PRN = socket://[::1]:9101", "PRN", Kind::Socket, "::1", 9101},
                      GoodLine{"PRN = socket://[fe80::1]", "PRN", Kind::Socket, "fe80::1", 9100},
                      GoodLine{"  \tLPT2\t=\t/tmp/fila etiquetas  \r", "LPT2", Kind::Device, "/tmp/fila etiquetas", 0},
                      GoodLine{"LPT1 = /dev/usb/lp0 # a Zebra do balcão", "LPT1", Kind::Device, "/dev/usb/lp0", 0},
                      GoodLine{"LPT1 = /dev/zebra#2", "LPT1", Kind::Device, "/dev/zebra#2", 0},
                      GoodLine{"C:\\saida.prn = cups:Arquivo", "C:\\saida.prn", Kind::Cups, "Arquivo", 0},
                      GoodLine{"LPT1 = SOCKET://127.0.0.1:65535", "LPT1", Kind::Socket, "127.0.0.1", 65535},
                      GoodLine{"\xEF\xBB\xBFLPT1 = cups:Zebra", "LPT1", Kind::Cups, "Zebra", 0}));

struct BadLine {
    const char* text;
    const char* why;  // part of the message
};

class BadLines : public ::testing::TestWithParam<BadLine> {};

// The third line is the bad one in every case: the message names the file
// and that line, whatever came before it.
TEST_P(BadLines, AreRefusedNamingTheFileAndTheLine) {
    const BadLine& c = GetParam();
    const std::string text = "# impressoras da loja\nLPT1 = /dev/usb/lp0\n" + std::string(c.text) + "\nCOM1 = cups:X\n";
    const auto reading = ParseDestinationMap(text, "/home/ana/.config/etiquetas-headless/destinos.conf");
    EXPECT_FALSE(reading.map);
    // Searching backwards from position 0 can match at the start only, so this is a prefix test:
    // the file and line must open the message.
    EXPECT_EQ(reading.error.rfind("/home/ana/.config/etiquetas-headless/destinos.conf, linha 3: ", 0), 0u)
        << reading.error;
    EXPECT_NE(reading.error.find(c.why), std::string::npos) << reading.error;
}

// Ports 0 and 65536 lie just outside the accepted range, whose top, 65535, is among the good
// lines. An IPv6 address needs its brackets, since in ::1:9100 nothing tells the port from the
// address. A target that is only a comment counts as missing. In the last row lpt1: clashes with
// LPT1 because neither case nor the final colon makes a destination different.
INSTANTIATE_TEST_SUITE_P(
    DestinationMap, BadLines,
    ::testing::Values(
        BadLine{"LPT2 /dev/usb/lp1", "falta '='"}, BadLine{"= /dev/usb/lp1", "falta o destino"},
        BadLine{"LPT2 =", "falta o alvo"}, BadLine{"LPT2 = # comentário", "falta o alvo"},
        BadLine{"LPT2 = dev/usb/lp1", "não é um destino conhecido"},
        BadLine{"LPT2 = \\\\servidor\\Zebra", "não é um destino conhecido"},
        BadLine{"LPT2 = http://zebra:80", "não é um destino conhecido"}, BadLine{"LPT2 = socket://", "falta o nome"},
        BadLine{"LPT2 = socket://zebra:", "falta o número"}, BadLine{"LPT2 = socket://zebra:0", "não é uma porta"},
        BadLine{"LPT2 = socket://zebra:65536", "não é uma porta"},
        BadLine{"LPT2 = socket://zebra:91x", "não é uma porta"}, BadLine{"LPT2 = socket://zebra/ipp", "não é um nome"},
        BadLine{"LPT2 = socket://::1:9100", "não é um nome"}, BadLine{"LPT2 = socket://[::1", "falta o ']'"},
        BadLine{"LPT2 = socket://[zebra]", "IPv6"}, BadLine{"LPT2 = socket://[::1]9100", "':PORTA'"},
        BadLine{"LPT2 = cups:", "falta o nome da fila"}, BadLine{"LPT2 = cups:Fila/Zebra", "não é um nome de fila"},
        BadLine{"LPT2 = cups:Fila Zebra", "não é um nome de fila"},
        BadLine{"lpt1: = /dev/usb/lp1", "já foi mapeado na linha 2"}));

TEST(DestinationMapTest, CommentsAndBlankLinesOnlyMakeAnEmptyMap) {
    const auto reading = ParseDestinationMap("# nada ainda\n\n   \n\t# LPT1 = /dev/usb/lp0\n", "m");
    ASSERT_TRUE(reading.map) << reading.error;
    EXPECT_TRUE(reading.map->Mappings().empty());
    // Looking up a destination that has no line gives a null pointer, not an error; the
    // commented-out LPT1 does not count as a line for it.
    EXPECT_EQ(reading.map->Find("LPT1"), nullptr);
}

TEST(DestinationMapTest, LineNumbersCountEveryLineOfTheFile) {
    const auto reading = ParseDestinationMap("\r\n# a\r\nLPT1 = /dev/usb/lp0\r\n\r\nLPT1: = cups:Z\r\n", "m");
    EXPECT_EQ(reading.error, "m, linha 5: o destino LPT1: já foi mapeado na linha 3");
}

struct WindowsOnly {
    const char* destination;
    bool onlyWindows;
};

class WindowsOnlyDestinations : public ::testing::TestWithParam<WindowsOnly> {};

TEST_P(WindowsOnlyDestinations, AreNeverTakenForLinuxPaths) {
    EXPECT_EQ(headless::OnlyMeansSomethingOnWindows(GetParam().destination), GetParam().onlyWindows)
        << GetParam().destination;
}

// The false rows mark where the rule stops. LPT takes a single digit, so lpt9: is a Windows name
// and LPT10 an ordinary file name. A colon counts after a drive letter, as in d:saida.prn, but not
// inside /tmp/a:b. A backslash is enough even in a relative path such as saida\a.prn.
INSTANTIATE_TEST_SUITE_P(DestinationMap, WindowsOnlyDestinations,
                         ::testing::Values(WindowsOnly{"LPT1", true}, WindowsOnly{"lpt9:", true},
                                           WindowsOnly{"COM1", true}, WindowsOnly{"PRN", true},
                                           WindowsOnly{"\\\\.\\COM12", true}, WindowsOnly{"\\\\servidor\\Zebra", true},
                                           WindowsOnly{"\\\\servidor\\share\\a.prn", true},
                                           WindowsOnly{"C:\\etiquetas\\saida.prn", true},
                                           WindowsOnly{"d:saida.prn", true}, WindowsOnly{"saida\\a.prn", true},
                                           WindowsOnly{"/dev/usb/lp0", false}, WindowsOnly{"saida.prn", false},
                                           WindowsOnly{"LPT10", false}, WindowsOnly{"NUL", false},
                                           WindowsOnly{"/tmp/a:b", false}, WindowsOnly{"", false}));

TEST(DestinationMapTest, DefaultPathFollowsTheXdgRule) {
    EXPECT_EQ(headless::DefaultMapPath("/x/cfg", "/home/ana"), "/x/cfg/etiquetas-headless/destinos.conf");
    // A slash at the end of the configured folder must not be doubled in the result.
    EXPECT_EQ(headless::DefaultMapPath("/x/cfg/", "/home/ana"), "/x/cfg/etiquetas-headless/destinos.conf");
    // A null first argument stands for an unset variable, and the path then falls back to .config
    // under the home folder.
    EXPECT_EQ(headless::DefaultMapPath(nullptr, "/home/ana"), "/home/ana/.config/etiquetas-headless/destinos.conf");
    EXPECT_EQ(headless::DefaultMapPath("", "/home/ana"), "/home/ana/.config/etiquetas-headless/destinos.conf");
    // A relative value is not a valid one.
    EXPECT_EQ(headless::DefaultMapPath("cfg", "/home/ana"), "/home/ana/.config/etiquetas-headless/destinos.conf");
}

TEST(DestinationMapTest, AMissingFileIsAnEmptyMapUnlessItWasNamed) {
    testing_support::TempFolder temp;
    const std::string missing = temp.PathOf("destinos.conf");
    // The second argument tells whether the path was named explicitly. With false, a missing file
    // is an acceptable state and gives an empty map that still remembers where it was looked for.
    const auto byDefault = headless::ReadDestinationMap(missing, false);
    ASSERT_TRUE(byDefault.map) << byDefault.error;
    EXPECT_TRUE(byDefault.map->Mappings().empty());
    EXPECT_EQ(byDefault.map->Source(), missing);

    const auto named = headless::ReadDestinationMap(missing, true);
    EXPECT_FALSE(named.map);
    EXPECT_NE(named.error.find(missing), std::string::npos) << named.error;

    // A folder in its place is no map and no empty one either.
    temp.MakeFolder("destinos.conf");
    // Even with false this must fail: the leniency covers a path where nothing exists, not one
    // that exists and cannot be read as a file.
    const auto folder = headless::ReadDestinationMap(missing, false);
    EXPECT_FALSE(folder.map);
    EXPECT_NE(folder.error.find(missing), std::string::npos) << folder.error;
}

TEST(DestinationMapTest, TheFileIsReadWhole) {
    testing_support::TempFolder temp;
    std::string text;
    for (int i = 1; i <= 9; ++i) text += "LPT" + std::to_string(i) + " = cups:Fila" + std::to_string(i) + "\n";
    // The comment line of 10000 characters pushes the last mapping far into the file, so a reader
    // that stopped early or split long lines would lose COM1 or give it a wrong number.
    text += std::string(10000, '#') + "\nCOM1 = socket://[::1]\n";
    temp.Write("destinos.conf", text);
    const auto reading = headless::ReadDestinationMap(temp.PathOf("destinos.conf"), true);
    ASSERT_TRUE(reading.map) << reading.error;
    EXPECT_EQ(reading.map->Mappings().size(), 10u);
    ASSERT_NE(reading.map->Find("com1"), nullptr);
    EXPECT_EQ(reading.map->Find("com1")->host, "::1");
    EXPECT_EQ(reading.map->Mappings().back().line, 11);
}

// The map chooses where every label goes, so only its owner may change it:
// the file and every folder on the way to it, links included, are judged as
// a private job folder is. HOME is home/, the map the default one.
struct Ownership {
    // Also becomes the test's name suffix, so it has to be unique in the table and made of
    // characters that GoogleTest accepts in a name.
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // changes the prepared folders into its own case.
    void (*make)(const testing_support::TempFolder&);
    bool accepted;
    std::vector<std::string> told;  // "<T>" stands for the test's folder
};

class MapOwnership : public ::testing::TestWithParam<Ownership> {
protected:
    // Sets the modes explicitly from the temporary folder down, so that each case starts from
    // folders that pass the check and a refusal comes from what the case itself changes.
    MapOwnership() {
        Folder("", 0755);
        Folder("home", 0700);
        Folder("home/.config", 0700);
        Folder("home/.config/etiquetas-headless", 0700);
    }
    // The mode is set with chmod because, unlike a mode given at creation, it is not reduced by
    // the umask. An empty name means the temporary folder itself, which already exists.
    void Folder(const std::string& relative, mode_t mode) const {
        if (!relative.empty()) temp.MakeFolder(relative);
        ASSERT_EQ(::chmod(temp.PathOf(relative).c_str(), mode), 0) << relative;
    }

    testing_support::TempFolder temp;
};

const char kMapLine[] = "LPT1 = socket://127.0.0.1:9100\n";

// Returns void because ASSERT_EQ leaves the function with a plain return; the same holds for the
// two helpers below.
void WriteMap(const testing_support::TempFolder& temp, const std::string& relative, mode_t mode,
              const std::string& text = kMapLine) {
    temp.Write(relative, text);
    ASSERT_EQ(::chmod(temp.PathOf(relative).c_str(), mode), 0);
}

void MakeFolder(const testing_support::TempFolder& temp, const std::string& relative, mode_t mode) {
    temp.MakeFolder(relative);
    ASSERT_EQ(::chmod(temp.PathOf(relative).c_str(), mode), 0);
}

// Puts the link at the default map path, so the reader arrives at the target through it and has
// two folders to judge: the link's and the target's.
void LinkMapTo(const testing_support::TempFolder& temp, const std::string& target) {
    ASSERT_EQ(
        ::symlink(temp.PathOf(target).c_str(), temp.PathOf("home/.config/etiquetas-headless/destinos.conf").c_str()),
        0);
}

TEST_P(MapOwnership, IsReadOnlyWhenItsOwnerAloneCanChangeIt) {
    GetParam().make(temp);
    const std::string path = headless::DefaultMapPath(nullptr, temp.PathOf("home").c_str());
    // Passing true makes a missing file a refusal, so a case whose setup left no map cannot pass
    // as an accepted empty one.
    const auto reading = headless::ReadDestinationMap(path, true);
    EXPECT_EQ(reading.map.has_value(), GetParam().accepted) << reading.error;
    if (reading.map) {
        ASSERT_NE(reading.map->Find("LPT1"), nullptr);
        EXPECT_EQ(reading.map->Find("LPT1")->port, 9100);
        return;
    }
    EXPECT_EQ(reading.error.rfind("o mapa de destinos " + path + " ", 0), 0u) << reading.error;
    // Taken by value, because the placeholder is replaced inside the text and the table row must
    // stay as it is.
    for (std::string part : GetParam().told) {
        // Replaces each <T> until none is left. The texts go straight on with home/, so the
        // folder's path has to end in a slash for them to match.
        for (std::size_t at; (at = part.find("<T>")) != std::string::npos;) part.replace(at, 3, temp.PathOf(""));
        EXPECT_NE(reading.error.find(part), std::string::npos) << "'" << part << "' in: " << reading.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DestinationMap, MapOwnership,
    ::testing::Values(
        Ownership{"InAPrivateConfigFolder",
                  [](const testing_support::TempFolder& t) {
                      WriteMap(t, "home/.config/etiquetas-headless/destinos.conf", 0600);
                  },
                  true,
                  {}},
        Ownership{"InAConfigFolderItsGroupMayWrite",
                  [](const testing_support::TempFolder& t) {
                      WriteMap(t, "home/.config/etiquetas-headless/destinos.conf", 0600);
                      // The file itself stays at 0600; a group-writable folder two levels above it
                      // is enough for a refusal, since whoever can write there can put another
                      // folder in the way.
                      ASSERT_EQ(::chmod(t.PathOf("home/.config").c_str(), 0775), 0);
                  },
                  false,
                  {"pode gravar na pasta <T>home/.config (modo 0775)", "chmod g-w <T>home/.config", "ele é recusado"}},
        Ownership{
            "OthersMayWriteTheMap",
            [](const testing_support::TempFolder& t) {
                WriteMap(t, "home/.config/etiquetas-headless/destinos.conf", 0666);
            },
            false,
            {"outros usuários podem gravar no arquivo <T>home/.config/etiquetas-headless/destinos.conf", "chmod 600"}},
        Ownership{"ALinkToAFileInAPrivateFolder",
                  [](const testing_support::TempFolder& t) {
                      MakeFolder(t, "home/dotfiles", 0700);
                      // Mode 0644 lets others read the target but not write to it, and reading
                      // alone is no reason to refuse.
                      WriteMap(t, "home/dotfiles/destinos.conf", 0644);
                      LinkMapTo(t, "home/dotfiles/destinos.conf");
                  },
                  true,
                  {}},
        Ownership{"ALinkToAFileInAFolderAnyoneMayWrite",
                  [](const testing_support::TempFolder& t) {
                      // The target's own 0600 does not help here: write permission on a folder
                      // allows a file in it to be replaced whatever the file's mode.
                      MakeFolder(t, "home/aberta", 0777);
                      WriteMap(t, "home/aberta/destinos.conf", 0600);
                      LinkMapTo(t, "home/aberta/destinos.conf");
                  },
                  false,
                  {"outros usuários podem gravar na pasta <T>home/aberta (modo 0777)"}},
        Ownership{"ALinkInAFolderAnyoneMayWrite",
                  [](const testing_support::TempFolder& t) {
                      MakeFolder(t, "home/dotfiles", 0700);
                      WriteMap(t, "home/dotfiles/destinos.conf", 0600);
                      LinkMapTo(t, "home/dotfiles/destinos.conf");
                      // Opened last, after the link is in place. The target and its folder are
                      // private, so the refusal must come from the folder that holds the link,
                      // which could be pointed elsewhere.
                      ASSERT_EQ(::chmod(t.PathOf("home/.config/etiquetas-headless").c_str(), 0777), 0);
                  },
                  false,
                  {"na pasta <T>home/.config/etiquetas-headless (modo 0777), que contém o link"}},
        Ownership{"OfExactlyOneMebibyte",
                  [](const testing_support::TempFolder& t) {
                      std::string text = kMapLine;
                      // The map line takes 31 bytes and the final newline 1, so 1048544 filler
                      // characters bring the file to exactly 1048576 bytes, a size still accepted.
                      // The filler is a comment and adds no mapping.
                      text += std::string(headless::kMaxMapBytes - text.size() - 1, '#') + "\n";
                      WriteMap(t, "home/.config/etiquetas-headless/destinos.conf", 0600, text);
                  },
                  true,
                  {}},
        Ownership{"OfOneMebibyteAndOneByte",
                  [](const testing_support::TempFolder& t) {
                      std::string text = kMapLine;
                      // Without the subtraction of 1 the newline goes past the limit: 31 + 1048545
                      // + 1 = 1048577 bytes.
                      text += std::string(headless::kMaxMapBytes - text.size(), '#') + "\n";
                      WriteMap(t, "home/.config/etiquetas-headless/destinos.conf", 0600, text);
                  },
                  false,
                  {"tem 1048577 bytes, mais que o limite de 1048576 bytes"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
