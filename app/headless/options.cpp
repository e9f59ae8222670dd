/*
 * Turns the command line into an Options value, checks its two paths against the disk and builds
 * the help text. ParseOptions works on argv and the current directory alone and returns either
 * options or an error text. CheckOptions expects the result of a successful parse, because it
 * relies on the paths having been made absolute and the folder ending in '/'. It reads file
 * metadata and creates nothing. Errors come back as Portuguese text for the caller to show, with
 * an empty string from CheckOptions meaning no objection.
 */
#include "app/headless/options.h"

#include "monitor/logo_merge.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace headless {

namespace {

// Joins a relative path to the current directory as plain text: "..", "." and links stay as they
// are, and the path need not exist.
std::string Absolute(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    std::string cwd(4096, '\0');
    // When the directory cannot be read, or does not fit the buffer, the relative path goes back
    // unchanged, so an absolute result is not guaranteed.
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
    // getcwd leaves a C string inside the 4096-byte buffer; without this cut the path would be
    // appended after the padding NULs.
    cwd.resize(std::strlen(cwd.c_str()));
    // At the root the separator is already there: "/" and "jobs" give "/jobs", while "/srv" and
    // "jobs" give "/srv/jobs".
    return cwd + (cwd.back() == '/' ? "" : "/") + path;
}

}  // namespace

// One pass from left to right that stops at the first error and then returns no options at all, so
// half-read values never reach the caller. A repeated option overwrites the earlier value.
// `defaultJobFolder` must not be empty, since the last character of the folder is read at the end.
ParsedOptions ParseOptions(int argc, char** argv, const std::string& defaultJobFolder) {
    Options options;
    options.jobFolder = defaultJobFolder;
    options.logoPath = std::string(monitor::kLogoFileName);
    for (int i = 1; i < argc; ++i) {
        // A view of the argv text itself, so it still names this option after `value` has advanced
        // `i`.
        const std::string_view argument = argv[i];
        // "--pasta DIR" and "--pasta=DIR" alike.
        auto value = [&](std::string_view name, std::string& into) -> std::optional<std::string> {
            if (argument == name) {
                if (i + 1 >= argc) return "a opção " + std::string(name) + " precisa de um valor";
                // Advancing `i` here keeps the loop from reading the value as an option. The next
                // argument is taken whatever it looks like, even with leading dashes.
                into = argv[++i];
            } else {
                // Reached only after `is` matched the "name=" form, so the offset is in range:
                // "--pasta=/a" skips 8 characters and leaves "/a", and "--pasta=" leaves an empty
                // text. A later '=' belongs to the value.
                into = std::string(argument.substr(name.size() + 1));
            }
            if (into.empty()) return "a opção " + std::string(name) + " não aceita um valor vazio";
            return std::nullopt;
        };
        // The character after the name must be '=', so "--pastas" does not pass for "--pasta" and
        // ends as an unknown option.
        auto is = [&](std::string_view name) {
            return argument == name || (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
                                        argument[name.size()] == '=');
        };
        if (argument == "--help" || argument == "-h") {
            // Parsing goes on after this flag, so an invalid option further along still turns the
            // result into an error.
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--verbose" || argument == "-v") {
            options.verbose = true;
        } else if (argument == "--permitir-arquivos") {
            options.allowFilesInSharedFolder = true;
        } else if (is("--pasta")) {
            if (auto error = value("--pasta", options.jobFolder)) return {std::nullopt, *error};
        } else if (is("--logo")) {
            if (auto error = value("--logo", options.logoPath)) return {std::nullopt, *error};
        } else if (is("--destinos")) {
            if (auto error = value("--destinos", options.destinationMap)) return {std::nullopt, *error};
        } else if (argument == "--testar-destinos") {
            options.testDestinations = true;
        } else {
            // Also catches plain words without dashes and flags given a value, such as
            // "--verbose=1".
            return {std::nullopt, "opção desconhecida: " + std::string(argument)};
        }
    }
    // The pipeline reads a folder text without a final delimiter as a file
    // path and would watch its parent.
    options.jobFolder = Absolute(options.jobFolder);
    // Judged and opened by this path for months: a later change of the
    // working directory, or a relative path read against another one, must
    // not make it another file.
    options.logoPath = Absolute(options.logoPath);
    // back() needs a nonempty text: `value` refuses an empty --pasta, and Absolute does not empty
    // a path. "/srv/jobs" becomes "/srv/jobs/", and "/" stays as it is.
    if (options.jobFolder.back() != '/') options.jobFolder += '/';
    return {options, {}};
}

// The folder is judged before the logo, and only the first problem is told.
std::string CheckOptions(const Options& options) {
    // The word struct is required, since stat also names the function called below.
    struct stat info {};
    // Without its final '/', which would make stat() of a file fail instead.
    std::string folder = options.jobFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // stat follows links, so a link to a folder counts as a folder. A missing one (ENOENT) passes,
    // as the help says it gets created.
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return "a pasta de trabalhos " + options.jobFolder + " não é uma pasta";
    } else if (errno != ENOENT) {
        // Saved first, because building the message calls library functions that may change errno.
        const int error = errno;
        return "não foi possível examinar a pasta de trabalhos " + options.jobFolder + ": " + std::strerror(error) +
               " (código " + std::to_string(error) + ")";
    }
    // A logo that cannot be examined, a missing one included, raises no objection here.
    if (::stat(options.logoPath.c_str(), &info) == 0) {
        // Tested before the regular-file check, which a folder would fail too, so that it gets the
        // more exact message.
        if (S_ISDIR(info.st_mode)) return "o arquivo de logomarca " + options.logoPath + " é uma pasta";
        if (!S_ISREG(info.st_mode)) return "o arquivo de logomarca " + options.logoPath + " não é um arquivo comum";
    }
    return {};
}

// Only the default folder is filled in at run time. Option names, times and exit codes are literal
// text, so a change to the behavior they describe must be repeated here by hand.
std::string HelpText(const std::string& defaultJobFolder) {
    return "Uso: etiquetas-headless [OPÇÕES]\n"
           "Monitora uma pasta de trabalhos de impressão de etiquetas térmicas e envia cada\n"
           "trabalho deixado nela (X.bat e X.txt) ao destino indicado na primeira linha do\n"
           "arquivo .bat, sem janela.\n"
           "\n"
           "Opções:\n"
           "  --pasta PASTA   pasta de trabalhos (padrão: " +
           defaultJobFolder +
           ");\n"
           "                  criada quando não existe\n"
           "  --logo ARQUIVO  arquivo de logomarca inserido no lugar da linha\n"
           "                  {{{ESPKORVELLOGO}}} (padrão: Logomarca.prn no diretório atual)\n"
           "  --destinos ARQUIVO  mapa de destinos (padrão:\n"
           "                  $XDG_CONFIG_HOME/etiquetas-headless/destinos.conf, ou\n"
           "                  ~/.config/etiquetas-headless/destinos.conf)\n"
           "  --testar-destinos  verifica cada alvo do mapa sem enviar nada, mostra uma\n"
           "                  linha por destino e sai (0: todos utilizáveis; 1: algum não)\n"
           "  --verbose       mostra cada texto de situação, também os repetidos\n"
           "  --permitir-arquivos\n"
           "                  numa pasta de trabalhos compartilhada (que outro usuário pode\n"
           "                  gravar), envia também para arquivos; sem esta opção, os\n"
           "                  trabalhos dela só vão para os destinos do mapa; também\n"
           "                  aceita uma pasta num sistema de arquivos de rede (NFS, SMB,\n"
           "                  FUSE), cujo servidor o dono diz confiar\n"
           "  --help          mostra esta ajuda e sai\n"
           "  --version       mostra a versão e sai\n"
           "\n"
           "Registro: na saída padrão, uma linha ao iniciar, uma por trabalho enviado, uma por\n"
           "exclusão de arquivos, cada falha ou parada, a volta ao normal e \"Parado\" no fim.\n"
           "Sob o systemd (variável JOURNAL_STREAM) as linhas levam o prefixo de prioridade\n"
           "<3> (falhas e paradas) ou <6> e nenhuma data, que o journal acrescenta.\n"
           "\n"
           "Sinais:\n"
           "  SIGTERM, SIGINT, SIGHUP  param depois do trabalho em andamento, excluem os\n"
           "                           arquivos dos trabalhos já enviados (até 15 s),\n"
           "                           mostram \"Parado\" e saem com status 0; um segundo\n"
           "                           sinal encerra na hora e deixa esses arquivos na pasta\n"
           "  SIGUSR1                  interrompe e reinicia o processamento, como o botão\n"
           "                           da janela: a saída de uma parada; parado por 60 s, o\n"
           "                           monitor faz isso sozinho\n"
           "\n"
           "Pasta particular ou compartilhada: a pasta de trabalhos é particular quando\n"
           "pertence ao usuário do monitor, só ele pode gravar nela (chmod 700 PASTA) e\n"
           "nenhuma pasta acima dela pode ser gravada por outros sem o bit sticky. Numa\n"
           "pasta compartilhada, quem grava nela agiria como este usuário: um trabalho para\n"
           "um arquivo é recusado (os arquivos ficam na pasta) e o motivo vai para o\n"
           "registro, com o comando que torna a pasta particular.\n"
           "Mapa de destinos: uma linha DESTINO = ALVO por destino, '#' inicia um comentário.\n"
           "O DESTINO é o texto do arquivo .bat (LPT1, \\\\servidor\\Zebra; maiúsculas e\n"
           "minúsculas são iguais, LPT1: vale LPT1); o ALVO é um dispositivo ou FIFO\n"
           "(/dev/usb/lp0), socket://HOST[:PORTA] (porta 9100 se omitida) ou cups:FILA\n"
           "(um trabalho bruto). Um destino do Windows sem linha no mapa é uma falha e\n"
           "nunca vira um arquivo; NUL descarta os dados e conta como enviado. SIGUSR1\n"
           "relê o mapa; um mapa com erro mantém o anterior.\n"
           "\n"
           "Um destino (impressora ou fila) que não aceita nenhum byte por 30 s é uma falha\n"
           "de cópia: o trabalho fica na pasta e é tentado de novo.\n"
           "\n"
           "Status de saída: 0 ao parar por um sinal; 1 quando outro monitor já vigia a\n"
           "pasta ou ela não pode ser usada; 2 para opções inválidas ou um mapa de destinos\n"
           "com erro.\n";
}

}  // namespace headless
