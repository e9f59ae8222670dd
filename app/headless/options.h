// The runner's command line.
#pragma once

#include <optional>
#include <string>

namespace headless {

struct Options {
    std::string jobFolder;  // ends in '/'
    std::string logoPath;
    bool verbose = false;
    // --permitir-arquivos: a job folder that others may write still sends to files.
    bool allowFilesInSharedFolder = false;
    // --destinos: the destination map named on the command line (it must
    // exist); empty for the default one under the user's configuration.
    std::string destinationMap;
    bool testDestinations = false;  // --testar-destinos
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    std::optional<Options> options;
    std::string error;  // Portuguese, for stderr, when options is empty
};

// Reads argv; `defaultJobFolder` is used without --pasta. Touches nothing.
ParsedOptions ParseOptions(int argc, char** argv, const std::string& defaultJobFolder);

// Values that cannot work (a job folder that is a file, a logo that is a
// folder), told before anything is created or locked. Empty when fine.
std::string CheckOptions(const Options& options);

// --help, in Portuguese.
std::string HelpText(const std::string& defaultJobFolder);

}  // namespace headless
