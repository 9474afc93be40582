#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvahost {

/// One slot of a start-up or shut-down array of an ELF file: the address it
/// calls once loaded, relative to the object's base, and the function symbol
/// there ("" when no symbol table names it).
struct ArraySlot {
    std::uint64_t target = 0;
    std::string function;
};

struct ArrayReading {
    std::vector<ArraySlot> slots;
    std::vector<std::string> problems;  ///< what could not be read, and why
};

/// The slots of the section `name` (".init_array", ".fini_array") of the ELF
/// file `image`, 32- or 64-bit, either byte order, resolved through the
/// file's REL and RELA relocations (a slot a packed RELR one covers holds
/// its own target). `image` is untrusted: anything that
/// would read past the end of a record or of the file is a problem, never a
/// read. No such section: no slots, no problem.
ArrayReading ReadArraySlots(std::string_view image, const std::string& name);

struct ImportReading {
    std::vector<std::string> names;
    std::vector<std::string> problems;  ///< what could not be read, and why
};

/// The names of the symbols the dynamic symbol tables of the ELF file
/// `image` leave undefined: what it asks of the objects it is loaded with.
/// 32- or 64-bit, either byte order, untrusted as in ReadArraySlots: on a
/// problem, no names.
ImportReading ReadImportedSymbols(std::string_view image);

/// The functions among `slots` that the compiler made to construct the
/// object's own global objects. The compiler's and sanitizers' own start-up
/// code (frame_dummy, sanitizer module constructors, which take the
/// priorities reserved to the implementation) is not among them.
std::vector<std::string> GlobalObjectConstructors(const std::vector<ArraySlot>& slots);

}  // namespace orvahost
