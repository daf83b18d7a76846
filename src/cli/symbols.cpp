// SPDX-License-Identifier: MIT
// A caller named by the function it is in: the nearest function symbol at or
// before its address in the module's file (.symtab, else .dynsym), read
// from the file itself after the run, so that names survive a rebuild.
#include "cli/sweep.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace cli {

struct FunctionSymbol {
    std::uint64_t value, size;
    std::string name;
};

struct Image {
    std::vector<Elf64_Phdr> loads;
    std::vector<FunctionSymbol> functions;  // by value
};

namespace {

template <typename T>
bool readAt(const std::string& bytes, std::uint64_t offset, T& out)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

std::string demangled(const std::string& name)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

// The function symbols of one symbol table section, none on any doubt.
std::vector<FunctionSymbol> functions(const std::string& bytes, const Elf64_Ehdr& eh, const Elf64_Shdr& table)
{
    std::vector<FunctionSymbol> found;
    Elf64_Shdr strings{};
    if (table.sh_link >= eh.e_shnum ||
        !readAt(bytes, eh.e_shoff + std::uint64_t{table.sh_link} * eh.e_shentsize, strings) ||
        table.sh_entsize != sizeof(Elf64_Sym))
        return found;
    for (std::uint64_t i = 0; i < table.sh_size / sizeof(Elf64_Sym); ++i) {
        Elf64_Sym sym{};
        if (!readAt(bytes, table.sh_offset + i * sizeof(Elf64_Sym), sym))
            break;
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.sh_size)
            continue;
        const char* name = bytes.data() + strings.sh_offset + sym.st_name;
        const std::size_t most = strings.sh_size - sym.st_name;
        found.push_back({sym.st_value, sym.st_size, demangled(std::string(name, strnlen(name, most)))});
    }
    std::sort(found.begin(), found.end(), [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.value < b.value; });
    return found;
}

Image readImage(const std::string& path)
{
    Image image;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Elf64_Ehdr eh{};
    if (!readAt(bytes, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return image;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (readAt(bytes, eh.e_phoff + std::uint64_t{i} * eh.e_phentsize, ph) && ph.p_type == PT_LOAD)
            image.loads.push_back(ph);
    }
    for (const std::uint32_t kind : {std::uint32_t{SHT_SYMTAB}, std::uint32_t{SHT_DYNSYM}}) {
        for (unsigned i = 0; i < eh.e_shnum && image.functions.empty(); ++i) {
            Elf64_Shdr sh{};
            if (readAt(bytes, eh.e_shoff + std::uint64_t{i} * eh.e_shentsize, sh) && sh.sh_type == kind)
                image.functions = functions(bytes, eh, sh);
        }
        if (!image.functions.empty())
            break;
    }
    return image;
}

}  // namespace

std::string Symbols::at(const std::string& path, std::uint64_t fileOffset)
{
    const std::lock_guard<std::mutex> held(lock_);
    auto it = images_.find(path);
    if (it == images_.end())
        it = images_.emplace(path, std::make_shared<Image>(readImage(path))).first;
    const Image& image = *it->second;
    // The file offset as the address the symbols use.
    std::uint64_t address = 0;
    bool loaded = false;
    for (const Elf64_Phdr& ph : image.loads)
        if (fileOffset >= ph.p_offset && fileOffset < ph.p_offset + ph.p_filesz) {
            address = fileOffset - ph.p_offset + ph.p_vaddr;
            loaded = true;
            break;
        }
    if (!loaded)
        return {};
    const auto after = std::upper_bound(image.functions.begin(), image.functions.end(), address,
                                        [](std::uint64_t a, const FunctionSymbol& s) { return a < s.value; });
    if (after == image.functions.begin())
        return {};
    const FunctionSymbol& s = *std::prev(after);
    // Past the end of a function whose size is known, the address is in
    // code no symbol names: better no name than another function's.
    if (s.size != 0 && address >= s.value + s.size)
        return {};
    std::ostringstream o;
    o << s.name << "+0x" << std::hex << (address - s.value);
    return o.str();
}

}  // namespace cli
