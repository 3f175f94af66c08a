// A PE32 kernel-mode image (a driver .sys file) checked, mapped into this
// process below 4 GiB, relocated and bound to the routines it imports.
//
// Every check names what is wrong in a LoadError; nothing of a refused file
// is mapped or run. The loader relocates HIGHLOW addresses only (all a
// 32-bit x86 image has), binds imports by module and name only, and refuses
// TLS callbacks, which no driver has and this loader would not run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace emu::image {

class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The 32-bit address an import binds to; nullopt when there is no such
// routine. The module name is compared without regard to case.
using ImportResolver = std::function<std::optional<std::uint32_t>(std::string_view module, std::string_view name)>;

struct ImportedRoutine {
    std::string module;
    std::string name;
};

class LoadedImage {
public:
    // Throws LoadError naming the cause when the file is refused.
    static LoadedImage load(std::span<const std::uint8_t> file, const ImportResolver& resolve);
    static LoadedImage loadFile(const std::string& path, const ImportResolver& resolve);

    LoadedImage(LoadedImage&& other) noexcept;
    LoadedImage& operator=(LoadedImage&& other) noexcept;
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;
    ~LoadedImage();

    std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(base_); }
    std::size_t size() const { return size_; }
    std::uintptr_t entryPoint() const { return base() + entryRva_; }
    const std::vector<ImportedRoutine>& imports() const { return imports_; }

private:
    LoadedImage() = default;
    void* base_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t entryRva_ = 0;
    std::vector<ImportedRoutine> imports_;
};

}  // namespace emu::image
