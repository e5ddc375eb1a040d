/*
 * Finds the name of the function that holds a code address, using a table kept as a resource in
 * the program's own image. FindTable walks the resource directory through ImageAt's bounds checks,
 * validates the table once during static initialization and leaves pointers into the mapped image.
 * FunctionAt then searches the entries by offset from the image's base, and FunctionTableBuildId
 * reads an identifier from the same header. Without a valid table both return empty text.
 */
#include "crash/report/symbol_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The linker places it at the start of the program's image.
extern "C" const unsigned char __ImageBase[];

namespace crash {

namespace {

constexpr uint32_t NoName = 0xFFFFFFFF;
constexpr size_t BuildIdChars = 32;
// 48 bytes: a mark, a word that must be 1, the build id, the entry count and the size of the
// names. The 8-byte entries follow, then the names.
constexpr size_t HeaderBytes = 4 + 4 + BuildIdChars + 4 + 4;

// Owns nothing: the pointers lead into the mapped image. A null data means that no valid table was
// found.
struct Table {
    const unsigned char* data = nullptr;
    size_t size = 0;
    uint32_t count = 0;
    const unsigned char* names = nullptr;
    uint32_t namesSize = 0;
};

// Copied bytewise, so the address need not be aligned.
uint32_t U32(const unsigned char* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

const IMAGE_NT_HEADERS* NtHeaders() {
    LONG offset = 0;
    std::memcpy(&offset, __ImageBase + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof offset);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(__ImageBase + offset);
}

// The program's own image as mapped, read directly: it is this program's code and
// stays mapped for as long as the program runs. Every offset is checked against
// the image's size. The loader is not asked (FindResource may take its lock,
// which a crashed thread may hold).
const unsigned char* ImageAt(uint32_t rva, size_t size) {
    const IMAGE_NT_HEADERS* nt = NtHeaders();
    const size_t imageSize = nt->OptionalHeader.SizeOfImage;
    // The first test keeps the subtraction from wrapping when rva lies past the image's end.
    if (rva > imageSize || imageSize - rva < size) return nullptr;
    return __ImageBase + rva;
}

// The first entry of a resource directory with this id (name null) or name.
const IMAGE_RESOURCE_DIRECTORY_ENTRY* FindEntry(uint32_t rootRva, uint32_t directoryOffset, WORD id,
                                                const wchar_t* name) {
    const auto* directory =
        reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(ImageAt(rootRva + directoryOffset, sizeof(IMAGE_RESOURCE_DIRECTORY)));
    if (directory == nullptr) return nullptr;
    const size_t entries = directory->NumberOfNamedEntries + directory->NumberOfIdEntries;
    const auto* entry = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY_ENTRY*>(
        ImageAt(rootRva + directoryOffset + sizeof *directory, entries * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY)));
    if (entry == nullptr) return nullptr;
    for (size_t i = 0; i < entries; ++i, ++entry) {
        if (name == nullptr) {
            // With a null name, id 0 accepts whatever entry comes first; FindTable takes the
            // language this way.
            if (id == 0 || (!entry->NameIsString && entry->Id == id)) return entry;
            continue;
        }
        if (!entry->NameIsString) continue;
        const auto* text = ImageAt(rootRva + entry->NameOffset, sizeof(WORD));
        if (text == nullptr) continue;
        WORD length = 0;
        std::memcpy(&length, text, sizeof length);
        const size_t wanted = std::wcslen(name);
        // A resource name is a length followed by UTF-16 characters with no terminator, so the
        // lengths must agree before the characters are compared.
        const auto* chars = ImageAt(rootRva + entry->NameOffset + sizeof(WORD), length * sizeof(wchar_t));
        if (chars != nullptr && length == wanted && std::memcmp(chars, name, wanted * sizeof(wchar_t)) == 0) {
            return entry;
        }
    }
    return nullptr;
}

Table FindTable() {
    Table table;
    const IMAGE_NT_HEADERS* nt = NtHeaders();
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_RESOURCE) return table;
    const uint32_t root = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress;
    if (root == 0) return table;
    // The directory has three levels: type, name, language. The first two must lead to a further
    // directory and the last to a data entry.
    const auto* type = FindEntry(root, 0, 10 /* RT_RCDATA */, nullptr);
    if (type == nullptr || !type->DataIsDirectory) return table;
    const auto* named = FindEntry(root, type->OffsetToDirectory, 0, FunctionTableResource);
    if (named == nullptr || !named->DataIsDirectory) return table;
    const auto* language = FindEntry(root, named->OffsetToDirectory, 0, nullptr);
    if (language == nullptr || language->DataIsDirectory) return table;
    const auto* data = reinterpret_cast<const IMAGE_RESOURCE_DATA_ENTRY*>(
        ImageAt(root + language->OffsetToData, sizeof(IMAGE_RESOURCE_DATA_ENTRY)));
    if (data == nullptr) return table;
    // Unlike the directory's offsets, which count from the resource root, this one counts from the
    // image's base.
    const unsigned char* bytes = ImageAt(data->OffsetToData, data->Size);
    if (bytes == nullptr || data->Size < HeaderBytes || std::memcmp(bytes, "OFNT", 4) != 0 || U32(bytes + 4) != 1) {
        return table;
    }
    const uint32_t count = U32(bytes + 8 + BuildIdChars);
    const uint32_t namesSize = U32(bytes + 12 + BuildIdChars);
    // Summed in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and pass the
    // size check.
    const uint64_t needed = HeaderBytes + 8ull * count + namesSize;
    if (count == 0 || needed > data->Size) return table;
    table.data = bytes;
    table.size = data->Size;
    table.count = count;
    table.names = bytes + HeaderBytes + 8ull * count;
    table.namesSize = namesSize;
    return table;
}

// Found before main, so that a crash later finds it ready.
const Table theTable = FindTable();
const Table& TheTable() { return theTable; }

std::string Hex(ULONG_PTR value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

}  // namespace

// A return address may be the first byte of the next function, so the search uses the byte before
// it, while the printed offset keeps the address itself. With starts at 0x1000 and 0x1050, a
// return address at 0x1050 gives the first function's name and +0x50.
std::string FunctionAt(ULONG_PTR address, bool returnAddress) {
    const Table& table = TheTable();
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(__ImageBase);
    const ULONG_PTR lookup = returnAddress ? address - 1 : address;
    if (table.data == nullptr || lookup < base || lookup - base > 0xFFFFFFFFu) return std::string();
    const uint32_t rva = static_cast<uint32_t>(lookup - base);
    const unsigned char* entries = table.data + HeaderBytes;
    // The last entry at or below the address.
    uint32_t low = 0, high = table.count;
    // Needs entries sorted by ascending start. FindTable refuses a count of 0, so entry 0 can be
    // read even when the loop never runs.
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (U32(entries + 8ull * middle) <= rva) {
            low = middle;
        } else {
            high = middle;
        }
    }
    const uint32_t start = U32(entries + 8ull * low);
    const uint32_t nameOffset = U32(entries + 8ull * low + 4);
    if (rva < start || nameOffset == NoName || nameOffset >= table.namesSize) return std::string();
    const char* name = reinterpret_cast<const char*>(table.names + nameOffset);
    // Bounded by the end of the names, in case the last one has no terminator.
    const size_t length = strnlen(name, table.namesSize - nameOffset);
    return std::string(name, length) + "+0x" + Hex(address - base - start);
}

// The id has a fixed length and no terminator, hence the explicit count.
std::string FunctionTableBuildId() {
    const Table& table = TheTable();
    if (table.data == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(table.data + 8), BuildIdChars);
}

}  // namespace crash
