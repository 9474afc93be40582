/*
 * Reads an ELF image held in memory and works out what each slot of a named pointer array holds
 * once relocations are applied, which dynamic symbols the file imports, and which slots are
 * constructors of global objects. ReadSections comes first in both image readers: it settles class
 * and byte order, makes the Reader and lists the section headers that the later steps look things
 * up in. Reader checks each field against the image before touching its bytes. A malformed file
 * ends in a text in `problems` with the partial results dropped, while a section that is simply
 * absent gives an empty reading without a problem. GlobalObjectConstructors then works on finished
 * slots alone.
 */
#include "host/elf_array.h"

#include <optional>
#include <set>

namespace orvahost {

namespace {

constexpr std::uint32_t kSymtab = 2;
constexpr std::uint32_t kRela = 4;
constexpr std::uint32_t kRel = 9;
constexpr std::uint32_t kDynsym = 11;
constexpr std::uint64_t kUndefined = 0;  // a symbol's section index
constexpr unsigned kSymbolTypeFunction = 2;
// Reading every record of a table costs at most one pass over the file, but
// a header may claim any count: symbols looked at per slot are capped so a
// hostile file cannot make the check quadratic in its claims.
constexpr std::uint64_t kMaxSymbols = 1u << 20;

// Fixed-width fields of the file in its own byte order, every read checked
// against the end of the file and of the record it belongs to.
class Reader {
public:
    // The Reader keeps a view and no copy, so the image must outlive it.
    Reader(std::string_view image, bool wide, bool big) : image_(image), wide_(wide), big_(big) {}

    bool wide() const { return wide_; }
    // Bytes of an address or offset in this file's class, which is also the size of one array
    // slot.
    unsigned word() const { return wide_ ? 8 : 4; }

    // `width` bytes at `at`, inside [begin, begin+size) and the file.
    bool Field(std::uint64_t begin, std::uint64_t size, std::uint64_t at, unsigned width,
               std::uint64_t* out) const {
        // Compares by subtraction, since at + width could wrap for values taken from the file.
        // Within then guarantees that begin + at is a valid index.
        if (at > size || width > size - at || !Within(begin, size)) {
            return false;
        }
        std::uint64_t value = 0;
        const std::uint64_t from = begin + at;
        for (unsigned i = 0; i < width; ++i) {
            // The most significant byte goes first in either order. The little-endian bytes 34 12
            // are read from the end, 0x12 and then 0x34, and give 0x1234.
            const auto byte = static_cast<unsigned char>(image_[from + (big_ ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        *out = value;
        return true;
    }

    // True when the whole range lies in the image. begin + size is never formed, because a huge
    // size could wrap it to a small number that seems to fit.
    bool Within(std::uint64_t begin, std::uint64_t size) const {
        return begin <= image_.size() && size <= image_.size() - begin;
    }

    // The NUL-ended string at `at` of the string table [begin, begin+size).
    bool String(std::uint64_t begin, std::uint64_t size, std::uint64_t at, std::string* out) const {
        if (!Within(begin, size) || at >= size) {
            return false;
        }
        const std::size_t end = image_.find('\0', begin + at);
        // The search runs through the whole image, so a NUL found behind the table means the
        // string has no end of its own and is refused.
        if (end == std::string_view::npos || end >= begin + size) {
            return false;
        }
        *out = std::string(image_.substr(begin + at, end - (begin + at)));
        return true;
    }

private:
    std::string_view image_;
    bool wide_;
    bool big_;
};

// The fields of a section header that are used here, widened so that both classes share one type.
// `link` is the index of a related section: the strings of a symbol table, or the symbols of a
// relocation section.
struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint64_t entrySize = 0;
};

// Reads one header of `size` bytes at `begin`, and leaves `*s` untouched if any field lies
// outside.
bool ReadSection(const Reader& in, std::uint64_t begin, std::uint64_t size, Section* s) {
    std::uint64_t name, type, address, offset, bytes, link, entrySize;
    const bool w = in.wide();
    // The two classes place fields differently because flags, address, offset and size are 8 bytes
    // wide in one and 4 in the other; the address, for instance, is at 16 or at 12.
    if (!in.Field(begin, size, 0, 4, &name) || !in.Field(begin, size, 4, 4, &type) ||
        !in.Field(begin, size, w ? 16 : 12, in.word(), &address) ||
        !in.Field(begin, size, w ? 24 : 16, in.word(), &offset) ||
        !in.Field(begin, size, w ? 32 : 20, in.word(), &bytes) ||
        !in.Field(begin, size, w ? 40 : 24, 4, &link) ||
        !in.Field(begin, size, w ? 56 : 36, in.word(), &entrySize)) {
        return false;
    }
    *s = Section{static_cast<std::uint32_t>(name),
                 static_cast<std::uint32_t>(type),
                 address,
                 offset,
                 bytes,
                 static_cast<std::uint32_t>(link),
                 entrySize};
    return true;
}

struct Symbol {
    std::uint64_t value = 0;
    std::string name;
};

// The function symbols of `table` (its strings in the section it links to).
bool ReadFunctions(const Reader& in, const std::vector<Section>& sections, const Section& table,
                   std::vector<Symbol>* out) {
    // The size of a symbol in the format. A table may use larger entries, so steps go by entrySize
    // while fields are read within `record`.
    const std::uint64_t record = in.wide() ? 24 : 16;
    // Comparing entrySize with `record` also rules out 0, by which the count below would be
    // divided. Checking the whole table here keeps each computed `begin` inside the image.
    if (table.entrySize < record || table.link >= sections.size() ||
        !in.Within(table.offset, table.size)) {
        return false;
    }
    const Section& strings = sections[table.link];
    const std::uint64_t count = table.size / table.entrySize;
    // Entries past the cap are left out silently; the table still counts as read.
    for (std::uint64_t i = 0; i < count && i < kMaxSymbols; ++i) {
        const std::uint64_t begin = table.offset + i * table.entrySize;
        std::uint64_t name, info, value;
        if (!in.Field(begin, record, 0, 4, &name) ||
            !in.Field(begin, record, in.wide() ? 4 : 12, 1, &info) ||
            !in.Field(begin, record, in.wide() ? 8 : 4, in.word(), &value)) {
            return false;
        }
        Symbol symbol{value, ""};
        // The low four bits of `info` are the symbol's type. Value 0 is how undefined functions
        // commonly appear, and it would match an empty slot. A symbol whose name cannot be read is
        // skipped, without failing the table.
        if ((info & 0xf) == kSymbolTypeFunction && value != 0 &&
            in.String(strings.offset, strings.size, name, &symbol.name)) {
            out->push_back(symbol);
        }
    }
    return true;
}

// The value of symbol `index` of `table`, for symbol relocations.
bool SymbolValue(const Reader& in, const Section& table, std::uint64_t index,
                 std::uint64_t* value) {
    const std::uint64_t record = in.wide() ? 24 : 16;
    // The index comes from a relocation, so it is held against the number of entries. The size
    // test comes first and keeps the division from meeting an entrySize of 0.
    if (table.entrySize < record || index >= table.size / table.entrySize) {
        return false;
    }
    // The table itself was not held against the file here; Field does that for the one record it
    // reads.
    return in.Field(table.offset + index * table.entrySize, record, in.wide() ? 8 : 4, in.word(),
                    value);
}

// Why a file's headers could not be read: a plain text, or (text null) the
// index of the first section header past the end of the file. Plain texts,
// not std::strings: GCC builds a literal's string from immediates whose
// overlapping pieces read as misspelt words.
struct HeadersProblem {
    const char* text = nullptr;
    std::uint64_t header = 0;
    std::string Words() const {
        return text != nullptr
                   ? std::string(text)
                   : "section header " + std::to_string(header) + " lies past the end of the file";
    }
};

// The file's class, byte order and section headers: false, with `why`, on
// a file that is not ELF or whose headers lie past its end.
bool ReadSections(std::string_view image, std::optional<Reader>* reader,
                  std::vector<Section>* sections, HeadersProblem* why) {
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would run on into it.
    static constexpr char kMagic[] =
        "\x7f"
        "ELF";
    // The first 16 bytes have the same layout in both classes, so they can be examined before a
    // Reader exists.
    if (image.size() < 16 || image.compare(0, 4, kMagic) != 0) {
        why->text = "not an ELF file";
        return false;
    }
    const unsigned char elfClass = static_cast<unsigned char>(image[4]);
    const unsigned char data = static_cast<unsigned char>(image[5]);
    if ((elfClass != 1 && elfClass != 2) || (data != 1 && data != 2)) {
        why->text = "unknown ELF class or byte order";
        return false;
    }
    // The Reader is built inside the caller's optional, and this reference stays valid as long as
    // the caller keeps it there.
    const Reader& in = reader->emplace(image, elfClass == 2, data == 2);
    const bool w = in.wide();
    const std::uint64_t headerSize = w ? 64 : 52;
    std::uint64_t tableAt, entrySize, count;
    if (!in.Field(0, headerSize, w ? 40 : 32, in.word(), &tableAt) ||
        !in.Field(0, headerSize, w ? 58 : 46, 2, &entrySize) ||
        !in.Field(0, headerSize, w ? 60 : 48, 2, &count)) {
        why->text = "the ELF header is cut short";
        return false;
    }
    const std::uint64_t record = w ? 64 : 40;
    // Refusing small entries also excludes 0, by which the loop below divides.
    if (entrySize < record) {
        why->text = "section headers are smaller than the format's";
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        Section section;
        // The division keeps tableAt + i * entrySize at or below the image's size without forming
        // a sum that could wrap. ReadSection then checks that a whole header fits at that place.
        if (tableAt > image.size() || i > (image.size() - tableAt) / entrySize ||
            !ReadSection(in, tableAt + i * entrySize, record, &section)) {
            // Sets only the index and leaves `text` null, which is how HeadersProblem tells this
            // case from the fixed texts.
            why->header = i;
            return false;
        }
        sections->push_back(section);
    }
    return true;
}

}  // namespace

// Starts from the words stored in the array, replaces those that relocations set, and last looks
// up a function name for each target. Slots keep the array's order, and one without a matching
// function has an empty name.
ArrayReading ReadArraySlots(std::string_view image, const std::string& name) {
    ArrayReading reading;
    // A plain text, not a std::string: GCC builds a literal's string from
    // immediates whose overlapping pieces read as misspelt words.
    const auto fail = [&](const char* why) {
        // Slots are cleared so that a caller never gets part of an array together with a problem.
        reading.slots.clear();
        reading.problems.push_back(name + ": " + why);
        return reading;
    };
    std::optional<Reader> reader;
    std::vector<Section> sections;
    HeadersProblem why;
    if (!ReadSections(image, &reader, &sections, &why)) {
        // The string from Words() lives until the end of this full expression, and `fail` copies
        // the text before that.
        return why.text != nullptr ? fail(why.text) : fail(why.Words().c_str());
    }
    const Reader& in = *reader;
    const bool w = in.wide();
    std::uint64_t namesIndex = 0;
    // The result needs no test: ReadSections has already read fields under the same header size,
    // so these two bytes are in the image.
    in.Field(0, w ? 64 : 52, w ? 62 : 50, 2, &namesIndex);
    // No sections means no array, which is not a problem. The test stands before the index check,
    // which would otherwise fail for such a file.
    if (sections.empty()) {
        return reading;
    }
    if (namesIndex >= sections.size()) {
        return fail("no table of section names");
    }
    const Section& names = sections[namesIndex];
    const Section* array = nullptr;
    // There is no break, so the last of several sections with this name is used.
    for (const Section& section : sections) {
        std::string sectionName;
        if (in.String(names.offset, names.size, section.name, &sectionName) &&
            sectionName == name) {
            array = &section;
        }
    }
    if (array == nullptr) {
        return reading;
    }
    const unsigned word = in.word();
    // The size must be a whole number of slots, or the last one would be read only in part; a size
    // that is not gets the same text.
    if (!in.Within(array->offset, array->size) || array->size % word != 0) {
        return fail("the array lies past the end of the file");
    }
    // True for the address of the first byte of a slot. With the array at 0x1000, size 16 and
    // 8-byte words, 0x1000 and 0x1008 pass, while 0x1004 and 0x1010 do not.
    const auto inArray = [&](std::uint64_t address) {
        return address >= array->address && address - array->address < array->size &&
               (address - array->address) % word == 0;
    };
    // Field's result can be ignored because callers pass only addresses of whole slots, and the
    // array was found to lie in the file. It reads the image and not `targets`, so an earlier
    // relocation does not alter the word.
    const auto slotWord = [&](std::uint64_t address) {
        std::uint64_t value = 0;
        in.Field(array->offset, array->size, address - array->address, word, &value);
        return value;
    };
    // A slot that no relocation covers, or that a packed relative relocation
    // (RELR) covers, holds its own target.
    std::vector<std::uint64_t> targets;
    for (std::uint64_t slot = 0; slot < array->size / word; ++slot) {
        targets.push_back(slotWord(array->address + slot * word));
    }
    const auto set = [&](std::uint64_t address, std::uint64_t target) {
        const std::uint64_t slot = (address - array->address) / word;
        targets[slot] = target;
    };
    // Relocations are taken in file order from all sections of both kinds, as any of them may
    // cover the array. If two name one slot, the later one wins.
    for (const Section& relocations : sections) {
        if (relocations.type != kRel && relocations.type != kRela) {
            continue;
        }
        if (!in.Within(relocations.offset, relocations.size)) {
            return fail("a relocation section lies past the end of the file");
        }
        const bool rela = relocations.type == kRela;
        // An address and an info word, plus an addend for the second kind: 16 or 24 bytes in the
        // wide class, 8 or 12 in the other.
        const std::uint64_t size = (w ? 16 : 8) + (rela ? word : 0);
        if (relocations.entrySize < size) {
            return fail("relocation records are smaller than the format's");
        }
        // A link out of range gives null here and fails only if a relocation of this array really
        // names a symbol.
        const Section* symbols =
            relocations.link < sections.size() ? &sections[relocations.link] : nullptr;
        for (std::uint64_t i = 0; i < relocations.size / relocations.entrySize; ++i) {
            const std::uint64_t begin = relocations.offset + i * relocations.entrySize;
            std::uint64_t address, info, addend = 0;
            if (!in.Field(begin, size, 0, word, &address) ||
                !in.Field(begin, size, word, word, &info) ||
                (rela && !in.Field(begin, size, 2 * word, word, &addend))) {
                return fail("a relocation lies past the end of the file");
            }
            // Most checks on the symbol wait until here, so relocations of other data cannot fail
            // the reading over their symbols.
            if (!inArray(address)) {
                continue;
            }
            // The info word holds the symbol's index above the relocation type: the upper 32 bits
            // in the wide class, the bits from 8 up in the other.
            const std::uint64_t symbol = w ? info >> 32 : info >> 8;
            std::uint64_t base = 0;
            // Index 0 means no symbol. The base then stays 0 and the addend alone is the target,
            // as in a relative relocation. Without a stored addend, the slot's own word serves as
            // one.
            if (symbol != 0 && (symbols == nullptr || !SymbolValue(in, *symbols, symbol, &base))) {
                return fail("a relocation names a symbol past its table");
            }
            set(address, base + (rela ? addend : slotWord(address)));
        }
    }
    // Both kinds of symbol table are gathered in section order; the dynamic one can still name
    // functions when the full table was stripped.
    std::vector<Symbol> functions;
    for (const Section& table : sections) {
        if ((table.type == kSymtab || table.type == kDynsym) &&
            !ReadFunctions(in, sections, table, &functions)) {
            return fail("a symbol table lies past the end of the file");
        }
    }
    // Sums are formed in 64 bits and must wrap as 32-bit addresses do: 0x8000 plus an addend of
    // -4, read as 0xfffffffc, is 0x100007ffc and becomes 0x7ffc.
    const std::uint64_t mask = w ? ~0ull : 0xffffffffull;
    for (std::uint64_t target : targets) {
        ArraySlot slot{target & mask, ""};
        // The first match gives the name, so among several symbols at one address the one read
        // first wins.
        for (const Symbol& symbol : functions) {
            // An ARM Thumb function's address carries its mode in bit 0.
            if ((symbol.value | 1) == (slot.target | 1)) {
                slot.function = symbol.name;
                break;
            }
        }
        reading.slots.push_back(slot);
    }
    return reading;
}

// Lists the named, undefined entries of the dynamic symbol tables in table order, keeping
// duplicates. A file without such a table yields an empty list and no problem.
ImportReading ReadImportedSymbols(std::string_view image) {
    ImportReading reading;
    const auto fail = [&](const char* why) {
        // Names already collected are dropped, so a list that comes with a problem is never a
        // partial one.
        reading.names.clear();
        reading.problems.push_back(std::string("imported symbols: ") + why);
        return reading;
    };
    std::optional<Reader> reader;
    std::vector<Section> sections;
    HeadersProblem why;
    if (!ReadSections(image, &reader, &sections, &why)) {
        return why.text != nullptr ? fail(why.text) : fail(why.Words().c_str());
    }
    const Reader& in = *reader;
    const std::uint64_t record = in.wide() ? 24 : 16;
    for (const Section& table : sections) {
        if (table.type != kDynsym) {
            continue;
        }
        // The same conditions as in ReadFunctions: a usable entry size, an existing string section
        // and a table inside the file.
        if (table.entrySize < record || table.link >= sections.size() ||
            !in.Within(table.offset, table.size)) {
            return fail("a symbol table lies past the end of the file");
        }
        const Section& strings = sections[table.link];
        const std::uint64_t count = table.size / table.entrySize;
        for (std::uint64_t i = 0; i < count && i < kMaxSymbols; ++i) {
            const std::uint64_t begin = table.offset + i * table.entrySize;
            std::uint64_t name, index;
            if (!in.Field(begin, record, 0, 4, &name) ||
                !in.Field(begin, record, in.wide() ? 6 : 14, 2, &index)) {
                return fail("a symbol table lies past the end of the file");
            }
            std::string text;
            // An undefined section index marks a symbol that another file must supply. The
            // nameless test also passes over the empty entry that starts a symbol table.
            if (index != kUndefined || name == 0) {
                continue;
            }
            // Unlike in ReadFunctions, an unreadable name fails the reading, since a list with one
            // import missing would look complete.
            if (!in.String(strings.offset, strings.size, name, &text)) {
                return fail("a symbol's name lies past its string table");
            }
            reading.names.push_back(std::move(text));
        }
    }
    return reading;
}

// Picks the slots whose function has the prefix GCC and Clang give to the start-up code of a
// source file's global objects. Each name is returned once, in slot order.
std::vector<std::string> GlobalObjectConstructors(const std::vector<ArraySlot>& slots) {
    static constexpr char kPrefix[] = "_GLOBAL__sub_I_";
    std::vector<std::string> found;
    std::set<std::string> seen;
    for (const ArraySlot& slot : slots) {
        const std::string& name = slot.function;
        // A slot without a name is shorter than the prefix, compares unequal and is passed over.
        if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) {
            continue;
        }
        // "_GLOBAL__sub_I_00099_0_x.cpp": priorities up to 100 are the
        // implementation's own (sanitizer start-up); a program's run 101 up.
        const std::string rest = name.substr(sizeof(kPrefix) - 1);
        // Finding the first non-digit at 5 proves exactly five leading digits, so stoul cannot
        // throw. "00099_0_x.cpp" gives 99 and is skipped, "00101_0_x.cpp" gives 101 and is kept,
        // and a plain "x.cpp" carries no priority and is kept.
        if (rest.size() > 6 && rest[5] == '_' && rest.find_first_not_of("0123456789") == 5 &&
            std::stoul(rest.substr(0, 5)) <= 100) {
            continue;
        }
        // The set only remembers what was seen; the vector keeps the order, which the sorted set
        // would lose.
        if (seen.insert(name).second) {
            found.push_back(name);
        }
    }
    return found;
}

}  // namespace orvahost
