// Owners for Win32 handles, so each is released on every path.
#pragma once

#include <windows.h>

namespace platform::win32 {

// A kernel object handle; both null and INVALID_HANDLE_VALUE count as empty.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            // Closing comes first, so the handle held until now is not leaked. The self-check
            // above matters here: in a self-move, Reset() would close the very handle that
            // Release() is then asked to hand over.
            Reset();
            handle_ = other.Release();
        }
        return *this;
    }
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // Gives up ownership without closing: the caller must close what it gets, which may be null or
    // INVALID_HANDLE_VALUE, passed on as held.
    HANDLE Release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    // Leaves the owner null, so a second Reset() or the destructor afterwards closes nothing
    // twice.
    void Reset() {
        if (Valid()) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

// A FindFirstFileW search, closed with FindClose.
class UniqueFind {
public:
    // Takes FindFirstFileW's result as it is, failure included. With copying deleted and no move
    // declared, the search stays with this one object.
    explicit UniqueFind(HANDLE handle) : handle_(handle) {}
    ~UniqueFind() {
        if (Valid()) FindClose(handle_);
    }
    UniqueFind(const UniqueFind&) = delete;
    UniqueFind& operator=(const UniqueFind&) = delete;
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

private:
    HANDLE handle_;
};

// An open registry key, closed with RegCloseKey.
class UniqueKey {
public:
    explicit UniqueKey(HKEY key = nullptr) : key_(key) {}
    ~UniqueKey() { Reset(); }
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    HKEY Get() const { return key_; }
    // For calls that return a key through a pointer. The key held is closed first, because the
    // callee overwrites it unseen; the pointer must not outlive this object.
    HKEY* Out() {
        Reset();
        return &key_;
    }
    bool Valid() const { return key_ != nullptr; }
    void Reset() {
        if (key_ != nullptr) RegCloseKey(key_);
        key_ = nullptr;
    }

private:
    HKEY key_;
};

}  // namespace platform::win32
