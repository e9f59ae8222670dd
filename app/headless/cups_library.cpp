#include "app/headless/cups_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

namespace headless {

namespace {

// dlsym gives an object pointer; POSIX guarantees that one taken from a
// function converts back to that function's pointer.
template <typename Function>
bool Bind(void* handle, const char* symbol, Function& slot, std::string& error) {
    ::dlerror();
    void* found = ::dlsym(handle, symbol);
    if (found == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : std::string(symbol) + ": símbolo ausente";
        return false;
    }
    slot = reinterpret_cast<Function>(found);
    return true;
}

struct Opened {
    CupsFunctions table;
    std::string error;
};

Opened Open(const std::string& name) {
    Opened library;
    ::dlerror();
    // RTLD_LOCAL: its symbols serve this table only, never a later library
    // that happens to want the same names.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        library.error = why != nullptr ? why : name + ": não encontrada";
        return library;
    }
    CupsFunctions table;
    std::string& error = library.error;
    const bool bound =
        Bind(handle, "cupsServer", table.cupsServer, error) && Bind(handle, "ippPort", table.ippPort, error) &&
        Bind(handle, "cupsUser", table.cupsUser, error) &&
        Bind(handle, "cupsEncryption", table.cupsEncryption, error) &&
        Bind(handle, "cupsSetPasswordCB2", table.cupsSetPasswordCB2, error) &&
        Bind(handle, "cupsLastError", table.cupsLastError, error) &&
        Bind(handle, "cupsLastErrorString", table.cupsLastErrorString, error) &&
        Bind(handle, "ippErrorString", table.ippErrorString, error) &&
        Bind(handle, "httpConnect2", table.httpConnect2, error) &&
        Bind(handle, "httpSetTimeout", table.httpSetTimeout, error) &&
        Bind(handle, "httpClose", table.httpClose, error) && Bind(handle, "httpWrite2", table.httpWrite2, error) &&
        Bind(handle, "httpError", table.httpError, error) &&
        Bind(handle, "httpGetStatus", table.httpGetStatus, error) &&
        Bind(handle, "cupsCreateJob", table.cupsCreateJob, error) &&
        Bind(handle, "cupsStartDocument", table.cupsStartDocument, error) &&
        Bind(handle, "cupsWriteRequestData", table.cupsWriteRequestData, error) &&
        Bind(handle, "cupsFinishDocument", table.cupsFinishDocument, error) &&
        Bind(handle, "cupsCancelJob2", table.cupsCancelJob2, error) &&
        Bind(handle, "cupsDoRequest", table.cupsDoRequest, error) &&
        Bind(handle, "ippNewRequest", table.ippNewRequest, error) &&
        Bind(handle, "ippDelete", table.ippDelete, error) && Bind(handle, "ippAddString", table.ippAddString, error) &&
        Bind(handle, "ippAddStrings", table.ippAddStrings, error) &&
        Bind(handle, "ippFindAttribute", table.ippFindAttribute, error) &&
        Bind(handle, "ippGetCount", table.ippGetCount, error) &&
        Bind(handle, "ippGetInteger", table.ippGetInteger, error) &&
        Bind(handle, "ippGetBoolean", table.ippGetBoolean, error) &&
        Bind(handle, "ippGetString", table.ippGetString, error);
    if (!bound) {
        // A library of that name that is not the libcups we know: closed
        // again, since none of it was used.
        ::dlclose(handle);
        return library;
    }
    library.table = table;
    return library;
}

}  // namespace

CupsLibrary LoadCups(const std::string& name) {
    // Tables live as long as the process, at stable addresses; a failure is
    // not kept, so that a map read again after the package was installed
    // finds the library.
    static std::mutex mutex;
    static std::map<std::string, CupsFunctions> tables;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto found = tables.find(name); found != tables.end()) return {&found->second, {}};
    Opened opened = Open(name);
    if (!opened.error.empty()) return {nullptr, std::move(opened.error)};
    return {&tables.emplace(name, opened.table).first->second, {}};
}

std::string CupsMissingText(const CupsLibrary& library, const std::string& name) {
    return "a biblioteca do CUPS (" + name + ") não pôde ser carregada: " + library.error +
           "; os destinos cups: falham até que ela seja instalada (pacote libcups2) e o mapa relido com SIGUSR1";
}

}  // namespace headless
