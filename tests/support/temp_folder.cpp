/*
 * Builds a uniquely named folder under the system's temporary directory and deletes it with its
 * contents on destruction. PathOf joins the folder's stored text with a relative name, and Write,
 * Read, Exists and MakeFolder go through it before reaching the disk. Paths are handed around as
 * UTF-8 strings and turned into fs::path for the file-system calls.
 */
#include "temp_folder.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string& text) {
    // char8_t marks the bytes as UTF-8; from plain char, Windows would read them in the ANSI code
    // page.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string ToUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

monitor::PathStyle NativeStyle() {
    return fs::path::preferred_separator == '\\' ? monitor::PathStyle::Windows : monitor::PathStyle::Posix;
}

std::string ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + ToUtf8(path));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here, since writing to a failed stream does nothing and leaves the
    // error set.
    if (!out) throw std::runtime_error("cannot write " + ToUtf8(path));
}

TempFolder::TempFolder() {
    static std::atomic<unsigned> counter{0};
    // The clock sets runs apart, the counter sets apart folders made within one clock tick of the
    // same process.
    const auto unique = std::chrono::steady_clock::now().time_since_epoch().count();
    root_ = fs::temp_directory_path() /
            ("etiquetas-test-" + std::to_string(unique) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(root_);
    // canonical needs an existing path, so the folder is created first.
    root_ = fs::canonical(root_);
    text_ = ToUtf8(root_);
    const char delimiter = static_cast<char>(fs::path::preferred_separator);
    // PathOf appends straight to this text, so it must end in a delimiter.
    if (text_.back() != delimiter) text_ += delimiter;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Read-only files left by a test must not keep the folder from going.
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator(); ++it) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
}

std::string TempFolder::PathOf(const std::string& relative) const {
    return ToUtf8(FromUtf8(text_ + relative).make_preferred());
}

void TempFolder::Write(const std::string& relative, const std::string& bytes) const {
    WriteFileBytes(FromUtf8(PathOf(relative)), bytes);
}

std::string TempFolder::Read(const std::string& relative) const { return ReadFileBytes(FromUtf8(PathOf(relative))); }

bool TempFolder::Exists(const std::string& relative) const { return fs::exists(FromUtf8(PathOf(relative))); }

void TempFolder::MakeFolder(const std::string& relative) const { fs::create_directories(FromUtf8(PathOf(relative))); }

}  // namespace testing_support
